/*
 * Drives whole seeding jobs against the account test service and checks what the service was told,
 * what lies on the device and which lists the state settings keep. A case restarts the service
 * with the JSON it needs, fills the stored lists, and then runs Create, PrepareForBackup, linking
 * and FinishBackup inside run(), which supplies the QVL the manager holds by reference. The
 * manager therefore has to be destroyed inside run() too, and its destructor writes the target
 * list that later checks read. A last pair of tests repeats the job on a real loop-mounted file
 * system in a private mount namespace.
 */
#include "service/seeding/data_seed_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "service/connect/connect_test_fixture.h"
#include "service/results/errorcodes.h"
#include "service/selection/seeding_disk.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/string.h"

namespace {

namespace fs = std::filesystem;
using seeding::DataSeedManager;

// Forty hex digits, the only length LinkSeedFile accepts; the leading "89" becomes the folder
// under "dat".
const std::string kSeedHash = "89abcdef0123456789abcdef0123456789abcdef";
// Shows up as the "5.seed" folder on a device and as the key of "destinations" in the share test.
constexpr std::int64_t kSeedContainer = 5;

// A job's seeding against the account test service, with folders standing in for the attached
// disks (the mounted form is in seed_devices_test.cpp) and shares.
class DataSeedManagerTest : public connect_testing::ConnectTest {
protected:
    // The name and password match the one user that startSeeding gives the service. The lambdas
    // capture the fixture and read its maps at call time, so a disk attached or cleared after
    // SetUp is seen even by a copy of `access` already handed to a manager.
    void SetUp() override {
        ConnectTest::SetUp();
        StateSettings::SetPartnerId(-1);
        StateSettings::SetUsername("ann");
        UserInfoSettings::SetPassword("pw");
        ASSERT_TRUE(StateSettings::SetContainer(kSeedContainer));
        access.find = [this](const wxString& id) {
            auto it = disks.find(id);
            return it == disks.end() ? wxString() : it->second;
        };
        access.linksFiles = [this](const wxString& drive) { return unlinkable.count(drive) == 0; };
        // Only records the call. The folder stays in place, so the linked file can still be read
        // after the job has finished.
        access.eject = [this](const wxString& drive) {
            ejected.push_back(drive);
            return true;
        };
        // A share without a folder in shareFolders is refused with an error and leaves `root`
        // unwritten, which lets one test hold both a refusing and an accepting share.
        access.connect = [this](const Cobrin::QVL::SeedNASAttr& share, wxString& root) {
            const auto it = shareFolders.find(share.path);
            if (it == shareFolders.end())
                return std::uint32_t(platform::ERROR_ACCESS_DENIED);
            root = it->second;
            return std::uint32_t(0);
        };
        access.disconnect = [](const wxString&) {};
    }

    // (Re)starts the service with seeding on and `extra` members.
    void startSeeding(const std::string& extra = "") {
        service.reset();
        ShutdownSsl();
        // `extra` is pasted straight behind the last member, so it must be empty or begin with a
        // comma, as in `, "seeds": {...}`.
        start(R"("users": [{"user": "ann", "password": "pw"}], "seeding": true)" + extra);
    }
    // A folder standing for disk `id`, attached and known to this machine as a target.
    wxString attach(const wxString& id) {
        const fs::path folder = m_root.path() / ("disk-" + id.utf8_string());
        fs::create_directories(folder);
        // The trailing slash is part of what `find` promises, and the tests append relative paths
        // directly to the drive.
        const wxString drive = wxString::FromUTF8(folder.string() + "/");
        disks[id] = drive;
        return drive;
    }
    // A failed assertion here returns from this helper only; the calling test carries on.
    static void target(const std::vector<wxString>& ids) {
        wxArrayString list;
        for (const wxString& id : ids)
            list.push_back(id);
        ASSERT_TRUE(StateSettings::SetDataSeedTarget(list));
    }
    // The queries of the set_seed_status calls the service received, in order.
    std::vector<std::string> statusCalls() const {
        // Filtering by path keeps configuration requests from shifting the indexes and counts the
        // tests rely on.
        std::vector<std::string> out;
        for (const auto& request : requests())
            if (field(request, "path") == "/client/set_seed_status")
                out.push_back(field(request, "query"));
        return out;
    }
    // Both sides are wrapped in "&" so that only a whole member matches: "total_files_seeded=1" is
    // not found in "total_files_seeded=10".
    static bool has(const std::string& query, const std::string& member) {
        return ("&" + query + "&").find("&" + member + "&") != std::string::npos;
    }

