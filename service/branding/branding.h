// The branding bundle: product names, user-visible texts in every language, default hosts and a
// few numeric, boolean and binary defaults, read from a data file beside the program.
//
// The bundle is a UTF-8 text file "oem.dat" in the folder of the running program. One entry per
// line; blank lines and lines starting with '#' are skipped:
//   string <locale> <id> <text>   locale "-" is the language-neutral table; the text takes the
//                                 rest of the line, with \n, \t and \\ as escapes
//   flag <id> <hex bytes>         on when exactly 2 bytes and not both zero
//   dword <id> <hex bytes>        4 bytes, little-endian, signed
//   int64 <id> <hex bytes>        8 bytes, little-endian, signed
//   blob <id> <hex bytes>         any length (the namespace CLSID is 16 bytes)
//   colour <id> <hex bytes>       4 bytes: blue, green, red, unused
//   image <locale> <id> <file>    an image (PNG, or any format the toolkit decodes) in the
//                                 folder "images" beside the bundle; a plain file name only.
//                                 Icons are images too, looked up by their own ids.
// Sizes are kept as written so that an entry of the wrong size reads as missing, as the
// lookups below say. A malformed line makes the whole bundle count as missing: a half-read
// bundle would give some texts of the brand and built-in defaults for the others.
//
// Load runs once at start-up before other threads; afterwards every lookup is read-only and may
// run on any thread. Returned string pointers stay valid for the life of the process.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/branding/guid.h"

namespace Branding {

// Loads "oem.dat" from the program's folder; a second call does nothing. Without a readable,
// well-formed bundle every lookup answers "missing" (null, -1, empty, off).
void Load();
// Loads the bundle from `path` in place of the program's; replaces any loaded bundle (start-up
// and tests only). Returns whether it loaded.
bool LoadFrom(const std::filesystem::path& path);
// Forgets the bundle (tests only).
void Unload();
bool IsLoaded();

// The text of string `id` in the first of `languages` that has a non-empty entry; without a
// list the language-neutral table, then "en". Null when none has it.
const wchar_t* GetString(std::uint32_t id, const std::vector<std::string>& languages = {});
// GetString as a toolkit string, empty when missing.
wxString GetText(std::uint32_t id, const std::vector<std::string>& languages = {});
// String `id` used as a message template (see FormatMessageText); empty when missing.
wxString FormatString(std::uint32_t id, const std::vector<wxString>& arguments);

bool GetFlag(std::uint32_t id);
std::int32_t GetDword(std::uint32_t id);
std::int64_t GetInt64(std::uint32_t id);
// The bytes of blob `id`; empty when missing.
std::vector<std::uint8_t> GetBlob(std::uint32_t id);

// The class id of the file-manager namespace folder: blob 13003 when it is exactly 16 bytes
// (data1..data3 little-endian, then data4), else false and `clsid` untouched.
bool GetNamespaceClsid(Guid& clsid);
// That class id in braces; empty when the brand has none.
wxString GetNamespaceClsidText();

struct Colour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};
// Colour `id`; none when missing or not 4 bytes long.
std::optional<Colour> GetColour(std::uint32_t id);
// The file of image `id` in the first of `languages` that has one (without a list the
// language-neutral table, then "en"); empty when none has it. The file is not opened here: a
// file that is missing or cannot be decoded gives the caller's empty image.
std::filesystem::path GetImageFile(std::uint32_t id,
                                   const std::vector<std::string>& languages = {});

// The locales that have string tables, plus the empty name.
std::set<std::string> GetStringLanguages();

}  // namespace Branding

// Message-template formatting: "%1" to "%99" insert the arguments (an optional "!...!" printf
// part after the number is accepted for string inserts), "%%" gives "%", "%n" a line break,
// "%0" ends the text, "%." "%!" and "% " give the character. Returns none when the template asks
// for an argument that is not given or holds an unknown sequence.
std::optional<wxString> FormatMessageText(const wxString& format,
                                          const std::vector<wxString>& arguments);
