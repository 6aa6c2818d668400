// Restores of shadow-copy components (system state, writer data of chosen backup sets): one
// vss_restores row per request in "state.dat", with one vss_results row per backup set. The
// service starts a request, performs it from the staging folder the request names, records the
// outcome per set and for the request, and removes finished records whose staging folder is gone.
//
// An object belongs to one thread; make one per use. Failures are logged (toolkit log) and
// answered with false; nothing throws.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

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

    // A new request with one results row per set; its id, or -1.
    std::int64_t AddRequest(const wxString& stagingDirectory, bool authoritative,
                            const std::set<std::int64_t>& sets);

private:
    wxSQLite3Database m_db;
    wxSQLite3Statement m_s[13];
};
