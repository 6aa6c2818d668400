// External drives keep their identity when they come back at another mount path or port: the
// unique id is built from the bus device that holds the disk (its serial), the volume's serial
// (the file system's UUID, upper case without dashes; FAT's "1A2B-3C4D" is the 32-bit serial
// 1A2B3C4D) and its label, as a path-like text "_:/__<bus>__/__<serial>__/__<label>__/". The
// operations themselves are static functions of VolumeLocationHelper (volume_location.h);
// this header holds their machine-independent part, which tests drive with sysfs fixtures.
#pragma once

#include <wx/string.h>

#include <string>

#include "platform/volumes.h"
#include "service/selection/volume_location.h"

// Fills `details` for the volume `mount` of the given drive type and superblock facts, reading
// the disk's attachment below `sysRoot`; always true.
bool DescribeVolume(const platform::MountEntry& mount, unsigned driveType,
                    const platform::VolumeLabel& volume, const std::string& sysRoot,
                    VolumeLocationHelper::VolumeDetails& details);

// The ejection of `details`' disk below `sysRoot`: up to 3 tries half a second apart, then the
// warning "Unable to eject volume %s" with the mount point that refused.
bool EjectDisk(const VolumeLocationHelper::VolumeDetails& details, const std::string& sysRoot);
