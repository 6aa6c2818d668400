/*
 * Checks JobFiles through its public calls: the two ends of the queue and its limit, details put,
 * changed and erased by path, batches that mix functions with marks, and access from several
 * threads. Each test makes its own JobFiles, so no state passes from one to the next. Entries come
 * from Detail, whose small flags and sizes let a test tell which call last wrote a value. Paths
 * are compared as text after a round trip through the table, which covers names outside ASCII too.
 */
#include "service/db/job_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Leaves prepareTime and sendTime at the struct's defaults; ChangesOfABatchReachTheirOwnEntries
// counts on a sendTime of 0.
HistoryDetailsEntry Detail(const char* path, std::uint32_t flags, std::int64_t size) {
    HistoryDetailsEntry d;
    d.path = PathString(wxString::FromUTF8(path));
    d.flags = flags;
    d.fileSize = size;
    d.patchSize = size;
    return d;
}

// Collects in the order ForEachDetail visits, so comparing the result with a list checks the order
// as well as the content. The visitor runs under the object's lock and must not call back into
// `files`, hence it only copies out.
std::vector<std::pair<std::string, std::uint32_t>> AllDetails(const JobFiles& files) {
    std::vector<std::pair<std::string, std::uint32_t>> all;
    files.ForEachDetail([&](const HistoryDetailsEntry& d) {
        all.emplace_back(d.path.GetFullPath().utf8_string(), d.flags);
    });
    return all;
}

TEST(JobFiles, QueuedFilesAreTakenHeaviestFirstWithinALimitAndLightestLast) {
    JobFiles files;
    // The order of the paths differs from the order of queueing: /z/first comes before /a/second
    // at weight 0, and /m/seven before /b/seven too at weight 7. Ties broken by path would fail
    // the checks below.
    files.Queue(0, PathString(wxString("/z/first")));
    files.Queue(10, PathString(wxString("/a/big")));
    files.Queue(0, PathString(wxString("/a/second")));
    files.Queue(7, PathString(wxString("/m/seven")));
    files.Queue(7, PathString(wxString("/b/seven too")));
    files.Queue(30, PathString(wxString("/a/huge")));
    ASSERT_EQ(files.QueuedCount(), 6u);
    std::vector<std::string> order;
    files.ForEachQueued(
        [&](const JobFiles::Queued& q) { order.push_back(q.path.GetFullPath().utf8_string()); });
    EXPECT_EQ(order, (std::vector<std::string>{"/a/huge", "/a/big", "/m/seven", "/b/seven too",
                                               "/z/first", "/a/second"}));

    // Each take removes what it returns; a limit below every weight takes nothing.
    const struct {
        std::uint64_t limit;  // 0 with `lightest`
        bool lightest;
        const char* expected;  // null: none
    } steps[] = {
        {0, true, "/a/second"}, {20, false, "/a/big"},       {6, false, "/z/first"},
        {9, false, "/m/seven"}, {29, false, "/b/seven too"}, {29, false, nullptr},
        {0, true, "/a/huge"},   {0, true, nullptr},
    };
    for (const auto& step : steps) {
        // Traced: of the two files of weight 0 the later one goes first; limit 20 passes over 30
        // and takes 10; limit 6 passes over both sevens and takes the remaining 0; limits 9 and 29
        // take the sevens in queue order; the second 29 finds only 30 left.
        const std::optional<JobFiles::Queued> taken =
            step.lightest ? files.TakeLightest() : files.TakeHeaviestUpTo(step.limit);
        if (step.expected == nullptr) {
            EXPECT_FALSE(taken) << step.limit;
        } else {
            ASSERT_TRUE(taken) << step.expected;
            EXPECT_EQ(taken->path.GetFullPath().utf8_string(), step.expected);
        }
    }
    // Six of the eight steps took a file, which accounts for all six queued.
    EXPECT_EQ(files.QueuedCount(), 0u);
}

