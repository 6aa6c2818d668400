/*
 * Converts and takes apart texts, mostly by returning a new value; SplitInPlace instead cuts the
 * caller's own buffer, and the hexadecimal parsers fill an array the caller supplies. Both parsers
 * run through one template, so they share the same rules for short text and bad characters.
 * ParseParameters builds the map that HasParameter and GetParameterValue then look into, and it
 * reports bad input by throwing where the parsers return false. FormatPartnerAndContainer depends
 * on the branding and state settings in force when it is called.
 */
#include "service/log/textutils.h"

#include "service/branding/branding.h"
#include "service/results/pelkexception.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/statesettings.h"

namespace {

// ERROR_BAD_ARGUMENTS.
constexpr std::uint32_t kBadArguments = 160;

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Letters beyond F give values above 15; callers pass hexadecimal text only.
std::optional<int> nibble(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'z') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'Z') {
        return c - L'A' + 10;
    }
    return std::nullopt;
}

// Byte i comes from characters 2i and 2i + 1. The length is tested before either is read: "abc"
// with a count of 2 writes 0xab, then stops at i = 1 because 2 * 1 + 1 is not below 3. Characters
// after the first 2 * count are not looked at.
template <typename Text>
bool hexToBytes(const Text& text, std::size_t length, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (2 * i + 1 >= length) {
            return false;
        }
        const auto high = nibble(static_cast<wchar_t>(text[2 * i]));
        // The second digit is looked up only if the first was good, so the single test of `low`
        // covers both.
        const auto low = high ? nibble(static_cast<wchar_t>(text[2 * i + 1])) : std::nullopt;
        if (!low) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>((*high << 4) + *low);
    }
    return true;
}

}  // namespace

std::vector<wxString> SplitString(const wxString& text, wxChar separator, std::size_t maxSplits) {
    std::vector<wxString> pieces;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(separator, start)) != wxString::npos;) {
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
        // At least one piece is stored by now, so a limit of 0 never matches and means no limit.
        // With "a,b,c" and 1, the loop stops after "a" and the rest, "b,c", becomes the last
        // piece.
        if (pieces.size() == maxSplits) {
            break;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The returned pointers point into `text`, so they are good only as long as that buffer lives.
std::vector<wchar_t*> SplitInPlace(wchar_t* text, wchar_t separator) {
    std::vector<wchar_t*> pieces{text};
    for (wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p == separator) {
            *p = L'\0';
            // After a trailing separator this is the address of the final zero, which makes an
            // empty last piece.
            pieces.push_back(p + 1);
        }
    }
    return pieces;
}

std::vector<wxString> SplitCommandLine(const wxString& text) {
    const std::wstring line = text.ToStdWstring();
    std::vector<wxString> arguments;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const bool quoted = line[pos] == L'"';
        const std::size_t begin = quoted ? pos + 1 : pos;
        std::size_t end;
        if (quoted) {
            // The search skips the first character of the argument. In `"" x" y` the argument
            // begins at index 1, the search at index 2, and the quote at index 4 ends it, giving
            // `" x`.
            end = begin + 1 < line.size() ? line.find(L'"', begin + 1) : std::wstring::npos;
        } else {
            end = begin;
            while (end < line.size() && !isBlank(line[end])) {
                ++end;
            }
            // Running off the end is marked as for an unclosed quote, so both take the rest of the
            // line below.
            if (end == line.size()) {
                end = std::wstring::npos;
            }
        }
        const std::size_t stop = end == std::wstring::npos ? line.size() : end;
        // A run of blanks yields empty unquoted pieces, which are dropped here; a quoted argument
        // is kept even if empty, as for a lone quote at the end of the line.
        if (quoted || stop > begin) {
            arguments.emplace_back(line.substr(begin, stop - begin));
        }
        // Steps over the closing quote or the blank. At the end of the text this goes one past the
        // size, which ends the loop.
        pos = stop + 1;
        if (quoted && end != std::wstring::npos && pos < line.size() && isBlank(line[pos])) {
            ++pos;
        }
    }
    return arguments;
}

