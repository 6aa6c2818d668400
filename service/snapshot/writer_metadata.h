// The records of snapshot writers and their components, and the relations the backup reads
// from them. Linux has no writers: records come only from saved writer documents read back for
// a restore or a test, so live backups have an empty list and their shadow-copy sets select
// nothing. Plain values; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <wx/string.h>

class BackupSet;
class ConfigurationStore;

struct WriterFileDescriptor {
    wxString fileSpecification;
    wxString path;
    wxString alternateLocation;
    bool recursive = false;
};

struct WriterComponent {
    std::int32_t type = 0;
    wxString logicalPath;
    wxString name;
    wxString caption;
    bool restoreMetadata = false;
    bool notifyOnBackupComplete = false;
    bool selectable = false;
    std::vector<WriterFileDescriptor> files, databases, logs;
    bool added = false;
    bool selected = false;
    bool included = false;
    bool failed = false;
};

struct WriterRecord {
    wxString writerId;    // lower case, no braces
    wxString instanceId;  // lower case, no braces
    wxString name;
    std::vector<WriterComponent> components;
    std::vector<WriterFileDescriptor> excludeFiles;
    std::int32_t state = 0;
    std::int32_t failure = 1;  // negative: the writer failed
};

using WriterSet = std::vector<WriterRecord>;

// Whether component `child` lies below component `parent` of the same writer (by logical path,
// "/" separated; case-insensitive as the writers compare).
bool IsBelow(const WriterRecord& writer, std::size_t parent, std::size_t child);
bool IsTopLevel(const WriterRecord& writer, std::size_t component);
// At least one component selected or failed.
bool TakesPart(const WriterRecord& writer);

// Whether `entry` has the form "VSS/<36-character writer id>/<component>"; fills the parts.
bool ParseVssEntry(const wxString& entry, wxString& writerId, wxString& component);

// The set's shadow-copy entries against the writers: true when every entry that names a present
// writer found its components added; `worst` receives the worst failure of those writers (-1
// when none). False when no entry names a present writer.
bool GetSelectedVssComponents(const WriterSet& writers, const BackupSet& set, int& worst);
