/*
 * Decides whether a file belongs to a backup set and turns stored rules into usable ones.
 * BackupSet::Contains asks the paths tree first, then RulesMatch, then the default exclusions and
 * mount points; SelectedSetsVerdict combines the answers of several sets. RulesMatch creates one
 * RuleEvaluation per file, which fetches file information and the extension on first need and
 * keeps them for the remaining rules. RuleFromStored builds rules through the BackupSetRule
 * factories, splitting quoted texts with SplitRuleTexts.
 */
#include "service/selection/backup_set.h"

#include <atomic>

#include <wx/log.h>

#include "platform/findfile.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/selection_hooks.h"

namespace {

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined;
// high 1 and low 5 give 4294967301.
std::uint64_t Joined(const platform::FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// "*" any run, "?" one character, everything else exactly.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* text) {
    // star remembers the latest "*" and resume the text position from which its run is being
    // tried. Earlier stars need no retry, since a later one can absorb whatever they would have.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*text) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == L'?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            // On a mismatch the last star takes one more character and matching restarts behind
            // it. With "*ab" and "aab", "b" fails against the second "a", the star takes the first
            // "a", and "ab" then matches.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*')
        ++pattern;
    return *pattern == 0;
}

std::int64_t Millis(const wxDateTime& date) {
    return date.GetValue().GetValue();
}

void NoteMissingCreationTime() {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true))
        wxLogMessage(
            "A file system here records no creation times: \"created\" rules match no file on it");
}

// Lives for one path and one pass over the rules. It keeps references to the path and the source,
// so both must outlive it.
class RuleEvaluation {
public:
    RuleEvaluation(const wxString& path, FileInfoSource& source) : m_path(path), m_source(source) {}

    bool Condition(const BackupSetRule& rule) {
        switch (rule.kind) {
            case BackupSetRule::kExtension: {
                // A separate flag is needed because an empty optional is itself a valid result: a
                // name without an extension.
                if (!m_extensionDone) {
                    m_extension = RuleExtension(m_path);
                    m_extensionDone = true;
                }
                // A file without an extension, or whose name ends in a dot, matches just a rule
                // with no texts. Such a rule matches no other file, as the loop below then has
                // nothing to try. The pattern comparison is exact, so the texts must already be
                // lower-case like m_extension.
                if (!m_extension || m_extension->empty())
                    return rule.texts.empty();
                for (const wxString& text : rule.texts)
                    if (WildcardMatch(text.wc_str(), m_extension->wc_str()))
                        return true;
                return false;
            }
            case BackupSetRule::kSize: {
                const FileInformation& info = Info();
                // Without information the condition is false, and RulesMatch then inverts it for
                // an exclude rule: "exclude above 100 bytes" still keeps a file whose size cannot
                // be had.
                if (info.attributes == 0)
                    return false;
                if (rule.op == BackupSetRule::kLess)
                    return info.size < rule.value;
                if (rule.op == BackupSetRule::kGreater)
                    return info.size > rule.value;
                return false;
            }
            case BackupSetRule::kModified:
            case BackupSetRule::kCreated: {
                const FileInformation& info = Info();
                if (info.attributes == 0 || !rule.firstDate.IsValid())
                    return false;
                std::uint64_t fileTime =
                    rule.kind == BackupSetRule::kModified ? info.lastWriteTime : info.creationTime;
                if (fileTime == 0) {
                    if (rule.kind == BackupSetRule::kCreated)
                        NoteMissingCreationTime();
                    return false;
                }
                const auto t =
                    static_cast<std::int64_t>((fileTime - platform::kFileTimeOf1970) / 10000);
                // Before and after are strict, between includes both ends: a time equal to
                // firstDate can satisfy only the last.
                switch (rule.op) {
                    case BackupSetRule::kBefore:
                        return t < Millis(rule.firstDate);
                    case BackupSetRule::kAfter:
                        return t > Millis(rule.firstDate);
                    case BackupSetRule::kBetween:
                        return rule.secondDate.IsValid() && Millis(rule.firstDate) <= t &&
                               t <= Millis(rule.secondDate);
                    default:
                        return false;
                }
            }
            case BackupSetRule::kFilename: {
                size_t slash = m_path.rfind('/');
                wxString name = slash == wxString::npos ? m_path : m_path.substr(slash + 1);
                return BackupSetRule::MatchText(rule.op, rule.texts, name);
            }
            case BackupSetRule::kDirectory: {
                // Folder components from the innermost outwards; the text before the first "/"
                // is never compared.
                size_t first = m_path.find('/');
                size_t end = m_path.rfind('/');
                if (first == wxString::npos || end == first)
                    return false;
                bool recursive = (rule.op & BackupSetRule::kRecursiveBit) != 0;
                auto op = static_cast<std::int32_t>(rule.op & ~BackupSetRule::kRecursiveBit);
                // For "/home/Ann/docs/f.txt" the slashes are at 0, 5, 9 and 14: end moves from 14
                // to 9 to 5, giving "docs", "Ann" and "home", and stops at 0. Without the
                // recursive bit only "docs" is tried. One component that passes is enough, for
                // negated operators too.
                while (end != first) {
                    size_t start = m_path.rfind('/', end - 1);
                    wxString component = m_path.substr(start + 1, end - start - 1);
                    if (BackupSetRule::MatchText(op, rule.texts, component))
                        return true;
                    if (!recursive)
                        return false;
                    end = start;
                }
                return false;
            }
            case BackupSetRule::kAttributes: {
                const FileInformation& info = Info();
                if (info.attributes == 0)
                    return false;
                if (rule.op == BackupSetRule::kHas)
                    return (info.attributes & rule.value) != 0;
                if (rule.op == BackupSetRule::kNotHas)
                    return (info.attributes & rule.value) == 0;
                return false;
            }
            default:
                return false;
        }
    }

private:
    const FileInformation& Info() {
        // The optional also holds a failed lookup, so a file without information is not asked for
        // again by the next rule.
        if (!m_info)
            m_info = m_source.Get(m_path);
        return *m_info;
    }