wxString ReplaceChars(const wxString& text, const wxString& characters, wxChar replacement) {
    wxString out = text;
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (characters.find(wxUniChar(*it)) != wxString::npos) {
            *it = replacement;
        }
    }
    return out;
}

bool ParseSha1Hex(const wxString& text, std::uint8_t out[20]) {
    const std::wstring wide = text.ToStdWstring();
    return hexToBytes(wide, wide.size(), out, 20);
}

bool HexToBytes(const char* text, std::uint8_t* out, std::size_t count) {
    // Taking the length would read through the pointer, so null is turned away first.
    if (text == nullptr) {
        return false;
    }
    return hexToBytes(text, std::char_traits<char>::length(text), out, count);
}

std::string BytesToHex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

wxString FormatVersionFromWords(std::uint32_t mostSignificant, std::uint32_t leastSignificant) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. 0x00030002 and 0x0001FFFF join to 0x000300020001FFFF, shown as 3.2.1.65535.
    return FormatVersionParts((std::uint64_t{mostSignificant} << 32) | leastSignificant, ".");
}

wxString FormatPartnerAndContainer() {
    return Branding::FormatString(
        22030, {FormatVersionNumber("."),
                wxString::Format("%lld", static_cast<long long>(StateSettings::GetContainer())),
                wxString::Format("%d", static_cast<int>(StateSettings::GetPartnerId()))});
}

std::string ToUtf8String(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // No bytes from a text that has characters means the conversion failed.
    if (!text.empty() && utf8.length() == 0) {
        return std::string();
    }
    return std::string(utf8.data(), utf8.length());
}

wxString FromUtf8String(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

std::string BufferToStdString(const wxMemoryBuffer& buffer) {
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

wxMemoryBuffer StdStringToBuffer(const std::string& bytes) {
    // The size given here only reserves room; the length grows with AppendData.
    wxMemoryBuffer buffer(bytes.size());
    buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

bool IsFreeOfSurrogates(const wxString& text) {
    for (wxUniChar c : text) {
        const wxUint32 code = c.GetValue();
        if (code >= 0xD800 && code <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

ParameterMap ParseParameters(int count, const wchar_t* const* arguments,
                             const std::vector<ParameterSpec>& specs) {
    auto findSpec = [&](const std::wstring& name) -> const ParameterSpec* {
        // Names are compared exactly, case included.
        for (const ParameterSpec& spec : specs) {
            if (spec.name == name) {
                return &spec;
            }
        }
        return nullptr;
    };
    const PelkSysErrorException::Error bad{kBadArguments};
    ParameterMap parameters;
    for (int i = 0; i < count; ++i) {
        const std::wstring argument = arguments[i];
        const ParameterSpec* spec = findSpec(argument);
        if (spec == nullptr) {
            throw PelkSysErrorException("Unexpected parameter %s", bad, wxString(argument));
        }
        std::wstring value;
        if (spec->takesValue) {
            if (i + 1 >= count) {
                throw PelkSysErrorException("Missing value for parameter %s", bad,
                                            wxString(spec->name));
            }
            // Advancing `i` here consumes the value, so the loop does not take it for a parameter
            // name.
            value = arguments[++i];
            // A value spelled like any accepted name counts as missing, so "/set /force" fails
            // when both are accepted. An empty argument is a legitimate value.
            if (!value.empty() && findSpec(value) != nullptr) {
                throw PelkSysErrorException("Missing value for parameter %s", bad,
                                            wxString(spec->name));
            }
        }
        parameters[spec->name] = value;
    }
    for (const ParameterSpec& spec : specs) {
        // Only presence counts: a required parameter given an empty value passes.
        if (spec.required && parameters.count(spec.name) == 0) {
            throw PelkSysErrorException("Missing required parameter %s", bad, wxString(spec.name));
        }
    }
    return parameters;
}

bool HasParameter(const std::wstring& name, const ParameterMap& parameters) {
    return parameters.count(name) != 0;
}

// An absent parameter and one with an empty value look the same here; HasParameter tells them
// apart.
std::wstring GetParameterValue(const std::wstring& name, const ParameterMap& parameters) {
    const auto it = parameters.find(name);
    return it == parameters.end() ? std::wstring() : it->second;
}
