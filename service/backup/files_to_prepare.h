// The choice of what a backup job uploads, file by file: nothing (unchanged or already online),
// the whole file, or a patch from the blocks the change monitor recorded. Fills the files to
// prepare (by weight), one details entry per file, the history counters,
// the estimated upload size and the new file states. Job thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "service/job/job_stop.h"
#include "service/job/scan_data.h"
#include "service/selection/backup_filesystem.h"

class FileStates;
class SqliteManifest;
class ConfigurationStore;
struct HistoryEntry;
struct HistoryMessage;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

inline constexpr int kNameNotStorable = -7;
inline constexpr int kUnreachable = -43;
inline constexpr int kExternalDriveNotCovered = static_cast<int>(0xFF000010u);

struct UnchangedPass;

struct SelectionInputs {
    BackupFileMap* files = nullptr;
    FileStates* fileStates = nullptr;
    SqliteManifest* manifest = nullptr;
    const ConfigurationStore* store = nullptr;
    HistoryEntry* history = nullptr;
    // Receives one details entry per file and the files to prepare.
    JobFiles* chosen = nullptr;
    std::uint64_t* estimatedUploadSize = nullptr;
    bool rebase = false;
    // Folders of unreachable shares and of selected roots whose volume is not mounted.
    const FolderSet* unreachable = nullptr;
    // FILETIME up to which logged changes are in what the job reads: the latest of its
    // snapshots. A file read through an earlier volume's snapshot takes its changes only up to
    // `referenceTimeOf` that file (-1 or none: referenceTime), and the operations of files the
    // job does not select are dropped only up to `clearUpTo` (0: referenceTime): what changed
    // after a volume's snapshot stays for the next job.
    std::int64_t referenceTime = 0;
    std::function<std::int64_t(const wxString& path)> referenceTimeOf;
    std::int64_t clearUpTo = 0;
    unsigned blockSize = 8;  // 16 with an AES key
    brelloc::pipe::ThreadSafePipeMessageQueue* queue = nullptr;
    // Receives one message for each file whose name cannot be stored (none: the log alone
    // names them).
    std::vector<HistoryMessage>* messages = nullptr;
    JobStop stop;
    // Drops the recorded operations of changed files the job does not select (the change
    // database's writer); none: they stay.
    std::function<void(const std::vector<std::pair<wxString, wxString>>& files, std::int64_t upTo)>
        clearUnselectedChanges;
    // Sets up the job's local backup with the bytes chosen (none: no local backup).
    std::function<void(std::uint64_t localTotal)> setUpLocalBackup;
    // The outcome is known without looking at a file (unchanged_pass.h): nothing is chosen,
    // and the history counts the record's figures.
    const UnchangedPass* unchanged = nullptr;
};

// 0, or the last notice: -7 (a name that cannot be stored: each such file is named in the log
// and in the messages), -43 (unreachable), 0xFF000010
// (backed-up files of an external drive this job does not cover).
int GetFilesToPrepare(SelectionInputs& in);

// The display name of an external drive's unique id: the last of its "\"-separated pieces that
// is none of "_:", "__NoDevId__", "__NoSN__", "__NoVol__", less its first and last two
// characters.
wxString DeviceIdDisplayName(const wxString& uniqueId);
