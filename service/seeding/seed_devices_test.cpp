/*
 * Checks which messages and stop codes a plugged-in disk causes, and which files are linked into
 * its data tree and counted. The fixture uses a temporary directory as the disk and records the
 * handler's calls; the settings written before a call decide what the handler does. The path
 * helpers build on the root given to UseDisk, so that call comes first. A last pair of tests
 * repeats the work on mounted ext4 images: one, run as root, starts the other inside a private
 * mount namespace.
 */
#include "service/seeding/seed_devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "service/selection/seeding_disk.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

namespace fs = std::filesystem;
using brelloc::pipe::PipeMessageId;
using testing_support::readWhole;
using testing_support::writeWhole;

// The environment variable that tells the disabled test it is in the private namespace;
// SeedDiskMounts.Run hands the same name to the helper.
constexpr const char* kInsideNamespace = "SEED_DEVICES_TEST_IN_NAMESPACE";
// 40 hex digits, the length LinkSeedFile demands; the first two, 01, are the folder that Target()
// spells out.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

class SeedDevicesTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // The container number names the machine directory (12345 gives 12345.seed), so it is set
        // before UseDisk creates that directory.
        ASSERT_TRUE(StateSettings::SetContainer(12345));
        UseDisk(m_disk.path());
    }
    void TearDown() override {
        // Faults are cleared first, so that one injected by a test does not reach the base class's
        // teardown.
        platform::clearInjectedFaults();
        SettingsTestRoot::TearDown();
    }

    // Makes `root` the disk for the helpers below; a second call moves them to another disk.
    // LinkSeedFile needs a device root ending in "/", hence the added separator.
    void UseDisk(const fs::path& root) {
        m_root = root;
        m_drive = wxString::FromUTF8(root.string() + "/");
        ASSERT_TRUE(CreateSeedMachineDirs(m_drive));
        fs::create_directories(Machine() / "Temp");
    }
    fs::path Machine() const { return m_root / "12345.seed"; }
    // Right for kHash only, as the folder 01 is fixed. The size is part of the name, so one hash
    // with sizes 16 and 14 gives two files.
    fs::path Target(std::uint64_t size) const {
        return Machine() / "dat" / "01" / (kHash + "." + std::to_string(size) + ".dat");
    }

    // What OnSeedVolumeAdded did: the messages it posted and the stop codes it gave.
    struct Seen {
        std::vector<PipeMessageId> posted;
        std::vector<std::int32_t> stops;
    };
    // loadConfiguration stays empty, so the handler works from the mode and lists that the test
    // wrote to StateSettings. The callbacks only record, each vector in the order of its calls.
    Seen PlugIn() {
        Seen seen;
        seeding::SeedVolumeActions actions;
        actions.post = [&](PipeMessageId id) { seen.posted.push_back(id); };
        actions.stopBackup = [&](std::int32_t code) { seen.stops.push_back(code); };
        seeding::OnSeedVolumeAdded(m_drive, actions);
        return seen;
    }

    testing_support::TempDir m_disk;
    fs::path m_root;
    wxString m_drive;
};

