/*
 * Passes each batch along a row of stages under one lock and one condition variable. Hand fills
 * the first stage's slot; Run, one loop per stage, empties its slot, calls the step without the
 * lock and moves the batch into the next slot. Closing travels the same way: Finish ends the first
 * stage once its slot is empty, and each later stage ends after the one before it.
 */
#include "service/upload/batch_recorder.h"

#include <exception>

#include "service/upload/prepared_file.h"
#include "service/upload/upload_log.h"
#include "veltan/thread.h"

using upload::SendLog;

BatchRecorder::BatchRecorder(std::vector<Step> steps, std::vector<std::string> names)
    : m_stages(steps.size()) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        m_stages[i].step = std::move(steps[i]);
        m_stages[i].name = i < names.size() ? std::move(names[i]) : "RecordBatches";
    }
}

BatchRecorder::~BatchRecorder() {
    Finish();
}

bool BatchRecorder::Hand(MinibackupQueue::Batch owned, std::vector<PreparedFile*> sent,
                         std::vector<JobFiles::Change> details) {
    std::unique_lock lock(m_lock);
    Stage& first = m_stages.front();
    // Waiting for busy as well as pending means the previous batch has left the first step, so a
    // failure there is already in m_failed for the test below.
    m_changed.wait(lock, [&] { return !first.pending && !first.busy; });
    if (m_failed) {
        return false;
    }
    Item item{std::move(owned), {}, std::move(sent), std::move(details)};
    item.batch.reserve(item.owned.size());
    // These pointers stay good as the item moves between stages: a move leaves the files
    // themselves in place.
    for (const auto& file : item.owned) {
        item.batch.push_back(file.get());
    }
    first.pending.emplace(std::move(item));
    if (!m_started) {
        // Started at the first batch: most runs with nothing to send never need them.
        m_started = true;
        for (std::size_t i = 0; i < m_stages.size(); ++i) {
            m_stages[i].thread =
                std::make_unique<Veltan::Thread>([this, i] { Run(i); }, m_stages[i].name.c_str());
        }
    }
    m_changed.notify_all();
    return true;
}

bool BatchRecorder::Finish() {
    {
        std::lock_guard lock(m_lock);
        m_closing = true;
        m_changed.notify_all();
    }
    for (Stage& stage : m_stages) {
        // Joined threads are dropped, so a second call, such as the destructor's, has nothing to
        // join.
        if (stage.thread) {
            stage.thread->join();
            stage.thread.reset();
        }
    }
    return !m_failed;
}

bool BatchRecorder::NothingMoreFor(std::size_t index) const {
    return index == 0 ? m_closing : m_stages[index - 1].ended;
}

void BatchRecorder::Run(std::size_t index) {
    Stage& stage = m_stages[index];
    Stage* next = index + 1 < m_stages.size() ? &m_stages[index + 1] : nullptr;
    for (;;) {
        std::optional<Item> item;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [&] { return stage.pending || NothingMoreFor(index); });
            // The stage ends only with an empty slot, so a batch handed over just before Finish is
            // still recorded.
            if (!stage.pending) {
                stage.ended = true;
                m_changed.notify_all();
                return;
            }
            item = std::move(stage.pending);
            stage.pending.reset();
            stage.busy = true;
        }
        bool ok = true;
        try {
            stage.step(item->batch, item->sent, item->details);
        } catch (const std::exception& e) {
            VELTAN_LOG_ERROR(SendLog()) << "Recording a sent batch failed: " << e.what();
            ok = false;
        } catch (...) {
            VELTAN_LOG_ERROR(SendLog()) << "Recording a sent batch failed.";
            ok = false;
        }
        std::unique_lock lock(m_lock);
        if (ok && next != nullptr) {
            // The stage stays busy during this wait, so a slow later step holds back Hand too. The
            // next stage cannot have ended, since that needs this one's ended.
            m_changed.wait(lock, [&] { return !next->pending; });
            next->pending = std::move(item);
        }
        stage.busy = false;
        m_failed = m_failed || !ok;
        m_changed.notify_all();
        lock.unlock();
        // The files of a batch that went no further go here, outside the lock.
        item.reset();
    }
}