    const wxString& m_path;
    FileInfoSource& m_source;
    std::optional<FileInformation> m_info;
    std::optional<wxString> m_extension;
    bool m_extensionDone = false;
};

BackupSetRule MakeRule(std::int32_t kind, std::uint32_t op, std::int32_t group, bool include) {
    BackupSetRule rule;
    rule.kind = kind;
    rule.op = op;
    rule.group = group;
    rule.include = include;
    rule.firstDate = rule.secondDate = wxDateTime::Now();
    return rule;
}

}  // namespace

FileInformation FileInformationFrom(const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
    FileInformation info;
    info.attributes = data.dwFileAttributes;
    info.creationTime = Joined(data.ftCreationTime);
    info.lastWriteTime = Joined(data.ftLastWriteTime);
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow);
    return info;
}

FileInformation DiskFileInfoSource::Get(const wxString& path) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!platform::GetFileAttributesExW(path.wc_str(), platform::GetFileExInfoStandard, &data))
        return {};
    return FileInformationFrom(data);
}

std::optional<wxString> RuleExtension(const wxString& path) {
    size_t slash = path.rfind('/');
    size_t nameStart = slash == wxString::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // One test covers both a dot that starts the name and a dot in a folder: ".bashrc" and
    // "/a.b/file" have no extension. "a.tar.gz" gives "gz", and "a." an empty text rather than
    // none.
    if (dot == wxString::npos || dot <= nameStart)
        return std::nullopt;
    return path.substr(dot + 1).Lower();
}

BackupSetRule BackupSetRule::Extension(std::vector<wxString> texts, std::int32_t group,
                                       bool include) {
    BackupSetRule rule = MakeRule(kExtension, 0, group, include);
    rule.texts = std::move(texts);
    return rule;
}

BackupSetRule BackupSetRule::Size(std::int32_t op, std::int32_t group, bool include,
                                  std::int64_t value) {
    BackupSetRule rule = MakeRule(kSize, op, group, include);
    rule.value = value;
    return rule;
}

BackupSetRule BackupSetRule::Date(std::int32_t kind, std::int32_t op, std::int32_t group,
                                  bool include, const wxDateTime& date) {
    BackupSetRule rule = MakeRule(kind, op, group, include);
    rule.firstDate = date;
    return rule;
}

