// Destination: the place a local backup store and its archive live in, a folder on a local disk
// or an SMB share, reached only through these operations.
//
// Every path given here is relative to the destination's root: components joined by "/", none
// empty, "." or ".." (refused with ERROR_INVALID_NAME); the empty path is the root itself. An
// implementation walks each path from a checked root one component at a time and never
// follows a symbolic link or leaves the root's file system, so nothing planted in the
// destination can steer a root-run write, rename or deletion anywhere else.
//
// Failures return false (or null) with a Windows error code as the last error
// (platform::GetLastError): ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing name,
// ERROR_FILE_EXISTS for a taken one, ERROR_DISK_FULL when the disk is full (ENOSPC and
// EDQUOT alike), ERROR_NOT_SUPPORTED for what the destination cannot do.
//
// Threads: a destination and its files may be used from one thread at a time (the store
// serialises its users), but for the CloseTogether of files set apart by NextPass. Nothing
// throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/acl.h"
#include "platform/errors.h"
#include "platform/targetfolder.h"

namespace localbackup {

enum class EntryKind { missing, file, folder, other };

inline constexpr std::int64_t kNanoseconds = 1000000000;  // in a second, for `mtimeNs`

// The folders of a store and its archive, and those the service makes inside them: root's and
// the administrators' group's (platform/admingroup.h), as the other stores that name every
// user's files. The copies inside keep their sources' owners and modes.
inline constexpr unsigned kStoreFolderMode = 0750;

// What a name is, never following a link (a link is `other`).
struct EntryFacts {
    EntryKind kind = EntryKind::missing;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;  // nanoseconds since 1970
    uid_t owner = 0;
    gid_t group = 0;
    unsigned mode = 0;  // permission bits
};

struct DestinationEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
};

// Whether a stored modification time is the source's as a destination storing times in steps
// of `stepNs` keeps it (cut to the step, or rounded within it).
inline bool SameTimeAtStep(std::int64_t storedNs, std::int64_t sourceNs, std::int64_t stepNs) {
    const std::int64_t apart = storedNs > sourceNs ? storedNs - sourceNs : sourceNs - storedNs;
    return apart < (stepNs > 1 ? stepNs : 1);
}

// Whether a stored modification time is that of the version whose time is `versionSeconds`
// (whole seconds, the source's cut): the source's time lay within that second, and the
// destination kept it within its step.
inline bool SameVersionTimeAtStep(std::int64_t storedNs, std::int64_t versionSeconds,
                                  std::int64_t stepNs) {
    const std::int64_t step = stepNs > 1 ? stepNs : 1;
    const std::int64_t from = versionSeconds * kNanoseconds;
    return storedNs > from - step && storedNs < from + kNanoseconds + step - 1;
}

// What a copy carries over from its source besides the bytes.
struct FileMetadata {
    uid_t owner = 0;
    gid_t group = 0;
    unsigned mode = 0600;
    std::int64_t atimeNs = 0;
    std::int64_t mtimeNs = 0;
};

// An open file of a destination: written (new files) or read (restores) from its start on.
class DestinationFile {
public:
    virtual ~DestinationFile() = default;
    // Appends `length` bytes.
    virtual bool Write(const void* data, std::size_t length) = 0;
    // Reads up to `length` bytes; fewer only at the end (`*read` 0 there).
    virtual bool Read(void* data, std::size_t length, std::size_t* read) = 0;
    // Back to an empty file, written from its start again (a retried copy).
    virtual bool Restart() = 0;
    // Owner and group (where the destination keeps them), permission bits and times, set on
    // the open file. A destination without owners sets what it can and succeeds.
    virtual bool SetMetadata(const FileMetadata& metadata) = 0;
    // The access list and users' extended attributes of the open source file `sourceFd`, where
    // the destination holds them (elsewhere nothing is done).
    virtual bool CopyAttributesFrom(int /*sourceFd*/) { return true; }
    // The same from attributes read before (platform::readFileAttributes).
    virtual bool SetAttributes(const platform::FileAttributes& /*attributes*/) { return true; }
    // Flushes and closes; false when data could not be written.
    virtual bool Close() = 0;
    // Writing is done and the file waits for its destination's CloseTogether. Where one pass
    // makes the destination's files durable, it keeps open only the first file since the last
    // pass, through which the pass reports a failed write of any; elsewhere the file is
    // flushed and closed now, as Close() does (false with the last error when that failed),
    // and CloseTogether reports how that went.
    virtual bool Settle() {
        m_settled = true;
        const bool closed = Close();
        m_settledError = closed ? platform::ERROR_SUCCESS : platform::GetLastError();
        return closed;
    }
    // Whether Settle() closed the file, and its error then.
    bool Settled(platform::DWORD* error) const {
        *error = m_settledError;
        return m_settled;
    }

private:
    bool m_settled = false;
    platform::DWORD m_settledError = platform::ERROR_SUCCESS;
};

