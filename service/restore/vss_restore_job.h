// The system-state restore job: gives writer components back from a staging folder of the
// service's (vss_staging.h) for the backup sets a request names, through a restore session of
// the shadow-copy requester, and records per set how the components fared.
//
// Linux has no writers; the session is a seam (SystemStateRestoreSession) that the requester's
// restore plugs into. Without one the job ends as a session that could not start (-35), with
// the request finished.
//
// Threads: the job runs on its own thread; stops come through JobThread. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <wx/string.h>

#include "service/db/vss_restore_database.h"
#include "service/pipe/job_controls.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

namespace brelloc::restore {

// One component's outcome in a restore session.
struct VssComponentOutcome {
    wxString writerId;  // lower case, no braces
    wxString name;
    std::int32_t writerFailure = 0;  // the writer's last failure result (negative: failed)
    int status = 0;                  // 2 all restored, 3 failed, other: not restored
    std::int32_t flags = 0;
};

class SystemStateRestoreSession {
public:
    virtual ~SystemStateRestoreSession() = default;
    // `selection`: "VSS/<writer id>/<component>" or "VSS/<writer id>/*" texts.
    virtual bool Initialize(const std::set<wxString>& selection, const wxString& staging) = 0;
    // The request's choice for replicated folders (given after Initialize, before Restore).
    virtual void SetAuthoritative(bool) {}
    // Asked between components: true ends the restore early (the registry still follows).
    virtual void SetStopCheck(std::function<bool()>) {}
    virtual bool Restore(const wxString& staging, pipe::ThreadSafePipeMessageQueue* queue) = 0;
    // The components selected for restore or whose selection failed.
    virtual std::vector<VssComponentOutcome> Components() = 0;
    virtual std::int32_t LastResult() = 0;
};
using SystemStateSessionFactory = std::function<std::unique_ptr<SystemStateRestoreSession>()>;

// Folds one component into the per-set results (the set found by its component's or its
// writer's folder); a component of no selected set is ignored.
void MergeVssComponentResult(const std::map<wxString, std::int64_t>& folderToSet,
                             std::vector<VssRestoreResult>& results,
                             const VssComponentOutcome& component);

class VssRestoreThread : public pipe::JobThread {
public:
    VssRestoreThread(std::int64_t requestId, pipe::JobToken& token,
                     pipe::ThreadSafePipeMessageQueue* queue, SystemStateSessionFactory sessions);
    ~VssRestoreThread() override;

    // -1 when the restore did not start, 1 when it could not start its session or failed, 0.
    int Entry();

protected:
    void Body() override;

private:
    std::int64_t m_id;
    pipe::ThreadSafePipeMessageQueue* m_queue;
    SystemStateSessionFactory m_sessions;
};

}  // namespace brelloc::restore
