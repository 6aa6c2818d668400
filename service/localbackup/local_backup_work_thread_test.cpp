// Runs of the work thread against a store in a private folder: the order in which copies are
// made durable and take their places.
#include "service/localbackup/local_backup_work_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "platform/faults.h"
#include "platform/targetfolder.h"
#include "service/localbackup/local_backup_config.h"
#include "service/localbackup/local_backup_status.h"
#include "service/localbackup/local_backup_work_queue.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

wxString Utf8(const fs::path& p) {
    return wxString::FromUTF8(p.string());
}

class LocalBackupWorkThreadTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        ASSERT_TRUE(OptionsSettings::SetLocalBackupUserEnabled(true));
    }
    void TearDown() override {
        platform::clearInjectedFaults();
        worker.reset();
        SettingsTestRoot::TearDown();
    }

    wxInitializer toolkit;  // the worker and its reader are toolkit threads
    // A store, a queue and sources of their own below `folder`, the queue holding `names`,
    // and a work thread taking `batchItems` at a time.
    void Begin(const std::string& folder, const std::vector<std::string>& names, int batchItems) {
        worker.reset();
        disk = m_root.path() / folder / "disk";
        source = m_root.path() / folder / "source";
        fs::create_directories(disk);
        fs::create_directories(source);
        platform::FileSystemFacts facts;
        const int probe = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(platform::fileSystemOf(probe, &facts) && facts.flushesWhole)
            << "copies wait for one pass of the disk only where it makes them durable";
        ::close(probe);
        details.clear();
        config = std::make_unique<LocalBackupConfig>();
        status = std::make_unique<LocalBackupStatus>();
        queue = std::make_unique<LocalBackupWorkQueue>();
        queue->SetDiskPath(Utf8(m_root.path() / folder / "queue.dat"));
        store = std::make_unique<LocalBackupStore>(
            localbackup::StoreLocationFor(Utf8(disk), "Backups", "pc1"), wxString(), details, true);
        ASSERT_TRUE(store->Attach());
        std::vector<wxString> paths;
        for (const std::string& name : names) {
            testing_support::writeWhole(source / name, "copy of " + name);
            paths.push_back(Utf8(source / name));
        }
        ASSERT_EQ(queue->AddToQueue(paths, {}), 0);
        queue->SetComplete(true);
        worker = std::make_unique<LocalBackupWorkThread>(*queue, *store, *status, *config, details,
                                                         nullptr, 0);
        worker->SetBatchItemsForTesting(batchItems);
    }
    fs::path Stored(const std::string& name) const {
        return disk / "Backups/pc1" / localbackup::MapToStorePath(Utf8(source / name));
    }
    // Which of `names` stand in their places.
    std::set<std::string> Placed(const std::vector<std::string>& names) const {
        std::set<std::string> placed;
        for (const std::string& name : names) {
            if (fs::exists(Stored(name)))
                placed.insert(name);
        }
        return placed;
    }
    // The names whose copies wait in part files (".<name>.<4 hex>.part").
    std::set<std::string> Parts() const {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(Stored("x").parent_path(), ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 11 && name[0] == '.' && name.ends_with(".part"))
                names.insert(name.substr(1, name.size() - 11));
        }
        return names;
    }
    // The names queued and not skipped.
    std::set<std::string> Pending() {
        std::set<std::string> names;
        for (const auto& item : queue->GetNextBatch(100))
            names.insert(fs::path(item->path.utf8_string()).filename().string());
        return names;
    }

    fs::path disk, source;
    std::unique_ptr<LocalBackupConfig> config;
    HistoryDetailsMap details;
    std::unique_ptr<LocalBackupStatus> status;
    std::unique_ptr<LocalBackupWorkQueue> queue;
    std::unique_ptr<LocalBackupStore> store;
    std::unique_ptr<LocalBackupWorkThread> worker;
};

