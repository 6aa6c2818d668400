// The per-file state of one backup job while it runs: each chosen file's details entry (for the
// history and the progress reports) and the files still to prepare with their weights. Kept in a
// private scratch database on disk (a small page cache in memory; the file goes when the object
// does), not in maps, so that a job's memory does not grow with its file count.
//
// Any thread: every call holds the object's lock for its own statements only, never across
// another object's work (a visitor runs under it and must not call back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/db/history.h"
#include "service/db/path_string.h"

struct sqlite3;
struct sqlite3_stmt;

class JobFiles {
public:
    // A file to prepare and its weight (size, changed bytes, or 0).
    struct Queued {
        std::uint64_t weight = 0;
        PathString path;
    };

    // Throws wxSQLite3Exception when the scratch database cannot be made.
    JobFiles();
    ~JobFiles();
    JobFiles(const JobFiles&) = delete;
    JobFiles& operator=(const JobFiles&) = delete;

    // Details. Put adds the entry of `entry.path` or replaces it.
    void Put(const HistoryDetailsEntry& entry);
    // Applies `change` to the entry of `path` and stores it; false when there is none.
    bool Update(const PathString& path, const std::function<void(HistoryDetailsEntry&)>& change);
    // What a change without `apply` does: flags cleared, then set, and the times given stored.
    // UpdateAll makes it in one statement, without reading the entry first.
    struct Marks {
        std::uint32_t clear = 0;
        std::uint32_t set = 0;
        std::optional<std::int64_t> prepareTime;
        std::optional<std::int64_t> sendTime;
    };
    // One change for UpdateAll.
    struct Change {
        PathString path;
        std::function<void(HistoryDetailsEntry&)> apply;
        Marks marks;
    };
    // Update for each change, in the order of the entries' keys:
    // changes that come in another order (files are sent by weight) each read and spill a page
    // of the table, sorted ones share them. Returns the paths that have no entry.
    std::vector<PathString> UpdateAll(const std::vector<Change>& changes);
    std::optional<HistoryDetailsEntry> Find(const PathString& path) const;
    void Erase(const PathString& path);
    std::size_t DetailCount() const;
    // Every entry, in path order.
    void ForEachDetail(const std::function<void(const HistoryDetailsEntry&)>& visit) const;

    // Files to prepare, taken heaviest first; equal weights in the order they were queued.
    void Queue(std::uint64_t weight, const PathString& path);
    // Takes out the heaviest file weighing at most `limit`; none when every one weighs more.
    std::optional<Queued> TakeHeaviestUpTo(std::uint64_t limit);
    // Takes out the lightest file (of equal weights, the last queued).
    std::optional<Queued> TakeLightest();
    std::size_t QueuedCount() const;
    // Every queued file, in the order they would be taken heaviest first.
    void ForEachQueued(const std::function<void(const Queued&)>& visit) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
    struct Closer {
        void operator()(sqlite3* db) const;
    };

    Statement Prepare(const char* sql) const;
    void Check(int rc) const;
    void Run(sqlite3_stmt* statement) const;
    std::size_t Count(sqlite3_stmt* counter) const;
    std::optional<HistoryDetailsEntry> FindLocked(const std::string& path) const;
    // Runs `statement` (m_put or m_change) with the path and the entry's columns bound.
    void PutLocked(sqlite3_stmt* statement, const std::string& path,
                   const HistoryDetailsEntry& entry);
    bool UpdateLocked(const std::string& key, const PathString& path,
                      const std::function<void(HistoryDetailsEntry&)>& change);
    // False when `key` has no entry.
    bool MarkLocked(const std::string& key, const Marks& marks);
    std::optional<Queued> Take(sqlite3_stmt* select);

    mutable std::mutex m_lock;
    std::int64_t m_lastQueued = 0;  // the queue's order among files of one weight
    std::unique_ptr<sqlite3, Closer> m_db;
    Statement m_put, m_change, m_mark, m_find, m_erase, m_count, m_all, m_queue, m_heaviest,
        m_lightest, m_unqueue, m_queued, m_allQueued;
};
