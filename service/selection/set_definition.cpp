/*
 * Turns set definition text into BackupSet objects and back, and applies such text to the
 * configuration store. ParseSetDefinition walks the bytes line by line as a small state machine
 * and throws on the first bad line; AddBackupSetTextToStore turns those exceptions into result
 * codes and merges the sets in memory. AddBackupSet, ImportEnqueuedBackupSets and DeleteBackupSet
 * load a store, change it and then save it. While the client is not configured, AddBackupSet
 * queues a copy of the file instead, which ImportEnqueuedBackupSets later reads and
 * ClearEnqueuedBackupSets removes.
 */
#include "service/selection/set_definition.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <wx/filename.h>
#include <wx/log.h>

#include "platform/findfile.h"
#include "platform/locations.h"
#include "service/db/database.h"
#include "service/selection/configuration_store.h"
#include "service/settings/statesettings.h"

namespace {

// 256 MiB, or 268,435,456 bytes. Direct import and queueing pass the same limit to readSmallFile,
// so a file that could be queued is not refused for its size when it is imported.
constexpr size_t kMaxSetDefinitionFile = 256u << 20;

wxString Trimmed(const wxString& text) {
    // Trim changes the string it is called on, so a copy is trimmed, first at the right end and
    // then at the left.
    wxString t = text;
    t.Trim(true).Trim(false);
    return t;
}

// Only the first character decides: "0", "False" and "no" are false, while "1", "yes" and "true"
// are true. An empty value is false.
bool ParseBool(const wxString& value) {
    return !value.empty() && wxString("0FfNn").Find(value[0]) == wxNOT_FOUND;
}

// name:value with both trimmed; a quoted value of two or more characters loses its quotes.
void SplitPair(const wxString& line, int lineNo, wxString& name, wxString& value) {
    // Splitting at the first colon lets the value hold further ones: "include: C:/data" gives the
    // name include and the value C:/data. A colon in first place would leave no name and is
    // refused.
    int colon = line.Find(':');
    if (colon == wxNOT_FOUND || colon == 0)
        throw ParseError(lineNo, "expected name:value pair");
    name = Trimmed(line.Left(colon));
    value = Trimmed(line.Mid(colon + 1));
    // The length test matters for a value that is a single quote character: it both starts and
    // ends with a quote, and length - 2 would wrap around.
    if (value.length() > 1 && value.StartsWith("\"") && value.EndsWith("\""))
        value = value.Mid(1, value.length() - 2);
}

// Collects the hexadecimal digits, lowers their case and drops everything else, so braces and
// dashes in the input do not matter. Exactly 32 digits must remain; they are regrouped as
// 8-4-4-4-12, which gives each accepted guid one spelling.
wxString ParseGuid(const wxString& value, int lineNo) {
    wxString digits;
    // The ASCII test has to come first, because isxdigit and tolower are defined only for values
    // that fit an unsigned char.
    for (wxUniChar c : value)
        if (c.IsAscii() && isxdigit(static_cast<int>(c.GetValue())))
            digits += wxUniChar(static_cast<char>(tolower(static_cast<int>(c.GetValue()))));
    if (digits.length() != 32)
        throw ParseError(lineNo, ("invalid guid '" + value + "'").utf8_string());
    return digits.Mid(0, 8) + "-" + digits.Mid(8, 4) + "-" + digits.Mid(12, 4) + "-" +
           digits.Mid(16, 4) + "-" + digits.Mid(20);
}

// Splits at blanks, keeping quoted text together: size "a b" c gives size, a b and c. A quote
// counts only at the start of a word, there is no escape for a quote inside quotes, and a quote
// that is never closed takes the rest of the line. An empty pair of quotes yields an empty word.
std::vector<wxString> SplitWords(const wxString& text) {
    std::vector<wxString> words;
    size_t i = 0, n = text.length();
    auto blank = [](wxUniChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n) {
        while (i < n && blank(text[i]))
            ++i;
        if (i >= n)
            break;
        if (text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == wxString::npos) {
                words.push_back(text.substr(i + 1));
                break;
            }
            words.push_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            size_t start = i;
            while (i < n && !blank(text[i]))
                ++i;
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

// A 64-bit number, decimal or with a 0x (hexadecimal) or 0 (octal) prefix. Anything else is
// refused rather than read as 0, which would turn "size gt 1O0" into "every file".
std::int64_t ParseNumber(const wxString& text, int lineNo) {
    std::string s = text.utf8_string();
    const char* begin = s.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise make a good number look out of range.
    errno = 0;
    long long value = std::strtoll(begin, &end, 0);
    // For "1O0" strtoll stops at the letter, so *end is not the terminator and the text is
    // refused. The isspace test is needed because strtoll skips leading blanks, which a quoted
    // argument such as " 5" can still contain.
    if (s.empty() || *end != 0 || errno == ERANGE || isspace(static_cast<unsigned char>(s[0])))
        throw ParseError(lineNo, "invalid number '" + s + "'");
    return value;
}

struct NameOperator {
    const char* word;
    std::uint32_t op;
};
// Read in both directions: ParseRule looks up the operator for a word, and SetDefinitionText the
// word for an operator. The recursive bit is not part of these values; both functions handle it
// separately.
constexpr NameOperator kNameOperators[] = {
    {"equals", BackupSetRule::kEquals},          {"!equals", BackupSetRule::kNotEquals},
    {"begins-with", BackupSetRule::kBeginsWith}, {"!begins-with", BackupSetRule::kNotBeginsWith},
    {"ends-with", BackupSetRule::kEndsWith},     {"!ends-with", BackupSetRule::kNotEndsWith},
    {"contains", BackupSetRule::kContains},      {"!contains", BackupSetRule::kNotContains},
};

// A date in whole seconds since 1970; refused when its milliseconds do not fit 64 bits.
wxDateTime FromSeconds(std::int64_t seconds, int lineNo) {
    // Dates are held in milliseconds, so the limit is 9,223,372,036,854,775 seconds. Checking
    // before the multiplication keeps the product from overflowing.
    constexpr std::int64_t kLimit = INT64_MAX / 1000;
    if (seconds > kLimit || seconds < -kLimit)
        throw ParseError(lineNo, "date out of range");
    return wxDateTime(wxLongLong(seconds) * 1000);
}

// The reverse of FromSeconds for writing rules. Milliseconds are cut off, so 1999 ms gives 1, and
// an invalid date is written as 0.
std::int64_t Seconds(const wxDateTime& date) {
    return date.IsValid() ? (date.GetValue() / 1000).GetValue() : 0;
}

// One RULES line into `set`; "or" moves to the next group.
void ParseRule(const wxString& raw, int lineNo, BackupSet& set, std::int32_t& group) {
    wxString line = raw;
    line.Trim(false);
    int blank = line.Find(' ');
    wxString keyword = blank == wxNOT_FOUND ? line : line.Left(blank);
    std::vector<wxString> args =
        SplitWords(blank == wxNOT_FOUND ? wxString() : line.Mid(blank + 1));
    bool include = true;
    // A leading "!" turns the rule into an excluding one and is removed, so the comparisons below
    // see the bare keyword. "!size gt 100" therefore follows the same branch as "size gt 100",
    // with include set to false.
    if (keyword.StartsWith("!")) {
        include = false;
        keyword = keyword.Mid(1);
    }
    // This always throws, and the code below depends on it: args[0] and args[1] are read right
    // after the count checks without an else.
    auto fail = [&](const char* message) { throw ParseError(lineNo, message); };
    if (keyword == "or") {
        ++group;
    } else if (keyword == "extension") {
        if (args.empty())
            fail("no extensions given in extension rule");
        set.rules.push_back(BackupSetRule::Extension(args, group, include));
    } else if (keyword == "size") {
        if (args.size() < 2)
            fail("too few arguments in size rule");
        std::int32_t op = args[0] == "gt"   ? BackupSetRule::kGreater
                          : args[0] == "lt" ? BackupSetRule::kLess
                                            : -1;
        if (op < 0)
            fail("bad operator for size rule");
        set.rules.push_back(BackupSetRule::Size(op, group, include, ParseNumber(args[1], lineNo)));
    } else if (keyword == "created" || keyword == "modified") {
        std::int32_t kind =
            keyword == "created" ? BackupSetRule::kCreated : BackupSetRule::kModified;
        if (args.empty())
            fail("wrong argument count in date rule");
        if (args[0] == "before" || args[0] == "after") {
            if (args.size() != 2)
                fail("wrong argument count in date rule");
            std::int32_t op = args[0] == "before" ? BackupSetRule::kBefore : BackupSetRule::kAfter;
            set.rules.push_back(BackupSetRule::Date(
                kind, op, group, include, FromSeconds(ParseNumber(args[1], lineNo), lineNo)));
        } else if (args[0] == "between") {
            if (args.size() != 3)
                fail("wrong argument count in date rule");
            set.rules.push_back(BackupSetRule::DateBetween(
                kind, FromSeconds(ParseNumber(args[1], lineNo), lineNo),
                FromSeconds(ParseNumber(args[2], lineNo), lineNo), group, include));
        } else {
            fail("unrecognized operator in date rule");
        }
    } else if (keyword == "filename" || keyword == "directory" ||
               keyword == "directory-recursive") {
        if (args.size() < 2)
            fail("too few arguments in name rule");
        // The operators are unsigned 32-bit values. Holding them in a signed 64-bit variable
        // leaves -1 free to mean "no such word", whatever bits an operator uses.
        std::int64_t op = -1;
        for (const auto& candidate : kNameOperators)
            if (args[0] == candidate.word)
                op = candidate.op;
        if (op < 0)
            fail("unrecognized operator in name rule");
        std::uint32_t bits = static_cast<std::uint32_t>(op);
        if (keyword == "directory-recursive")
            bits |= BackupSetRule::kRecursiveBit;
        // "directory" and "directory-recursive" share one kind and differ only in the bit added
        // above. The words after the operator become the texts of one rule: filename ends-with
        // ".tmp" ".bak" gives a single rule with two texts.
        std::int32_t kind =
            keyword == "filename" ? BackupSetRule::kFilename : BackupSetRule::kDirectory;
        set.rules.push_back(BackupSetRule::Name(
            kind, bits, group, include, std::vector<wxString>(args.begin() + 1, args.end())));
    } else if (keyword == "attributes") {
        if (args.size() != 2)
            fail("incorrect number of arguments in attribute rule");
        std::int32_t op = args[0] == "has"    ? BackupSetRule::kHas
                          : args[0] == "!has" ? BackupSetRule::kNotHas
                                              : -1;
        if (op < 0)
            fail("unrecognized operator in attribute rule");
        set.rules.push_back(
            BackupSetRule::Attributes(op, group, include, ParseNumber(args[1], lineNo)));
    } else {
        fail("unrecognized rule");
    }
}

struct PathLine {
    wxString path;
    bool include;
};

// Records a set's path lines ancestors first (a stable sort by text puts every path before
// the paths below it), so that an exclusion below an inclusion is kept whatever order the file
// lists them in; lines of one path keep their file order, the last one winning.
void ApplyPaths(BackupSet& set, std::vector<PathLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const PathLine& a, const PathLine& b) { return a.path < b.path; });
    for (const PathLine& line : lines) {
        // The prefix alone chooses the tree: paths beginning with "VSS/" go to the components,
        // others to the file paths. An exclusion is recorded as an entry with flags 0.
        BackupFilesystem& tree = line.path.StartsWith("VSS/") ? set.components : set.paths;
        tree.SetFlags(line.path, line.include ? (kSelMarked | kSelRecursive) : 0, {}, true);
    }
    // The caller uses the same vector for the next set, so lines left here would be applied to
    // that set too.
    lines.clear();
}

// Fills in what no line of a definition file can state. The SET section supplies name, guid,
// selection and locks, and shadowCopySet is derived from the name once parsing ends.
BackupSet NewFileSet() {
    BackupSet set;
    set.user = true;
    set.localPolicy = true;
    set.rowId = -1;
    return set;
}

bool NameEqualsNoCase(const wxString& a, const wxString& b) {
    return a.CmpNoCase(b) == 0;
}

}  // namespace

