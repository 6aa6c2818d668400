// A folder that restored files are written into, opened once and worked inside by names, so that
// no step of a root-run restore can be steered elsewhere by a link planted in a folder that
// other users write: the path is opened with openat2(RESOLVE_NO_SYMLINKS) (or, where the kernel
// lacks it, one component at a time with O_NOFOLLOW), missing folders are made through the
// descriptor of their parent, and every file operation is relative to the open folder and never
// follows a final link.
//
// Rights are the calling thread's file-system identity: callers that act for a user hold a
// platform::FsIdentity around these calls, so files are created with that user's ownership
// and only where that user may write.
//
// Names are single components (no "/", not "." or ".."; ERROR_INVALID_NAME otherwise).
// Failures set the last error (platform/errors.h): a link on the way gives the mapped ELOOP,
// a full disk ERROR_DISK_FULL. Calls ask fault injection under the Windows names
// CreateDirectoryW, CreateFileW, WriteFile, ReadFile, SetEndOfFile, FlushFileBuffers,
// MoveFileExW, DeleteFileW and SetFileTime.
//
// Objects may be moved. Each call is one system call (or a few) relative to the folder's
// descriptor and changes nothing of the object: one object may serve several threads at once.
// Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace platform {

class TargetFolder {
public:
    enum class Entry { missing, file, folder, other };

    TargetFolder() = default;
    ~TargetFolder();
    TargetFolder(TargetFolder&& other) noexcept;
    TargetFolder& operator=(TargetFolder&& other) noexcept;
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    // Opens the absolute folder `path` without following any link on the way; with `create`,
    // missing folders are made (mode 0755 less the umask). `path` must hold no "." or ".."
    // component.
    static TargetFolder open(const std::string& path, bool create);

    // The folder `relative` (components below this one, no "." or "..") opened one component
    // at a time without following a link; with `create`, missing folders are made as open()
    // makes them.
    TargetFolder below(const std::string& relative, bool create) const;
    // The existing folder `relative` below this one in one lookup (openat2): never through a
    // link, never across a mount point. Invalid with the last error otherwise, also where the
    // kernel lacks the call: below() then walks it and tells why.
    TargetFolder within(const std::string& relative) const;

    bool valid() const { return m_fd >= 0; }
    // Whether the folder still has a name: false once it was removed after it was opened.
    bool linked() const;

    // What `name` is, without following a link (a link is `other`); its size for a file.
    Entry entry(const std::string& name, std::int64_t* size = nullptr) const;

    // A new regular file `name` (O_EXCL, never through a link), open for reading and writing,
    // mode 0600; -1 with the last error (ERROR_FILE_EXISTS when the name is taken).
    int createFile(const std::string& name) const;
    // The existing regular file `name`, open for reading and writing; -1 otherwise.
    int openFile(const std::string& name) const;

    // Renames `from` to `to` in this folder in one step. Without `replace` an existing `to`
    // fails with ERROR_FILE_EXISTS and is left alone (RENAME_NOREPLACE); with it an existing
    // regular file `to` is replaced atomically (a folder or link there is refused).
    bool rename(const std::string& from, const std::string& to, bool replace) const;
    // Removes the file (or link) `name`; a folder fails.
    bool remove(const std::string& name) const;

    // What a name is, never following a link: the facts of stat plus its device.
    struct Facts {
        Entry kind = Entry::missing;
        std::int64_t size = 0;
        std::int64_t atimeNs = 0, mtimeNs = 0;
        uid_t owner = 0;
        gid_t group = 0;
        unsigned mode = 0;
        dev_t device = 0;
    };
    // False with the last error when `name` (or, for ".", this folder) cannot be examined.
    bool facts(const std::string& name, Facts* facts) const;
    // The child folder `name`, never through a link; with `create` it is made first with
    // `mode` (exactly) when missing. Invalid with the last error otherwise.
    TargetFolder child(const std::string& name, bool create, unsigned mode = 0755) const;
    // This folder opened again, through this handle and never by name: another thread's own.
    TargetFolder again() const;
    struct Listed {
        std::string name;
        Entry kind = Entry::other;
    };
    // The entries of this folder without "." and "..".
    bool list(std::vector<Listed>* entries) const;
    // Removes the empty folder `name`.
    bool removeFolder(const std::string& name) const;
    // The existing regular file `name`, open for reading only; -1 otherwise.
    int openForReading(const std::string& name) const;
    // Renames `from` in this folder to `to` in `folder` (same file system) in one step, with
    // `replace` as rename() has it.
    bool moveTo(const std::string& from, const TargetFolder& folder, const std::string& to,
                bool replace) const;
    // Bytes an unprivileged writer may still use on this folder's file system.
    bool freeSpace(std::uint64_t* available) const;
    // Whether this folder's file system is mounted for writing; false with the last error when
    // it cannot be asked.
    bool writable() const;
    // Marks this folder for the file system's compression (FS_COMPR_FL), which new files in it
    // inherit; ERROR_NOT_SUPPORTED where the file system has none (ask "DeviceIoControl").
    bool setCompression() const;
    // Gives this folder `group` and `mode` when it is root's and the caller is root (only root
    // changes a group it is not in); a folder of another owner is left as it is, since it may
    // have been prepared for us. False with the last error when a change fails ("SetFileSecurityW"
    // injectable).
    bool shareWithGroup(gid_t group, unsigned mode) const;

private:
    explicit TargetFolder(int fd) : m_fd(fd) {}
    // A regular file of this folder opened with `access` (O_RDONLY or O_RDWR), never through a
    // link.
    int openRegularFile(const std::string& name, int access) const;

