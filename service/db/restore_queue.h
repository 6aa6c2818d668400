// The restore queue in "state.dat": a request row in `restores` with one row per file in
// `restore_files`. The programs queue requests through the service (QueueRestoreForUser checks
// the requester); the service's restores thread takes the oldest unfinished one, marks each
// file and then the request done.
//
// The request's encryption key never lies in the file in clear: it is stored as the installed
// protection makes it, or, with none installed, held by this process only. A request without a
// key of its own (the programs' requests) stores none: the service restores it with its
// stored keys.
#pragma once

#include "platform/userids.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "service/db/restore_item.h"

// Turns a key into what the file stores and back; unprotect answers false when it cannot.
struct RestoreKeyProtection {
    std::function<std::string(const std::string&)> protect;
    std::function<bool(const std::string&, std::string&)> unprotect;
};
// Installs the protection (empty functions: keys held in this process's memory only).
void SetRestoreKeyProtection(RestoreKeyProtection protection);

class RestoreQueue {
public:
    RestoreQueue();
    ~RestoreQueue();
    RestoreQueue(const RestoreQueue&) = delete;
    RestoreQueue& operator=(const RestoreQueue&) = delete;

    // `requester`: the uid whose rights the restore writes with (0: the service's own).
    // `internal`: 0 for a restore a person asked for; otherwise a program's own (bit 0: the
    // service's, 2: a verification), which the history views leave out.
    std::int64_t StartRequest(const wxString& machineId, const wxString& machineAlias,
                              const std::string& encryptionKey, uid_t requester = 0,
                              int internal = 0);
    std::int64_t AddFiles(const std::vector<RestoreFileEntry>& files, std::int64_t restoreId);
    bool AddFile(const RestoreFileEntry& entry, std::int64_t restoreId);
    bool EndTransaction(bool commit);
    bool HasPendingRestore();
    bool GetNextRequest(std::vector<RestoreFileEntry>& files, wxString& machineId,
                        std::string& encryptionKey, std::int64_t& restoreId, int& internal);
    // The uid that asked for the restore; false when the request records none.
    bool GetRequester(std::int64_t restoreId, uid_t& requester);
    bool MarkFileComplete(const RestoreFileEntry& entry);
    // Records the files in one transaction; false, recording none, when any is not found.
    bool MarkFilesComplete(const std::vector<const RestoreFileEntry*>& entries);
    bool MarkRestoreComplete(std::int64_t restoreId, int result);
    // Ends a request that has not ended with `result`, so no restore takes it up any more; false
    // when it had ended already or is not there.
    bool EndWaitingRequest(std::int64_t restoreId, int result);
    // Ended: `result` holds the restore's result. Waiting: its row has no end yet. Missing: no
    // such request (a waiter should stop). Unreadable: the store could not be read (try again).
    enum class RestoreStatus { Waiting, Ended, Missing, Unreadable };
    RestoreStatus ReadRestoreStatus(std::int64_t restoreId, int& result);
    // True once the restore ended (ReadRestoreStatus's Ended).
    bool CheckRestoreStatus(std::int64_t restoreId, int& result);

private:
    bool Changed1(wxSQLite3Statement& stmt, const char* none, const char* many);
    // Whether the statement changed exactly one row; logs `none` or `many` otherwise.
    bool ChangedOne(wxSQLite3Statement& stmt, const char* none, const char* many);

    wxSQLite3Database m_db;
    static constexpr int kStatementCount = 13;
    wxSQLite3Statement m_s[kStatementCount];
};

// Whether `path`, split at each "/", has a ".." part, or with `dot` a "." part too. Read in
// place: a request's every name is checked.
template <class Char>
bool HasDotPart(std::basic_string_view<Char> path, bool dot) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != Char('/'))
            continue;
        const std::size_t length = i - start;
        if ((length == 2 || (dot && length == 1)) && path[start] == Char('.') &&
            path[i - 1] == Char('.'))
            return true;
        start = i + 1;
    }
    return false;
}

// Why `path` could lead the service elsewhere than it names: not absolute, a ".." part, or an
// existing link on the way ("is not ...", "leaves ...", "passes through ..."); empty when none.
wxString CheckPathWithoutDetours(const wxString& path);

// Why a requested restore was refused; empty when it may be queued.
wxString CheckRestoreTargets(uid_t requester, const std::vector<RestoreFileEntry>& files);

// The service's entry for a restore that a program asks for: refused (-1, logged) unless
// `requester` may write every target, no target leads outside its folder through ".." or a
// link, and every target is absolute. Otherwise queued as StartRequest and AddFiles do.
std::int64_t QueueRestoreForUser(uid_t requester, const wxString& machineId,
                                 const wxString& machineAlias, const std::string& encryptionKey,
                                 const std::vector<RestoreFileEntry>& files, int internal = 0);
