/*
 * Wraps the installer's property, record and message calls for the actions: a failed property read
 * leaves the caller's value alone, and a log line travels as a one-field record that is closed
 * again whether or not it was sent.
 */
#include "installer_tools/setup_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/errors.h"

namespace brelloc::setup {

bool readProperty(MSIHANDLE session, const std::string& name, std::string* value, DWORD buffer) {
    DWORD size = buffer;
    std::string read;
    if (platform::MsiGetPropertyW(session, name, &read, &size) != platform::ERROR_SUCCESS ||
        read.empty())
        return false;
    *value = std::move(read);
    return true;
}

void logMessage(MSIHANDLE session, const std::string& text) {
    constexpr size_t kLongestLine = 1023;
    // With 1022 letters and then a two-byte character, byte 1023 is the character's second byte,
    // so the cut moves back to 1022. Text of up to 1023 bytes is kept whole.
    size_t cut = std::min(text.size(), kLongestLine);
    // Never leave half a character at the cut.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    const std::string line = text.substr(0, cut);
    const MSIHANDLE record = platform::MsiCreateRecord(1);
    if (record == 0)
        return;
    if (platform::MsiRecordSetStringW(record, 1, line) == platform::ERROR_SUCCESS)
        platform::MsiProcessMessage(session, platform::INSTALLMESSAGE_INFO, record);
    platform::MsiCloseHandle(record);
}

std::string formatText(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Formatting consumes an argument list, so the measuring pass gets a copy and the printing
    // pass the original.
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (size > 0) {
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
        text.assign(buffer.data(), static_cast<size_t>(size));
    }
    va_end(arguments);
    return text;
}

}  // namespace brelloc::setup
