// Restore verification: the versions whose hash taken at backup time has not yet been checked
// against a restore are restored by the service into a private folder of the user's, each
// backup time in a folder of its own (two versions of one file never meet); each restored file
// is hashed and compared, the outcome recorded in the backup-time hashes, and the folder
// removed without following links.
//
// The request is queued in the user's name, so the service restores only what that user may
// read (another user's files come back as not restored unless the user is an administrator).
//
// Any thread (the restore tab runs these on its worker); one run belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "platform/userids.h"

namespace brelloc::conf {

class RestoreCatalog;

struct VerifyItem {
    enum class State { Waiting, Good, Bad, NotRestored };
    wxString filename;
    std::int64_t backupTime = 0;
    wxString backupHash;
    wxString restoreHash;  // what the restored file hashed to, once read
    State state = State::Waiting;
};

struct VerifyRun {
    std::vector<VerifyItem> items;
    wxString folder;  // the private folder, empty until made
    std::int64_t restoreId = -1;
    std::uint64_t bytes = 0;  // the sizes of the versions asked for
    wxString error;           // why the run could not start; empty when it did
    bool nothingToDo = false;
};

struct VerifySummary {
    int good = 0;
    int bad = 0;
    int notRestored = 0;
    bool cancelled = false;  // the hashing was stopped: nothing was recorded
    // The files that did not verify, in the order of the run.
    std::vector<VerifyItem> problems;
    wxString Text() const;
};

// Where the version of `name` of `backupTime` is restored below `folder`.
wxString VerifyTargetFor(const wxString& folder, const wxString& name, std::int64_t backupTime);

// Reads the versions still to verify, makes the private folder below `parent` (the user's cache
// folder when empty) and queues their restore for `requester`. A run with an error or
// nothingToDo queued nothing and holds no folder.
VerifyRun StartVerification(RestoreCatalog& catalog, uid_t requester,
                            const wxString& parent = wxString());

// Hears of the bytes hashed so far after each block; false stops the run.
using HashProgress = std::function<bool(std::uint64_t done)>;

// Hashes what the restore left in the run's folder and compares it with the backup hashes;
// records the hashes of the files read (a file not restored stays to verify) unless
// `record` is false or `progress` stopped the run.
VerifySummary CheckRestoredFiles(VerifyRun& run, bool record = true,
                                 const HashProgress& progress = {});

// Removes the run's folder and everything in it, following no link.
void RemoveVerifyFolder(VerifyRun& run);

// The MD5 of the file at `path` as 32 lower-case hexadecimal digits; empty when it cannot be
// read, or when `block` (told each block's length) answers false.
wxString Md5OfFile(const wxString& path, const std::function<bool(std::size_t)>& block = {});

}  // namespace brelloc::conf
