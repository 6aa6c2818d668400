/*
 * Watches whole file systems with fanotify and reports changes with the folder path and name they
 * happened to; beside it stand helpers for a private Unix socket, stop signals, the mount table
 * and a wait over such descriptors. open comes first, then markFileSystem for each mount, then
 * readEvents, which walks the queued records and has resolve turn folder handles into paths. A
 * mark's number is its index in a list kept under a mutex, so slots are emptied but not removed. A
 * cache of resolved folders is dropped when a path in it may have changed.
 */
#include "platform/changewatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/errors.h"

namespace platform {

namespace {

// Maps errno as it stands, so a caller that closes something first has to put the original value
// back.
bool fail() {
    setLastErrorFromErrno(errno);
    return false;
}

int failFd() {
    setLastErrorFromErrno(errno);
    return -1;
}

// The record of a directory handle and a name, as fanotify lays it out.
struct FidRecord {
    // The header takes 4 bytes and the fsid 8, so the file handle starts at offset 12.
    fanotify_event_info_header header;
    __kernel_fsid_t fsid;
    // struct file_handle follows, then the name with its NUL.
};

// Opens a folder by its handle; -1 with errno set when it cannot be. ext4 answers ENOMEM for
// the handle of a removed folder while its inode number is being given to a new file, and
// ESTALE once that file is made: a short wait tells such a folder (gone) from one that cannot be
// opened, which stays a failure.
int openFolderByHandle(int mountFd, file_handle* handle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The pause doubles from 50 microseconds to 12.8 ms and then stays at 20 ms. Only ENOMEM is
    // retried; other results return at once with their errno.
    for (long pause = 50'000;; pause = std::min(pause * 2, 20'000'000L)) {
        const int fd = ::open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
        if (fd >= 0 || errno != ENOMEM || std::chrono::steady_clock::now() >= deadline)
            return fd;
        const timespec delay{0, pause};
        ::nanosleep(&delay, nullptr);
    }
}

}  // namespace

FileSystemWatch::~FileSystemWatch() {
    for (Mark& mark : m_marks) {
        // An unmarked slot holds -1, its descriptor being closed already.
        if (mark.fd >= 0)
            ::close(mark.fd);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FileSystemWatch::open() {
    // An unlimited queue would only move the loss to memory: overflow is reported instead.
    m_fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (m_fd < 0)
        return fail();
    // readEvents compares this with the pid of each event to tell the process's own changes; a
    // forked child has another pid and does not count as own.
    m_self = ::getpid();
    // readEvents fills this one buffer again and again, so a pointer into it holds only until the
    // next read.
    m_buffer.resize(256 * 1024);
    return true;
}

int FileSystemWatch::markFileSystem(const std::string& mountPoint) {
    Mark mark;
    mark.mountPoint = mountPoint;
    // Stays open as long as the mark lives: resolve decodes folder handles through it. It also
    // keeps the file system busy, so a plain unmount fails until unmark or the destructor closes
    // it.
    mark.fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mark.fd < 0)
        return failFd();
    struct statfs info {};
    if (::fstatfs(mark.fd, &info) != 0) {
        // Kept because close may overwrite errno before failFd maps it.
        const int err = errno;
        ::close(mark.fd);
        errno = err;
        return failFd();
    }
    // resolve finds the mark of an event by comparing these bytes with the fsid in its record.
    std::memcpy(mark.fsid, &info.f_fsid, sizeof mark.fsid);
    // Without FAN_ONDIR, changes of folders themselves would not be reported, and readEvents could
    // not tell when cached paths go stale. The mask is repeated in unmark and has to stay the same
    // there.
    const std::uint64_t mask =
        FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_RENAME | FAN_ONDIR;
    // The mark covers the whole file system, so changes made through its other mounts are reported
    // too.
    if (::fanotify_mark(m_fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD,
                        mountPoint.c_str()) != 0) {
        const int err = errno;
        ::close(mark.fd);
        errno = err;
        return failFd();
    }
    std::lock_guard lock(m_marksMutex);
    m_marks.push_back(mark);
    return static_cast<int>(m_marks.size()) - 1;
}

void FileSystemWatch::unmark(int number) {
    std::lock_guard lock(m_marksMutex);
    // Unknown numbers and slots already emptied are ignored, so a second unmark does nothing.
    if (number < 0 || number >= static_cast<int>(m_marks.size()) || m_marks[number].fd < 0)
        return;
    Mark& mark = m_marks[number];
    ::fanotify_mark(m_fd, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM,
                    FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_RENAME | FAN_ONDIR,
                    AT_FDCWD, mark.mountPoint.c_str());
    ::close(mark.fd);
    // The slot stays in the list, so the numbers of later marks do not shift.
    mark.fd = -1;
    // Cached folders carry a mark number and would go on resolving to the emptied slot.
    m_folders.clear();
}

// Decodes one folder-and-name record. False means the record is too short for its parts; true
// means only that it was parsed, and `resolved` tells whether the path was found. `gone` tells a
// removed folder from one that could not be opened. The name is filled in even when the folder is
// not found.
bool FileSystemWatch::resolve(const void* data, std::uint16_t length, int* markNumber,
                              std::string* folder, std::string* name, bool* resolved, bool* gone) {
    // The fixed parts take 12 + 8 = 20 bytes.
    if (length < sizeof(FidRecord) + sizeof(file_handle))
        return false;
    // An aligned copy of the record: the queue's records are only 4-byte aligned.
    std::vector<std::uint64_t> aligned((length + 7u) / 8u);
    std::memcpy(aligned.data(), data, std::size_t{length});
    data = aligned.data();
    const auto* record = static_cast<const FidRecord*>(data);
    const auto* handle =
        reinterpret_cast<const file_handle*>(static_cast<const char*>(data) + sizeof(FidRecord));
    const std::size_t handleBytes = sizeof(file_handle) + handle->handle_bytes;
    // handle_bytes is read from the record, so it is checked before the name's position is derived
    // from it.
    if (sizeof(FidRecord) + handleBytes > length)
        return false;
    const char* text = reinterpret_cast<const char*>(handle) + handleBytes;
    // In a 36-byte record with an 8-byte handle, handleBytes is 16 and 36 - 12 - 16 = 8 bytes
    // remain; "a.txt" uses 6 with its NUL and the rest is padding, where strnlen does not go.
    const std::size_t textRoom = length - sizeof(FidRecord) - handleBytes;
    *name = std::string(text, ::strnlen(text, textRoom));

    *resolved = false;
    *gone = false;
    // Runs of events in one folder (an unpacked archive) find it once.
    std::string key(reinterpret_cast<const char*>(&record->fsid), sizeof record->fsid);
    // The key joins fsid and handle, because a handle is unique only within its file system.
    key.append(reinterpret_cast<const char*>(handle), handleBytes);
    if (const auto cached = m_folders.find(key); cached != m_folders.end()) {
        *markNumber = cached->second.first;
        *folder = cached->second.second;
        *resolved = true;
        return true;
    }

    // The file handle is decoded through the mount of the file system it belongs to.
    std::lock_guard lock(m_marksMutex);
    // Several marks may have the same fsid, so a failed attempt goes on to the next one. If no
    // mark matches, the record stays unresolved and is not called gone.
    for (std::size_t number = 0; number < m_marks.size(); ++number) {
        const Mark& mark = m_marks[number];
        if (mark.fd < 0 || std::memcmp(mark.fsid, &record->fsid, 8) != 0)
            continue;
        // open_by_handle_at takes a non-const handle, hence the copy.
        std::vector<char> copy(reinterpret_cast<const char*>(handle),
                               reinterpret_cast<const char*>(handle) + handleBytes);
        const int fd = openFolderByHandle(mark.fd, reinterpret_cast<file_handle*>(copy.data()));
        // Taken before later calls can change it; it decides below whether the folder is gone.
        const int openErrno = errno;
        *markNumber = static_cast<int>(number);
        if (fd < 0) {
            *gone = openErrno == ESTALE || openErrno == ENOENT;
            continue;
        }
        char link[64];
        // The kernel shows the current path of an open descriptor as the target of this link.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::string path(4096, '\0');
        const ssize_t size = ::readlink(link, path.data(), path.size());
        struct stat info {};
        // A removed folder can still be opened by its handle while something holds it. Its link
        // text then ends in " (deleted)" and must not be taken for a path.
        const bool unlinked = ::fstat(fd, &info) == 0 && info.st_nlink == 0;
        ::close(fd);
        // readlink cuts a long path without saying so, so a result that fills the buffer counts as
        // unresolved.
        if (size <= 0 || static_cast<std::size_t>(size) >= path.size())
            continue;
        path.resize(static_cast<std::size_t>(size));
        if (unlinked) {
            *gone = true;
            continue;
        }
        *folder = path;
        *resolved = true;
        *gone = false;
        // The cache is emptied at 4096 folders to bound its memory; later events fill it again.
        if (m_folders.size() >= 4096)
            m_folders.clear();
        m_folders.emplace(std::move(key), std::make_pair(*markNumber, path));
        return true;
    }
    return true;
}

// Empties the queue, calling the sink for each event in order on the calling thread. True means
// that nothing more is to be read now or that a signal interrupted the read; false is a read
// error. The marks lock is not held while the sink runs.
bool FileSystemWatch::readEvents(const std::function<void(const FileSystemEvent&)>& sink) {
    for (;;) {
        const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            return fail();
        }
        if (got == 0)
            return true;
        const char* at = m_buffer.data();
        std::size_t left = static_cast<std::size_t>(got);
        while (left >= sizeof(fanotify_event_metadata)) {
            // Events are only 4-byte aligned in the buffer: each part is copied out first.
            fanotify_event_metadata metadata;
            std::memcpy(&metadata, at, sizeof metadata);
            const fanotify_event_metadata* meta = &metadata;
            // A length below the header size would stall or derail the walk, and one above `left`
            // would run past the bytes read; either drops the rest of this buffer.
            if (meta->event_len < sizeof(fanotify_event_metadata) || meta->event_len > left)
                break;
            // A folder renamed or deleted makes every path found before it doubtful, and so
            // does an overflow: the events it lost may have renamed any folder.
            if ((meta->mask & (FAN_RENAME | FAN_Q_OVERFLOW)) ||
                ((meta->mask & FAN_DELETE) && (meta->mask & FAN_ONDIR)))
                m_folders.clear();
            FileSystemEvent event;
            event.mask = meta->mask;
            event.ownProcess = meta->pid == m_self;
            // Events reported by handle normally carry no descriptor; one that does come would
            // leak if left open.
            if (meta->fd >= 0)
                ::close(meta->fd);
            // An overflow names no folder, so the sink gets it with just the mask and the process
            // flag filled in here.
            if (!(meta->mask & FAN_Q_OVERFLOW)) {
                const char* info = at + meta->metadata_len;
                const char* end = at + meta->event_len;
                // The records follow the metadata: 24 bytes of metadata and one 36-byte record
                // make an event of 60, and the walk ends when `info` reaches offset 60.
                while (info + sizeof(fanotify_event_info_header) <= end) {
                    fanotify_event_info_header infoHeader;
                    std::memcpy(&infoHeader, info, sizeof infoHeader);
                    const fanotify_event_info_header* header = &infoHeader;
                    if (header->len < sizeof(fanotify_event_info_header) ||
                        info + header->len > end)
                        break;
                    // A rename brings an old and a new record in one event, filling the two sets
                    // of fields. A rename cannot leave its file system, so both share one mark
                    // field.
                    if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                        header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
                        resolve(info, header->len, &event.mark, &event.folder, &event.name,
                                &event.resolved, &event.gone);
                    } else if (header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                        resolve(info, header->len, &event.mark, &event.newFolder, &event.newName,
                                &event.newResolved, &event.newGone);
                    }
                    info += header->len;
                }
            }
            sink(event);
            at += meta->event_len;
            left -= meta->event_len;
        }
    }
}

