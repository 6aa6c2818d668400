/*
 * Passes batches from one producer to one consumer through a locked deque. Files gather in the
 * current batch, TryPut moves it into the deque, and Take removes the oldest. Both sides check the
 * state under the lock, wait outside it and then check again, because a wake-up only means that
 * something may have changed.
 */
#include "service/upload/minibackup_queue.h"

#include <wx/mstream.h>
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
                // The change comes first because the lowest signalled index is returned: when both
                // are set this counts as a change, and the stop is seen at the next wait. A failed
                // wait counts as a stop.
                std::array<platform::HANDLE, 2> both{changed, cancel};
                return platform::WaitForMultipleObjects(
                           2, both.data(), FALSE, platform::INFINITE) != platform::WAIT_OBJECT_0;
            }
        }
        if (thread->TestDestroy()) {
            return true;
        }
    }
    // Returns false on a timeout too, so callers must look at the queue again.
    platform::WaitForSingleObject(changed, kStep);
    return false;
}

}  // namespace

// An auto-reset event stays set until a wait consumes it, so a set made between the check and the
// wait is not lost.
MinibackupQueue::MinibackupQueue(Bound bound)
    : m_bound(bound),
      m_taken(platform::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_queuedEvent(platform::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

MinibackupQueue::~MinibackupQueue() {
    for (platform::HANDLE event : {m_taken, m_queuedEvent}) {
        if (event != nullptr) {
            platform::CloseHandle(event);
        }
    }
}

std::size_t MinibackupQueue::HeldBytes(const PreparedFile& file) {
    // The fixed part is the file's object, its strings and its open file (1.2 to 1.4 KiB
    // measured); its stream, cipher and metadata are made only when it is sent.
    constexpr std::size_t kPerFile = 1536;
    // sizeof does not evaluate front(), so a file without ranges is fine here.
    std::size_t bytes = kPerFile + file.GetName().length() * sizeof(wchar_t) +
                        file.RangeText().size() +
                        file.Ranges().size() * sizeof(file.Ranges().front());
    if (const wxMemoryOutputStream* signature = file.Signature()) {
        bytes += static_cast<std::size_t>(signature->GetLength());
    }
    return bytes;
}

bool MinibackupQueue::TryPut() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current.empty()) {
        return true;
    }
    if (m_queued.size() >= QueueDepth()) {
        return false;
    }
    // Counted before the move below, which empties the batch.
    m_queuedFiles += m_current.size();
    m_queuedBytes += m_currentBytes;
    m_queued.push_back({std::move(m_current), m_currentBytes});
    m_current.clear();
    m_currentBytes = 0;
    platform::SetEvent(m_queuedEvent);
    return true;
}

void MinibackupQueue::Add(std::unique_ptr<PreparedFile> file) {
    const std::size_t bytes = HeldBytes(*file);
    for (;;) {
        bool handOver = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // With a bound of 8 files and 8 in the current batch, 0 + 8 + 1 exceeds it: the batch
            // is handed over, and the next pass waits until it is taken.
            const bool full = m_queuedFiles + m_current.size() + 1 > m_bound.files ||
                              m_queuedBytes + m_currentBytes + bytes > m_bound.bytes;
            // A file alone over the bound still goes, once nothing else is held.
            if (!full || (m_queued.empty() && m_current.empty())) {
                break;
            }
            handOver = m_queued.empty();
        }
        // TryPut takes the lock itself, so the block above must have released it; the mutex is not
        // recursive.
        if (handOver && TryPut()) {
            continue;
        }
        if (WaitFor(m_taken)) {
            break;
        }
    }
    // Needs no lock: only the producer changes the current batch and its byte count.
    m_current.push_back(std::move(file));
    m_currentBytes += bytes;
}

void MinibackupQueue::Put() {
    while (!TryPut()) {
        if (WaitFor(m_taken)) {
            return;
        }
    }
}

void MinibackupQueue::SetDone() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_done = true;
    // Wakes a consumer already waiting on an empty queue; later calls of Take see m_done without
    // waiting.
    platform::SetEvent(m_queuedEvent);
}

MinibackupQueue::Batch MinibackupQueue::Take() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Looked at before m_done, so batches queued before SetDone are still delivered.
            if (!m_queued.empty()) {
                Waiting& front = m_queued.front();
                Batch batch = std::move(front.batch);
                m_queuedFiles -= batch.size();
                m_queuedBytes -= front.bytes;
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