    // Passed to Create by value, so replacing a member afterwards does not reach an existing
    // manager.
    seeding::SeedDeviceAccess access;
    std::map<wxString, wxString> disks;
    // Holds drive paths, not device ids, because that is what linksFiles is given.
    std::set<wxString> unlinkable;
    std::vector<wxString> ejected;
    // Keyed by the share path as the manager passes it on, with backslashes.
    std::map<std::string, wxString> shareFolders;
};

// Follows one disk through two jobs: the first takes it from target to pending, the second finds
// it loaded by the provider and drops it from the pending list.
TEST_F(DataSeedManagerTest, ADiskIsSeededLinkedReportedAndFinished) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    startSeeding();
    const wxString drive = attach("disk-a");
    target({"disk-a"});
    std::unique_ptr<DataSeedManager> manager;
    std::pair<wxString, wxString> temporary;
    run([&](QVL& qvl) {
        ASSERT_EQ(DataSeedManager::Create(qvl, manager, access), 0);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->Mode(), DataSeedManager::kDisk);
        EXPECT_TRUE(statusCalls().empty());  // creation only looks

        // Both flags start out so that `online` has the opposite of its expected value; the check
        // below then proves that PrepareForBackup wrote it.
        bool allLoaded = false, online = true;
        ASSERT_EQ(manager->PrepareForBackup(1 << 20, allLoaded, online), 0);
        EXPECT_FALSE(online);
        EXPECT_EQ(manager->ActiveDevices(), (std::map<wxString, wxString>{{"disk-a", drive}}));
        EXPECT_EQ(manager->UpdateSizeAndStateForDevices(1, false), 0);

        // The device's own key, told to the server with the seeding state.
        const std::string key = manager->getKey(drive + "12345.seed/Temp/x");
        // The test never creates the path asked for, so the key is found from the device root in
        // front of it and not from a file.
        ASSERT_EQ(key.size(), 32u);
        const std::vector<std::string> marked = statusCalls();
        // One call comes from marking the device in PrepareForBackup, the other from
        // UpdateSizeAndStateForDevices.
        ASSERT_EQ(marked.size(), 2u);
        EXPECT_TRUE(has(marked[0], "status=seeding")) << marked[0];
        EXPECT_NE(marked[0].find("encryption_key="), std::string::npos);
        EXPECT_TRUE(has(marked[1], "total_files_seeded=0")) << marked[1];
        EXPECT_TRUE(has(marked[1], "seed_complete=false")) << marked[1];
        EXPECT_THROW(manager->getKey("/elsewhere/file"), BrellocException);

        temporary = manager->GetTempFilename(10);
        EXPECT_EQ(temporary.second, drive);
        // "ciphertext" is ten bytes long, matching the size given to GetTempFilename and
        // LinkSeedFile; that size also becomes part of the linked name.
        testing_support::writeWhole(temporary.first.utf8_string(), "ciphertext");
        ASSERT_TRUE(manager->LinkSeedFile(temporary, kSeedHash, 10));
        // The temporary name and the data name are hard links to one file, so handing the same
        // name out again would let the next seed file overwrite the finished one.
        EXPECT_NE(manager->GetTempFilename(10).first, temporary.first);

        // Progress goes out once for each change.
        seeding::CorvaneProgressReporter reporter(*manager);
        reporter.ReportProgress(qvl);
        reporter.ReportProgress(qvl);
        const std::vector<std::string> progress = statusCalls();
        // Two calls were there before, and the two reports add just one, since the counts did not
        // change between them.
        ASSERT_EQ(progress.size(), 3u);
        EXPECT_TRUE(has(progress[2], "total_files_seeded=1")) << progress[2];
        EXPECT_TRUE(has(progress[2], "total_bytes_seeded=10")) << progress[2];

        // Result 0 means the job succeeded, which is what turns the state into seed_complete and
        // has the disk ejected.
        ASSERT_EQ(manager->FinishBackup(0), 0);
        const std::string finished = statusCalls().back();
        EXPECT_TRUE(has(finished, "status=seed_complete")) << finished;
        EXPECT_TRUE(has(finished, "seed_complete=true")) << finished;
        EXPECT_TRUE(has(finished, "total_files=1")) << finished;
        // The destructor writes the target list back, so it has to run before the list is checked
        // below and while `qvl` still exists.
        manager.reset();
    });
    // Built from container 5, the first two digits of the hash, and the hash with the size:
    // "5.seed/dat/89/<hash>.10.dat".
    const fs::path linked =
        fs::path(drive.utf8_string()) / "5.seed" / "dat" / "89" / (kSeedHash + ".10.dat");
    EXPECT_EQ(testing_support::readWhole(linked), "ciphertext");
    EXPECT_EQ(ejected, std::vector<wxString>{drive});
    EXPECT_EQ(StateSettings::GetDataSeedPending(), wxArrayString(1, "disk-a"));
    EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());
    EXPECT_EQ(StateSettings::GetDataSeedMode(), DataSeedManager::kDisk);

    // The next job, once the provider has loaded the disk: the disk leaves the pending list and
    // the user need not ship anything any more.
    StateSettings::SetShipSeedAlert(true);
    startSeeding(R"(, "seeds": {"disk-a": {"status": "load_complete"}})");
    testing_support::WxLogCapture log;
    run([&](QVL& qvl) {
        // The finished disk is no longer a target, so Create returns 0 without a manager, yet it
        // still brings the pending list up to date first.
        ASSERT_EQ(DataSeedManager::Create(qvl, manager, access), 0);
        EXPECT_EQ(manager, nullptr);  // no disk to write to
    });
    EXPECT_TRUE(StateSettings::GetDataSeedPending().empty());
    // The fallback is the opposite of the expected value, so a setting that was never stored would
    // fail here as well.
    EXPECT_FALSE(StateSettings::Section()->GetBool("shipseedalert", true));
    log.flush();
    bool allLoaded = false;
    for (const auto& [level, line] : log.messages())
        allLoaded |= line == "All seed devices have been loaded!";
    EXPECT_TRUE(allLoaded);
}