// Parses the whole text or throws ParseError or BadCharsetException with a line number counted
// from 1; the caller's store is not involved. A section starts with a header line and ends at an
// empty line. PATHS and RULES belong to the latest SET, and a set's path lines are gathered in
// pending until the set is complete.
SetDefinition ParseSetDefinition(const std::string& bytes) {
    SetDefinition result;
    if (bytes.empty())
        throw ParseError(1, "Set definition file is empty");
    size_t pos = 0;
    // A byte order mark of FF FE or FE FF is tested up front so that such a file is reported as
    // UTF-16 rather than as a broken line of UTF-8.
    if (bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                               static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                              (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                               static_cast<unsigned char>(bytes[1]) == 0xFF)))
        throw BadCharsetException(1, "Set definition file appears to be UTF-16; expected UTF-8");
    // Skips the UTF-8 byte order mark; left in place it would become part of the first line, and a
    // header there would not match.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;

    enum class Section { Outside, Set, Paths, Rules } section = Section::Outside;
    BackupSet* current = nullptr;
    std::int32_t group = 0;
    std::vector<PathLine> pending;
    // Waits for the end of the set because ApplyPaths must sort the lines of all its PATHS
    // sections together. Before the first SET there is no current set and nothing happens.
    auto finishSet = [&] {
        if (current)
            ApplyPaths(*current, pending);
    };
    int lineNo = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        // next points past the newline while length leaves the newline out. A last line without a
        // newline is read up to the end of the data.
        size_t next = end == std::string::npos ? bytes.size() : end + 1;
        size_t length = (end == std::string::npos ? bytes.size() : end) - pos;
        ++lineNo;
        if (length > kMaxSetDefinitionLine)
            break;
        // Drops the carriage return of a CRLF ending; otherwise "SET" would not match as a header
        // and an empty line would not close its section.
        if (length > 0 && bytes[pos + length - 1] == '\r')
            --length;
        std::string raw = bytes.substr(pos, length);
        pos = next;
        wxString line = wxString::FromUTF8(raw.data(), raw.size());
        // FromUTF8 returns an empty string when the bytes are not valid UTF-8, so an empty result
        // from a line that had bytes signals bad input.
        if (!raw.empty() && line.empty())
            throw BadCharsetException(lineNo, "Invalid UTF-8");
        // Comments are skipped before the test for empty lines, so a comment inside a section does
        // not end it.
        if (line.StartsWith("#"))
            continue;
        // Only a truly empty line closes a section. One made of spaces is still parsed as content,
        // and in a SET or PATHS section it fails as a missing name:value pair.
        if (section != Section::Outside && line.empty()) {
            section = Section::Outside;
            continue;
        }
        switch (section) {
            case Section::Outside:
                if (line.empty())
                    break;
                // EXCLUSIVE discards the sets read so far. finishSet also empties pending, so
                // their paths cannot reach a later set, and clearing current makes a following
                // PATHS or RULES fail until a new SET appears.
                if (line == "EXCLUSIVE") {
                    finishSet();
                    result.exclusive = true;
                    result.sets.clear();
                    current = nullptr;
                } else if (line == "SET") {
                    // The previous set must be finished before push_back: growing the vector may
                    // move its elements, and current would then point at freed memory. It is set
                    // again right after the new element is in place.
                    finishSet();
                    result.sets.push_back(NewFileSet());
                    current = &result.sets.back();
                    ++result.setSections;
                    // Rule groups count from 0 within each set. The number is not reset at RULES,
                    // so a second RULES section of the same set continues the group the first one
                    // ended in.
                    group = 0;
                    section = Section::Set;
                } else if (line == "PATHS") {
                    if (!current)
                        throw ParseError(lineNo, "PATHS section does not follow SET section");
                    section = Section::Paths;
                } else if (line == "RULES") {
                    if (!current)
                        throw ParseError(lineNo, "RULES section does not follow SET section");
                    section = Section::Rules;
                } else {
                    throw ParseError(lineNo,
                                     ("Unrecognized section header: " + line).utf8_string());
                }
                break;
            case Section::Set: {
                wxString key, value;
                SplitPair(line, lineNo, key, value);
                if (key == "name")
                    current->name = value;
                else if (key == "guid")
                    current->guid = ParseGuid(value, lineNo);
                else if (key == "selected")
                    current->selected = ParseBool(value);
                else if (key == "excluded")
                    current->excluded = ParseBool(value);
                else if (key == "lock_rules")
                    current->lockRules = ParseBool(value);
                else if (key == "lock_selection")
                    current->lockSelection = ParseBool(value);
                else
                    throw ParseError(
                        lineNo, ("Unrecognized value '" + key + "' in SET section").utf8_string());
                break;
            }
            case Section::Paths: {
                wxString key, value;
                SplitPair(line, lineNo, key, value);
                if (key != "include" && key != "exclude")
                    throw ParseError(
                        lineNo,
                        ("Unrecognized value '" + key + "' in PATHS section").utf8_string());
                // Only recorded here. Applying lines in file order would let an inclusion of a
                // folder come after an exclusion below it.
                pending.push_back({value, key == "include"});
                break;
            }
            case Section::Rules:
                ParseRule(line, lineNo, *current, group);
                break;
        }
    }
    // No header follows the last set, so its paths are still pending when the input ends.
    finishSet();
    for (BackupSet& set : result.sets)
        set.shadowCopySet = set.name.StartsWith("[VSS] ");
    return result;
}

