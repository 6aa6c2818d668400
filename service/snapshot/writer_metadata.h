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
    std::int32_t restoreStatus = 0;  // 0 not restored, 1 none, 2 all, 3 failed
    std::int32_t resultFlags = 0;    // restore result bits (component_restore.h)
};

struct WriterRecord {
    wxString writerId;    // lower case, no braces
    wxString instanceId;  // lower case, no braces
    wxString name;
    std::int32_t usage = 0;
    std::int32_t source = 0;
    std::vector<WriterComponent> components;
    std::vector<WriterFileDescriptor> excludeFiles;
    std::int32_t restoreMethod = 0;  // WriterRestoreMethod
    wxString serviceName;            // to stop for kStopRestoreStart
    wxString userProcedure;
    std::int32_t writerRestore = 0;  // WriterParticipation
    bool rebootRequired = false;
    std::vector<WriterFileDescriptor> alternateMappings;
    std::int32_t state = 0;
    std::int32_t failure = 1;  // negative: the writer failed
};

using WriterSet = std::vector<WriterRecord>;

// How a writer's components are put back.
enum WriterRestoreMethod : std::int32_t {
    kRestoreUndefined = 0,
    kRestoreIfNotThere = 1,
    kRestoreIfCanReplace = 2,
    kStopRestoreStart = 3,
    kRestoreToAlternateLocation = 4,
    kRestoreAtReboot = 5,
    kRestoreAtRebootIfCannotReplace = 6,
    kRestoreCustom = 7,
};
// Whether the writer takes part in a restore.
enum WriterParticipation : std::int32_t {
    kWriterRestoreUndefined = 0,
    kWriterRestoreNever = 1,
    kWriterRestoreIfReplaceFails = 2,
    kWriterRestoreAlways = 3,
};
enum WriterComponentType : std::int32_t { kComponentDatabase = 1, kComponentFileGroup = 2 };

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