BackupSetRule BackupSetRule::DateBetween(std::int32_t kind, const wxDateTime& first,
                                         const wxDateTime& second, std::int32_t group,
                                         bool include) {
    BackupSetRule rule = MakeRule(kind, kBetween, group, include);
    rule.firstDate = first;
    rule.secondDate = second;
    return rule;
}

BackupSetRule BackupSetRule::Name(std::int32_t kind, std::uint32_t op, std::int32_t group,
                                  bool include, std::vector<wxString> texts) {
    BackupSetRule rule = MakeRule(kind, op, group, include);
    rule.texts = std::move(texts);
    return rule;
}

BackupSetRule BackupSetRule::Attributes(std::int32_t op, std::int32_t group, bool include,
                                        std::int64_t mask) {
    BackupSetRule rule = MakeRule(kAttributes, op, group, include);
    rule.value = mask;
    return rule;
}

// Negated operators are the complement of the search over all texts, not a search for one that
// differs: kNotEquals with "a" and "b" rejects both. With no texts at all the positive operators
// give false and the negated ones true.
bool BackupSetRule::MatchText(std::int32_t op, const std::vector<wxString>& texts,
                              const wxString& text) {
    wxString lower = text.Lower();
    auto any = [&](auto test) {
        for (const wxString& t : texts)
            if (test(t.Lower()))
                return true;
        return false;
    };
    auto equals = [&](const wxString& t) { return t == lower; };
    auto prefix = [&](const wxString& t) { return lower.StartsWith(t); };
    auto suffix = [&](const wxString& t) { return lower.EndsWith(t); };
    auto contains = [&](const wxString& t) { return lower.Contains(t); };
    switch (op) {
        case kEquals:
            return any(equals);
        case kNotEquals:
            return !any(equals);
        case kBeginsWith:
            return any(prefix);
        case kNotBeginsWith:
            return !any(prefix);
        case kEndsWith:
            return any(suffix);
        case kNotEndsWith:
            return !any(suffix);
        case kContains:
            return any(contains);
        case kNotContains:
            return !any(contains);
        default:
            return false;
    }
}

// shadowCopySet is derived once, from the name passed in, and does not follow a later change of
// name. The statistics and scan fields keep their defaults.
BackupSet::BackupSet(const wxString& guid_, const wxString& name_,
                     std::unordered_map<wxString, wxString> localizedNames_,
                     std::vector<BackupSetRule> rules_, const BackupFilesystem& paths_,
                     const BackupFilesystem& components_, const BackupFilesystem& configuredPaths_,
                     bool user_, bool selected_, bool excluded_, bool lockRules_,
                     bool lockSelection_, bool localPolicy_, std::int64_t rowId_)
    : guid(guid_),
      name(name_),
      localizedNames(std::move(localizedNames_)),
      rules(std::move(rules_)),
      paths(paths_),
      components(components_),
      configuredPaths(configuredPaths_),
      selected(selected_),
      excluded(excluded_),
      user(user_),
      lockRules(lockRules_),
      lockSelection(lockSelection_),
      localPolicy(localPolicy_),
      shadowCopySet(name_.StartsWith("[VSS] ")),
      rowId(rowId_) {}

// Works through the rules as runs of equal group numbers, so the rules of a group must stand next
// to each other. A run holds when all its rules do, and the first run that holds decides. With A
// and B in group 0 and C in group 1, a file that fails A skips B and is judged by C alone. An
// empty list accepts every file.
bool BackupSet::RulesMatch(const std::vector<BackupSetRule>& rules, const wxString& path,
                           FileInfoSource& info) {
    if (rules.empty())
        return true;
    RuleEvaluation evaluation(path, info);
    // The first group is the first rule's: a list that begins with "or" (group 1) must not
    // count an empty group 0 as holding for every file.
    std::int32_t current = rules.front().group;
    bool result = true;
    size_t i = 0;
    while (i < rules.size()) {
        const BackupSetRule& rule = rules[i];
        if (rule.group != current) {
            if (result)
                return true;
            current = rule.group;
        }
        bool condition = evaluation.Condition(rule);
        result = rule.include ? condition : !condition;
        ++i;
        if (!result) {
            // One failed rule sinks its group, so the rest is skipped without being evaluated,
            // which can save a file lookup. If no group follows, nothing is left that could accept
            // the file.
            while (i < rules.size() && rules[i].group == current)
                ++i;
            if (i == rules.size())
                return false;
        }
    }
    return result;
}