// Writes a set in the form ParseSetDefinition reads, with an empty line after each section, since
// the parser looks for the next header only after one.
wxString SetDefinitionText(const BackupSet& set) {
    wxString text = "SET\n";
    text += "name: " + set.name + "\n";
    text += "guid: " + set.guid + "\n";
    auto flag = [](bool b) { return b ? "1" : "0"; };
    text += wxString("selected: ") + flag(set.selected) + "\n";
    text += wxString("excluded: ") + flag(set.excluded) + "\n";
    text += wxString("lock_rules: ") + flag(set.lockRules) + "\n";
    text += wxString("lock_selection: ") + flag(set.lockSelection) + "\n\n";
    text += "PATHS\n";
    // The three trees share one PATHS section. When the text is read back, the "VSS/" prefix alone
    // decides where a line goes, so entries of configuredPaths come back in paths or components.
    for (const BackupFilesystem* tree : {&set.paths, &set.components, &set.configuredPaths}) {
        // One line per path, ancestors before the paths below them, so that reading the
        // text back records every exclusion.
        std::vector<std::pair<wxString, wxString>> lines;
        for (const auto& entry : tree->GetEntries(0)) {
            // An entry whose 0xf00 bits equal kSelRecursive is written as an inclusion, and one
            // with none of the 0xf0 bits as an exclusion. Entries that fit neither test get no
            // line.
            if ((entry.flags & 0xf00) == kSelRecursive)
                lines.emplace_back(entry.path, "include: " + entry.path + "\n");
            else if ((entry.flags & 0xf0) == 0)
                lines.emplace_back(entry.path, "exclude: " + entry.path + "\n");
        }
        // Sorting by path puts a folder ahead of what lies below it and brings equal lines
        // together, which std::unique needs because it removes only adjacent duplicates.
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        for (const auto& line : lines)
            text += line.second;
    }
    text += "\n";
    if (!set.rules.empty()) {
        text += "RULES\n";
        // Starting from the first rule's group avoids an "or" before the first rule. Only the
        // changes are written, not the numbers: groups 3, 3, 7 give one "or" and are read back as
        // 0, 0, 1.
        std::int32_t previous = set.rules.front().group;
        for (const BackupSetRule& rule : set.rules) {
            if (rule.group != previous)
                text += "or\n";
            previous = rule.group;
            wxString line = rule.include ? "" : "!";
            // Each text is put in quotes so that SplitWords returns one with blanks, such as "My
            // Files", as a single word.
            auto quoted = [&] {
                wxString words;
                for (const wxString& t : rule.texts)
                    words += " \"" + t + "\"";
                return words;
            };
            switch (rule.kind) {
                case BackupSetRule::kExtension:
                    line += "extension" + quoted();
                    break;
                case BackupSetRule::kSize:
                    line += wxString::Format("size %s %lld",
                                             rule.op == BackupSetRule::kLess ? "lt" : "gt",
                                             static_cast<long long>(rule.value));
                    break;
                case BackupSetRule::kModified:
                case BackupSetRule::kCreated: {
                    const char* word =
                        rule.kind == BackupSetRule::kModified ? "modified" : "created";
                    if (rule.op == BackupSetRule::kBetween)
                        line += wxString::Format("%s between %lld %lld", word,
                                                 static_cast<long long>(Seconds(rule.firstDate)),
                                                 static_cast<long long>(Seconds(rule.secondDate)));
                    else
                        line +=
                            wxString::Format("%s %s %lld", word,
                                             rule.op == BackupSetRule::kBefore ? "before" : "after",
                                             static_cast<long long>(Seconds(rule.firstDate)));
                    break;
                }
                case BackupSetRule::kFilename:
                case BackupSetRule::kDirectory: {
                    line += rule.kind == BackupSetRule::kFilename ? "filename" : "directory";
                    if (rule.op & BackupSetRule::kRecursiveBit)
                        line += "-recursive";
                    // The table holds operators without the recursive bit, so the bit is masked
                    // off for the search; the keyword's "-recursive" ending already carries it.
                    std::uint32_t op = rule.op & ~BackupSetRule::kRecursiveBit;
                    for (const auto& candidate : kNameOperators)
                        if (candidate.op == op)
                            line += wxString(" ") + candidate.word;
                    line += quoted();
                    break;
                }
                case BackupSetRule::kAttributes:
                    line += wxString::Format("attributes %shas %lld",
                                             rule.op == BackupSetRule::kNotHas ? "!" : "",
                                             static_cast<long long>(rule.value));
                    break;
            }
            text += line + "\n";
        }
        text += "\n";
    }
    text += "\n";
    return text;
}

