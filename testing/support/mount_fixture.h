// A machine's mounts and disks described for tests of what is offered where: mount-table
// entries, and a sysfs folder where each block device says whether its disk is removable.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/volumes.h"
#include "testing/support/testing.h"

namespace testing_support {

inline platform::MountEntry Mount(const char* point, const char* type, const char* source,
                                  unsigned major = 0, unsigned minor = 0) {
    platform::MountEntry mount;
    mount.mountPoint = point;
    mount.fsType = type;
    mount.source = source;
    mount.major = major;
    mount.minor = minor;
    return mount;
}

class SysfsDisks {
public:
    // The block device "major:minor" on a disk that is `removable` or fixed.
    void Add(const std::string& id, bool removable) {
        const std::filesystem::path folder = m_dir.path() / "devices" / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "removable") << (removable ? "1" : "0");
        std::filesystem::create_directories(m_dir.path() / "dev/block");
        std::filesystem::create_directory_symlink(folder, m_dir.path() / "dev/block" / id);
    }
    // The sysfs root to read them from.
    std::string Root() const { return m_dir.path().string(); }

private:
    TempDir m_dir;
};

}  // namespace testing_support
