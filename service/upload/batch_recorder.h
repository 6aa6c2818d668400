// BatchRecorder: records a backup job's sent batches while the next batch uploads. A batch's
// bookkeeping (manifest rows, file states, change database) took a quarter of the send thread,
// and nothing was uploaded meanwhile. The recording is a chain of steps, each on a thread of its
// own, so that one batch's file states are written beside the next batch's manifest rows: the
// small files' batches are sent faster than one thread records them (a batch's rows are spread
// over whole tables, a page each).
//
// Every step takes the batches one at a time in the order handed over (the manifest's running
// hash follows it), and a batch reaches a step only after the previous step recorded it whole;
// a batch whose step failed goes no further. A hand-over waits while the first step still holds
// a batch, so at most one sent batch per step is held beside the queue's. Finish (and the
// destructor) records what was handed over and joins: a run that stops still records what it
// stored.
//
// Threads: Hand and Finish from the one thread that sends; each step runs on its own thread.
// A step's exception is logged and counts as the batch's failure; nothing else throws but
// std::bad_alloc and the thread's start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/db/job_files.h"
#include "service/upload/minibackup_queue.h"

namespace Veltan {
class Thread;
}
class PreparedFile;

class BatchRecorder {
public:
    using Step = std::function<void(const std::vector<PreparedFile*>& batch,
                                    const std::vector<PreparedFile*>& sent,
                                    const std::vector<JobFiles::Change>& details)>;

    // The steps in the order each batch goes through them; at least one. `names` name their
    // threads, in the same order (a step without one: "RecordBatches").
    explicit BatchRecorder(std::vector<Step> steps, std::vector<std::string> names = {});
    ~BatchRecorder();
    BatchRecorder(const BatchRecorder&) = delete;
    BatchRecorder& operator=(const BatchRecorder&) = delete;

    // False, the batch dropped, when an earlier batch could not be recorded.
    bool Hand(MinibackupQueue::Batch owned, std::vector<PreparedFile*> sent,
              std::vector<JobFiles::Change> details);
    // Waits until every batch handed over is recorded; false when one could not be.
    bool Finish();

private:
    struct Item {
        MinibackupQueue::Batch owned;
        std::vector<PreparedFile*> batch;
        std::vector<PreparedFile*> sent;
        std::vector<JobFiles::Change> details;
    };
    struct Stage {
        Step step;
        std::string name;
        std::optional<Item> pending;
        bool busy = false;
        bool ended = false;
        std::unique_ptr<Veltan::Thread> thread;
    };

    // Under the lock: nothing more will reach stage `index`.
    bool NothingMoreFor(std::size_t index) const;
    void Run(std::size_t index);

    std::vector<Stage> m_stages;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_closing = false;
    bool m_failed = false;
};
