// Small text utilities the service shares: splitting, hexadecimal texts, UTF-8 and byte-buffer
// conversions, version and GUID texts, the client identity text, and the parser of the command-line
// interface's named parameters.
//
// Toolkit strings hold code points (wchar_t is 32-bit here); UTF-8 at the edges. Every function
// is pure and may run on any thread. Only ParseParameters throws (PelkSysErrorException with
// ERROR_BAD_ARGUMENTS, 160).
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/branding/guid.h"

// Pieces between separators, left to right; after `maxSplits` pieces (0: no limit) the rest of
// the text is the last piece. An empty text gives one empty piece; a text ending in the
// separator ends in an empty piece.
std::vector<wxString> SplitString(const wxString& text, wxChar separator, std::size_t maxSplits);
// Replaces each separator in `text` by a zero and returns the start of every piece (k
// separators give k + 1 pieces). `text` must be zero-terminated and writable.
std::vector<wchar_t*> SplitInPlace(wchar_t* text, wchar_t separator);
// Arguments separated by blanks, tabs, CR or LF; a double quote starts an argument that runs
// to the next double quote found from the second character after it (so `""` does not end an
// argument), or to the end of the text.
std::vector<wxString> SplitCommandLine(const wxString& text);
// `text` with every character found in `characters` replaced by `replacement`.
wxString ReplaceChars(const wxString& text, const wxString& characters, wxChar replacement);

// 40 hexadecimal digits into 20 bytes. False at the first character that is neither an ASCII
// digit nor an ASCII letter (bytes before it are written), or when the text is shorter.
bool ParseSha1Hex(const wxString& text, std::uint8_t out[20]);
// 2 × count hexadecimal characters of `text` into `count` bytes; false as ParseSha1Hex.
bool HexToBytes(const char* text, std::uint8_t* out, std::size_t count);
// Two lower-case hexadecimal digits per byte, high nibble first.
std::string BytesToHex(const std::uint8_t* bytes, std::size_t count);

// The four 16-bit parts of a version, most significant first, joined by ".".
wxString FormatVersionFromWords(std::uint32_t mostSignificant, std::uint32_t leastSignificant);
// The client identity text: branding string 22030 as a message template with %1 the branded
// version (FormatVersionNumber), %2 state "container" and %3 state "partnerid" in decimal.
// Empty when the bundle lacks the template.
wxString FormatPartnerAndContainer();

// UTF-8 conversions; text that does not convert gives the empty string.
std::string ToUtf8String(const wxString& text);
wxString FromUtf8String(const std::string& text);
// Byte for byte.
std::string BufferToStdString(const wxMemoryBuffer& buffer);
wxMemoryBuffer StdStringToBuffer(const std::string& bytes);
// False when a character of `text` is a UTF-16 surrogate (U+D800 to U+DFFF).
bool IsFreeOfSurrogates(const wxString& text);

// One accepted parameter of a command: the exact argument that introduces it, whether it must
// be present, and whether the next argument is its value.
struct ParameterSpec {
    std::wstring name;
    bool required = false;
    bool takesValue = false;
};
using ParameterMap = std::map<std::wstring, std::wstring>;

// Reads `count` arguments against `specs`. Throws PelkSysErrorException (160) with "Unexpected
// parameter %s" for an argument no spec names, "Missing value for parameter %s" for a
// value-taking parameter at the end or followed by another parameter's name, and, after all
// arguments were read, "Missing required parameter %s" for the first required one absent. A
// repeated parameter keeps its last value; one without a value maps to the empty text.
ParameterMap ParseParameters(int count, const wchar_t* const* arguments,
                             const std::vector<ParameterSpec>& specs);
bool HasParameter(const std::wstring& name, const ParameterMap& parameters);
// Empty when absent.
std::wstring GetParameterValue(const std::wstring& name, const ParameterMap& parameters);
