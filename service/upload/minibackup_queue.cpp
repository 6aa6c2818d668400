#include "service/upload/minibackup_queue.h"

#include <wx/thread.h>

#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "platform/wait.h"
#include "service/settings/cancellablethread.h"
#include "service/upload/prepared_file.h"
#include "veltan/config.h"

namespace {

unsigned int QueueDepth() {
    static auto var = Veltan::Config::lookup<unsigned int>(
        "minibackup.queuedepth", 3u, "How many minibackups to prepare in advance.");
    return var->val();
}

// One wait step; true when the calling thread is asked to stop.
bool WaitStep() {
    wxThread* thread = wxThread::This();
    if (thread == nullptr || wxThread::IsMain()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }
    if (auto* cancellable = dynamic_cast<CancellableThread*>(thread)) {
        if (platform::HANDLE event = cancellable->GetCancelEvent()) {
            return platform::WaitForSingleObject(event, 100) != platform::WAIT_TIMEOUT;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (thread->TestDestroy()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

MinibackupQueue::MinibackupQueue() = default;
MinibackupQueue::~MinibackupQueue() = default;

void MinibackupQueue::Put() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_current.empty()) {
                return;
            }
            if (m_queued.size() < QueueDepth()) {
                m_queued.push_back(std::move(m_current));
                m_current.clear();
                return;
            }
        }
        if (WaitStep()) {
            return;
        }
    }
}

void MinibackupQueue::SetDone() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_done = true;
}

MinibackupQueue::Batch MinibackupQueue::Take() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_queued.empty()) {
                Batch batch = std::move(m_queued.front());
                m_queued.pop_front();
                return batch;
            }
            if (m_done) {
                return {};
            }
        }
        if (WaitStep()) {
            return {};
        }
    }
}

std::size_t MinibackupQueue::Queued() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queued.size();
}
