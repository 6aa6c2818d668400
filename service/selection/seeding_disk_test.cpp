/*
 * Checks the seeding-disk functions against temporary folders that play the disk, and once against
 * real loop-mounted volumes. The fixture fixes the container id, so the machine folder has a known
 * name, and most tests then look at the raw files as well as at the answers of the functions.
 * Links, malformed stamps and injected errors are planted directly with file system calls, because
 * the functions under test would not produce them. The detection test needs true mounts and labels
 * and therefore runs only in a private mount namespace.
 */
#include "service/selection/seeding_disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWhole;
using testing_support::writeWhole;

class SeedingDisk : public SettingsTestRoot {
protected:
    void SetUp() override {
        // The settings root has to be set up before the container id can be stored in it.
        SettingsTestRoot::SetUp();
        ASSERT_TRUE(StateSettings::SetContainer(12345));
        drive = wxString::FromUTF8(disk.path().string());
    }
    fs::path machineDir() const { return disk.path() / "12345.seed"; }

    testing_support::TempDir disk;     // stands in for the disk's mount path
    testing_support::TempDir outside;  // what a planted link points at
    wxString drive;
};

TEST_F(SeedingDisk, MachineDirectoryIsNamedByTheContainer) {
    EXPECT_EQ(GetSeedMachineDir("/media/seed/"), "/media/seed/12345.seed");
    EXPECT_EQ(GetSeedMachineDir("/media/seed"), "/media/seed/12345.seed");
    // A negative id keeps its sign in the folder name.
    ASSERT_TRUE(StateSettings::SetContainer(-7));
    EXPECT_EQ(GetSeedMachineDir("/m/"), "/m/-7.seed");
}

TEST_F(SeedingDisk, StampsAreOneLineFilesThatReadBack) {
    ASSERT_TRUE(StateSettings::SetSite("site-7"));
    // The two escaped bytes are one accented letter in UTF-8; the raw comparison below shows that
    // the file holds those same bytes and not another encoding.
    ASSERT_TRUE(WriteSeedDeviceId(drive, wxString::FromUTF8("dev-\xC3\xA9-42")));
    // The folder exists although only an id was written: WriteSeedDeviceId creates the whole
    // layout first.
    EXPECT_TRUE(fs::is_directory(machineDir() / "dat"));
    EXPECT_EQ(readWhole(machineDir() / "seed-dev.id"), "dev-\xC3\xA9-42\n");
    EXPECT_EQ(ReadSeedDeviceId(drive), wxString::FromUTF8("dev-\xC3\xA9-42"));
    ASSERT_TRUE(WriteSeedClientVersion(drive, "1.2.3.4"));
    EXPECT_EQ(readWhole(machineDir() / "client.ver"), "1.2.3.4\n");
    ASSERT_TRUE(WriteSeedSite(drive));
    EXPECT_EQ(readWhole(machineDir() / "site"), "site-7\n");
    // Only the three files and the folder are left: no temporary file beside them.
    EXPECT_EQ(testing_support::folderEntries(machineDir()),
              (std::vector<std::string>{"client.ver", "dat", "seed-dev.id", "site"}));
}

TEST_F(SeedingDisk, StampsNeedTheMachineDirectory) {
    testing_support::WxLogCapture log;
    EXPECT_FALSE(WriteSeedSite(drive));
    EXPECT_FALSE(WriteSeedClientVersion(drive, "1.0.0.0"));
    // Neither writer may create the folder as a side effect; that is left to CreateSeedMachineDirs
    // and WriteSeedDeviceId.
    EXPECT_FALSE(fs::exists(machineDir()));
    log.flush();
    // One line per failed call. The site was tried first, so its message is at index 0.
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_NE(log.messages()[0].second.find("Failed to write client site"), std::string::npos);
}

