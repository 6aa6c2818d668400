// MinibackupQueue: hands batches of prepared files (minibackups) from the prepare thread to
// the send thread. At most "minibackup.queuedepth" batches wait; the producer waits while the
// queue is full and the consumer while it is empty, each on an event the other side sets (and on
// the calling thread's cancel event, so a stop ends the wait at once).
//
// Exactly one producer (which alone touches Current()) and one consumer. The queue owns every
// file in the current and the queued batches; a batch returned by Take belongs to the caller.
// Thread-safe as stated; nothing throws but std::bad_alloc.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"

class PreparedFile;

class MinibackupQueue {
public:
    using Batch = std::vector<std::unique_ptr<PreparedFile>>;

    MinibackupQueue();
    ~MinibackupQueue();
    MinibackupQueue(const MinibackupQueue&) = delete;
    MinibackupQueue& operator=(const MinibackupQueue&) = delete;

    // The batch the producer fills.
    Batch& Current() { return m_current; }
    // Hands the current batch over, waiting while the queue is full; returns with the batch
    // still in place when the calling thread is asked to stop. An empty batch is not queued.
    void Put();
    // Set once by the producer after its last Put.
    void SetDone();
    // The oldest batch; empty when none will come (done and drained) or the calling thread is
    // asked to stop.
    Batch Take();
    // Batches waiting now.
    std::size_t Queued();

private:
    std::mutex m_lock;
    platform::HANDLE m_taken;        // auto-reset: a batch left the queue
    platform::HANDLE m_queuedEvent;  // auto-reset: a batch arrived, or the producer is done
    bool m_done = false;
    Batch m_current;
    std::deque<Batch> m_queued;
};