// Each row breaks one condition of a disk job and names the step that must report it: Create for
// the configuration, the lists and the disk itself, PrepareForBackup for the key and the marking.
TEST_F(DataSeedManagerTest, ADeviceTheJobCannotUseFailsItsPreparation) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    // Valid base64, but it decodes to 16 bytes where a device key has 32, so the length is what
    // gets refused.
    const std::string shortKey = Veltan::base64encode(std::string(16, 'k'));
    // In `created` and `prepared`, -1 stands for any non-zero result. Where Create is expected to
    // fail, `prepared` is not looked at.
    struct Case {
        const char* what;
        std::string state;
        bool attached;
        bool linksFiles;
        int created;   // Create's result
        int prepared;  // PrepareForBackup's, when a manager was made
    } cases[] = {
        {"disk missing", "", false, true, EC_SEED_TARGET_NOT_FOUND, 0},
        {"not a disk file system", "", true, false, EC_SEED_DEVICE_UNUSABLE, 0},
        {"a key of 16 bytes",
         R"(, "seeds": {"disk-a": {"status": "seeding", "encryption_key": ")" + shortKey + "\"}}",
         true, true, 0, EC_SEED_KEY_UNAVAILABLE},
        {"server refuses the state", R"(, "answers": {"/client/set_seed_status": {"status": 500}})",
         true, true, 0, -1},
        {"server seeds a disk this machine does not",
         R"(, "seeds": {"disk-z": {"status": "seeding"}})", true, true,
         EC_INVALID_SEED_DEVICE_STATUS, 0},
        {"configuration refused", R"(, "answers": {"/client/get_config": {"status": 500}})", true,
         true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startSeeding(c.state);
        // The fixture and the stored lists outlive a row, so disks, link refusals, targets and
        // pending devices are all set afresh; otherwise a disk attached for one row would hide a
        // missing one in the next.
        disks.clear();
        unlinkable.clear();
        if (c.attached) {
            const wxString drive = attach("disk-a");
            if (!c.linksFiles)
                unlinkable.insert(drive);
        }
        target({"disk-a"});
        StateSettings::SetDataSeedPending(wxArrayString());
        std::unique_ptr<DataSeedManager> manager;
        run([&](QVL& qvl) {
            const int created = DataSeedManager::Create(qvl, manager, access);
            if (c.created == -1) {
                EXPECT_NE(created, 0);
                EXPECT_EQ(manager, nullptr);
                // When the configuration cannot be had, the stored mode has to be off, although
                // the rows before ran with seeding on.
                EXPECT_EQ(StateSettings::GetDataSeedMode(), DataSeedManager::kOff);
                return;
            }
            EXPECT_EQ(created, c.created);
            if (c.created != 0) {
                EXPECT_EQ(manager, nullptr);
                return;
            }
            ASSERT_NE(manager, nullptr);
            bool allLoaded = false, online = false;
            const int prepared = manager->PrepareForBackup(100, allLoaded, online);
            if (c.prepared == -1) {
                EXPECT_NE(prepared, 0);
            } else {
                EXPECT_EQ(prepared, c.prepared);
            }
            EXPECT_THROW(manager->GetTempFilename(1), BrellocException);  // nothing marked
            manager.reset();
        });
        // Never cleared between rows, so an ejection in any row would show here.
        EXPECT_TRUE(ejected.empty());
    }
}