wxString BackupSet::GetDefinitionText() const {
    return SetDefinitionText(*this);
}

// Loads the store or returns null after logging. The failure text is used as a format string and
// must contain exactly one %s, which receives the reason. Loading can fail in two ways, by an
// exception from the constructor or by a store that reports it is not loaded, and both end in null
// for the caller.
std::unique_ptr<ConfigurationStore> LoadStoreOrLog(const char* failure, bool readOnly) {
    std::unique_ptr<ConfigurationStore> store;
    try {
        store = std::make_unique<ConfigurationStore>(readOnly);
    } catch (const wxSQLite3Exception& e) {
        wxLogError(failure, IsAccessDenied(e)
                                ? wxString("only an administrator may see the backup sets")
                                : e.GetMessage());
        return nullptr;
    }
    if (!store->Loaded()) {
        wxLogError(failure, "the backup sets could not be read");
        return nullptr;
    }
    return store;
}

// Changes the sets in memory only; the caller has to call Save for the result to last. This lets
// ImportEnqueuedBackupSets apply several files and save once.
int AddBackupSetToStore(ConfigurationStore& store, const wxString& path) {
    std::string bytes;
    if (!platform::readSmallFile(path.utf8_string(), bytes, kMaxSetDefinitionFile)) {
        wxLogError("AddBackupSet: Could not open %s", path);
        return kSetDefinitionNotFound;
    }
    return AddBackupSetTextToStore(store, bytes, path);
}

