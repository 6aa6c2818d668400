/*
 * Runs one requested system-state restore on its own thread and reports it per backup set. Entry
 * reads the request from the database, turns its sets into writer folders, gives these to a
 * session from the factory, and then uses the same folder map to fold component outcomes back into
 * one result per set. The session is driven in a fixed order: Initialize, the settings, Restore,
 * then Components and LastResult. Once the request has been read, each way out records its result
 * before clients hear of the end.
 */
#include "service/restore/vss_restore_job.h"

#include <wx/log.h>

#include "platform/thread.h"
#include "service/log/servicelog.h"
#include "service/pipe/pipe_thread.h"
#include "service/restore/restorestream.h"
#include "service/restore/vss_staging.h"
#include "service/results/errorcodes.h"

namespace brelloc::restore {

namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;

// The request could not be read; it names no set; the restore session did not start or failed.
constexpr std::int32_t kNotRead = EC_CLIENT_3;
// Also the answer when the staging folder is refused or one set's folders cannot be read.
constexpr std::int32_t kNothingSelected = EC_CONFIGURATION_ERROR;
constexpr std::int32_t kSessionFailed = EC_CLIENT_35;
// A component's status at the session's end.
constexpr int kComponentRestored = 2;
// Numbered differently from the set results below, hence the mapping in MergeVssComponentResult; a
// status that is neither of these two counts as not restored.
constexpr int kComponentFailed = 3;
// A set's component result in its history row: every component restored, none, or a mix or a
// failure.
constexpr std::int32_t kSetRestored = 2;
constexpr std::int32_t kSetNotRestored = 0;
constexpr std::int32_t kSetFailed = 1;

}  // namespace

// An exact component entry wins over the writer's "*"; a component under neither is dropped.
// Example for one set: restored gives 2, a second restored keeps 2, a not restored one turns it to
// 1, and 1 stays whatever follows.
void MergeVssComponentResult(const std::map<wxString, std::int64_t>& folderToSet,
                             std::vector<VssRestoreResult>& results,
                             const VssComponentOutcome& component) {
    auto set = folderToSet.find("VSS/" + component.writerId + "/" + component.name);
    if (set == folderToSet.end()) {
        set = folderToSet.find("VSS/" + component.writerId + "/*");
    }
    if (set == folderToSet.end()) {
        return;
    }
    const std::int32_t value = component.status == kComponentRestored ? kSetRestored
                               : component.status == kComponentFailed ? kSetFailed
                                                                      : kSetNotRestored;
    for (VssRestoreResult& r : results) {
        if (r.backupSetId != set->second) {
            continue;
        }
        // The first negative writer status is kept; later components cannot overwrite it.
        if (r.writerStatus >= 0) {
            r.writerStatus = component.writerFailure;
        }
        r.restoreFlags |= component.flags;
        // Alike stays; a failure, or restored beside not restored, is a failure.
        r.componentResult = r.componentResult == value ? value : kSetFailed;
        return;
    }
    results.push_back({set->second, value, component.writerFailure, component.flags});
}

VssRestoreThread::VssRestoreThread(std::int64_t requestId, pipe::JobToken& token,
                                   pipe::ThreadSafePipeMessageQueue* queue,
                                   SystemStateSessionFactory sessions)
    : JobThread("The VSS restore", token),
      m_id(requestId),
      m_queue(queue),
      m_sessions(std::move(sessions)) {}

// Waits here, while the members Entry uses still exist; in the base destructor they would be gone.
VssRestoreThread::~VssRestoreThread() {
    Wait();
}

void VssRestoreThread::Body() {
    AttachThreadToServiceLog();
    platform::setThreadName(platform::GetCurrentThreadId(), "VssRestore");
    Entry();
}

int VssRestoreThread::Entry() {
    VssRestoreDatabase db;
    PostToClients(m_queue, PipeMessage(PipeMessageId::QM_BEGIN_VSS_RESTORE));
    wxString staging;
    std::set<std::int64_t> sets;
    bool authoritative = false;
    // `code` goes to the clients and `recorded` to the history. They differ when a session fails:
    // clients get kSessionFailed, the history the session's own result.
    const auto finish = [&](std::int32_t code, const std::vector<VssRestoreResult>& results,
                            int recorded) {
        // Every end is recorded: a request left open would look pending for ever.
        db.FinishVssRestore(results, m_id, recorded);
        PostToClients(m_queue, PipeMessage(PipeMessageId::QM_FINISH_VSS_RESTORE,
                                           static_cast<std::uint32_t>(code)));
    };
    if (!db.BeginVssRestore(m_id, staging, sets, authoritative)) {
        PostToClients(m_queue, PipeMessage(PipeMessageId::QM_FINISH_VSS_RESTORE,
                                           static_cast<std::uint32_t>(kNotRead)));
        return -1;
    }
    std::set<wxString> selected;
    std::map<wxString, std::int64_t> folderToSet;
    VssRestoreHelper helper;
    if (helper.SetStagingDirectory(staging)) {
        for (std::int64_t set : sets) {
            std::set<wxString> folders;
            if (!helper.GetSetFolders(set, folders)) {
                // One unreadable set cancels the whole request instead of restoring part of it.
                selected.clear();
                break;
            }
            for (const wxString& folder : folders) {
                selected.insert(folder);
                folderToSet[folder] = set;
            }
        }
    }
    // Must stop here: to the session an empty selection means everything.
    if (selected.empty()) {
        finish(kNothingSelected, {}, kNothingSelected);
        return -1;
    }
    std::unique_ptr<SystemStateRestoreSession> session = m_sessions ? m_sessions() : nullptr;
    if (!session || !session->Initialize(selected, staging)) {
        if (!session) {
            wxLogError("System-state restore %lld: no restore session on this system",
                       static_cast<long long>(m_id));
        }
        finish(kSessionFailed, {}, session ? session->LastResult() : kSessionFailed);
        return 1;
    }
    // The request decides whether replicated folders come back authoritative.
    session->SetAuthoritative(authoritative);
    session->SetStopCheck([this] { return StopRequested(); });
    const bool restored = session->Restore(staging, m_queue);
    std::vector<VssRestoreResult> results;
    bool allRestored = true;
    // Read even after a failed Restore, so what was put back is still recorded.
    for (const VssComponentOutcome& component : session->Components()) {
        MergeVssComponentResult(folderToSet, results, component);
        allRestored = allRestored && component.status == kComponentRestored;
    }
    // Both are needed, as Restore can return true with a component left unrestored.
    const bool success = restored && allRestored;
    finish(success ? 0 : kSessionFailed, results, session->LastResult());
    return success ? 0 : 1;
}

}  // namespace brelloc::restore
