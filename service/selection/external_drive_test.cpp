#include "service/selection/external_drive.h"

#include <sys/sysmacros.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::writeWhole;
using Details = VolumeLocationHelper::VolumeDetails;

// A sysfs tree with a USB disk (4000:17, serial 0123ABCD), a USB stick whose bus device has no
// serial (4000:33), a SATA disk (4001:1) and a virtio disk (4002:0). The major numbers belong
// to no real driver, so that ejecting a fixture disk can never unmount a real file system.
class ExternalDrives : public ::testing::Test {
protected:
    void SetUp() override {
        sys = dir.path().string();
        usbDisk("2-1", "host4/target4:0:0/4:0:0:0/block/sdb", "4000:16", 17, "0", "0123ABCD");
        usbDisk("2-2", "host5/target5:0:0/5:0:0:0/block/sdc", "4000:32", 33, "1", "");
        disk("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "4001:0",
             4001, 1, "0");
        writeWhole(sys +
                       "/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/"
                       "sda/device/serial",
                   "WD-WCC4E1234567\n");
        disk("devices/pci0000:00/0000:00:04.0/virtio1/block/vda", "4002:0", 4002, 0, "0", false);
    }

    // A USB device below the fixture's USB bus holding a disk (partition 1 is 4000:minor).
    void usbDisk(const std::string& port, const std::string& below, const std::string& dev,
                 unsigned minor, const std::string& removable, const std::string& serial) {
        const std::string device = "devices/pci0000:00/0000:00:14.0/usb2/" + port;
        disk(device + "/" + port + ":1.0/" + below, dev, 4000, minor, removable);
        writeWhole(sys + "/" + device + "/idVendor", "0781\n");
        writeWhole(sys + "/" + device + "/busnum", "2\n");
        if (!serial.empty())
            writeWhole(sys + "/" + device + "/serial", serial + "\n");
    }

    // The disk's folder, its dev and removable files, and a partition (or the disk itself)
    // reachable as dev/block/major:minor.
    void disk(const std::string& path, const std::string& dev, unsigned major, unsigned minor,
              const std::string& removable, bool partition = true) {
        const std::string folder = sys + "/" + path;
        fs::create_directories(folder + "/device");
        writeWhole(folder + "/dev", dev + "\n");
        writeWhole(folder + "/removable", removable + "\n");
        std::string target = folder;
        if (partition) {
            target = folder + "/" + fs::path(folder).filename().string() + "1";
            fs::create_directories(target);
            writeWhole(target + "/partition", "1\n");
        }
        fs::create_directories(sys + "/dev/block");
        fs::create_symlink(
            target, sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    }

    Details describe(unsigned major, unsigned minor, const std::string& uuid,
                     const std::string& label, unsigned type = platform::DRIVE_FIXED) {
        platform::MountEntry mount;
        mount.major = major;
        mount.minor = minor;
        mount.mountPoint = "/media/x";
        Details details;
        EXPECT_TRUE(DescribeVolume(mount, type, {uuid, label}, sys, details));
        return details;
    }

    testing_support::TempDir dir;
    std::string sys;
};

TEST_F(ExternalDrives, UniqueIdsOfExternalDisks) {
    const struct {
        unsigned major, minor;
        const char* uuid;
        const char* label;
        std::uint32_t interfaceType;
        const char* id;
    } cases[] = {
        {4000, 17, "1a2b-3c4d", "Backup", 7, "_:/__0123ABCD__/__1A2B3C4D__/__Backup__/"},
        {4000, 17, "1A2B-3C4D", "", 7, "_:/__0123ABCD__/__1A2B3C4D__/__NoVol__"},
        {4000, 17, "", "Backup", 7, "_:/__0123ABCD__/__NoSN__/__Backup__/"},
        {4000, 17, "", "", 7, ""},  // nothing identifies the volume
        {4000, 33, "0b6e-99aa", "STICK", 7, "_:/__2-2__/__0B6E99AA__/__STICK__/"},
        // Internal disks keep the first part only.
        {4001, 1, "3f0c8a1e-2b4d-4c1a-9e57-0d3c2b1a0f9e", "root", 11, "_:/__WD-WCC4E1234567__/"},
        {4002, 0, "3f0c8a1e", "root", 0, "_:/"},
        {7, 3, "3f0c8a1e", "loop", 0, "_:/"},  // not in sysfs at all
    };
    for (const auto& c : cases) {
        const Details details = describe(c.major, c.minor, c.uuid, c.label);
        EXPECT_EQ(details.interfaceType, c.interfaceType) << c.major << ":" << c.minor;
        EXPECT_EQ(details.uniqueId, c.id) << c.major << ":" << c.minor << " " << c.label;
    }
    EXPECT_EQ(describe(4000, 33, "", "").removableMedia, 1u);
    EXPECT_EQ(describe(4000, 17, "", "").deviceNumber,
              static_cast<std::int32_t>(makedev(4000, 16)));
    EXPECT_EQ(describe(7, 3, "", "").deviceNumber, -1);
}

TEST_F(ExternalDrives, EjectingDetachesTheBusDevice) {
    const std::string usbDevice = sys + "/devices/pci0000:00/0000:00:14.0/usb2/2-1";
    EXPECT_TRUE(EjectDisk(describe(4000, 17, "", ""), sys));
    EXPECT_EQ(testing_support::readWhole(usbDevice + "/remove"), "1\n");
    // Internal disks have no bus device to detach.
    EXPECT_FALSE(EjectDisk(describe(4001, 1, "", ""), sys));
    EXPECT_FALSE(EjectDisk(describe(4002, 0, "", ""), sys));
    EXPECT_FALSE(fs::exists(sys + "/devices/pci0000:00/0000:00:1f.2/ata1/remove"));
    // A refusal is tried again, three times in all.
    fs::remove(usbDevice + "/remove");
    platform::injectFault("CM_Request_Device_EjectW", platform::ERROR_ACCESS_DENIED, 2);
    EXPECT_TRUE(EjectDisk(describe(4000, 17, "", ""), sys));
    EXPECT_EQ(testing_support::readWhole(usbDevice + "/remove"), "1\n");
    platform::injectFault("CM_Request_Device_EjectW", platform::ERROR_ACCESS_DENIED, 3);
    EXPECT_FALSE(EjectDisk(describe(4000, 17, "", ""), sys));
    platform::clearInjectedFaults();
}

TEST_F(ExternalDrives, DrivesThatAreNotMountedHaveNoDetails) {
    Details details;
    EXPECT_FALSE(VolumeLocationHelper::GetVolumeDetails("/no/such/mount", details));
    EXPECT_FALSE(VolumeLocationHelper::IsExternalDrive("/no/such/mount"));
    EXPECT_EQ(VolumeLocationHelper::GetExternalDriveId("/no/such/mount"), "");
    EXPECT_FALSE(VolumeLocationHelper::EjectVolume("/no/such/mount"));
    // The root file system of this machine is no external drive.
    EXPECT_FALSE(VolumeLocationHelper::IsExternalDrive("/"));
    EXPECT_EQ(VolumeLocationHelper::GetExternalDriveId("/"), "");
    ASSERT_TRUE(VolumeLocationHelper::GetVolumeDetails("/", details));
    EXPECT_NE(details.interfaceType, 7u);
}

}  // namespace
