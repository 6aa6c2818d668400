/*
 * Keeps background requests in arrival order and decides which of them a newer one makes
 * pointless. Schedule marks outdated entries in place and raises the stop flag of a running one,
 * Next discards the marked entries and records what it hands out, and Finished clears that record.
 * Each request taken with Next needs a Finished after it, or the queue goes on treating it as
 * running. One mutex guards the list and the running kind and value, while the stop flags are
 * atomic so that a handler can poll them without it.
 */
#include "conf/worker/request_queue.h"

#include <algorithm>

namespace brelloc::conf {

const char* RequestKindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::UpdateFilesSelectedBySets:
            return "PROCESS_UPDATE_FILES_SELECTED_BY_SETS";
        case RequestKind::ToggleTreeNode:
            return "PROCESS_TOGGLE_TREENODE";
        case RequestKind::UpdateSetAndTreeByFile:
            return "PROCESS_UPDATE_SET_AND_TREE_BY_FILE";
        case RequestKind::SyncSetsFromTree:
            return "PROCESS_SYNC_SETS_FROM_TREE";
        case RequestKind::SyncTreeFromSets:
            return "PROCESS_SYNC_TREE_FROM_SETS";
        case RequestKind::UpdateTree:
            return "PROCESS_UPDATE_TREE";
        case RequestKind::UpdateQuotaMetrics:
            return "PROCESS_UPDATE_QUOTA_METRICS";
        case RequestKind::UpdateSetCount:
            return "PROCESS_UPDATE_SET_COUNT";
        case RequestKind::RefreshFileList:
            return "PROCESS_REFRESH_FILELIST";
        case RequestKind::ScanFolders:
            return "PROCESS_SCAN_FOLDERS";
        default:
            return "";
    }
}

// A number below 100 is not enough: kinds 1 and 6 to 9 give false.
bool ChangesSelection(RequestKind kind) {
    switch (kind) {
        case RequestKind::UpdateFilesSelectedBySets:
        case RequestKind::ToggleTreeNode:
        case RequestKind::UpdateSetAndTreeByFile:
        case RequestKind::RemoveSet:
        case RequestKind::UpdateSet:
        case RequestKind::AddSet:
        case RequestKind::PutNetworkRules:
        case RequestKind::SaveSelection:
            return true;
        default:
            return false;
    }
}

void RequestQueue::Schedule(const BackgroundRequest& request) {
    std::lock_guard lock(m_lock);
    const auto kind = request.kind;
    // Kinds below 100 skip this block, so they neither drop queued requests nor interrupt a
    // running one.
    if (static_cast<std::int32_t>(kind) >= 100) {
        for (BackgroundRequest& queued : m_queue) {
            if (queued.superseded) {
                continue;
            }
            // A folder's file list and a set's are two lists: one does not replace the other.
            const bool sameList =
                kind != RequestKind::RefreshFileList ||
                (queued.valueLow == kSetFileList) == (request.valueLow == kSetFileList);
            // For scans only the queued one's value matters: a queued 4 is dropped by a new 3, but
            // a queued 3 survives a new 4.
            const bool sameKind =
                queued.kind == kind && sameList &&
                (kind != RequestKind::ScanFolders || queued.valueLow == kScanToList);
            // A new list for the same path makes the waiting sort pointless. The reverse does not
            // hold, so a sort leaves a waiting list alone.
            const bool pointlessSort = queued.kind == RequestKind::SortFileList &&
                                       kind == RequestKind::RefreshFileList &&
                                       queued.path == request.path;
            if (sameKind || pointlessSort) {
                queued.superseded = true;
            }
        }
        // The running request has already left the deque, so it cannot be marked; it can only be
        // asked to stop through its flag.
        if (m_running == kind) {
            if (kind == RequestKind::UpdateSetCount) {
                m_interrupts.countSets = true;
            } else if (kind == RequestKind::RefreshFileList &&
                       (m_runningValue == kSetFileList) == (request.valueLow == kSetFileList)) {
                m_interrupts.fileList = true;
            } else if (kind == RequestKind::ScanFolders) {
                m_interrupts.scan = true;
            }
        }
    }
    BackgroundRequest copy = request;
    // The caller's copy may carry a set mark, and Next would then drop the new request unrun.
    copy.superseded = false;
    m_queue.push_back(std::move(copy));
}

std::optional<BackgroundRequest> RequestQueue::Next() {
    std::lock_guard lock(m_lock);
    while (!m_queue.empty()) {
        BackgroundRequest request = std::move(m_queue.front());
        m_queue.pop_front();
        if (!request.superseded) {
            m_running = request.kind;
            m_runningValue = request.valueLow;
            // A stop asked of the one before does not reach this one.
            if (request.kind == RequestKind::UpdateSetCount) {
                m_interrupts.countSets = false;
            } else if (request.kind == RequestKind::RefreshFileList) {
                m_interrupts.fileList = false;
            } else if (request.kind == RequestKind::ScanFolders) {
                m_interrupts.scan = false;
            }
            return request;
        }
    }
    return std::nullopt;
}

void RequestQueue::Finished() {
    std::lock_guard lock(m_lock);
    m_running = RequestKind::None;
}

// Superseded entries count too until Next discards them.
std::size_t RequestQueue::Size() const {
    std::lock_guard lock(m_lock);
    return m_queue.size();
}

bool RequestQueue::Holds(bool (*match)(RequestKind)) const {
    std::lock_guard lock(m_lock);
    // `match` also gets None when nothing runs, so it must reject that kind. It is called under
    // the lock and must not call back into the queue.
    return match(m_running) ||
           std::any_of(m_queue.begin(), m_queue.end(), [match](const BackgroundRequest& request) {
               return !request.superseded && match(request.kind);
           });
}

// A running request stays recorded as running until Finished.
void RequestQueue::Clear() {
    std::lock_guard lock(m_lock);
    m_queue.clear();
}

}  // namespace brelloc::conf
