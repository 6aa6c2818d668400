// The configuration program's background requests and their queue.
//
// Work on the file-selection model that may take more than a moment is queued as a
// BackgroundRequest and served in arrival order by one worker (background_worker.h). Requests
// of kinds 100 and above are about what the window shows, so a newer one makes an older queued
// one of the same kind pointless: it is marked superseded and dropped unrun, and a running one
// of the same kind is asked to stop at its next check (its interrupt flag). Kinds below 100
// change the selection and always run.
//
// Thread safety: every member may be called from any thread; the queue's lock is held only for
// the list operations, never while a request runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <wx/string.h>

namespace brelloc::conf {

enum class RequestKind : std::int32_t {
    None = 0,
    InitializeModel = 1,
    UpdateFilesSelectedBySets = 2,
    ToggleTreeNode = 3,
    UpdateSetAndTreeByFile = 4,
    RemoveSet = 5,
    SyncSetsFromTree = 6,
    SyncTreeFromSets = 7,
    UpdateTree = 8,
    UpdateQuotaMetrics = 9,
    UpdateSet = 10,
    AddSet = 11,
    PutNetworkRules = 12,  // the options tab's mobile network rules replace the store's
    SaveSelection = 13,    // the pending changes of sets and checks are written
    UpdateSetCount = 100,
    RefreshFileList = 101,
    ScanFolders = 102,
    SortFileList = 103,
    ApplyGraylist = 104,
};

// The kind's name as logs carry it ("PROCESS_..."); empty for a kind without one.
const char* RequestKindName(RequestKind kind);
// A kind that changes the selection (its handler saves it): until served, a change not saved.
bool ChangesSelection(RequestKind kind);

// Value of a scan request that lists a folder's files (only those are superseded).
inline constexpr std::int32_t kScanToList = 4;
// Value of a file-list request whose path is a set's guid: the set's files, a list of its own
// beside the folder's that another file-list request leaves alone.
inline constexpr std::int32_t kSetFileList = 1;

struct BackgroundRequest {
    RequestKind kind = RequestKind::None;
    wxString path;
    // The set concerned, per kind; owned by whoever queued it (the handler for kinds 10 and 11).
    void* data = nullptr;
    std::int32_t valueLow = 0;
    std::int32_t valueHigh = 0;
    bool superseded = false;
};

class RequestQueue {
public:
    // The running request's stop flags: set by a newer request of the same kind, read and
    // cleared by its handler.
    struct Interrupts {
        std::atomic<bool> countSets{false};  // kind 100
        std::atomic<bool> fileList{false};   // kind 101
        std::atomic<bool> scan{false};       // kind 102
    };

    // Applies the supersede rule and appends a copy.
    void Schedule(const BackgroundRequest& request);
    // The oldest request that is not superseded (superseded ones are dropped on the way), now
    // marked running; none when the queue is empty.
    std::optional<BackgroundRequest> Next();
    // The running request has ended.
    void Finished();
    std::size_t Size() const;
    // A request queued or running of a kind `match` takes.
    bool Holds(bool (*match)(RequestKind)) const;
    void Clear();
    Interrupts& interrupts() { return m_interrupts; }

private:
    mutable std::mutex m_lock;
    std::deque<BackgroundRequest> m_queue;
    RequestKind m_running = RequestKind::None;
    std::int32_t m_runningValue = 0;
    Interrupts m_interrupts;
};

}  // namespace brelloc::conf
