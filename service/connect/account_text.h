// Small conversions the account wrapper's files share: UTF-8 at the HTTP seam, the program
// version as the account service expects it, and code texts for log lines.
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <utility>

inline std::string ToUtf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

inline wxString FromUtf8(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

inline std::string BufferBytes(const wxMemoryBuffer& buffer) {
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

// "a.b.c.d" of this build.
std::string ProgramVersionText();

// "0x%08x" of a result code.
std::string HexCode(int code);

// The OAuth consumers (key, secret) of backup and restore requests, and the product code name,
// from the branding bundle, as UTF-8.
std::pair<std::string, std::string> BackupConsumer();
std::pair<std::string, std::string> RestoreConsumer();
std::string CodeName();

// Throws BrellocException with `code`.
[[noreturn]] void ThrowCode(int code);
