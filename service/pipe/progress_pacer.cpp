/*
 * Collects one thread's messages and byte counts and pushes them to the pipe queue as one batch.
 * Post and Add send when kIntervalMs has passed since the last send, while a due name and Flush
 * send at once. Send restarts that interval even when it had nothing to push.
 */
#include "service/pipe/progress_pacer.h"

#include "platform/systemstate.h"
#include "service/pipe/pipe_thread.h"

using brelloc::pipe::PipeMessage;

ProgressPacer::ProgressPacer(brelloc::pipe::ThreadSafePipeMessageQueue* queue,
                             brelloc::pipe::PipeMessageId dataId, Clock clock)
    : m_queue(queue), m_dataId(dataId), m_clock(clock), m_lastData(clock()) {}

std::uint64_t ProgressPacer::Ticks() {
    return platform::GetTickCount64();
}

ProgressPacer::~ProgressPacer() {
    Flush();
}

bool ProgressPacer::NameDue() {
    if (m_queue == nullptr) {
        return false;
    }
    const std::uint64_t now = m_clock();
    // m_named lets the first name through whatever the clock reads; m_lastName starts at 0, so a
    // clock still below 200 would hold it back.
    if (m_named && now - m_lastName < kIntervalMs) {
        return false;
    }
    m_named = true;
    m_lastName = now;
    Send(now);
    return true;
}

void ProgressPacer::Post(const PipeMessage& message) {
    if (m_queue == nullptr) {
        return;
    }
    m_held.push_back(message.Clone());
    const std::uint64_t now = m_clock();
    if (now - m_lastData >= kIntervalMs) {
        Send(now);
    }
}

void ProgressPacer::Add(std::uint64_t bytes) {
    m_pending += bytes;
    const std::uint64_t now = m_clock();
    if (now - m_lastData >= kIntervalMs) {
        Send(now);
    }
}

void ProgressPacer::Flush() {
    Send(m_clock());
}

void ProgressPacer::Send(std::uint64_t now) {
    if (m_pending != 0 && m_queue != nullptr) {
        // Zero elapsed goes out as 1, because ServiceState takes no rate sample from a send
        // message whose int2 is 0.
        const std::uint64_t elapsed = now - m_lastData;
        m_held.push_back(std::make_unique<PipeMessage>(
            m_dataId, m_pending, static_cast<std::uint32_t>(elapsed == 0 ? 1 : elapsed)));
    }
    // A path too long for a frame: the clients miss that line, and the job goes on.
    std::erase_if(m_held, [](const auto& message) { return !message->FitsInFrame(); });
    // With a null queue m_held is empty here, since Post and the step above add nothing then.
    if (!m_held.empty()) {
        m_queue->PushAll(std::move(m_held));
        m_held.clear();
    }
    m_pending = 0;
    m_lastData = now;
}