TEST_F(DataSeedManagerTest, ADeviceWithoutRoomEndsWithSeedDeviceFull) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    startSeeding();
    attach("disk-a");
    target({"disk-a"});
    run([&](QVL& qvl) {
        std::unique_ptr<DataSeedManager> manager;
        ASSERT_EQ(DataSeedManager::Create(qvl, manager, access), 0);
        bool allLoaded = false, online = true;
        ASSERT_EQ(manager->PrepareForBackup(100, allLoaded, online), 0);
        try {
            // Half the range is 2^63 - 1 bytes, more than any disk has free but still within a
            // signed 64-bit size.
            manager->GetTempFilename(std::numeric_limits<std::uint64_t>::max() / 2);
            // Reached only if nothing was thrown; the explicit try block is there because the
            // exception's code is checked as well as its type.
            ADD_FAILURE() << "a file larger than the disk found room";
        } catch (const BrellocException& e) {
            EXPECT_EQ(e.code(), EC_SEED_DEVICE_FULL);
        }
        // A failed job is told to the server as a seeding error and leaves the disk a target.
        EXPECT_EQ(manager->FinishBackup(EC_SEED_DEVICE_FULL), EC_SEED_DEVICE_FULL);
        EXPECT_TRUE(has(statusCalls().back(), "status=seed_error")) << statusCalls().back();
    });
    // The manager died at the end of the lambda, so the target list has been written back by now.
    EXPECT_TRUE(ejected.empty());
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), wxArrayString(1, "disk-a"));
    EXPECT_TRUE(StateSettings::GetDataSeedPending().empty());
}

