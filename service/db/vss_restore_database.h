// Restores of shadow-copy components (system state, writer data of chosen backup sets): one
// vss_restores row per request in "state.dat", with one vss_results row per backup set. The
// service starts a request, performs it from the staging folder the request names, records the
// outcome per set and for the request, and removes finished records whose staging folder is gone.
//
// An object belongs to one thread; make one per use. Failures are logged (toolkit log) and
// answered with false; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

// Flags that the service's listing of staged sets adds to a set's own: its folders hold
// components of the directory service's writer (restoring them needs the administrator's
// confirmation) or of the mail store's.
inline constexpr std::uint32_t kSetHasDirectoryComponents = 0x100;
inline constexpr std::uint32_t kSetHasMailStoreComponents = 0x200;

struct VssRestoreResult {
    std::int64_t backupSetId = 0;
    std::int32_t componentResult = 0;
    std::int32_t writerStatus = 0;
    std::int32_t restoreFlags = 0;
};

class VssRestoreDatabase {
public:
    VssRestoreDatabase();
    ~VssRestoreDatabase();
    VssRestoreDatabase(const VssRestoreDatabase&) = delete;
    VssRestoreDatabase& operator=(const VssRestoreDatabase&) = delete;

    // Reads the request and stamps its start time; false when there is no such request.
    bool BeginVssRestore(std::int64_t id, wxString& stagingDirectory, std::set<std::int64_t>& sets,
                         bool& authoritative);
    // Records each set's outcome, the end time and `result`, all in one transaction.
    void FinishVssRestore(const std::vector<VssRestoreResult>& results, std::int64_t id,
                          int result);
    // Removes the requests (and their results) whose staging folder no longer exists.
    bool RemoveDeletedRestoreInfo();

    // A new request with one results row per set, all or nothing; its id, or -1.
    std::int64_t AddRequest(const wxString& stagingDirectory, bool authoritative,
                            const std::set<std::int64_t>& sets);

    // A request as the programs read it back. Times are 0 and `result` empty until the service
    // set them: a request not yet ended has no result, never a success.
    struct RequestStatus {
        std::int64_t startTime = 0;
        std::int64_t endTime = 0;
        std::optional<int> result;
        // One row per set; a set not yet processed reads 0 in each column.
        std::vector<VssRestoreResult> sets;
    };
    // False (logged) when there is no such request or it cannot be read.
    bool GetSetRestoreStatus(std::int64_t id, RequestStatus& status);

    // The latest request (the highest id), for the program to offer resuming it.
    struct LastRequest {
        std::int64_t id = 0;
        wxString stagingDirectory;
        bool authoritative = false;
        std::optional<int> result;
        // Its sets not restored completely (component result other than 2, or none yet).
        std::set<std::int64_t> unfinishedSets;
    };
    // False when there is no request (not logged) or it cannot be read (logged).
    bool GetLastRestoreInfo(LastRequest& last);

private:
    wxSQLite3Database m_db;
    wxSQLite3Statement m_s[13];
};