bool BackupSet::Contains(const BackupSet& set, const wxString& path, FileInfoSource& info) {
    // The paths tree comes first so that rules, and with them file lookups, run just for selected
    // paths. Either bit is enough.
    return (set.paths.GetFlags(path) & (kSelMarked | kSelRecursive)) != 0 &&
           RulesMatch(set.rules, path, info) && !IsDefaultExcluded(path) &&
           !IsVolumeMountPoint(path);
}

namespace {

std::optional<BackupSetRule> RuleOfStoredKind(const StoredSetRule& stored) {
    const std::int32_t type = stored.type, op = stored.op, group = stored.group;
    const bool include = stored.include;
    switch (type) {
        case BackupSetRule::kExtension: {
            std::vector<wxString> texts = SplitRuleTexts(stored.texts);
            // The wildcard comparison is case-sensitive and the file's extension arrives
            // lower-cased, so a stored "JPG" would otherwise match nothing.
            for (wxString& t : texts)
                t.MakeLower();
            return BackupSetRule::Extension(texts, group, include);
        }
        case BackupSetRule::kSize:
            return BackupSetRule::Size(op, group, include, stored.number);
        case BackupSetRule::kModified:
        case BackupSetRule::kCreated:
            // Date rules alone have their operator checked. Other kinds keep an unknown one, for
            // which Condition gives false. Operator 0 passes here too and matches no date.
            if (op < 0 || op > 3)
                return std::nullopt;
            if (op == BackupSetRule::kBetween)
                return BackupSetRule::DateBetween(type, stored.first, stored.second, group,
                                                  include);
            return BackupSetRule::Date(type, op, group, include, stored.first);
        case BackupSetRule::kFilename:
        case BackupSetRule::kDirectory:
            // The cast keeps bit 31 of a directory rule: a stored -2147483637 becomes 0x8000000b,
            // kContains with the recursive bit.
            return BackupSetRule::Name(type, static_cast<std::uint32_t>(op), group, include,
                                       SplitRuleTexts(stored.texts));
        case BackupSetRule::kAttributes:
            // Kept as well as read: dropping it would widen the set silently.
            return BackupSetRule::Attributes(op, group, include, stored.number);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<BackupSetRule> RuleFromStored(const StoredSetRule& stored) {
    std::optional<BackupSetRule> rule = RuleOfStoredKind(stored);
    // The dates stay as stored, none included: a save writes back what it read, never the time
    // of the load.
    if (rule) {
        // These replace the present time put in by MakeRule. An invalid first date stays invalid,
        // and Condition then answers false for a date rule.
        rule->firstDate = stored.first;
        rule->secondDate = stored.second;
    }
    return rule;
}

std::optional<bool> SelectedSetsVerdict(const std::vector<BackupSet>& sets, const wxString& path,
                                        FileInfoSource& info) {
    std::optional<bool> verdict;
    for (const BackupSet& set : sets) {
        // Once one including set has matched, a further one could add nothing and is skipped;
        // excluding sets must still be tested, since one of them overrides the result whatever its
        // place in the list.
        if (!set.selected || (!set.excluded && verdict))
            continue;
        if (BackupSet::Contains(set, path, info)) {
            if (set.excluded)
                return false;
            verdict = true;
        }
    }
    return verdict;
}

std::vector<wxString> SplitRuleTexts(const wxString& text) {
    std::vector<wxString> words;
    wxString word;
    // any records that a word has begun, even an empty one, so "" yields an empty text while a run
    // of blanks yields none. From one "two words" a"b c" come the three texts one, two words and
    // ab c. An unclosed quote runs to the end of the text.
    bool quoted = false, any = false;
    for (wxUniChar c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}
