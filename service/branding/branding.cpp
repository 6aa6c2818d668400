/*
 * Parses a line-based text file into one process-wide bundle and answers lookups by id from it.
 * LoadFrom gets either a complete bundle or null from the parser and swaps it in, and the lookups
 * read whatever is there. Strings are unescaped and widened while loading, whereas binary entries
 * stay raw bytes until a typed getter checks their length and decodes them. Lookups by language
 * walk a list of locales and stop at the first usable entry. Loading has to be finished before
 * other threads start looking things up. The message formatter at the end works on its own,
 * without the bundle.
 */
#include "service/branding/branding.h"

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/service.h"

namespace {

struct Bundle {
    // locale -> id -> text
    std::map<std::string, std::map<std::uint32_t, std::wstring>> strings;
    // Kind ("flag", "dword", "int64", "blob" or "colour") -> id -> raw bytes. The same id may
    // exist under several kinds, and lengths are not checked until lookup.
    std::map<std::string, std::map<std::uint32_t, std::vector<std::uint8_t>>> binaries;
    // locale -> id -> image file
    std::map<std::string, std::map<std::uint32_t, std::filesystem::path>> images;
};

// Null means that nothing is loaded. Callers get a reference so that LoadFrom and Unload can
// replace the bundle in place; doing so frees the old one along with the strings that GetString
// pointed into.
std::unique_ptr<Bundle>& bundle() {
    static std::unique_ptr<Bundle> b;
    return b;
}

// Appends the decoded bytes to `out`, ignoring white space between digits; blank text succeeds
// with no bytes. The test for an even count comes first because the loop reads digits in pairs. On
// failure `out` may already hold the bytes before the bad digit.
bool parseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    if (digits.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Both digits are tested before std::stoi, which would throw on "g0" and quietly read "0g"
        // as 0.
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool unescape(const std::string& text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps on to the letter after the backslash; a backslash that ends the text has none and
        // is an error.
        if (++i == text.size())
            return false;
        switch (text[i]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool parseId(const std::string& text, std::uint32_t& id) {
    // Nine digits reach at most 999999999, which fits in 32 bits, so std::stoul cannot overflow
    // and the cast loses nothing.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    id = static_cast<std::uint32_t>(std::stoul(text));
    return true;
}

// An image's file: a plain name in the images folder, never a path that could leave it.
bool isPlainFileName(const std::string& name) {
    // The slash test also stops absolute names: joining "/etc/x.png" to a folder with the path
    // operator would discard the folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Returns null at the first malformed line, dropping what was read so far. The second word is the
// locale for strings and images but the id for the binary kinds. When a kind, locale and id are
// repeated, the later line wins.
std::unique_ptr<Bundle> parse(std::istream& in, const std::filesystem::path& folder) {
    auto result = std::make_unique<Bundle>();
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so a line ending in CR LF still carries its CR here;
        // left in place it would become part of a text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string kind, first;
        fields >> kind >> first;
        std::uint32_t id = 0;
        if (kind == "string") {
            std::string idText;
            fields >> idText;
            if (!parseId(idText, id))
                return nullptr;
            std::string rest;
            std::getline(fields, rest);
            // The extraction of the id leaves the separating space in the stream. Just one is
            // removed, so further leading spaces belong to the text.
            if (!rest.empty() && rest[0] == ' ')
                rest.erase(0, 1);
            std::string text;
            if (!unescape(rest, text))
                return nullptr;
            wxString wide = wxString::FromUTF8(text.data(), text.size());
            // wxString::FromUTF8 gives an empty string for invalid UTF-8, so an empty result from
            // non-empty text means bad encoding.
            if (!text.empty() && wide.empty())
                return nullptr;
            // "-" is stored under the empty name, the one that the default language list tries
            // first.
            result->strings[first == "-" ? std::string() : first][id] = wide.ToStdWstring();
        } else if (kind == "image") {
            std::string idText, name, extra;
            fields >> idText >> name;
            if (!parseId(idText, id) || !isPlainFileName(name) || (fields >> extra))
                return nullptr;
            result->images[first == "-" ? std::string() : first][id] = folder / "images" / name;
        } else if (kind == "flag" || kind == "dword" || kind == "int64" || kind == "blob" ||
                   kind == "colour") {
            std::string rest;
            std::getline(fields, rest);
            std::vector<std::uint8_t> bytes;
            if (!parseId(first, id) || !parseHex(rest, bytes))
                return nullptr;
            result->binaries[kind][id] = std::move(bytes);
        } else {
            return nullptr;
        }
    }
    // The loop ends on a read error just as it does at the end of the file; without this check a
    // partly read file would pass as complete.
    if (in.bad())
        return nullptr;
    return result;
}

// A `size` of 0 accepts any length; otherwise an entry of another length is treated as absent. The
// pointer refers into the loaded bundle and ends with it.
const std::vector<std::uint8_t>* findBinary(const char* kind, std::uint32_t id, std::size_t size) {
    const auto& b = bundle();
    if (!b)
        return nullptr;
    auto k = b->binaries.find(kind);
    if (k == b->binaries.end())
        return nullptr;
    auto it = k->second.find(id);
    if (it == k->second.end() || (size != 0 && it->second.size() != size))
        return nullptr;
    return &it->second;
}

// Starts at the last byte, the most significant one. Four bytes go through a 32-bit signed type to
// keep their sign: fe ff ff ff becomes -2 instead of 4294967294.
std::int64_t littleEndian(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | bytes[i];
    if (bytes.size() == 4)
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<std::int64_t>(value);
}

// Without a caller's list: the language-neutral table, then "en".
const std::vector<std::string>& defaultLanguages() {
    static const std::vector<std::string> defaults{"", "en"};
    return defaults;
}

std::filesystem::path programFolder() {
    return std::filesystem::path(platform::GetModuleFileNameW()).parent_path();
}

}  // namespace

namespace Branding {

void Load() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An empty folder is skipped because "oem.dat" alone would be looked up in the current
        // directory.
        auto folder = programFolder();
        if (!folder.empty())
            LoadFrom(folder / "oem.dat");
    });
}

bool LoadFrom(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A failed load also drops the previous bundle, so the lookups then answer "missing" and not
    // with old values.
    bundle() = in ? parse(in, path.parent_path()) : nullptr;
    return bundle() != nullptr;
}

void Unload() {
    bundle().reset();
}

bool IsLoaded() {
    return bundle() != nullptr;
}

// Locale names must match exactly, and a list passed by the caller is used as it is, without the
// defaults added. An empty text does not end the search, so a later language can supply it.
const wchar_t* GetString(std::uint32_t id, const std::vector<std::string>& languages) {
    const auto& b = bundle();
    if (!b)
        return nullptr;
    for (const auto& language : languages.empty() ? defaultLanguages() : languages) {
        auto table = b->strings.find(language);
        if (table == b->strings.end())
            continue;
        auto it = table->second.find(id);
        if (it != table->second.end() && !it->second.empty())
            return it->second.c_str();
    }
    return nullptr;
}

wxString GetText(std::uint32_t id, const std::vector<std::string>& languages) {
    const wchar_t* text = GetString(id, languages);
    return text ? wxString(text) : wxString();
}

wxString FormatString(std::uint32_t id, const std::vector<wxString>& arguments) {
    const wchar_t* format = GetString(id);
    if (!format)
        return {};
    return FormatMessageText(format, arguments).value_or(wxString());
}

bool GetFlag(std::uint32_t id) {
    const auto* bytes = findBinary("flag", id, 2);
    return bytes && ((*bytes)[0] != 0 || (*bytes)[1] != 0);
}

// A stored value of -1 looks the same to the caller as a missing entry.
std::int32_t GetDword(std::uint32_t id) {
    const auto* bytes = findBinary("dword", id, 4);
    return bytes ? static_cast<std::int32_t>(littleEndian(*bytes)) : -1;
}

std::int64_t GetInt64(std::uint32_t id) {
    const auto* bytes = findBinary("int64", id, 8);
    return bytes ? littleEndian(*bytes) : -1;
}

std::vector<std::uint8_t> GetBlob(std::uint32_t id) {
    const auto* bytes = findBinary("blob", id, 0);
    return bytes ? *bytes : std::vector<std::uint8_t>();
}

bool GetNamespaceClsid(Guid& clsid) {
    // Requiring exactly 16 bytes keeps the fixed offsets below in range, and returning here leaves
    // `clsid` as it was.
    const auto* bytes = findBinary("blob", 13003, 16);
    if (!bytes)
        return false;
    // Reads `size` bytes at `at` as a little-endian number: 58 0e 3c 6b gives 0x6b3c0e58.
    const auto field = [&](std::size_t at, std::size_t size) {
        std::uint32_t value = 0;
        for (std::size_t i = size; i-- > 0;)
            value = (value << 8) | (*bytes)[at + i];
        return value;
    };
    clsid.data1 = field(0, 4);
    clsid.data2 = static_cast<std::uint16_t>(field(4, 2));
    clsid.data3 = static_cast<std::uint16_t>(field(6, 2));
    for (std::size_t i = 0; i < 8; ++i)
        clsid.data4[i] = (*bytes)[8 + i];
    return true;
}

wxString GetNamespaceClsidText() {
    Guid clsid{};
    return GetNamespaceClsid(clsid) ? GuidToString(clsid, true) : wxString();
}

std::optional<Colour> GetColour(std::uint32_t id) {
    const auto* bytes = findBinary("colour", id, 4);
    if (!bytes)
        return std::nullopt;
    return Colour{(*bytes)[2], (*bytes)[1], (*bytes)[0]};
}

// Searches like GetString but needs no test for empty entries, since the parser rejects an image
// line without a file name.
std::filesystem::path GetImageFile(std::uint32_t id, const std::vector<std::string>& languages) {
    const auto& b = bundle();
    if (!b)
        return {};
    for (const auto& language : languages.empty() ? defaultLanguages() : languages) {
        auto table = b->images.find(language);
        if (table == b->images.end())
            continue;
        auto it = table->second.find(id);
        if (it != table->second.end())
            return it->second;
    }
    return {};
}

std::set<std::string> GetStringLanguages() {
    // The empty name is there from the start, so the result is never empty, even with no bundle.
    // Locales that have only images are not included.
    std::set<std::string> result{""};
    if (const auto& b = bundle())
        for (const auto& [language, table] : b->strings)
            result.insert(language);
    return result;
}

}  // namespace Branding

