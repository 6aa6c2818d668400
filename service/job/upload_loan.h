// What a backup job lends its upload threads for the length of the upload: the files to
// prepare, the per-file details, the snapshot's read paths, the keys, the manifest, the
// connection objects, the history entry and how to tell that the job is being stopped.
//
// A plain record of borrowed pointers: the job's thread owns everything and outlives the upload
// threads, which keep nothing after they end. Pointers the job has no object for are null (no
// snapshot, no local backup, no seeding). The prepare and send threads share the file table
// (it locks itself); the job reads it only after they ended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "service/job/scan_data.h"
#include "service/secrets/userkeys.h"

class SqliteManifest;
class QVL;
class VeltanConnector;
class VSSHelper;
class LocalBackup;
namespace seeding {
class DataSeedManager;
}
struct HistoryEntry;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

struct JobUploadLoan {
    // The files to prepare and each chosen file's details.
    JobFiles* files = nullptr;
    const SnapshotPathMap* snapshotPaths = nullptr;
    // The selected folders and base folders: live files are opened only below the nearest.
    const std::set<wxString>* walkRoots = nullptr;
    // The walk roots users added to the selection, with their uids (may be null).
    const std::map<wxString, std::uint32_t>* rootOwners = nullptr;
    VSSHelper* snapshot = nullptr;

    // Whichever the encryption type needs; the other is null. Block size 16 with AES, else 8.
    const BlowfishKeySchedule* blowfishKey = nullptr;
    const AesKeySchedule* aesKey = nullptr;
    long encryptionType = kEncryptionTypeNotSet;
    unsigned BlockSize() const { return aesKey ? 16 : 8; }

    SqliteManifest* manifest = nullptr;
    QVL* qvl = nullptr;
    VeltanConnector* connector = nullptr;
    brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue = nullptr;
    HistoryEntry* history = nullptr;
    LocalBackup* localBackup = nullptr;
    seeding::DataSeedManager* seedManager = nullptr;

    // Bytes of an interrupted earlier upload that this job's progress starts from.
    std::int64_t interruptedSize = 0;
    // True once the job is being stopped; any thread may ask, it never blocks.
    std::function<bool()> stopRequested;
    // The job's network rules, asked before each new storage connection from the sending
    // thread: 0, or the code that refuses it. Empty: no rules.
    std::function<int()> networkCheck;
};