TEST(JobFiles, DetailsAreReplacedUpdatedAndErasedByPath) {
    JobFiles files;
    files.Put(Detail("/d/b", 0x4, 10));
    files.Put(Detail("/d/a", 0x8, 20));
    files.Put(Detail("/d/\xc3\xa9t\xc3\xa9", 0x4, 30));
    files.Put(Detail("/d/b", 0x4 | 0x1, 11));  // replaces
    EXPECT_EQ(files.DetailCount(), 3u);

    // The function gets the stored entry, and what it leaves there is written back: flags 0x8
    // become 0xa, while fileSize, which it does not touch, stays 20.
    EXPECT_TRUE(files.Update(PathString(wxString("/d/a")), [](HistoryDetailsEntry& d) {
        d.flags |= 0x2;
        d.sendTime = 9;
    }));
    // Without an entry the function must not run at all, hence the failure inside it.
    EXPECT_FALSE(files.Update(PathString(wxString("/d/missing")),
                              [](HistoryDetailsEntry&) { ADD_FAILURE() << "no entry to change"; }));
    const std::optional<HistoryDetailsEntry> a = files.Find(PathString(wxString("/d/a")));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path.GetFullPath(), "/d/a");
    EXPECT_EQ(a->flags, 0x8u | 0x2u);
    EXPECT_EQ(a->sendTime, 9);
    EXPECT_EQ(a->fileSize, 20);
    EXPECT_EQ(files.Find(PathString(wxString("/d/b")))->fileSize, 11);

    files.Erase(PathString(wxString("/d/b")));
    // Erasing a path that has no entry must neither throw nor remove another one.
    files.Erase(PathString(wxString("/d/never")));
    EXPECT_FALSE(files.Find(PathString(wxString("/d/b"))));
    // 'a' is 0x61 and the first byte of the accented name is 0xc3, so /d/a is visited first.
    EXPECT_EQ(AllDetails(files), (std::vector<std::pair<std::string, std::uint32_t>>{
                                     {"/d/a", 0xa}, {"/d/\xc3\xa9t\xc3\xa9", 0x4}}));
}

// A batch's changes come in the order its files were sent: each reaches its own entry, two of
// one entry apply in the order given, and those without an entry are named back.
TEST(JobFiles, ChangesOfABatchReachTheirOwnEntries) {
    JobFiles files;
    // /u/b is the beginning of /u/b/z, so a lookup that matched by prefix would change the wrong
    // entry.
    const char* const present[] = {"/u/c", "/u/a", "/u/\xc3\xa9", "/u/b/z", "/u/b"};
    for (const char* path : present) {
        files.Put(Detail(path, 0x1, 1));
    }
    struct Case {
        const char* path;
        std::int64_t sendTime;
    };
    const Case changes[] = {{"/u/\xc3\xa9", 50}, {"/u/gone", 60}, {"/u/b", 20}, {"/u/a", 10},
                            {"/u/b", 21},        {"/u/c", 30},    {"/u/0", 70}};
    std::vector<JobFiles::Change> batch;
    for (const Case& c : changes) {
        const std::int64_t time = c.sendTime;
        // The multiplication makes the order visible: from 0, /u/b gets 20 and then 20 * 100 + 21
        // = 2021. Applied the other way round, the two changes would give 2120.
        batch.push_back({PathString(wxString::FromUTF8(c.path)), [time](HistoryDetailsEntry& d) {
                             d.flags |= 0x2;
                             d.sendTime = d.sendTime * 100 + time;
                         }});
    }
    std::vector<std::string> missing;
    for (const PathString& path : files.UpdateAll(batch)) {
        missing.push_back(path.GetFullPath().utf8_string());
    }
    // UpdateAll works in key order, not in the order of the batch, so the names are sorted before
    // they are compared.
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, (std::vector<std::string>{"/u/0", "/u/gone"}));
    const std::pair<const char*, std::int64_t> expected[] = {
        {"/u/a", 10}, {"/u/b", 2021}, {"/u/b/z", 0}, {"/u/c", 30}, {"/u/\xc3\xa9", 50}};
    for (const auto& [path, sendTime] : expected) {
        const auto entry = files.Find(PathString(wxString::FromUTF8(path)));
        ASSERT_TRUE(entry) << path;
        EXPECT_EQ(entry->sendTime, sendTime) << path;
        // A sendTime of 0 belongs to /u/b/z, which no change names; it keeps 0x1, and the others
        // hold 0x1 | 0x2.
        EXPECT_EQ(entry->flags, sendTime == 0 ? 0x1u : 0x3u) << path;
        EXPECT_EQ(entry->fileSize, 1) << path;
    }
    EXPECT_EQ(files.DetailCount(), 5u);
}