int AddBackupSetTextToStore(ConfigurationStore& store, const std::string& bytes,
                            const wxString& path) {
    SetDefinition definition;
    try {
        definition = ParseSetDefinition(bytes);
    } catch (const BadCharsetException& e) {
        wxLogError("AddBackupSet: %s:%d: %s", path, e.line(), wxString::FromUTF8(e.what()));
        return kSetDefinitionCharset;
    } catch (const ParseError& e) {
        wxLogError("AddBackupSet: %s:%d: %s", path, e.line(), wxString::FromUTF8(e.what()));
        return kSetDefinitionInvalid;
    }
    // A text holding just EXCLUSIVE is a valid request to remove every stored set. Without
    // EXCLUSIVE, a text with no SET section is an error.
    if (definition.setSections == 0) {
        if (definition.exclusive) {
            store.sets->sets.clear();
            return kSetDefinitionDone;
        }
        wxLogError("AddBackupSet: %s: no backup sets defined", path);
        return kSetDefinitionInvalid;
    }
    // Every check passes before the store changes, so a refused file leaves it as it was.
    std::vector<BackupSet> stored =
        definition.exclusive ? std::vector<BackupSet>{} : store.sets->sets;
    // Runs parallel to stored, marking the sets that the file replaces. With EXCLUSIVE both are
    // empty, so no name can clash and no old set survives.
    std::vector<bool> replaced(stored.size(), false);
    for (const BackupSet& set : definition.sets) {
        if (set.name.empty() || set.guid.empty()) {
            wxLogError("AddBackupSet: %s: backup set is missing name or guid", path);
            return kSetDefinitionInvalid;
        }
        // One entry is enough, in either tree, and an exclusion counts too because it is also
        // recorded as an entry.
        if (set.paths.empty() && set.components.empty()) {
            wxLogError("AddBackupSet: %s: backup set '%s' has no PATHS", path, set.name);
            return kSetDefinitionInvalid;
        }
        // The guid identifies a set and the name must stay unique. With "Docs" stored under guid
        // A, a file set with guid A named "Papers" replaces it, while one with guid B named "docs"
        // is refused, as case is ignored.
        for (size_t i = 0; i < stored.size(); ++i) {
            bool sameGuid = stored[i].guid.CmpNoCase(set.guid) == 0;
            if (!sameGuid && NameEqualsNoCase(stored[i].name, set.name)) {
                wxLogError("AddBackupSet: %s: backup set '%s' already exists", path, set.name);
                return kSetDefinitionNameTaken;
            }
            if (sameGuid)
                replaced[i] = true;
        }
    }
    // Sets that stay keep their order, and those from the file follow, so a replaced set moves to
    // the end. Moving out of stored leaves the store intact, because stored is a copy until the
    // final assignment.
    std::vector<BackupSet> kept;
    for (size_t i = 0; i < stored.size(); ++i)
        if (!replaced[i])
            kept.push_back(std::move(stored[i]));
    for (BackupSet& set : definition.sets)
        kept.push_back(std::move(set));
    store.sets->sets = std::move(kept);
    return kSetDefinitionDone;
}

