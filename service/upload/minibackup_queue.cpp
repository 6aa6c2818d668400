#include "service/upload/minibackup_queue.h"

#include <wx/thread.h>

#include <array>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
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

constexpr platform::DWORD kStep = 100;  // threads without a cancel event look at TestDestroy

// Waits until `changed` is set or the calling thread is asked to stop; true on a stop. A
// cancellable thread waits on both events at once; any other thread wakes every step to ask.
bool WaitFor(platform::HANDLE changed) {
    wxThread* thread = wxThread::This();
    if (thread != nullptr && !wxThread::IsMain()) {
        if (auto* cancellable = dynamic_cast<CancellableThread*>(thread)) {
            if (platform::HANDLE cancel = cancellable->GetCancelEvent()) {
                std::array<platform::HANDLE, 2> both{changed, cancel};
                return platform::WaitForMultipleObjects(
                           2, both.data(), FALSE, platform::INFINITE) != platform::WAIT_OBJECT_0;
            }
        }
        if (thread->TestDestroy()) {
            return true;
        }
    }
    platform::WaitForSingleObject(changed, kStep);
    return false;
}

}  // namespace

MinibackupQueue::MinibackupQueue()
    : m_taken(platform::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_queuedEvent(platform::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

MinibackupQueue::~MinibackupQueue() {
    for (platform::HANDLE event : {m_taken, m_queuedEvent}) {
        if (event != nullptr) {
            platform::CloseHandle(event);
        }
    }
}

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
                platform::SetEvent(m_queuedEvent);
                return;
            }
        }
        if (WaitFor(m_taken)) {
            return;
        }
    }
}

void MinibackupQueue::SetDone() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_done = true;
    platform::SetEvent(m_queuedEvent);
}

MinibackupQueue::Batch MinibackupQueue::Take() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_queued.empty()) {
                Batch batch = std::move(m_queued.front());
                m_queued.pop_front();
                platform::SetEvent(m_taken);
                return batch;
            }
            if (m_done) {
                return {};
            }
        }
        if (WaitFor(m_queuedEvent)) {
            return {};
        }
    }
}

std::size_t MinibackupQueue::Queued() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queued.size();
}