// Marks (a change without a function) clear their flags before setting theirs and store only
// the times they give, mixed in one batch with changes that read the entry; an entry they do
// not find is named back, and no other entry is touched.
TEST(JobFiles, MarksChangeOnlyTheirFlagsAndTimes) {
    JobFiles files;
    for (const char* path : {"/m/a", "/m/b", "/m/c", "/m/d"}) {
        // Flags 0x14 and the times 3 and 5 are there before the batch, so a mark that wrote a time
        // it was not given would show.
        HistoryDetailsEntry d = Detail(path, 0x10 | 0x4, 7);
        d.prepareTime = 3;
        d.sendTime = 5;
        files.Put(d);
    }
    struct Case {
        const char* path;
        JobFiles::Marks marks;
        std::uint32_t flags;
        std::int64_t prepareTime;
        std::int64_t sendTime;
    };
    // For /m/a, 0x14 without 0x4 is 0x10, and with 0x1 added 0x11. An absent time leaves the
    // stored one alone, while a given 0, as for /m/c, is stored as 0.
    const Case cases[] = {
        {"/m/a", {0x4, 0x1, std::nullopt, 40}, 0x11, 3, 40},
        {"/m/b", {0, 0x2, 20, std::nullopt}, 0x16, 20, 5},
        // Cleared and set at once: set wins.
        {"/m/c", {0x14, 0x4, 0, 0}, 0x4, 0, 0},
        {"/m/gone", {0, 0x1, 1, 1}, 0, 0, 0},
    };
    std::vector<JobFiles::Change> batch;
    for (const Case& c : cases) {
        batch.push_back({PathString(wxString::FromUTF8(c.path)), nullptr, c.marks});
    }
    // Comes after the mark for the same path and must see its result: prepareTime is 20 by then,
    // so sendTime becomes 21. Run before the mark, it would read 3 and store 4.
    batch.push_back({PathString(wxString::FromUTF8("/m/b")),
                     [](HistoryDetailsEntry& d) { d.sendTime = d.prepareTime + 1; }});
    const std::vector<PathString> missing = files.UpdateAll(batch);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].GetFullPath(), "/m/gone");
    for (const Case& c : cases) {
        const auto entry = files.Find(PathString(wxString::FromUTF8(c.path)));
        if (std::string(c.path) == "/m/gone") {
            EXPECT_FALSE(entry);
            continue;
        }
        ASSERT_TRUE(entry) << c.path;
        EXPECT_EQ(entry->flags, c.flags) << c.path;
        EXPECT_EQ(entry->prepareTime, c.prepareTime) << c.path;
        EXPECT_EQ(entry->sendTime, std::string(c.path) == "/m/b" ? 21 : c.sendTime) << c.path;
        EXPECT_EQ(entry->fileSize, 7) << c.path;
    }
    const auto untouched = files.Find(PathString(wxString::FromUTF8("/m/d")));
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->flags, 0x14u);
    EXPECT_EQ(untouched->sendTime, 5);
    EXPECT_EQ(files.DetailCount(), 4u);
}

// The prepare and send threads change entries while the progress report reads them all.
TEST(JobFiles, ThreadsShareTheTable) {
    JobFiles files;
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i) {
        files.Put(Detail(("/t/" + std::to_string(i)).c_str(), 0, i));
    }
    // Update reads, changes and stores an entry under one hold of the lock. Were the lock given up
    // in between, both threads could read 0 and the later store would drop the other's bit.
    auto mark = [&](std::uint32_t bit) {
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_TRUE(files.Update(PathString(wxString("/t/" + std::to_string(i))),
                                     [&](HistoryDetailsEntry& d) { d.flags |= bit; }));
        }
    };
    std::thread prepare(mark, 0x1u);
    std::thread send(mark, 0x2u);
    for (int round = 0; round < 5; ++round) {
        std::size_t seen = 0;
        files.ForEachDetail([&](const HistoryDetailsEntry&) { ++seen; });
        // EXPECT, not ASSERT: an ASSERT would return from the test while both threads are
        // joinable, and destroying a joinable std::thread ends the program.
        EXPECT_EQ(seen, static_cast<std::size_t>(kFiles));
    }
    prepare.join();
    send.join();
    // Only after both joins are all updates done, so every entry must hold 0x1 | 0x2.
    files.ForEachDetail([](const HistoryDetailsEntry& d) { EXPECT_EQ(d.flags, 0x3u); });
}

}  // namespace
