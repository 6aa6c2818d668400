// A backup set: a named selection (folders included and excluded, shadow-copy writer
// components) narrowed by rules on name, extension, size, dates and attributes; and the test
// whether a file belongs to it.
//
// Plain values: copying copies the trees and rules deeply. A set belongs to one thread at a
// time; the membership test also reads the process-wide default-exclusion tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <wx/datetime.h>
#include <wx/string.h>

#include "platform/findfile.h"
#include "service/selection/backup_filesystem.h"

// The find-data fields the rules read. `attributes` 0 means no information is available.
struct FileInformation {
    std::uint32_t attributes = 0;
    std::uint64_t creationTime = 0;   // FILETIME; 0 when the file system records none
    std::uint64_t lastWriteTime = 0;  // FILETIME
    std::int64_t size = 0;
};

// Where the rules get a file's information: asked at most once per evaluation.
class FileInfoSource {
public:
    virtual ~FileInfoSource() = default;
    virtual FileInformation Get(const wxString& path) = 0;
};

// The rules' view of attribute data read from the file system.
FileInformation FileInformationFrom(const platform::WIN32_FILE_ATTRIBUTE_DATA& data);

// Reads the information from the file system (links not followed).
class DiskFileInfoSource : public FileInfoSource {
public:
    FileInformation Get(const wxString& path) override;
};

// The record of the file that a scan holds in hand.
class KnownFileInfoSource : public FileInfoSource {
public:
    explicit KnownFileInfoSource(FileInformation info) : m_info(info) {}
    FileInformation Get(const wxString&) override { return m_info; }

private:
    FileInformation m_info;
};

class BackupSetRule {
public:
    enum Kind : std::int32_t {
        kExtension = 0,
        kSize = 1,
        kModified = 2,
        kCreated = 3,
        kFilename = 4,
        kDirectory = 5,
        kAttributes = 6
    };
    enum Operator : std::int32_t {
        kNone = 0,
        kLess = 1,
        kGreater = 2,
        kBefore = 1,
        kAfter = 2,
        kBetween = 3,
        kEquals = 0,
        kNotEquals = 4,
        kBeginsWith = 5,
        kNotBeginsWith = 6,
        kEndsWith = 7,
        kNotEndsWith = 8,
        kHas = 9,
        kNotHas = 10,
        kContains = 11,
        kNotContains = 12
    };
    static constexpr std::uint32_t kRecursiveBit = 0x80000000u;

    static BackupSetRule Extension(std::vector<wxString> texts, std::int32_t group, bool include);
    static BackupSetRule Size(std::int32_t op, std::int32_t group, bool include,
                              std::int64_t value);
    static BackupSetRule Date(std::int32_t kind, std::int32_t op, std::int32_t group, bool include,
                              const wxDateTime& date);
    static BackupSetRule DateBetween(std::int32_t kind, const wxDateTime& first,
                                     const wxDateTime& second, std::int32_t group, bool include);
    static BackupSetRule Name(std::int32_t kind, std::uint32_t op, std::int32_t group, bool include,
                              std::vector<wxString> texts);
    static BackupSetRule Attributes(std::int32_t op, std::int32_t group, bool include,
                                    std::int64_t mask);

    // Case-insensitive comparison of `text` with the rule texts under `op`.
    static bool MatchText(std::int32_t op, const std::vector<wxString>& texts,
                          const wxString& text);

    bool include = true;
    std::int32_t kind = kExtension;
    std::uint32_t op = 0;  // bit 31 of a directory rule: recursive
    std::vector<wxString> texts;
    std::int64_t value = -1;
    wxDateTime firstDate;
    wxDateTime secondDate;
    std::int32_t group = 0;
    struct {
        wxString a, b;
        std::int32_t x = 0, y = 0;
    } auxiliary;
};

class BackupSet {
public:
    struct Statistics {
        wxString a, b;
        std::int32_t counts[8] = {};
        bool f1 = false, f2 = false;
    };

    BackupSet() = default;
    BackupSet(const wxString& guid, const wxString& name,
              std::unordered_map<wxString, wxString> localizedNames,
              std::vector<BackupSetRule> rules, const BackupFilesystem& paths,
              const BackupFilesystem& components, const BackupFilesystem& configuredPaths,
              bool user, bool selected, bool excluded, bool lockRules, bool lockSelection,
              bool localPolicy, std::int64_t rowId);

    // The rule expression (and within a group, or between groups) for one file.
    static bool RulesMatch(const std::vector<BackupSetRule>& rules, const wxString& path,
                           FileInfoSource& info);
    // Included by the paths tree, accepted by the rules, not excluded by default and not a
    // volume mount point.
    static bool Contains(const BackupSet& set, const wxString& path, FileInfoSource& info);

    // The set as a definition file section (see set_definition.h).
    wxString GetDefinitionText() const;

    Statistics statistics;
    wxString guid;
    wxString name;
    std::unordered_map<wxString, wxString> localizedNames;
    std::vector<BackupSetRule> rules;
    BackupFilesystem paths{1};
    BackupFilesystem components{1};
    BackupFilesystem configuredPaths{1};
    bool selected = false;
    bool excluded = false;
    bool user = false;
    bool lockRules = false;
    bool lockSelection = false;
    bool localPolicy = false;
    bool shadowCopySet = false;
    // Bookkeeping of the scan, only created and copied here.
    std::int32_t scanA = 0, scanB = -1, scanC[4] = {};
    std::int64_t rowId = -1;
    std::int32_t scanD = 0;
    std::unordered_set<std::wstring> scanPaths;
    std::map<wxString, std::int64_t> scanMap;
};

// A rule as the configuration's "rules" table stores it.
struct StoredSetRule {
    bool include = true;
    std::int32_t type = 0;
    std::int32_t op = 0;
    std::int32_t group = 0;
    wxString texts;           // "extensions": the quoted texts of name and extension rules
    std::int64_t number = 0;  // "size": bytes, or the attribute mask
    wxDateTime first;         // "start_date" and "end_date"; invalid when not stored
    wxDateTime second;
};
// The rule `stored` describes; none for a type or date operator it does not know.
std::optional<BackupSetRule> RuleFromStored(const StoredSetRule& stored);

// What the selected sets of `sets` say of `path`: false when one that excludes files contains
// it, else true when another contains it; none when no selected set contains it.
std::optional<bool> SelectedSetsVerdict(const std::vector<BackupSet>& sets, const wxString& path,
                                        FileInfoSource& info);

// The texts of a stored rule: words split at blanks, tabs and line breaks; double-quoted parts
// kept whole.
std::vector<wxString> SplitRuleTexts(const wxString& text);

// The extension of `path` as the rules see it: after the last "." of the file name, unless
// that dot starts the name; lower-cased. Empty optional when there is none.
std::optional<wxString> RuleExtension(const wxString& path);