// Returns a listening descriptor that the caller must close, or -1 with the last error set.
int listenPrivateSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its NUL: with the 108 bytes of Linux, 107 characters fit.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return failFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failFd();
    struct stat old {};
    // A socket file left by an earlier run would make bind fail. Anything else at the path is left
    // in place, and bind then reports it.
    if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode))
        ::unlink(path.c_str());
    // The socket is made owner-only before anyone can connect to it.
    const mode_t mask = ::umask(0177);
    // The mask 0177 turns 0777 into 0600. It applies to the whole process, so it is put back right
    // after; umask leaves errno alone, so an error of bind survives it.
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(mask);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return failFd();
    }
    return fd;
}

// Gives the connected descriptor and the user id the peer had when it connected. `uid` is written
// only on success, and judging it is left to the caller.
int acceptPeer(int listener, uid_t* uid) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return failFd();
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return failFd();
    }
    *uid = credentials.uid;
    return fd;
}

bool readExact(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, at, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A peer that closed gives false without a new last error, unlike a failed recv. Bytes
        // received before that are already in `data`.
        if (got <= 0)
            return got == 0 ? false : fail();
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeExact(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, a peer that has gone away would raise SIGPIPE, which ends the
        // process by default; this way send fails with EPIPE.
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return fail();
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void closeDescriptor(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// Call it before other threads start: they inherit the blocked mask, while a thread with these
// signals unblocked could still take one with its default action.
int openStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    return fd < 0 ? failFd() : fd;
}

// Takes one pending signal per call. The descriptor does not block, so 0 means that none is
// waiting.
int readStopSignal(int fd) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

int openMountTableWatch() {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return fd < 0 ? failFd() : fd;
}

// Returns the index in `fds` of the first ready descriptor, or fds.size() for the mount table. A
// timeout gives -1 without touching the last error; a failed poll gives -1 and sets it.
int waitForAny(const std::vector<int>& fds, int mountWatch, int timeoutMilliseconds) {
    std::vector<pollfd> polled;
    std::vector<int> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0)
            continue;
        polled.push_back({fds[i], POLLIN, 0});
        // Negative entries are skipped, so positions are mapped back: fds {5, -1, 7} with mount
        // watch 9 polls 5, 7 and 9 and keeps the indexes 0, 2 and 3.
        index.push_back(static_cast<int>(i));
    }
    if (mountWatch >= 0) {
        // A mount table is always readable; a change shows as priority data.
        polled.push_back({mountWatch, POLLPRI, 0});
        index.push_back(static_cast<int>(fds.size()));
    }
    for (;;) {
        const int ready = ::poll(polled.data(), polled.size(), timeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return failFd();
        if (ready == 0)
            return -1;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // Hang-ups and errors count as ready too, so the caller meets them on its next read.
            // Earlier entries win when several are ready.
            if (polled[i].revents == 0)
                continue;
            if (polled[i].fd == mountWatch) {
                // Reading the table again re-arms the report of the next change.
                char scratch[4096];
                ::lseek(mountWatch, 0, SEEK_SET);
                while (::read(mountWatch, scratch, sizeof scratch) > 0) {
                }
            }
            return index[i];
        }
    }
}

}  // namespace platform