// Keeps a private copy, so the caller's file may change or vanish before the import. The queue
// length is appended to the name: queueing sets.txt twice from an empty queue gives sets.txt.0 and
// sets.txt.1. The copy is written before the queue is updated, so a failed copy adds no entry.
int EnqueueSetDefinitionFile(const wxString& path) {
    wxArrayString queued = StateSettings::GetEnqueuedSets();
    wxString name = path.AfterLast('/');
    wxString copy = wxString::FromUTF8(platform::serviceDataDir().string()) + "/" + name +
                    wxString::Format(".%zu", queued.size());
    std::string bytes;
    if (!platform::readSmallFile(path.utf8_string(), bytes, kMaxSetDefinitionFile) ||
        !platform::writeFileReplacing(copy.utf8_string(), bytes, 0600)) {
        wxLogSysError("Couldn't copy set definition file '%s'", path);
        return 1;
    }
    queued.Add(copy);
    StateSettings::SetEnqueuedSets(queued);
    return 0;
}

// Returns 0 when the file was imported or queued. The store is saved only after the whole file was
// accepted, so a refused file is never written to the database.
int AddBackupSet(const wxString& path) {
    if (!StateSettings::GetConfigured())
        return EnqueueSetDefinitionFile(path);
    std::unique_ptr<ConfigurationStore> store =
        LoadStoreOrLog("AddBackupSet: Unable to load configuration: %s", false);
    if (!store)
        return kSetDefinitionStoreFailed;
    int result = AddBackupSetToStore(*store, path);
    if (result != 0)
        return result;
    if (!store->Save()) {
        wxLogError("AddBackupSet: failed to save updated configuration");
        return kSetDefinitionStoreFailed;
    }
    wxLogMessage("AddBackupSet: successfully imported %s", path);
    return kSetDefinitionDone;
}