TEST_F(SeedingDisk, OnlyAWholeLineIsAnId) {
    const struct {
        std::string content;
        const char* id;
    } cases[] = {
        {"abc\n", "abc"},
        {"abc\r\n", "abc\r"},  // another tool's carriage return stays
        {"abc", ""},           // truncated
        {"\n", ""},
        {"", ""},
        {std::string(4094, 'x') + "\n", nullptr},  // 4095 bytes: the longest valid
        {std::string(4095, 'x') + "\n", ""},
    };
    // The cases are written straight into the folder, since WriteSeedDeviceId would add a line
    // feed to each and the truncated ones could not arise.
    ASSERT_TRUE(CreateSeedMachineDirs(drive));
    for (const auto& c : cases) {
        writeWhole(machineDir() / "seed-dev.id", c.content);
        // A null id stands for the 4094-character one, which is too long to spell out in the
        // table. The case after it is one byte longer, 4096 with its line feed, which fills the
        // read buffer and so is refused.
        const wxString expected =
            c.id != nullptr ? wxString(c.id) : wxString(std::string(4094, 'x'));
        EXPECT_EQ(ReadSeedDeviceId(drive), expected) << c.content.size();
    }
    // A missing file must give the same empty answer as a malformed one.
    fs::remove(machineDir() / "seed-dev.id");
    EXPECT_EQ(ReadSeedDeviceId(drive), "");
}

