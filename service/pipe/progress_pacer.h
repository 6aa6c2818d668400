// ProgressPacer: one thread's progress on the pipe at the pace a user can follow. A first
// backup moves thousands of small files a second; a message for each file's name and bytes
// cost the job a tenth of its CPU and showed nothing a user could read. Bytes done are summed
// and sent at most once every kIntervalMs, and whatever is left by Flush, so the totals come
// out exact; a file is named only when no name went for kIntervalMs. Messages every file must
// send (its end) wait for the next send and go with it, in their order, in one hand-over.
//
// One thread at a time (the send thread's fibers share one); the pipe queue is thread-safe.
// Nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

class ProgressPacer {
public:
    static constexpr std::uint64_t kIntervalMs = 200;

    using Clock = std::uint64_t (*)();

    // `queue` null: nothing is sent. `dataId`: the bytes-done message (its int2 carries the
    // milliseconds the bytes took, as every sender of it does). `clock` in milliseconds.
    ProgressPacer(brelloc::pipe::ThreadSafePipeMessageQueue* queue,
                  brelloc::pipe::PipeMessageId dataId, Clock clock = &Ticks);
    ~ProgressPacer();
    ProgressPacer(const ProgressPacer&) = delete;
    ProgressPacer& operator=(const ProgressPacer&) = delete;

    brelloc::pipe::ThreadSafePipeMessageQueue* Queue() const { return m_queue; }
    // Whether a file starting now is to be named: at most once every kIntervalMs. What is held
    // goes first, so that the name follows the ends before it.
    bool NameDue();
    // Holds `message` for the next send.
    void Post(const brelloc::pipe::PipeMessage& message);
    // `bytes` more done; an amount taken back (a failed attempt's) is added as its two's
    // complement, as the pipe carries it. Sent once kIntervalMs have passed since the last.
    void Add(std::uint64_t bytes);
    // Sends what is pending.
    void Flush();

private:
    static std::uint64_t Ticks();
    void Send(std::uint64_t now);

    brelloc::pipe::ThreadSafePipeMessageQueue* m_queue;
    brelloc::pipe::PipeMessageId m_dataId;
    Clock m_clock;
    std::uint64_t m_pending = 0;
    std::vector<std::unique_ptr<brelloc::pipe::PipeMessageBase>> m_held;
    std::uint64_t m_lastData;
    std::uint64_t m_lastName = 0;
    bool m_named = false;
};