TEST_F(DataSeedManagerTest, SharesAreTriedUntilOneTakesTheSeed) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    // The key "5" is the container the fixture sets, which is how the two shares come to belong to
    // this job.
    startSeeding(R"(, "destinations": {"5": [
        {"id": 1, "path": "//nas/refusing", "username": "u", "password": "p", "threshold": 0},
        {"id": 2, "path": "//nas/open", "username": "u", "password": "p", "threshold": 0}]})");
    const fs::path open = m_root.path() / "open-share";
    fs::create_directories(open);
    // The service sends "//nas/open", while the connect callback sees the same share as
    // "\\nas\open".
    shareFolders["\\\\nas\\open"] = wxString::FromUTF8(open.string() + "/");
    // With the refusing share stored as the last used, finding the open one at the end of the list
    // proves that this job moved it there.
    StateSettings::SetDataSeedNasUsed(wxArrayString(1, "\\\\nas\\refusing"));
    run([&](QVL& qvl) {
        std::unique_ptr<DataSeedManager> manager;
        ASSERT_EQ(DataSeedManager::Create(qvl, manager, access), 0);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->Mode(), DataSeedManager::kShare);
        bool allLoaded = true, online = true;
        ASSERT_EQ(manager->PrepareForBackup(100, allLoaded, online), 0);
        EXPECT_FALSE(online);
        EXPECT_FALSE(allLoaded);
        ASSERT_EQ(manager->ActiveDevices().size(), 1u);
        const auto& [id, root] = *manager->ActiveDevices().begin();
        EXPECT_EQ(root, wxString::FromUTF8(open.string() + "/"));
        EXPECT_EQ(ReadSeedDeviceId(root), id);  // a new device gets its id written
        const wxArrayString used = StateSettings::GetDataSeedNasUsed();
        ASSERT_FALSE(used.empty());
        EXPECT_EQ(used.back(), "\\\\nas\\open");  // most recently used last
        EXPECT_TRUE(has(statusCalls().back(), "status=seeding"));
    });

    // With the machine's own share client, no share can hold seed files: the job goes online.
    run([&](QVL& qvl) {
        std::unique_ptr<DataSeedManager> manager;
        // Without an `access` argument Create uses SeedDeviceAccess::System().
        ASSERT_EQ(DataSeedManager::Create(qvl, manager), 0);
        bool allLoaded = false, online = false;
        // Having no usable share is not an error: the result is 0 and only `online` tells the job
        // to go on without seeding.
        EXPECT_EQ(manager->PrepareForBackup(100, allLoaded, online), 0);
        EXPECT_TRUE(online);
        EXPECT_TRUE(manager->ActiveDevices().empty());
    });
}

TEST_F(DataSeedManagerTest, NoManagerWhileSeedingIsOff) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    // Started without the "seeding" member. The disk is attached and a target all the same, so the
    // mode alone accounts for there being no manager.
    start(R"("users": [{"user": "ann", "password": "pw"}])");
    target({"disk-a"});
    attach("disk-a");
    run([&](QVL& qvl) {
        std::unique_ptr<DataSeedManager> manager;
        EXPECT_EQ(DataSeedManager::Create(qvl, manager, access), 0);
        EXPECT_EQ(manager, nullptr);
    });
    EXPECT_EQ(StateSettings::GetDataSeedMode(), DataSeedManager::kOff);
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), wxArrayString(1, "disk-a"));  // untouched
    EXPECT_TRUE(statusCalls().empty());
}

TEST_F(DataSeedManagerTest, APluggedInDiskIsJudgedByTheAccountsCurrentMode) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    const wxString drive = attach("disk-new");
    // OnSeedVolumeAdded reads the id from the volume itself. "disk-new" is on neither stored list,
    // so the account's mode decides what happens.
    ASSERT_TRUE(WriteSeedDeviceId(drive, "disk-new"));
    struct Case {
        const char* what;
        std::string state;
        std::vector<brelloc::pipe::PipeMessageId> posted;
        std::vector<std::int32_t> stops;
    } cases[] = {
        {"seeding switched on since the last job",
         "",
         {brelloc::pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED},
         {-9}},
        {"the configuration cannot be had",
         R"(, "answers": {"/client/get_config": {"status": 500}})",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startSeeding(c.state);
        // The stored mode is wrong on purpose: judged by it, the disk would bring the
        // seeding-disabled message, so the expected message shows that the mode was refreshed
        // first.
        ASSERT_TRUE(StateSettings::SetDataSeedMode(DataSeedManager::kOff));
        std::vector<brelloc::pipe::PipeMessageId> posted;
        std::vector<std::int32_t> stops;
        seeding::SeedVolumeActions actions;
        actions.post = [&](brelloc::pipe::PipeMessageId id) { posted.push_back(id); };
        actions.stopBackup = [&](std::int32_t code) { stops.push_back(code); };
        // Called outside run(), which works because RefreshSeedingMode sets up an I/O manager of
        // its own.
        actions.loadConfiguration = seeding::RefreshSeedingMode;
        seeding::OnSeedVolumeAdded(drive, actions);
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(stops, c.stops);
    }
}

