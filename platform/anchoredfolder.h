// A folder opened once and worked inside by names, for files on disks that others prepared
// (seeding disks): every step goes through the open folder descriptor (openat, mkdirat,
// renameat, unlinkat), never follows a symbolic link (O_NOFOLLOW) and never enters another
// device, so a link or a mount planted on the disk cannot steer a root-run write or deletion
// anywhere else.
//
// Names are single components (no "/", not "." or ".."; ERROR_INVALID_NAME otherwise). Failures
// set the last error (platform/errors.h): a link where a folder or file was expected gives the
// mapped ELOOP or ENOTDIR, another device ERROR_NOT_SAME_DEVICE. Calls ask fault injection
// under the Windows names CreateDirectoryW, CreateFileW, ReadFile and DeleteFileW.
//
// One object per thread; objects may be moved. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether `name` is one path component (not empty, no "/" or NUL, not "." or ".."); false with
// ERROR_INVALID_NAME as the last error otherwise.
bool isSingleComponentName(const std::string& name);

class AnchoredFolder {
public:
    AnchoredFolder() = default;
    ~AnchoredFolder();
    AnchoredFolder(AnchoredFolder&& other) noexcept;
    AnchoredFolder& operator=(AnchoredFolder&& other) noexcept;
    AnchoredFolder(const AnchoredFolder&) = delete;
    AnchoredFolder& operator=(const AnchoredFolder&) = delete;

    // Opens `path` (absolute); its last component must be a folder, not a link.
    static AnchoredFolder open(const std::string& path);

    bool valid() const { return m_fd >= 0; }

    // The child folder `name` on the same device; with `create` it is made first (mode 0755
    // less the umask) unless it exists.
    AnchoredFolder child(const std::string& name, bool create) const;

    // Replaces the regular file `name` by `bytes`: written to a new file beside it, flushed
    // and renamed over the name, so readers see the old or the new content whole and a link
    // of that name is replaced, never written through. Mode 0644.
    bool replaceFile(const std::string& name, std::string_view bytes) const;

    // Makes `name` here a second name (hard link) of the regular file `sourceName` of `source`,
    // a folder on this folder's device (ERROR_NOT_SAME_DEVICE otherwise). A link or anything
    // but a regular file at `sourceName` is refused; an existing `name` fails with
    // ERROR_ALREADY_EXISTS and stays. Asks fault injection under CreateHardLinkW.
    bool linkFile(const AnchoredFolder& source, const std::string& sourceName,
                  const std::string& name) const;

    // Up to `maxBytes` of the regular file `name`; none when it cannot be read.
    std::optional<std::string> readFile(const std::string& name, std::size_t maxBytes) const;

    // Removes `name` and everything below it. Entries on another device and names that
    // vanished meanwhile are handled as stated: the former fail, the latter count as removed.
    // Stops at the first item that cannot be removed, giving its path relative to this folder
    // in `failed` and whether it is a folder in `failedIsFolder`.
    bool removeTree(const std::string& name, std::string* failed, bool* failedIsFolder) const;

private:
    explicit AnchoredFolder(int fd, dev_t device) : m_fd(fd), m_device(device) {}

    int m_fd = -1;
    dev_t m_device = 0;
};

}  // namespace platform
