#include "platform/file.h"

#include "platform/append_cut.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/findfile.h"
#include "platform/fsidentity.h"
#include "platform/wide.h"

namespace platform {

namespace {

struct Access {
    bool read = false;
    bool write = false;       // any write: data or append
    bool writeData = false;   // writes at the file pointer, truncation, flush
    bool appendOnly = false;  // FILE_APPEND_DATA without write-data rights
};

Access accessFromRights(DWORD rights) {
    Access a;
    a.read = (rights & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    a.writeData = (rights & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    bool append = (rights & FILE_APPEND_DATA) != 0;
    a.write = a.writeData || append;
    a.appendOnly = append && !a.writeData;
    return a;
}

DWORD fileTypeOf(mode_t mode) {
    if (S_ISCHR(mode)) {
        return FILE_TYPE_CHAR;
    }
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) {
        return FILE_TYPE_PIPE;
    }
    return FILE_TYPE_DISK;
}

// A blocking call in progress on a pipe or device, as far as CancelIoEx needs to know it.
struct BlockingCall {
    bool cancelled = false;
    int wakeFd = -1;  // made when the call first has to wait
};

class FileHandle : public OverlappedHandle {
public:
    FileHandle(int fd, DWORD type, Access access, bool overlapped, bool nonBlocking,
               std::string deleteOnClosePath, dev_t device, ino_t inode)
        : OverlappedHandle(fd),
          m_type(type),
          m_access(access),
          m_overlapped(overlapped),
          m_nonBlocking(nonBlocking),
          m_deletePath(std::move(deleteOnClosePath)),
          m_device(device),
          m_inode(inode) {}

    ~FileHandle() override {
        // Only the file this handle opened: the name may have been reused meanwhile.
        struct stat st;
        if (!m_deletePath.empty() && ::stat(m_deletePath.c_str(), &st) == 0 &&
            st.st_dev == m_device && st.st_ino == m_inode) {
            ::unlink(m_deletePath.c_str());
        }
    }

    DWORD type() const { return m_type; }
    const Access& access() const { return m_access; }
    bool overlapped() const { return m_overlapped; }
    bool nonBlocking() const { return m_nonBlocking; }

    void enter(BlockingCall* call) {
        std::lock_guard lock(m_callsMutex);
        m_calls.push_back(call);
    }

    void leave(BlockingCall* call) {
        {
            std::lock_guard lock(m_callsMutex);
            m_calls.erase(std::find(m_calls.begin(), m_calls.end(), call));
        }
        if (call->wakeFd >= 0) {
            ::close(call->wakeFd);
        }
    }

    // Waits until the descriptor is ready for `events` or the call is cancelled: 0 or the error.
    DWORD wait(BlockingCall* call, short events) {
        for (;;) {
            {
                std::lock_guard lock(m_callsMutex);
                if (call->cancelled) {
                    return ERROR_OPERATION_ABORTED;
                }
                if (call->wakeFd < 0) {
                    call->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                    if (call->wakeFd < 0) {
                        return errorFromErrno(errno);
                    }
                }
            }
            pollfd fds[2] = {{fd(), events, 0}, {call->wakeFd, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno != EINTR) {
                return errorFromErrno(errno);
            }
            std::lock_guard lock(m_callsMutex);
            if (call->cancelled) {
                return ERROR_OPERATION_ABORTED;
            }
            if (n > 0 && fds[0].revents != 0) {
                return 0;
            }
        }
    }

    size_t cancelBlockingCalls() override {
        std::lock_guard lock(m_callsMutex);
        size_t count = 0;
        for (BlockingCall* call : m_calls) {
            if (!call->cancelled) {
                call->cancelled = true;
                ++count;
                if (call->wakeFd >= 0) {
                    std::uint64_t one = 1;
                    while (::write(call->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
                    }
                }
            }
        }
        return count;
    }

private:
    const DWORD m_type;
    const Access m_access;
    const bool m_overlapped;
    const bool m_nonBlocking;
    const std::string m_deletePath;
    const dev_t m_device;
    const ino_t m_inode;

    std::mutex m_callsMutex;
    std::vector<BlockingCall*> m_calls;
};

// Registers a blocking call for the time it runs.
class CallScope {
public:
    explicit CallScope(FileHandle& file) : m_file(file) { m_file.enter(&m_call); }
    ~CallScope() { m_file.leave(&m_call); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    DWORD wait(short events) { return m_file.wait(&m_call, events); }

private:
    FileHandle& m_file;
    BlockingCall m_call;
};

FileHandle* lookupFile(HANDLE handle) {
    auto* file = lookupHandleAs<FileHandle>(handle);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return file;
}

BOOL failErrno(int err) {
    setLastErrorFromErrno(err);
    return FALSE;
}

// Makes the handle of a descriptor this layer opened or adopted; closes it on failure.
HANDLE makeHandle(int fd, Access access, bool overlapped, std::string deletePath) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return nullptr;
    }
    int fl = ::fcntl(fd, F_GETFL);
    bool nonBlocking = fl >= 0 && (fl & O_NONBLOCK) != 0;
    return registerHandle(
        std::make_unique<FileHandle>(fd, fileTypeOf(st.st_mode), access, overlapped, nonBlocking,
                                     std::move(deletePath), st.st_dev, st.st_ino));
}

DWORD openError(int err, const std::string& path) {
    return err == ENOENT ? missingPathError(path) : errorFromErrno(err);
}

// A write to a FIFO whose reader is gone must fail with EPIPE, not kill the process: SIGPIPE is
// held back for this thread and a signal the write raised is taken off again.
ssize_t writeWithoutSigpipe(int fd, DWORD type, const void* data, size_t length) {
    if (type != FILE_TYPE_PIPE) {
        return ::write(fd, data, length);
    }
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) {
        return n;
    }
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    n = ::write(fd, data, length);
    int err = errno;
    if (n < 0 && err == EPIPE && !alreadyPending) {
        timespec zero{};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

std::uint64_t offsetOf(const OVERLAPPED* overlapped) {
    return (std::uint64_t{overlapped->OffsetHigh} << 32) | overlapped->Offset;
}

// One non-blocking try of an overlapped read.
iocp::Outcome readAttempt(int fd, DWORD type, void* buffer, DWORD length, std::uint64_t offset) {
    using iocp::Outcome;
    if (length == 0) {
        return Outcome::done(0);
    }
    for (;;) {
        ssize_t n = type == FILE_TYPE_DISK ? ::pread(fd, buffer, length, static_cast<off_t>(offset))
                                           : ::read(fd, buffer, length);
        if (n > 0) {
            return Outcome::done(static_cast<DWORD>(n));
        }
        if (n == 0) {
            return Outcome::failed(type == FILE_TYPE_PIPE ? ERROR_BROKEN_PIPE : ERROR_HANDLE_EOF);
        }
        if (errno != EINTR || type != FILE_TYPE_DISK) {
            return Outcome::fromErrno(errno);
        }
    }
}

// A blocking read of a disk file, at the file pointer or at the OVERLAPPED's offset. A backup's
// files keep the O_NONBLOCK of their open (regular files ignore it); a file system that honours
// it all the same (EAGAIN) has the flag taken off once and the read made again.
ssize_t readDisk(int fd, void* buffer, DWORD length, const OVERLAPPED* at) {
    for (;;) {
        const ssize_t n = at != nullptr
                              ? ::pread(fd, buffer, length, static_cast<off_t>(offsetOf(at)))
                              : ::read(fd, buffer, length);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_NONBLOCK) == 0 ||
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// The UTF-8 path of a file to open; false with ERROR_INVALID_NAME or, for an empty name,
// ERROR_PATH_NOT_FOUND.
bool pathToOpen(const wchar_t* fileName, std::string& path) {
    if (!wideToName(fileName, path)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

HANDLE CreateFileW(const wchar_t* fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   const void* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (takeInjectedFault("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    constexpr DWORD kKnownFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                                  FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OVERLAPPED;
    if (securityAttributes != nullptr || templateFile != nullptr ||
        (flagsAndAttributes & ~kKnownFlags) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!pathToOpen(fileName, path)) {
        return INVALID_HANDLE_VALUE;
    }
    Access access = accessFromRights(desiredAccess);
    if (creationDisposition == TRUNCATE_EXISTING && !access.writeData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    int base = O_CLOEXEC | O_NOCTTY;
    if (access.read && access.write) {
        base |= O_RDWR;
    } else if (access.write) {
        base |= O_WRONLY;
    } else {
        base |= O_RDONLY;
    }
    if (access.appendOnly) {
        base |= O_APPEND;
    }
    const bool overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    if (overlapped) {
        base |= O_NONBLOCK;
    }

    int fd = -1;
    bool existed = false;
    switch (creationDisposition) {
        case CREATE_NEW:
            fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
            break;
        case OPEN_EXISTING:
            fd = ::open(path.c_str(), base);
            break;
        case TRUNCATE_EXISTING:
            fd = ::open(path.c_str(), base | O_TRUNC);
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS: {
            // Whether the file was there decides the last error, so create exclusively first;
            // the name may come and go between the two opens, hence the few rounds.
            int existing = base | (creationDisposition == CREATE_ALWAYS ? O_TRUNC : 0);
            for (int round = 0; round < 8 && fd < 0; ++round) {
                fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
                if (fd >= 0 || errno != EEXIST) {
                    break;
                }
                fd = ::open(path.c_str(), existing);
                if (fd >= 0) {
                    existed = true;
                } else if (errno != ENOENT) {
                    break;
                }
            }
            break;
        }
    }
    if (fd < 0) {
        SetLastError(openError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode) && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::string deletePath;
    if ((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        deletePath = path;
    }
    HANDLE handle = makeHandle(fd, access, overlapped, std::move(deletePath));
    if (handle == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// The checks that ReadFile and WriteFile share: the count cleared, injected faults, a live
// file handle opened for the direction, and a buffer for a non-empty transfer. Null (last error
// set) when the call must fail.
static FileHandle* startTransfer(const char* function, HANDLE file, const void* buffer,
                                 DWORD length, DWORD* transferred, bool write) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    if (takeInjectedFault(function)) {
        return nullptr;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return nullptr;
    }
    if (!(write ? f->access().write : f->access().read)) {
        failWith(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (buffer == nullptr && length > 0) {
        failWith(ERROR_NOACCESS);
        return nullptr;
    }
    return f;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
              OVERLAPPED* overlapped) {
    FileHandle* f = startTransfer("ReadFile", file, buffer, bytesToRead, bytesRead, false);
    if (f == nullptr) {
        return FALSE;
    }
    const int fd = f->fd();
    const DWORD type = f->type();
    if (f->overlapped()) {
        if (overlapped == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER);
        }
        std::uint64_t offset = offsetOf(overlapped);
        DWORD error = f->startOperation(overlapped, iocp::Direction::read, [=] {
            return readAttempt(fd, type, buffer, bytesToRead, offset);
        });
        if (error != ERROR_SUCCESS) {
            return FALSE;
        }
        if (bytesRead != nullptr) {
            *bytesRead = static_cast<DWORD>(overlapped->InternalHigh);
        }
        return TRUE;
    }
    // Positioned reads on blocking handles are for files only: a pipe has no offsets.
    if (bytesRead == nullptr || (overlapped != nullptr && type != FILE_TYPE_DISK)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    if (type == FILE_TYPE_DISK) {
        if (bytesToRead == 0) {
            return TRUE;
        }
        const ssize_t n = readDisk(fd, buffer, bytesToRead, overlapped);
        if (n < 0) {
            return failErrno(errno);
        }
        *bytesRead = static_cast<DWORD>(n);
        if (overlapped != nullptr) {
            overlapped->Internal = 0;
            overlapped->InternalHigh = static_cast<ULONG_PTR>(n);
            if (n == 0) {
                return failWith(ERROR_HANDLE_EOF);
            }
        }
        return TRUE;
    }
    if (overlapped != nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    if (bytesToRead == 0) {
        return TRUE;
    }
    CallScope call(*f);
    for (;;) {
        if (!f->nonBlocking()) {
            // The descriptor may block in read itself: only read once poll says it will not.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) {
                if (DWORD error = call.wait(POLLIN)) {
                    return failWith(error);
                }
            }
        }
        ssize_t n = ::read(fd, buffer, bytesToRead);
        if (n > 0) {
            *bytesRead = static_cast<DWORD>(n);
            return TRUE;
        }
        if (n == 0) {
            return type == FILE_TYPE_PIPE ? failWith(ERROR_BROKEN_PIPE) : TRUE;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (DWORD error = call.wait(POLLIN)) {
                return failWith(error);
            }
        } else if (errno != EINTR) {
            return failErrno(errno);
        }
    }
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped) {
    FileHandle* f = startTransfer("WriteFile", file, buffer, bytesToWrite, bytesWritten, true);
    if (f == nullptr) {
        return FALSE;
    }
    const int fd = f->fd();
    const DWORD type = f->type();
    const bool appendOnly = f->access().appendOnly;
    const auto* bytes = static_cast<const char*>(buffer);
    if (f->overlapped()) {
        if (overlapped == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER);
        }
        std::uint64_t offset = offsetOf(overlapped);
        // A pipe may take part of the bytes now and the rest when a retry finds it writable:
        // the attempt keeps its count across retries and completes with the whole length.
        DWORD done = 0;
        DWORD error =
            f->startOperation(overlapped, iocp::Direction::write, [=]() mutable -> iocp::Outcome {
                while (done < bytesToWrite) {
                    ssize_t n;
                    if (type == FILE_TYPE_DISK && !appendOnly) {
                        n = ::pwrite(fd, bytes + done, bytesToWrite - done,
                                     static_cast<off_t>(offset + done));
                    } else {
                        n = writeWithoutSigpipe(fd, type, bytes + done, bytesToWrite - done);
                    }
                    if (n >= 0) {
                        done += static_cast<DWORD>(n);
                        continue;
                    }
                    if (errno == EINTR) {
                        continue;
                    }
                    iocp::Outcome outcome = iocp::Outcome::fromErrno(errno);
                    if (outcome.kind == iocp::Outcome::Kind::failed && done > 0) {
                        return iocp::Outcome::done(done);
                    }
                    return outcome;
                }
                return iocp::Outcome::done(done);
            });
        if (error != ERROR_SUCCESS) {
            return FALSE;
        }
        if (bytesWritten != nullptr) {
            *bytesWritten = static_cast<DWORD>(overlapped->InternalHigh);
        }
        return TRUE;
    }
    if (overlapped != nullptr || bytesWritten == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    std::optional<CallScope> call;
    if (type != FILE_TYPE_DISK) {
        call.emplace(*f);
    }
    while (*bytesWritten < bytesToWrite) {
        ssize_t n =
            writeWithoutSigpipe(fd, type, bytes + *bytesWritten, bytesToWrite - *bytesWritten);
        if (n >= 0) {
            *bytesWritten += static_cast<DWORD>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        if ((err == EAGAIN || err == EWOULDBLOCK) && call) {
            if (DWORD error = call->wait(POLLOUT)) {
                return failWith(error);
            }
            continue;
        }
        // Report what did reach the file; the next call meets the error again.
        if (*bytesWritten > 0) {
            return TRUE;
        }
        return failErrno(err);
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                      DWORD moveMethod) {
    if (takeInjectedFault("SetFilePointerEx")) {
        return FALSE;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return FALSE;
    }
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (moveMethod > FILE_END) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    off_t position = ::lseek(f->fd(), distanceToMove.QuadPart, kWhence[moveMethod]);
    if (position < 0) {
        // The method is valid, so EINVAL means the result would lie before the start.
        return errno == EINVAL ? failWith(ERROR_NEGATIVE_SEEK) : failErrno(errno);
    }
    if (newFilePointer != nullptr) {
        newFilePointer->QuadPart = position;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize) {
    if (takeInjectedFault("GetFileSizeEx")) {
        return FALSE;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return FALSE;
    }
    if (fileSize == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    if (f->type() == FILE_TYPE_PIPE) {
        return failWith(ERROR_INVALID_FUNCTION);
    }
    struct stat st;
    if (::fstat(f->fd(), &st) != 0) {
        return failErrno(errno);
    }
    fileSize->QuadPart = st.st_size;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    if (takeInjectedFault("SetEndOfFile")) {
        return FALSE;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return FALSE;
    }
    if (!f->access().writeData) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    off_t position = ::lseek(f->fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(f->fd(), position) != 0) {
        return failErrno(errno);
    }
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* /*creation*/, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
    if (takeInjectedFault("SetFileTime")) {
        return FALSE;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return FALSE;
    }
    auto toTimespec = [](const FILETIME* time) {
        if (time == nullptr) {
            return timespec{0, UTIME_OMIT};
        }
        const std::int64_t ticks =
            static_cast<std::int64_t>((std::uint64_t{time->dwHighDateTime} << 32) |
                                      time->dwLowDateTime) -
            static_cast<std::int64_t>(kFileTimeOf1970);
        std::int64_t seconds = ticks / 10000000;
        std::int64_t rest = ticks % 10000000;
        if (rest < 0) {
            --seconds;
            rest += 10000000;
        }
        return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
    };
    const timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
    if (::futimens(f->fd(), times) != 0) {
        return failErrno(errno);
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    if (takeInjectedFault("FlushFileBuffers")) {
        return FALSE;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return FALSE;
    }
    if (!f->access().write) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    if (f->type() == FILE_TYPE_DISK && ::fsync(f->fd()) != 0 && errno != EINVAL) {
        return failErrno(errno);
    }
    return TRUE;
}

DWORD GetFileType(HANDLE file) {
    if (takeInjectedFault("GetFileType")) {
        return FILE_TYPE_UNKNOWN;
    }
    auto* object = lookupHandleAs<OverlappedHandle>(file);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (auto* f = dynamic_cast<FileHandle*>(object)) {
        return f->type();
    }
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return FILE_TYPE_UNKNOWN;
    }
    return fileTypeOf(st.st_mode);
}

DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer) {
    if (takeInjectedFault("GetTempPathW")) {
        return 0;
    }
    std::wstring path;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || tmpdir[0] != '/' || !utf8ToWide(tmpdir, path)) {
        path = L"/tmp";
    }
    if (path.back() != L'/') {
        path += L'/';
    }
    auto length = static_cast<DWORD>(path.size());
    if (buffer == nullptr || bufferLength < length + 1) {
        return length + 1;
    }
    std::copy(path.begin(), path.end(), buffer);
    buffer[length] = L'\0';
    return length;
}

namespace {

std::mutex g_queuedNumbersMutex;
std::deque<DWORD> g_queuedNumbers;

DWORD nextTemporaryNumber() {
    {
        std::lock_guard lock(g_queuedNumbersMutex);
        if (!g_queuedNumbers.empty()) {
            DWORD n = g_queuedNumbers.front();
            g_queuedNumbers.pop_front();
            return n;
        }
    }
    DWORD n = 0;
    while (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    }
    return n;
}

}  // namespace

void queueTemporaryFileNumbers(std::initializer_list<DWORD> numbers) {
    std::lock_guard lock(g_queuedNumbersMutex);
    g_queuedNumbers.insert(g_queuedNumbers.end(), numbers.begin(), numbers.end());
}

HANDLE createTemporaryFile(const wchar_t* directory, const wchar_t* prefix, DWORD flags,
                           std::wstring* path) {
    if (takeInjectedFault("GetTempFileNameW")) {
        return INVALID_HANDLE_VALUE;
    }
    std::string dir, pre;
    if (directory == nullptr || prefix == nullptr ||
        (flags & ~(FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OVERLAPPED)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!wideToName(directory, dir) || !wideToUtf8(prefix, pre) ||
        pre.find('/') != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    int openFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
    if ((flags & FILE_FLAG_OVERLAPPED) != 0) {
        openFlags |= O_NONBLOCK;
    }
    // The same bound as the unique numbers a folder can run out of.
    for (int attempt = 0; attempt < 0x10000; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x.tmp", static_cast<unsigned>(nextTemporaryNumber()));
        std::string candidate = dir + pre + name;
        int fd = ::open(candidate.c_str(), openFlags, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        std::wstring widePath;
        if (path != nullptr && !utf8ToWide(candidate.c_str(), widePath)) {
            ::unlink(candidate.c_str());
            ::close(fd);
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        Access access;
        access.read = access.write = access.writeData = true;
        bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
        HANDLE handle = makeHandle(fd, access, (flags & FILE_FLAG_OVERLAPPED) != 0,
                                   deleteOnClose ? candidate : std::string());
        if (handle == nullptr) {
            ::unlink(candidate.c_str());
            return INVALID_HANDLE_VALUE;
        }
        if (path != nullptr) {
            *path = std::move(widePath);
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

namespace {

// Opens `path` (`openFlags` plus creation) without following a final link, refuses anything
// but a regular file and only then cuts it when `truncate`: O_TRUNC would reach a device.
// O_NONBLOCK only so that opening a FIFO without a reader fails instead of hanging.
HANDLE openRegularFileForWriting(const std::string& path, int openFlags, unsigned mode,
                                 bool truncate, Access access) {
    int fd =
        ::open(path.c_str(), openFlags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               static_cast<mode_t>(mode));
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EACCES;
    } else if (truncate && ::ftruncate(fd, 0) != 0) {
        err = errno;
    } else {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        ::close(fd);
        setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = makeHandle(fd, access, false, std::string());
    if (handle == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace

HANDLE openAppendOnlyFile(const std::string& path) {
    if (takeInjectedFault("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    Access access;
    access.write = access.appendOnly = true;
    return openRegularFileForWriting(path, O_WRONLY | O_APPEND, 0600, false, access);
}

BOOL cutAppendedFile(HANDLE file, std::uint64_t size) {
    if (takeInjectedFault("SetEndOfFile")) {
        return FALSE;
    }
    FileHandle* f = lookupFile(file);
    if (f == nullptr) {
        return FALSE;
    }
    if (!f->access().appendOnly) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    if (::ftruncate(f->fd(), static_cast<off_t>(size)) != 0) {
        return failErrno(errno);
    }
    return TRUE;
}

BOOL createFileIfMissing(const std::string& path, unsigned mode) {
    if (takeInjectedFault("CreateFileW")) {
        return FALSE;
    }
    // O_NONBLOCK: a FIFO without a reader is refused below, never waited for.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               static_cast<mode_t>(mode));
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    struct stat st;
    const int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EACCES : 0;
    ::close(fd);
    if (err != 0) {
        setLastErrorFromErrno(err);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE openOutputFile(const std::string& path, unsigned mode) {
    if (takeInjectedFault("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    Access access;
    access.write = true;
    return openRegularFileForWriting(path, O_WRONLY, mode, true, access);
}

HANDLE adoptFileDescriptor(int fd, DWORD flags) {
    if (fd < 0 || (flags & ~FILE_FLAG_OVERLAPPED) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fl = ::fcntl(fd, F_GETFL);
    bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    if (fl < 0 || (overlapped && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)) {
        int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return nullptr;
    }
    Access access;
    int mode = fl & O_ACCMODE;
    access.read = mode == O_RDONLY || mode == O_RDWR;
    access.write = access.writeData = mode == O_WRONLY || mode == O_RDWR;
    return makeHandle(fd, access, overlapped, std::string());
}

namespace {

// O_NONBLOCK keeps a FIFO from waiting for a writer; it is refused below anyway.
// O_NOATIME spares each file read an inode write; only the owner (or root) may ask for it.
constexpr int kUserReadFlags =
    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME;

// The one way a user's file is opened for reading: `open(flags)` gives a descriptor (by a path,
// its last link not followed, or below a WalkRoot), never waiting on a FIFO; a refused
// O_NOATIME (EPERM: not the file's owner) is dropped and the open tried again. Anything but a
// regular file (a FIFO, a device, a folder) is closed and refused with EACCES before a byte is
// read; the descriptor kept blocks, unless `keepNonBlocking`: a regular file ignores the flag,
// and taking it off cost a call per file of a backup (its reads take it off should a file
// system honour it). -1 with errno otherwise. `describe(fd)` reads the open file's facts once
// for both the check and the caller: 0 for a regular file, else an errno.
template <class Open, class Describe>
int openUserFileWith(Open open, Describe describe, bool keepNonBlocking = false) {
    int flags = kUserReadFlags;
    int fd = open(flags);
    if (fd < 0 && errno == EPERM) {
        flags &= ~O_NOATIME;
        fd = open(flags);
    }
    if (fd < 0)
        return -1;
    int err = describe(fd);
    // The status flags are known from the open: only O_NONBLOCK goes.
    if (err == 0 && !keepNonBlocking && ::fcntl(fd, F_SETFL, flags & O_NOATIME) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

template <class Open>
int openUserFile(Open open, struct stat& st) {
    return openUserFileWith(open, [&st](int fd) {
        if (::fstat(fd, &st) != 0)
            return errno;
        return S_ISREG(st.st_mode) ? 0 : EACCES;
    });
}

// openUserFile for a backup: `data` gets the open file's attributes from the one status read
// that also tells a regular file (a second read per file showed in a first backup's profile).
template <class Open>
int openUserFileForBackup(Open open, const char* baseName, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return openUserFileWith(
        open,
        [&](int fd) {
            if (!attributesOfOpenFile(fd, baseName, data))
                return errno;
            constexpr DWORD kNotRegular =
                FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
            return (data.dwFileAttributes & kNotRegular) == 0 ? 0 : EACCES;
        },
        true);
}

// The backup handle of a descriptor openUserFileForBackup gave, with the attributes it read
// from the open file itself, so that they describe what will be read. The open already told
// what makeHandle would ask again (a regular file): a first backup's profile showed that second
// status read and flags read for every file.
HANDLE backupHandleOf(int fd, const WIN32_FILE_ATTRIBUTE_DATA& data,
                      WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    Access access;
    access.read = true;
    // Device and inode serve only a delete-on-close name, which this handle has not.
    HANDLE handle = registerHandle(std::make_unique<FileHandle>(fd, FILE_TYPE_DISK, access, false,
                                                                false, std::string(), 0, 0));
    if (handle == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    if (attributes != nullptr) {
        *attributes = data;
    }
    return handle;
}

// The last error of a failed open of `below` through `root`: a missing file or a missing
// folder is judged through the root, as the file was.
void setOpenBelowError(const WalkRoot& root, std::string_view below, int err) {
    if (err != ENOENT) {
        SetLastError(errorFromErrno(err));
        return;
    }
    const std::size_t slash = below.rfind('/');
    const int folder = root.openBelow(
        slash == std::string_view::npos ? std::string_view() : below.substr(0, slash),
        O_PATH | O_DIRECTORY);
    SetLastError(folder >= 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    if (folder >= 0) {
        ::close(folder);
    }
}

const char* baseNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return path.data() + (slash == std::string_view::npos ? 0 : slash + 1);
}

}  // namespace

HANDLE openFileForBackup(const wchar_t* fileName, WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    if (takeInjectedFault("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!pathToOpen(fileName, path)) {
        return INVALID_HANDLE_VALUE;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    const int fd = openUserFileForBackup([&](int f) { return ::open(path.c_str(), f); },
                                         baseNameOf(path), data);
    if (fd < 0) {
        SetLastError(openError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    return backupHandleOf(fd, data, attributes);
}

HANDLE WalkRoot::openFileForBackup(std::string_view below,
                                   WIN32_FILE_ATTRIBUTE_DATA* attributes) const {
    if (takeInjectedFault("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    if (below.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);  // the root is a folder
        return INVALID_HANDLE_VALUE;
    }
    // `below` need not end in a NUL.
    const std::string base(baseNameOf(below), below.data() + below.size());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const int fd =
        openUserFileForBackup([&](int f) { return openBelow(below, f); }, base.c_str(), data);
    if (fd < 0) {
        setOpenBelowError(*this, below, errno);
        return INVALID_HANDLE_VALUE;
    }
    return backupHandleOf(fd, data, attributes);
}

int openFileForCopy(const std::string& path, TargetFolder::Facts* facts) {
    if (takeInjectedFault("CreateFileW"))
        return -1;
    struct stat st {};
    const int fd = openUserFile([&](int f) { return ::open(path.c_str(), f); }, st);
    if (fd < 0) {
        SetLastError(openError(errno, path));
        return -1;
    }
    factsOfStat(st, facts);
    return fd;
}

int WalkRoot::openFileForCopy(std::string_view below, TargetFolder::Facts* facts) const {
    if (takeInjectedFault("CreateFileW"))
        return -1;
    if (below.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);  // the root is a folder
        return -1;
    }
    struct stat st {};
    const int fd = openUserFile([&](int f) { return openBelow(below, f); }, st);
    if (fd < 0) {
        setOpenBelowError(*this, below, errno);
        return -1;
    }
    factsOfStat(st, facts);
    return fd;
}

UserFileOpener::UserFileOpener() = default;
UserFileOpener::~UserFileOpener() = default;

UserFileOpener::UserFileOpener(std::function<bool(std::string_view folder)> isRoot)
    : m_isRoot(std::move(isRoot)) {}

UserFileOpener::UserFileOpener(std::function<bool(std::string_view folder)> isRoot,
                               std::function<std::optional<uid_t>(std::string_view root)> ownerOf)
    : m_isRoot(std::move(isRoot)), m_ownerOf(std::move(ownerOf)) {}

template <class Below, class Whole>
auto UserFileOpener::open(std::string_view path, Below below, Whole whole) {
    // The identity of the user whose root `top` is, held while it is opened and read below.
    std::optional<UserFsIdentity> as;
    const auto takeOwner = [&](std::string_view top) {
        const std::optional<uid_t> owner = m_ownerOf ? m_ownerOf(top) : std::nullopt;
        if (owner) {
            as.emplace(*owner);
            if (!as->ok()) {
                SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
        }
        return true;
    };
    if (m_isRoot) {
        // The nearest root strictly above the file.
        for (std::size_t slash = path.rfind('/');
             slash != std::string_view::npos && slash + 1 < path.size();
             slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
            const std::string_view top = slash == 0 ? std::string_view("/") : path.substr(0, slash);
            if (!m_isRoot(top)) {
                continue;
            }
            const std::string_view rest = path.substr(slash + 1);
            if (!takeOwner(top)) {
                return decltype(below(m_root, rest))(whole.failed);
            }
            if (m_root.valid() && top == m_top) {
                auto opened = below(m_root, rest);
                const DWORD error = GetLastError();
                if (opened != decltype(opened)(whole.failed) ||
                    (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) {
                    return opened;
                }
                // The root kept open may have been replaced since: look again by its name.
            }
            m_top.assign(top);
            m_root = WalkRoot::open(m_top);
            if (!m_root.valid()) {
                m_top.clear();
                return decltype(below(m_root, rest))(whole.failed);
            }
            return below(m_root, rest);
        }
    }
    if (!takeOwner(path)) {
        return decltype(whole(std::string(path)))(whole.failed);
    }
    return whole(std::string(path));
}

HANDLE UserFileOpener::openForBackup(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    struct Whole {
        HANDLE failed = INVALID_HANDLE_VALUE;
        WIN32_FILE_ATTRIBUTE_DATA* attributes;
        HANDLE operator()(const std::string& whole) const {
            std::wstring wide;
            if (!utf8ToWide(whole.c_str(), wide)) {
                SetLastError(ERROR_INVALID_NAME);
                return INVALID_HANDLE_VALUE;
            }
            return platform::openFileForBackup(wide.c_str(), attributes);
        }
    };
    return open(
        path,
        [attributes](const WalkRoot& root, std::string_view rest) {
            return root.openFileForBackup(rest, attributes);
        },
        Whole{INVALID_HANDLE_VALUE, attributes});
}

int UserFileOpener::openForCopy(std::string_view path, TargetFolder::Facts* facts) {
    struct Whole {
        int failed = -1;
        TargetFolder::Facts* facts;
        int operator()(const std::string& whole) const {
            return platform::openFileForCopy(whole, facts);
        }
    };
    return open(
        path,
        [facts](const WalkRoot& root, std::string_view rest) {
            return root.openFileForCopy(rest, facts);
        },
        Whole{-1, facts});
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info) {
    if (takeInjectedFault("GetConsoleScreenBufferInfo")) {
        return FALSE;
    }
    auto* object = lookupHandleAs<OverlappedHandle>(console);
    if (object == nullptr) {
        return failWith(ERROR_INVALID_HANDLE);
    }
    if (info == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    winsize size{};
    if (::ioctl(object->fd(), TIOCGWINSZ, &size) != 0) {
        return failWith(ERROR_INVALID_HANDLE);
    }
    // A terminal that reports no size (some serial lines) still needs a sensible write size.
    SHORT columns = size.ws_col > 0 ? static_cast<SHORT>(std::min<int>(size.ws_col, 0x7FFF)) : 80;
    SHORT rows = size.ws_row > 0 ? static_cast<SHORT>(std::min<int>(size.ws_row, 0x7FFF)) : 25;
    *info = CONSOLE_SCREEN_BUFFER_INFO{};
    info->dwSize = {columns, rows};
    info->srWindow = {0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
    info->dwMaximumWindowSize = {columns, rows};
    return TRUE;
}

}  // namespace platform
