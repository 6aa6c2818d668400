// MinibackupQueue: hands batches of prepared files (minibackups) from the prepare thread to
// the send thread. At most "minibackup.queuedepth" batches wait, and the files the queue holds
// (the waiting batches and the one being filled) stay within a bound of files and of bytes of
// memory: each open file, its stream and its signature cost memory until it is sent, whatever
// the number of files a job has. The producer waits while
// the queue is full and the consumer while it is empty, each on an event the other side sets
// (and on the calling thread's cancel event, so a stop ends the wait at once).
//
// Exactly one producer (which alone adds files) and one consumer. The queue owns every file in
// the current and the queued batches; a batch returned by Take belongs to the caller.
// Thread-safe as stated; nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"

class PreparedFile;

class MinibackupQueue {
public:
    using Batch = std::vector<std::unique_ptr<PreparedFile>>;

    // What the queue may hold: the waiting batches and the one being filled.
    struct Bound {
        std::size_t files;
        std::size_t bytes;
    };
    // One batch of the default size waits while another is sent: the prepare thread keeps
    // ahead without holding thousands of open files.
    static constexpr Bound kHeld{1000, 16u << 20};

    explicit MinibackupQueue(Bound bound = kHeld);
    ~MinibackupQueue();
    MinibackupQueue(const MinibackupQueue&) = delete;
    MinibackupQueue& operator=(const MinibackupQueue&) = delete;

    // Appends a file to the batch being filled. While the queue holds its bound of files or
    // bytes, it first waits for the send thread to take a batch, or, when none waits, hands
    // the current batch over early. Takes the file even when the calling thread is asked to
    // stop during the wait.
    void Add(std::unique_ptr<PreparedFile> file);
    // The batch being filled.
    const Batch& Current() const { return m_current; }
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

    // The memory a prepared file holds until it is sent, as the queue counts it.
    static std::size_t HeldBytes(const PreparedFile& file);

private:
    // Queues the current batch when there is room; false when the queue is full.
    bool TryPut();

    const Bound m_bound;
    std::mutex m_lock;
    platform::HANDLE m_taken;        // auto-reset: a batch left the queue
    platform::HANDLE m_queuedEvent;  // auto-reset: a batch arrived, or the producer is done
    bool m_done = false;
    Batch m_current;
    std::size_t m_currentBytes = 0;  // the producer's own, like the current batch
    struct Waiting {
        Batch batch;
        std::size_t bytes;
    };
    std::deque<Waiting> m_queued;
    // What the queued batches hold, under the lock.
    std::size_t m_queuedFiles = 0;
    std::size_t m_queuedBytes = 0;
};