// Reads the queue but leaves it as it is; emptying it is the job of ClearEnqueuedBackupSets, which
// must therefore run after this.
void ImportEnqueuedBackupSets() {
    wxArrayString queued = StateSettings::GetEnqueuedSets();
    if (queued.empty())
        return;
    std::unique_ptr<ConfigurationStore> store = LoadStoreOrLog(
        "DB error while attempting to import enqueued backup set definitions: %s", false);
    if (!store)
        return;
    wxLogMessage("Importing %d backup set definition files added prior to client configuration",
                 static_cast<int>(queued.size()));
    bool any = false;
    // The |= operator does not short-circuit, so each file is tried even after a success. A
    // refused file is logged and skipped, and later files are checked against the store as the
    // earlier ones left it.
    for (const wxString& file : queued)
        any |= AddBackupSetToStore(*store, file) == 0;
    if (any)
        store->Save();
}

void ClearEnqueuedBackupSets() {
    wxArrayString queued = StateSettings::GetEnqueuedSets();
    if (queued.empty())
        return;
    // The queue is emptied before the files are deleted, so an interruption leaves stray copies
    // behind rather than entries that name missing files.
    StateSettings::SetEnqueuedSets(wxArrayString());
    wxString dataDir = wxString::FromUTF8(platform::serviceDataDir().string());
    for (const wxString& file : queued)
        if (file.StartsWith(dataDir + "/") && !file.Contains("/../"))
            platform::deleteFileNoFollow(file.utf8_string());
}