// A batch's copies are made durable on a thread of their own while the next batch copies, and
// take their places (their rows then leaving the queue) only once that pass is over and went
// well, before the next pass starts. A pass that fails places none of its copies, which are
// reported and wait for the next run; a stop during a pass still places every copy made.
TEST_F(LocalBackupWorkThreadTest, APassRunsWhileTheNextBatchCopiesAndPlacesOnlyWhatItMadeDurable) {
    enum class During { nothing, failure, stop };
    struct Case {
        const char* name;
        During during;  // what befalls the first pass once the second batch has copied
        std::set<std::string> placed;
        std::set<std::string> pending;
        std::uint32_t finalStatus;
    };
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    const std::set<std::string> first = {"a", "b"};
    const Case cases[] = {
        {"a pass that succeeds", During::nothing, {"a", "b", "c", "d", "e"}, {}, LOCAL_BACKUP_IDLE},
        {"a failed pass", During::failure, {"c", "d", "e"}, {"a", "b"}, LOCAL_BACKUP_FILES_FAILED},
        {"a stop during a pass", During::stop, {"a", "b", "c", "d"}, {"e"}, LOCAL_BACKUP_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Begin(c.name, names, 2));
        bool nextBatchCopied = false;
        std::set<std::string> placedBeforeFirstPass, placedBeforeSecondPass;
        std::uint64_t queuedBeforeFirstPass = 0, queuedBeforeSecondPass = 0;
        worker->SetBeforePassForTesting([&](int pass) {
            if (pass == 1) {
                placedBeforeFirstPass = Placed(names);
                queuedBeforeFirstPass = queue->PendingCount();
                // The next batch's copies are made, waiting for their own pass. A bound
                // keeps a run that copies nothing meanwhile from hanging here.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!(nextBatchCopied = Parts() == std::set<std::string>{"a", "b", "c", "d"}) &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (c.during == During::failure)  // the pass and the first copy's own flush
                    platform::injectFault("FlushFileBuffers", platform::ERROR_WRITE_PROTECT, 2);
                if (c.during == During::stop)
                    worker->RequestCancel();
            } else if (pass == 2) {
                placedBeforeSecondPass = Placed(names);
                queuedBeforeSecondPass = queue->PendingCount();
            }
        });
        ASSERT_TRUE(worker->Start());
        worker->Wait();

        EXPECT_TRUE(placedBeforeFirstPass.empty());
        EXPECT_EQ(queuedBeforeFirstPass, names.size()) << "rows leave once placed";
        EXPECT_TRUE(nextBatchCopied) << "the next batch copies while a pass is under way";
        std::set<std::string> firstPlaced;
        for (const std::string& name : first) {
            if (c.placed.count(name) != 0)
                firstPlaced.insert(name);
        }
        EXPECT_EQ(placedBeforeSecondPass, firstPlaced) << "one pass at a time";
        EXPECT_EQ(queuedBeforeSecondPass, names.size() - firstPlaced.size());

        EXPECT_EQ(Placed(names), c.placed);
        for (const std::string& name : c.placed)
            EXPECT_EQ(testing_support::readWhole(Stored(name)), "copy of " + name) << name;
        EXPECT_TRUE(Parts().empty()) << "nothing is left half-placed";
        EXPECT_EQ(Pending(), c.pending);
        EXPECT_EQ(status->GetBackupStatus(), c.finalStatus);
        EXPECT_EQ(worker->FilesWritten(), c.placed.size());
        EXPECT_EQ(store->FileCount(), c.placed.size());
        for (const std::string& name : names) {
            const auto found = details.find(PathString(Utf8(source / name)));
            const std::uint32_t flags = found == details.end() ? 0 : found->second.flags;
            const bool failed = c.during == During::failure && first.count(name) != 0;
            EXPECT_EQ(flags, c.placed.count(name) != 0 ? kDetailCopied
                             : failed                  ? kDetailCopyFailed
                                                       : 0u)
                << name;
        }
    }
}

}  // namespace
