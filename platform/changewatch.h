// What the change monitor's host needs of Linux: file-system events from fanotify (whole file
// systems, names reported by directory handle and entry name), a control socket only root may
// use, and the stop signals and mount-table changes as descriptors to wait on.
//
// FileSystemWatch needs CAP_SYS_ADMIN (fanotify with FAN_MARK_FILESYSTEM). One thread reads a
// watch and unmarks; marking may happen from another. Nothing throws except std::bad_alloc;
// failures return false or -1 with the last error set (platform/errors.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

// Event bits, as fanotify reports them.
inline constexpr std::uint64_t kWatchModify = 0x00000002;
inline constexpr std::uint64_t kWatchCloseWrite = 0x00000008;
inline constexpr std::uint64_t kWatchCreate = 0x00000100;
inline constexpr std::uint64_t kWatchDelete = 0x00000200;
inline constexpr std::uint64_t kWatchOverflow = 0x00004000;
inline constexpr std::uint64_t kWatchRename = 0x10000000;
inline constexpr std::uint64_t kWatchOnDirectory = 0x40000000;

// One event. Paths are absolute, as this process sees them through the marked mount.
struct FileSystemEvent {
    std::uint64_t mask = 0;
    bool ownProcess = false;  // caused by this process (the host's own log writes)
    int mark = -1;            // markFileSystem's number of the file system
    // The entry: its folder and name (for a rename, the old place). `resolved` is false when
    // the folder could not be found again; `gone` tells that it no longer exists.
    std::string folder;
    std::string name;
    bool resolved = false;
    bool gone = false;
    // A rename's new place.
    std::string newFolder;
    std::string newName;
    bool newResolved = false;
    bool newGone = false;
};

class FileSystemWatch {
public:
    FileSystemWatch() = default;
    ~FileSystemWatch();
    FileSystemWatch(const FileSystemWatch&) = delete;
    FileSystemWatch& operator=(const FileSystemWatch&) = delete;

    // Creates the event queue (non-blocking reads).
    bool open();
    // Watches the whole file system mounted at `mountPoint` (creates, deletions, renames,
    // modifications and writers' closes, of folders too); its number, or -1.
    int markFileSystem(const std::string& mountPoint);
    // Stops watching it (its mount went away).
    void unmark(int mark);
    // The descriptor that turns readable when events wait.
    int descriptor() const { return m_fd; }
    // Reads every event queued now and gives each to `sink`; false when the queue cannot be
    // read. An overflow of the queue comes as an event with kWatchOverflow alone.
    bool readEvents(const std::function<void(const FileSystemEvent&)>& sink);

private:
    struct Mark {
        std::string mountPoint;
        int fd = -1;  // the mount's root, for open_by_handle_at
        std::int32_t fsid[2] = {0, 0};
    };
    bool resolve(const void* fid, std::uint16_t length, int* mark, std::string* folder,
                 std::string* name, bool* resolved, bool* gone);

    int m_fd = -1;
    pid_t m_self = 0;  // events this process causes are told apart
    // Folders found from their handles (file-system id and handle bytes), until a folder is
    // renamed or deleted; used by the reading thread only.
    std::unordered_map<std::string, std::pair<int, std::string>> m_folders;
    std::mutex m_marksMutex;
    std::vector<Mark> m_marks;
    std::vector<char> m_buffer;
};

// A listening stream socket at `path` that only root may connect to: mode 0600 (umask
// ignored), a stale socket of that name replaced; -1 on failure.
int listenPrivateSocket(const std::string& path);
// The next client, with the uid its credentials carry; -1 on failure.
int acceptPeer(int listener, uid_t* uid);
// Whole reads and writes on a socket (no SIGPIPE); false at its end or on failure.
bool readExact(int fd, void* data, std::size_t size);
bool writeExact(int fd, const void* data, std::size_t size);
void closeDescriptor(int fd);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (call before any other thread
// starts) and gives a descriptor that turns readable when one arrives; -1 on failure.
int openStopSignals();
// Reads the arrived signal's number; 0 when none.
int readStopSignal(int fd);
// A descriptor on this namespace's mount table that reports a change as priority data.
int openMountTableWatch();

// Waits until one of `fds` is readable or the mount table of `mountWatch` changed: the index of
// the first ready descriptor, fds.size() for a mount-table change, -1 on failure or time-out.
// Descriptors of -1 are skipped.
int waitForAny(const std::vector<int>& fds, int mountWatch, int timeoutMilliseconds = -1);

}  // namespace platform