TEST_F(SeedingDisk, PlantedLinksAreNeverFollowed) {
    writeWhole(outside.path() / "victim", "precious\n");
    fs::create_directory(outside.path() / "folder");

    // The machine directory itself is a link to another folder.
    fs::create_directory_symlink(outside.path() / "folder", machineDir());
    // Fails while creating the folders. The target staying empty shows that neither "dat" nor the
    // id file was made through the link.
    EXPECT_FALSE(WriteSeedDeviceId(drive, "id"));
    EXPECT_EQ(ReadSeedDeviceId(drive), "");
    EXPECT_TRUE(testing_support::folderEntries(outside.path() / "folder").empty());
    // Removes the link itself, not the folder it points at, so the target can be used again for
    // "dat".
    fs::remove(machineDir());

    // "dat" is a link.
    fs::create_directory(machineDir());
    fs::create_directory_symlink(outside.path() / "folder", machineDir() / "dat");
    EXPECT_FALSE(CreateSeedMachineDirs(drive));
    fs::remove(machineDir() / "dat");

    // The id file is a link: it is replaced, the file it pointed at stays as it was.
    fs::create_symlink(outside.path() / "victim", machineDir() / "seed-dev.id");
    EXPECT_EQ(ReadSeedDeviceId(drive), "");
    // This also makes "dat" again, which was removed above and which the link planted next has to
    // lie in.
    ASSERT_TRUE(WriteSeedDeviceId(drive, "new-id"));
    EXPECT_EQ(readWhole(outside.path() / "victim"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(machineDir() / "seed-dev.id"));
    EXPECT_EQ(ReadSeedDeviceId(drive), "new-id");

    // Deleting removes links as entries and never enters them.
    fs::create_directory_symlink(outside.path(), machineDir() / "dat" / "escape");
    // One link to a folder and one to a file, at different depths, so that both kinds of entry are
    // met during removal.
    fs::create_symlink(outside.path() / "victim", machineDir() / "victim-link");
    EXPECT_TRUE(DeleteSeedMachineFiles(drive));
    // The status is taken without following links, so even a dangling link left in place of the
    // folder would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(machineDir())));
    EXPECT_EQ(readWhole(outside.path() / "victim"), "precious\n");
    EXPECT_TRUE(fs::is_directory(outside.path() / "folder"));
}

TEST_F(SeedingDisk, DeletingRemovesEverythingOrStopsAtTheFirstFailure) {
    ASSERT_TRUE(WriteSeedDeviceId(drive, "id"));
    fs::create_directories(machineDir() / "dat" / "a" / "b");
    // The seeding functions never create this name; removal has to take whatever lies in the
    // machine folder.
    fs::create_directories(machineDir() / "Temp");
    writeWhole(machineDir() / "dat" / "a" / "b" / "f", "x");
    writeWhole(machineDir() / "dat" / "a" / "ro", "x");
    // On Linux, deleting a file needs write permission on its folder and not on the file, so a
    // read-only file must not stop the removal.
    fs::permissions(machineDir() / "dat" / "a" / "ro", fs::perms::owner_read);
    EXPECT_TRUE(DeleteSeedMachineFiles(drive));
    EXPECT_FALSE(fs::exists(machineDir()));
    EXPECT_TRUE(fs::is_directory(disk.path()));
    EXPECT_TRUE(DeleteSeedMachineFiles(drive));  // nothing there counts as removed

    ASSERT_TRUE(WriteSeedDeviceId(drive, "id"));
    testing_support::WxLogCapture log;
    // Makes file deletion fail with code 5, access denied, which can't be had from permissions
    // when the tests run as root.
    platform::injectFault("DeleteFileW", 5);
    EXPECT_FALSE(DeleteSeedMachineFiles(drive));
    // Cleared at once so that the error doesn't reach later deletions.
    platform::clearInjectedFaults();
    EXPECT_TRUE(fs::exists(machineDir() / "seed-dev.id"));
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    EXPECT_NE(log.messages()[0].second.find("Unable to remove directory"), std::string::npos);
}

// Runs inside the private mount namespace of RealMounts.Run (volume_location_test.cpp).
class DISABLED_InNamespaceSeeding : public SeedingDisk {};

TEST_F(DISABLED_InNamespaceSeeding, DisksAreFoundByLabelAndId) {
    // The DISABLED_ prefix keeps the test out of normal runs; this check also covers a run that
    // asks for disabled tests outside the namespace, where the mount commands would touch the
    // machine's own mounts.
    if (std::getenv("VOLUME_LOCATION_TEST_IN_NAMESPACE") == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of RealMounts.Run";
    const std::string base = disk.path().string();
    auto run = [](const std::string& command) { return testing_support::runCommand(command); };
    const struct {
        const char* name;
        const char* label;
    } disks[] = {{"seed", "PelkCorvane"}, {"lower", "pelkcorvane"}, {"other", "Backup"}};
    for (const auto& d : disks) {
        const std::string image = base + "/" + d.name + ".img";
        // A sparse 16 MiB file is formatted with the label and mounted through a loop device, so
        // it has its own device number and a real volume label.
        run("truncate -s 16M " + image + " && mkfs.ext4 -q -L " + d.label + " " + image);
        run("mkdir -p " + base + "/" + d.name + " && mount -o loop " + image + " " + base + "/" +
            d.name);
    }
    run("mount -t tmpfs none " + base + "/other");  // a RAM disk is never a seeding disk

    const wxString seed = wxString::FromUTF8(base + "/seed/");
    std::vector<SeedDevice> devices;
    // The loop device is neither the root volume nor swap, so skipping system disks must leave it
    // in the list.
    DetectSeedDevices(devices, true, true);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].drive, seed);
    EXPECT_EQ(devices[0].label, "PelkCorvane");
    // The bound is 8 MiB, half of the image, which leaves ample room for what ext4 keeps for
    // itself.
    EXPECT_GT(devices[0].totalBytes, 8u << 20);
    EXPECT_GT(devices[0].freeBytes, 0u);
    EXPECT_LE(devices[0].freeBytes, devices[0].totalBytes);
    DetectSeedDevices(devices, false, false);
    ASSERT_EQ(devices.size(), 1u);
    // The sizes keep their zero default when free space isn't asked for.
    EXPECT_EQ(devices[0].totalBytes, 0u);

    // The disk is attached and labelled but has no stamp yet, so its id reads as empty and doesn't
    // match.
    EXPECT_EQ(FindSeedDeviceById("disk-1"), "");
    ASSERT_TRUE(WriteSeedDeviceId(seed, "disk-1"));
    EXPECT_EQ(FindSeedDeviceById("disk-1"), seed);
    // Ids are compared whole; a prefix of the stored one finds nothing.
    EXPECT_EQ(FindSeedDeviceById("disk-"), "");
    EXPECT_FALSE(IsSystemOrPagingDisk(seed));
    EXPECT_TRUE(IsSystemOrPagingDisk("/"));

    // A folder of the machine directory that is another file system is not deleted through.
    run("mkdir -p " + base + "/seed/12345.seed/dat/mnt && mount -t tmpfs none " + base +
        "/seed/12345.seed/dat/mnt && touch " + base + "/seed/12345.seed/dat/mnt/keep");
    // The tmpfs has another device number than the disk, so removal stops there and reports
    // failure, and the file inside survives.
    EXPECT_FALSE(DeleteSeedMachineFiles(seed));
    EXPECT_TRUE(fs::exists(base + "/seed/12345.seed/dat/mnt/keep"));
    run("umount " + base + "/seed/12345.seed/dat/mnt");
    // Once unmounted, the mount point is an ordinary empty folder and the same call succeeds.
    EXPECT_TRUE(DeleteSeedMachineFiles(seed));
    // "other" comes twice because two mounts are stacked there, the tmpfs over the ext4 image, and
    // each umount takes off the top one.
    for (const char* name : {"other", "other", "lower", "seed"})
        run(std::string("umount ") + base + "/" + name);
}

}  // namespace
