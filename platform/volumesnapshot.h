// What the snapshot provider needs of the file system: whether a folder lies on btrfs, read-only
// btrfs snapshots of a subvolume, their deletion, and the stamps that tell whether a file read
// live changed while it was read.
//
// Snapshots are made and deleted with the btrfs ioctls on descriptors opened with O_NOFOLLOW |
// O_DIRECTORY, so no link on the way is followed. Failures give Windows error codes (0 is
// success). Each call asks fault injection under its name first. Any thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

// True when `path` (not followed when it is a link) lies on a btrfs file system.
bool isBtrfsPath(const std::string& path);

// Makes a read-only snapshot of the subvolume whose root is `subvolume` as `parent`/`name`
// ("createBtrfsSnapshot").
DWORD createBtrfsSnapshot(const std::string& subvolume, const std::string& parent,
                          const std::string& name);
// Deletes the snapshot `parent`/`name` ("deleteBtrfsSnapshot").
DWORD deleteBtrfsSnapshot(const std::string& parent, const std::string& name);

// Makes `path` a folder only the owner may enter (0700), or checks that it is one already: a
// folder of this process's user, not a link ("createSnapshotFolder").
DWORD createSnapshotFolder(const std::string& path);
// The entries of the folder `path` (links not followed), without "." and ".."; empty when it
// cannot be read.
std::vector<std::string> listSnapshotNames(const std::string& path);

}  // namespace platform