    int m_fd = -1;
};

// Operations on a file descriptor from TargetFolder; false (or -1) with the last error.
// Reserves `size` bytes (posix_fallocate): a full disk fails now, not in the middle of writing.
bool allocateFile(int fd, std::int64_t size);
bool writeFileAt(int fd, const void* data, std::size_t length, std::int64_t offset);
// Reads up to `length` bytes; fewer only at the end of the file.
bool readFileAt(int fd, void* data, std::size_t length, std::int64_t offset, std::size_t* read);
bool truncateFile(int fd, std::int64_t size);
bool flushFileData(int fd);
// The file system of an open file, for making many of its files durable at once.
struct FileSystemFacts {
    dev_t device = 0;
    // Whether flushFileSystem makes its files durable as flushFileData does each: local disk
    // file systems (ext2/3/4, XFS, Btrfs, F2FS) and tmpfs; not network or FUSE ones, whose sync
    // may stop short of the server's disk.
    bool flushesWhole = false;
};
bool fileSystemOf(int fd, FileSystemFacts* facts);
// Makes everything written on `fd`'s file system durable (syncfs): one pass and one flush of the
// disk for any number of files, but also every other program's unsaved data there. Fails when a
// write-back on that file system failed since `fd` was opened, or since the last failure
// reported through it (kernels from 5.8 on tell; "FlushFileBuffers").
bool flushFileSystem(int fd);
bool fileSizeOf(int fd, std::int64_t* size);
// Whether the open file belongs to `uid`.
bool fileOwnedBy(int fd, uid_t uid);
// Modification time (seconds since 1970; 0 leaves it) and the owner's write permission.
bool setFileTimeAndWritable(int fd, std::int64_t mtime, bool writable);
void closeFile(int fd);
// Owner and group (when `setOwner`), permission bits and times (nanoseconds since 1970) of an
// open file ("SetFileTime", "SetFileSecurityW").
bool setFileMetadata(int fd, bool setOwner, uid_t owner, gid_t group, unsigned mode,
                     std::int64_t atimeNs, std::int64_t mtimeNs);
// A file to copy from: `path` opened for reading as openFileForBackup opens it (no final link
// followed, a FIFO never waited for, regular files only; platform/file.h), with its facts; -1
// with the last error otherwise ("CreateFileW"). Files below a folder a walk starts from go
// through UserFileOpener (platform/findfile.h) instead.
int openFileForCopy(const std::string& path, TargetFolder::Facts* facts);
// For the platform layer: the facts of a stat.
void factsOfStat(const struct stat& st, TargetFolder::Facts* facts);

// What `path` itself is (never following a final link): owner, permission bits, whether it is
// a folder or a link, and its modification time (seconds since 1970). False when it is missing.
struct PathFacts {
    uid_t owner = 0;
    unsigned mode = 0;
    bool folder = false;
    bool link = false;
    bool regular = false;
    std::int64_t mtime = 0;
};
bool factsOf(const std::string& path, PathFacts* facts);
// Makes the folder `path` with `mode` (exactly, not less the umask); true when it exists as a
// folder of the calling user's afterwards with that mode.
bool makePrivateFolder(const std::string& path, unsigned mode);

// "AccessCheck" for generic read, as the calling thread's file-system identity (FsIdentity):
// whether it may read what `path` names, the entry itself when it exists (a final link is not
// followed; a folder needs read and search), else the nearest folder above it that exists (read
// and search). A folder on the way it may not search denies; so does anything but "not found".
bool identityMayRead(const std::string& path);

// Whether user `uid` (not root) may have back a backed-up file of `path` from its backup, the
// checks made with that user's whole file-system identity (UserFsIdentity). The backup records
// no owner, so what stands at the place now decides: a regular file the user may read, which
// is another's or lies in a folder of the user's own (a file the user made in a folder others
// share could stand in for another's gone file); where nothing stands, the nearest folder that
// does is the user's own and the user may read it. A link, anything but a regular file, a
// folder on the way the user may not search: false. Never tells whether the file was backed up.
bool userMayRecover(uid_t uid, const std::string& path);

// Whether `path` is absolute, names a file (no empty last name) and holds no "." or ".."
// component.
bool isPlainAbsolutePath(const std::string& path);

// The primary group of `uid`; false when the user is unknown.
bool userPrimaryGroup(uid_t uid, gid_t* gid);

}  // namespace platform