// A seed job to a real loop-mounted disk that carries the branded seeding label: found by its
// id, written, linked on its own file system, and full when a file is larger than the disk.
class DISABLED_InNamespaceSeedJob : public DataSeedManagerTest {};

// Only the presence of this variable is tested, not its value.
constexpr const char* kSeedJobInNamespace = "SEED_JOB_TEST_IN_NAMESPACE";

// The DISABLED_ prefix keeps this out of ordinary runs, and the variable keeps it from mounting
// anything if disabled tests are switched on by hand.
TEST_F(DISABLED_InNamespaceSeedJob, ALoopDiskIsSeededUntilFullAndLeftPending) {
    if (std::getenv(kSeedJobInNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of SeedJobMounts.Run";
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    const std::string base = m_root.path().string();
    SetSeedingLabel("AcmeSeed");
    // The volume label given to mkfs is the one set as the seeding label just above; the two must
    // stay equal for the machine's own lookup to take this as a seeding disk.
    testing_support::runCommand("truncate -s 16M " + base +
                                "/seed.img && mkfs.ext4 -q -L AcmeSeed " + base +
                                "/seed.img && mkdir -p " + base + "/seed && mount -o loop " + base +
                                "/seed.img " + base + "/seed");
    const wxString drive = wxString::FromUTF8(base + "/seed/");
    ASSERT_TRUE(WriteSeedDeviceId(drive, "disk-m"));
    target({"disk-m"});
    startSeeding();
    run([&](QVL& qvl) {
        std::unique_ptr<DataSeedManager> manager;
        ASSERT_EQ(DataSeedManager::Create(qvl, manager), 0);  // the machine's own device lookup
        ASSERT_NE(manager, nullptr);
        bool allLoaded = false, online = true;
        ASSERT_EQ(manager->PrepareForBackup(4096, allLoaded, online), 0);
        EXPECT_EQ(manager->ActiveDevices(), (std::map<wxString, wxString>{{"disk-m", drive}}));

        const auto temporary = manager->GetTempFilename(5);
        testing_support::writeWhole(temporary.first.utf8_string(), "bytes");
        ASSERT_TRUE(manager->LinkSeedFile(temporary, kSeedHash, 5));
        struct stat linked {};
        const std::string target = base + "/seed/5.seed/dat/89/" + kSeedHash + ".5.dat";
        ASSERT_EQ(::stat(target.c_str(), &linked), 0);
        // Two links mean that the temporary name and the data name share one file, so nothing was
        // copied.
        EXPECT_EQ(linked.st_nlink, 2u);

        try {
            // 64u << 20 is 67,108,864 bytes, against an image of 16,777,216.
            manager->GetTempFilename(64u << 20);
            ADD_FAILURE() << "64 MiB found room on a 16 MiB disk";
        } catch (const BrellocException& e) {
            EXPECT_EQ(e.code(), EC_SEED_DEVICE_FULL);
        }
        // The result passed in decides the outcome; the full disk met above was caught by the test
        // and does not count as a failed job.
        ASSERT_EQ(manager->FinishBackup(0), 0);
    });
    EXPECT_EQ(StateSettings::GetDataSeedPending(), wxArrayString(1, "disk-m"));
    EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());
    EXPECT_TRUE(StateSettings::Section()->GetBool("shipseedalert", false));

    // The disk pulled: a job that still names it as a target finds nothing to seed to.
    testing_support::runCommand("umount -l " + base + "/seed");
    // Finishing moved the disk to the pending list, so it has to be named as a target again.
    target({"disk-m"});
    run([&](QVL& qvl) {
        std::unique_ptr<DataSeedManager> manager;
        EXPECT_EQ(DataSeedManager::Create(qvl, manager), EC_SEED_TARGET_NOT_FOUND);
        EXPECT_EQ(manager, nullptr);
    });
}

TEST(SeedJobMounts, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.ext4 >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools, "real mounts need root, unshare and mkfs.ext4");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(kSeedJobInNamespace,
                                                          "*DISABLED_InNamespaceSeedJob*", output))
        << output;
    // A run whose filter matches nothing, or whose test is skipped, succeeds too; the count of one
    // proves that the test really ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