TEST_F(SeedDevicesTest, APluggedInDiskIsAnnouncedAsTheSeedingModeSays) {
    ASSERT_TRUE(WriteSeedDeviceId(m_drive, "disk-7"));
    const std::vector<PipeMessageId> added{PipeMessageId::QM_CORVANE_VOLUME_ADDED};
    const std::vector<PipeMessageId> disabled{
        PipeMessageId::QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED};
    const std::vector<std::int32_t> stopped{-9};
    // For an unlisted disk the mode decides alone: 0 reports seeding as disabled, 1 announces the
    // disk and stops the backup, 2 does nothing. A list entry outweighs it: disk-7 as pending
    // under mode 0, or as target under mode 2, gives the result of mode 1, while disk-8 on the
    // list does nothing for disk-7.
    struct Case {
        const char* what;
        int mode;
        const char* pending;
        const char* target;
        std::vector<PipeMessageId> posted;
        std::vector<std::int32_t> stops;
    } cases[] = {
        {"seeding off", 0, "", "", disabled, {}},
        {"seeding to disks", 1, "", "", added, stopped},
        {"seeding to shares", 2, "", "", {}, {}},
        {"a pending disk while seeding is off", 0, "disk-7", "", added, stopped},
        {"a target disk while seeding to shares", 2, "", "disk-7", added, stopped},
        {"another machine's pending disk", 0, "disk-8", "", disabled, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(StateSettings::SetDataSeedMode(c.mode));
        wxArrayString pending, target;
        if (*c.pending)
            pending.push_back(c.pending);
        if (*c.target)
            target.push_back(c.target);
        // Both lists are written in every round, even when empty, or disk-7 from an earlier case
        // would still count in the next.
        ASSERT_TRUE(StateSettings::SetDataSeedPending(pending));
        ASSERT_TRUE(StateSettings::SetDataSeedTarget(target));
        const Seen seen = PlugIn();
        EXPECT_EQ(seen.posted, c.posted) << c.what;
        EXPECT_EQ(seen.stops, c.stops) << c.what;
    }
}

TEST_F(SeedDevicesTest, AFinishedSeedFileIsLinkedOnceAndCounted) {
    writeWhole(Machine() / "Temp" / "seed-1.tmp", "enciphered bytes");
    writeWhole(Machine() / "Temp" / "seed-2.tmp", "the same again");
    seeding::SeedFileStatistics statistics;
    statistics.Load();
    testing_support::WxLogCapture log;

    ASSERT_TRUE(seeding::LinkSeedFile(m_drive, "disk-7", "seed-1.tmp", kHash, 16, statistics));
    struct stat linked {
    }, temporary{};
    ASSERT_EQ(::stat(Target(16).c_str(), &linked), 0);
    ASSERT_EQ(::stat((Machine() / "Temp" / "seed-1.tmp").c_str(), &temporary), 0);
    EXPECT_EQ(linked.st_ino, temporary.st_ino);  // one file, two names
    // Linking leaves the name in Temp in place, so the file has two links afterwards.
    EXPECT_EQ(linked.st_nlink, 2u);

    // The same hash and size again: the stored file stays, nothing is counted.
    ASSERT_TRUE(seeding::LinkSeedFile(m_drive, "disk-7", "seed-2.tmp", kHash, 16, statistics));
    EXPECT_EQ(readWhole(Target(16)), "enciphered bytes");
    // Another size makes another target name, so the file passed over a moment ago is linked now.
    // That gives 2 files and 16 + 14 = 30 bytes.
    ASSERT_TRUE(seeding::LinkSeedFile(m_drive, "disk-7", "seed-2.tmp", kHash, 14, statistics));

    const seeding::SeedFileStatistics::Counts two{2, 30};
    EXPECT_EQ(statistics.Snapshot().at("disk-7"), two);
    // A second object reads the stored list, which shows that counting a file also wrote it back.
    seeding::SeedFileStatistics reloaded;
    reloaded.Load();
    EXPECT_EQ(reloaded.Snapshot().at("disk-7"), two);
    EXPECT_EQ(StateSettings::GetSeedFileStats(), wxArrayString(1, "disk-7:2:30"));

    log.flush();
    bool linking = false;
    for (const auto& [level, line] : log.messages()) {
        linking |=
            line.find("Linking ") == 0 && line.find(Target(16).string()) != std::string::npos;
    }
    EXPECT_TRUE(linking);
}

TEST_F(SeedDevicesTest, NothingButAWholeRegularSeedFileIsLinked) {
    seeding::SeedFileStatistics statistics;
    // This is where "../../outside" leads from Temp, so that case names an existing file and has
    // to fail for its path.
    writeWhole(m_disk.path() / "outside", "not seed data");
    fs::create_symlink(m_disk.path() / "outside", Machine() / "Temp" / "planted");
    writeWhole(Machine() / "Temp" / "seed.tmp", "data");
    // The last hash still has 40 characters, 3 from "../" and 37 from kHash, so a check of the
    // length alone would let it through.
    struct Case {
        const char* what;
        const char* name;
        std::string hash;
    } cases[] = {
        {"a link in Temp", "planted", kHash},
        {"a missing file", "gone.tmp", kHash},
        {"a name with a path", "../../outside", kHash},
        {"a short hash", "seed.tmp", "0123"},
        {"a hash with a path", "seed.tmp", "../" + kHash.substr(3)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(seeding::LinkSeedFile(m_drive, "disk-7", c.name, c.hash, 4, statistics))
            << c.what;
    }
    // Name and hash are good here, so the injected failure of the link step is what makes the call
    // return false.
    platform::injectFault("CreateHardLinkW", platform::ERROR_DISK_FULL);
    EXPECT_FALSE(seeding::LinkSeedFile(m_drive, "disk-7", "seed.tmp", kHash, 4, statistics));
    EXPECT_TRUE(statistics.Snapshot().empty());
    EXPECT_FALSE(fs::exists(Target(4)));
}

// The DISABLED_ prefix keeps this suite out of an ordinary run; SeedDiskMounts.Run selects it by
// name.
class DISABLED_InNamespaceSeedDevices : public SeedDevicesTest {};

TEST_F(DISABLED_InNamespaceSeedDevices, ABrandedDiskIsFoundAnnouncedAndFilledWithLinks) {
    // Disabled tests can still be forced to run; without this check the mounts below would then be
    // made outside the private namespace.
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of SeedDiskMounts.Run";
    auto run = [](const std::string& command) { return testing_support::runCommand(command); };
    const std::string base = m_disk.path().string();
    SetSeedingLabel("AcmeSeed");  // the branded label, not the built-in one
    run("truncate -s 16M " + base + "/seed.img && mkfs.ext4 -q -L AcmeSeed " + base +
        "/seed.img && mkdir -p " + base + "/seed && mount -o loop " + base + "/seed.img " + base +
        "/seed");
    // A second mounted disk whose label is not the one set above: detection has to pass it over
    // and return one device.
    run("truncate -s 16M " + base + "/plain.img && mkfs.ext4 -q -L PelkCorvane " + base +
        "/plain.img && mkdir -p " + base + "/plain && mount -o loop " + base + "/plain.img " +
        base + "/plain");

    std::vector<SeedDevice> devices;
    DetectSeedDevices(devices, true, true);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].drive, wxString::FromUTF8(base + "/seed/"));
    EXPECT_EQ(devices[0].label, "AcmeSeed");

    // From here the helpers point into the mounted image, which puts Temp and dat on one file
    // system; a hard link cannot cross devices.
    UseDisk(base + "/seed");
    ASSERT_TRUE(WriteSeedDeviceId(m_drive, "disk-9"));
    ASSERT_TRUE(StateSettings::SetDataSeedMode(1));
    const Seen seen = PlugIn();
    EXPECT_EQ(seen.posted, std::vector<PipeMessageId>{PipeMessageId::QM_CORVANE_VOLUME_ADDED});
    EXPECT_EQ(seen.stops, std::vector<std::int32_t>{-9});

    seeding::SeedFileStatistics statistics;
    writeWhole(Machine() / "Temp" / "seed.tmp", "enciphered");
    ASSERT_TRUE(seeding::LinkSeedFile(m_drive, "disk-9", "seed.tmp", kHash, 10, statistics));
    struct stat linked {};
    ASSERT_EQ(::stat(Target(10).c_str(), &linked), 0);
    EXPECT_EQ(linked.st_nlink, 2u);

    // A file system mounted over the data tree is another device: nothing is linked through it.
    run("mkdir -p " + Machine().string() + "/dat/01 && mount -t tmpfs none " + Machine().string() +
        "/dat/01");
    writeWhole(Machine() / "Temp" / "next.tmp", "more");
    EXPECT_FALSE(seeding::LinkSeedFile(m_drive, "disk-9", "next.tmp", kHash, 4, statistics));
    EXPECT_FALSE(fs::exists(Target(4)));
    // The inner mount goes first, since the disk cannot be unmounted while another file system is
    // mounted inside it.
    run("umount " + Machine().string() + "/dat/01");
    EXPECT_EQ(statistics.Snapshot().at("disk-9").files, 1);
    run("umount " + base + "/seed && umount " + base + "/plain");
}

TEST(SeedDiskMounts, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.ext4 >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools, "real mounts need root, unshare and mkfs.ext4");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(
        kInsideNamespace, "*DISABLED_InNamespaceSeedDevices*", output))
        << output;
    // A run whose test was skipped or not matched can also end without a failure, so the output
    // has to say that one test passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
