// LocalBackupReadAhead: opens the sources of the files the work thread will copy next, on a
// thread of its own, and reads the small ones whole and every one's attributes, so that the
// work thread mostly writes.
//
// Sources come back in the order their paths were posted. What waits is bounded: at most
// `maxSources` open sources and `maxBytes` of data read ahead (a file larger than `fileLimit`
// is only opened; the store reads it while it copies). Without its thread (it could not be
// started) Take opens the next source itself. Each side wakes the other for many files, not
// for each: the reader once half of what it may hold was taken, Take once several sources
// wait (or the reader can do no more).
//
// Threads: Post, Take and Drop from the work thread; the reader runs on its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/localbackup/local_backup_store.h"
#include "service/settings/cancellablethread.h"

class LocalBackupReadAhead : public CancellableThread {
public:
    // Sources below one of `roots` are opened through it (LocalBackupRoots).
    LocalBackupReadAhead(std::size_t maxSources, std::size_t maxBytes, std::size_t fileLimit,
                         const LocalBackupRoots& roots = nullptr);
    // Ends the reader and closes what it opened.
    ~LocalBackupReadAhead() override;

    bool Start();
    // Queues these read paths after those posted before.
    void Post(const std::vector<std::string>& readPaths);
    // The next source in posting order, waiting for the reader when needed; null when nothing
    // posted is left.
    std::unique_ptr<LocalBackupSource> Take();
    // Forgets every posted path not taken yet (the run ends or skips the rest).
    void Drop();

protected:
    ExitCode Body() override;

private:
    bool HasRoom() const;
    // Whether the reader, waiting for room, is woken: half of what it may hold was taken.
    bool RoomToRefill() const;
    // Whether Take, waiting, is woken: sources enough for a run of copies, or no more coming
    // soon.
    bool EnoughForTake() const;

    const std::size_t m_maxSources;
    const std::size_t m_maxBytes;
    const std::size_t m_fileLimit;
    // One opener for each thread that opens: the reader's, and Take's without a reader.
    platform::UserFileOpener m_readerOpener;
    platform::UserFileOpener m_takeOpener;
    std::mutex m_lock;
    std::condition_variable m_forReader;
    std::condition_variable m_forTake;
    bool m_readerWaits = false;
    bool m_takeWaits = false;
    std::deque<std::string> m_toOpen;
    std::deque<std::unique_ptr<LocalBackupSource>> m_ready;
    std::size_t m_readyBytes = 0;
    // The reader holds a path it is opening; a Drop meanwhile makes its source unwanted.
    bool m_opening = false;
    std::uint64_t m_generation = 0;
    bool m_running = false;
    bool m_ending = false;
};