// Makes a single pass and does not scan inserted text again, so an argument containing "%1"
// appears literally. An error discards the output built so far.
std::optional<wxString> FormatMessageText(const wxString& format,
                                          const std::vector<wxString>& arguments) {
    wxString out;
    const std::wstring text = format.ToStdWstring();
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c != L'%') {
            out += c;
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        c = text[i];
        // What follows "%0" is not even checked: "cut%0%q" gives "cut".
        if (c == L'0')
            return out;
        if (c >= L'1' && c <= L'9') {
            std::size_t number = c - L'0';
            // A second digit is always taken as part of the number: "%10" means argument ten, and
            // "%123" means argument twelve followed by "3".
            if (i + 1 < text.size() && text[i + 1] >= L'0' && text[i + 1] <= L'9')
                number = number * 10 + (text[++i] - L'0');
            if (i + 1 < text.size() && text[i + 1] == L'!') {
                // The search starts behind the opening mark. For "%1!s!" the part between is "s",
                // and `i` is then left on the closing mark for the loop to step past.
                std::size_t end = text.find(L'!', i + 2);
                if (end == std::wstring::npos)
                    return std::nullopt;
                std::wstring spec = text.substr(i + 2, end - i - 2);
                // Only string inserts exist here: every argument is text.
                if (spec != L"s" && spec != L"ls" && spec != L"ws")
                    return std::nullopt;
                i = end;
            }
            // The first digit is 1 to 9, so `number` is at least 1 and the index below cannot wrap
            // around.
            if (number > arguments.size())
                return std::nullopt;
            out += arguments[number - 1];
        } else if (c == L'n') {
            out += L'\n';
        } else if (c == L'%' || c == L'.' || c == L'!' || c == L' ') {
            out += c;
        } else {
            return std::nullopt;
        }
    }
    return out;
}