int DeleteBackupSet(const wxString& name) {
    std::unique_ptr<ConfigurationStore> store =
        LoadStoreOrLog("DeleteBackupSet: Unable to load configuration: %s", false);
    if (!store)
        return kSetDefinitionStoreFailed;
    // An unknown name ends the call before Save, so the database is not rewritten when nothing was
    // removed.
    if (!store->DeleteBackupSet(name)) {
        wxLogMessage("DeleteBackupSet: could not find backup set named: %s", name);
        return kSetDefinitionNotFound;
    }
    if (!store->Save()) {
        wxLogError("DeleteBackupSet: failed to save updated configuration");
        return kSetDefinitionStoreFailed;
    }
    wxLogMessage("DeleteBackupSet: successfully deleted %s", name);
    return kSetDefinitionDone;
}

// Opens the store read-only, as nothing is changed. An unknown name gives kSetDefinitionNotFound
// and writes nothing, and a stream that is not OK after the write gives kSetDefinitionStoreFailed.
int DumpBackupSet(const wxString& name, wxOutputStream& out) {
    std::unique_ptr<ConfigurationStore> store =
        LoadStoreOrLog("AddBackupSet: Unable to load configuration: %s", true);
    if (!store)
        return kSetDefinitionStoreFailed;
    const BackupSet* set = store->FindBackupSet(name);
    if (!set)
        return kSetDefinitionNotFound;
    std::string text = set->GetDefinitionText().utf8_string();
    out.Write(text.data(), text.size());
    return out.IsOk() ? kSetDefinitionDone : kSetDefinitionStoreFailed;
}