class Destination {
public:
    virtual ~Destination() = default;

    // For log lines: the root as the user knows it (mount point or share path).
    virtual std::string Describe() const = 0;
    // Whether files keep owners and groups here (a local disk with POSIX ownership).
    virtual bool KeepsOwners() const = 0;

    virtual bool Stat(const std::string& path, EntryFacts* facts) = 0;
    // Entries of a folder without "." and "..", in listing order.
    virtual bool List(const std::string& folder, std::vector<DestinationEntry>* entries) = 0;
    // Makes `folder` and its missing parents with `mode`; an existing folder is fine.
    virtual bool MakeFolders(const std::string& folder, unsigned mode) = 0;
    // Makes `folder` and its missing parents as the store's folders: kStoreFolderMode, with the
    // administrators' group where the destination keeps owners. With `existing`, folders on the
    // way that are root's already get them too (a store made before); another owner's folder
    // is left as it is.
    virtual bool MakeStoreFolders(const std::string& folder, bool /*existing*/) {
        return MakeFolders(folder, kStoreFolderMode);
    }
    // A new regular file (never through an existing name or link), mode 0600 until
    // SetMetadata; its folder must exist.
    virtual std::unique_ptr<DestinationFile> CreateNew(const std::string& path) = 0;
    // An existing regular file, for reading.
    virtual std::unique_ptr<DestinationFile> OpenRead(const std::string& path) = 0;
    // Moves a file to `to` (any folder of the destination) in one step. Without `replace` an
    // existing `to` fails with ERROR_FILE_EXISTS and stays; with it, an existing regular file
    // `to` is replaced atomically (a folder or link there fails).
    virtual bool Rename(const std::string& from, const std::string& to, bool replace) = 0;
    // Closes files written here (settled or not) as each one's Close() would, their data made
    // durable in one pass where the destination can: `files` in the order they were opened, so
    // that the pass reports a failed write of any of them. Each one's error (0: written whole),
    // in their order; every file is closed. When the pass fails, a file still open tells by
    // its own flush, and one set aside closed fails with the pass.
    virtual std::vector<platform::DWORD> CloseTogether(
        std::vector<std::unique_ptr<DestinationFile>>& files) {
        std::vector<platform::DWORD> errors;
        for (auto& file : files) {
            platform::DWORD error = platform::ERROR_SUCCESS;
            if (!file->Settled(&error))
                error = file->Close() ? platform::ERROR_SUCCESS : platform::GetLastError();
            errors.push_back(error);
        }
        return errors;
    }
    // Files created from now on are closed together apart from those created before, whose
    // CloseTogether then touches only those files (settled ones): it may run on another thread
    // while this destination goes on.
    virtual void NextPass() {}
    // Another handle on the same root, for one other thread: its renames and removals may run
    // beside this one's work (on other paths). Null where there is none.
    virtual std::unique_ptr<Destination> Twin() { return nullptr; }
    // Removes a file (or link); a folder fails.
    virtual bool RemoveFile(const std::string& path) = 0;
    // Removes an empty folder.
    virtual bool RemoveFolder(const std::string& path) = 0;
    // Bytes the service may still write.
    virtual bool FreeSpace(std::uint64_t* available) = 0;
    // Turns on the file system's own compression for files made below `folder` from now on;
    // ERROR_NOT_SUPPORTED where it offers none.
    virtual bool CompressFolder(const std::string& folder) = 0;

    // The identity of what holds the root (a local file system's UUID, or "major:minor"
    // without one; a share's "//server/share"), to tell the configured disk from another; empty
    // when unknown.
    virtual std::string VolumeIdentity() const { return {}; }
    // The step of the modification times it stores, in nanoseconds: a time set on a file comes
    // back cut to it (2 s on FAT, whole seconds through the share client).
    virtual std::int64_t TimeStepNs() const { return 1; }
    // Whether the root is still what was opened (a disk unmounted since, or a share gone,
    // answers false): work stops before writing anywhere else.
    virtual bool StillThere() { return true; }
};

// Opens the destination whose root is `root`: a path beginning with "//" (a share) through the
// opener the share code installs, any other absolute path as a local folder (LocalDestination).
// With `create` missing folders of a local root are made. Null with the last error (no share
// opener: ERROR_NOT_SUPPORTED).
using ShareDestinationOpener =
    std::function<std::unique_ptr<Destination>(const std::string& root, bool create)>;
void SetShareDestinationOpener(ShareDestinationOpener opener);
std::unique_ptr<Destination> OpenDestination(const std::string& root, bool create);

}  // namespace localbackup
