/*
 * Serves the Windows named pipe calls from Unix-domain stream sockets. Creating an instance turns
 * the pipe name into a socket path, finds or binds this process's listening socket for that path,
 * and registers a handle around a duplicate of it. Connecting accepts a client, at once or later
 * through the completion port, and keeps the connection as a second handle that the data and
 * disconnect calls work on. The table of listeners holds weak references under a mutex, so the
 * instances alone keep a socket in place. Clients connect to the same path and never use the
 * table.
 */
#include "platform/namedpipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/wide.h"

namespace platform {

namespace {

// With the escapes resolved this is \\.\pipe\, nine characters; whatever follows is the leaf name.
constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

HANDLE failHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// False when the path and its terminator do not fit: sun_path has 108 bytes on Linux, so 107 is
// the longest path. The zero fill lets callers pass the size of the whole structure as the address
// length.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The folder holding the sockets: created when missing, and trusted only when it belongs to
// the calling user and nobody else can write into it.
DWORD prepareFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // True only when the folder was created here, so the mode of an existing folder is not changed
    // but judged below. A failed creation shows up as a failing lstat.
    if (std::filesystem::create_directories(folder, ec)) {
        ::chmod(folder.c_str(), 0755);  // whatever the umask
    }
    struct stat st;
    // lstat rather than stat, so that a symbolic link is judged as itself and refused as no
    // directory.
    if (::lstat(folder.c_str(), &st) != 0) {
        return errorFromErrno(errno);
    }
    // 022 is the write bit of the group and of others: 0755 & 022 is 0 and passes, 0775 & 022 is
    // 020 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return 0;
}

// One listening socket per pipe name, shared by the instances of this process.
class Listener {
public:
    Listener(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~Listener() {
        ::close(m_fd);
        // Only our own socket: another server may have taken the name meanwhile.
        struct stat st;
        if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == m_inode) {
            ::unlink(m_path.c_str());
        }
    }
    int fd() const { return m_fd; }
    void setInode(ino_t inode) { m_inode = inode; }

private:
    std::filesystem::path m_path;
    int m_fd;
    // Stays 0 when the socket file could not be examined after binding; the destructor then
    // matches no file and leaves the path alone.
    ino_t m_inode = 0;
};

std::mutex g_listenersMutex;
// Keyed by socket path. An entry whose listener is gone stays until the next instance of that name
// replaces it.
std::map<std::filesystem::path, std::weak_ptr<Listener>> g_listeners;

// The mutex is held from the lookup to the store, so two threads creating the first instance of a
// name cannot both unlink and bind: the second finds the first one's listener.
DWORD acquireListener(const std::filesystem::path& path, std::shared_ptr<Listener>& out) {
    std::lock_guard lock(g_listenersMutex);
    if (auto existing = g_listeners[path].lock()) {
        out = existing;
        return 0;
    }
    if (DWORD error = prepareFolder(path.parent_path())) {
        return error;
    }
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        return ERROR_INVALID_NAME;
    }
    // Nonblocking, so that an accept with nobody waiting returns at once; the duplicates made for
    // the instances share this flag.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return errorFromErrno(errno);
    }
    // A socket left by a process that died is in the way; a live server's is too, and then
    // the newer server wins, as a second service instance would on Windows.
    ::unlink(path.c_str());
    // The mode is set after bind, which creates the file under the umask, and before listen, so
    // clients of other users have write permission by the time connections are taken.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Read before close, which may change errno.
        DWORD error = errorFromErrno(errno);
        ::close(fd);
        return error;
    }
    auto listener = std::make_shared<Listener>(path, fd);
    struct stat st;
    // The inode is taken from the path, because fstat on the descriptor would report the socket's
    // own inode and not the file's.
    if (::lstat(path.c_str(), &st) == 0) {
        listener->setInode(st.st_ino);
    }
    g_listeners[path] = listener;
    out = listener;
    return 0;
}

// A server instance: waits on its own duplicate of the listening socket, then carries the
// accepted connection in a data handle.
class PipeInstance : public OverlappedHandle {
public:
    // The instance accepts on its duplicate; it holds the shared listener so that the socket file
    // lasts as long as an instance does.
    PipeInstance(int fd, std::shared_ptr<Listener> listener)
        : OverlappedHandle(fd), m_listener(std::move(listener)) {}
    ~PipeInstance() override {
        if (m_data != nullptr) {
            CloseHandle(m_data);
        }
    }

    // Takes a waiting client, if any: the outcome for the connect operation.
    iocp::Outcome tryAccept() {
        std::lock_guard lock(m_mutex);
        // m_data is set once and never cleared, so an instance takes one client in its life, and
        // later attempts report done without accepting another.
        if (m_data != nullptr) {
            return iocp::Outcome::done(0);
        }
        // With nobody waiting this fails with EAGAIN, an outcome that is neither done nor failed,
        // and ConnectNamedPipe goes on to start an operation.
        int conn = ::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            return iocp::Outcome::fromErrno(errno);
        }
        HANDLE data = adoptFileDescriptor(conn, FILE_FLAG_OVERLAPPED);
        if (data == nullptr) {
            return iocp::Outcome::failed(GetLastError());
        }
        m_data = data;
        return iocp::Outcome::done(0);
    }

    HANDLE data() {
        std::lock_guard lock(m_mutex);
        return m_data;
    }

private:
    std::shared_ptr<Listener> m_listener;
    std::mutex m_mutex;
    HANDLE m_data = nullptr;
};

// Null, with the last error set, for anything but a server instance, such as a data handle;
// callers only have to return.
PipeInstance* instanceOf(HANDLE pipe) {
    auto* instance = lookupHandleAs<PipeInstance>(pipe);
    if (instance == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return instance;
}

}  // namespace

std::filesystem::path namedPipePath(const std::wstring& name) {
    if (name.compare(0, kPipePrefix.size(), kPipePrefix) != 0) {
        return {};
    }
    std::string leaf;
    if (!wideToUtf8(name.c_str() + kPipePrefix.size(), leaf) || leaf.empty() || leaf == "." ||
        leaf == ".." || leaf.find_first_of("/\\") != std::string::npos) {
        return {};
    }
    std::filesystem::path folder = runtimeDir();
    // An empty folder joined with the leaf would be a relative path, a socket in the working
    // directory.
    if (folder.empty()) {
        return {};
    }
    return folder / leaf;
}

HANDLE CreateNamedPipeW(const wchar_t* name, DWORD openMode, DWORD pipeMode, DWORD /*maxInstances*/,
                        DWORD /*outBufferSize*/, DWORD /*inBufferSize*/, DWORD /*defaultTimeOut*/,
                        const void* securityAttributes) {
    if (takeInjectedFault("CreateNamedPipeW")) {
        return INVALID_HANDLE_VALUE;
    }
    // Both access bits are required: 0x1 alone leaves 0x1 after the mask and is refused. Bits
    // beyond the accepted flags are an error, not ignored.
    if (name == nullptr || (openMode & PIPE_ACCESS_DUPLEX) != PIPE_ACCESS_DUPLEX ||
        (openMode & ~(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | WRITE_DAC)) != 0 ||
        pipeMode != 0 || securityAttributes != nullptr) {
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    std::filesystem::path path = namedPipePath(name);
    if (path.empty()) {
        return failHandle(ERROR_INVALID_NAME);
    }
    std::shared_ptr<Listener> listener;
    if (DWORD error = acquireListener(path, listener)) {
        return failHandle(error);
    }
    // The duplicate refers to the same open socket, so all instances of the name draw on one queue
    // of clients.
    int fd = ::fcntl(listener->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return failHandle(errorFromErrno(errno));
    }
    return registerHandle(std::make_unique<PipeInstance>(fd, std::move(listener)));
}

// Returns FALSE on every path, so the caller has to tell the outcomes apart by the last error.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
    if (takeInjectedFault("ConnectNamedPipe")) {
        return FALSE;
    }
    PipeInstance* instance = instanceOf(pipe);
    if (instance == nullptr) {
        return FALSE;
    }
    if (overlapped == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    // A client that is already waiting connects without a packet, as on Windows.
    iocp::Outcome now = instance->tryAccept();
    if (now.kind == iocp::Outcome::Kind::done) {
        return failWith(ERROR_PIPE_CONNECTED);
    }
    if (now.kind == iocp::Outcome::Kind::failed) {
        return failWith(now.error);
    }
    // A listening socket becomes readable when a client queues, hence a read operation whose
    // attempt is tryAccept.
    DWORD error = instance->startOperation(overlapped, iocp::Direction::read,
                                           [instance] { return instance->tryAccept(); });
    // Success here means a client arrived in between: its packet follows like a pending one's.
    return failWith(error == ERROR_SUCCESS ? ERROR_IO_PENDING : error);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    PipeInstance* instance = instanceOf(pipe);
    if (instance == nullptr) {
        return FALSE;
    }
    HANDLE data = instance->data();
    if (data == nullptr) {
        return failWith(ERROR_PIPE_NOT_CONNECTED);
    }
    auto* object = lookupHandleAs<OverlappedHandle>(data);
    // Shut down, not closed: the data handle stays registered until the instance goes, while both
    // ends see the end of the stream.
    if (object != nullptr) {
        ::shutdown(object->fd(), SHUT_RDWR);
    }
    return TRUE;
}

HANDLE namedPipeDataHandle(HANDLE pipe) {
    PipeInstance* instance = instanceOf(pipe);
    if (instance == nullptr) {
        return nullptr;
    }
    HANDLE data = instance->data();
    if (data == nullptr) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
    }
    return data;
}

HANDLE openNamedPipe(const wchar_t* name, bool overlapped) {
    if (takeInjectedFault("openNamedPipe")) {
        return INVALID_HANDLE_VALUE;
    }
    // A null pointer must not reach the std::wstring constructor, where it is undefined behaviour.
    std::filesystem::path path = namedPipePath(name == nullptr ? L"" : name);
    sockaddr_un address;
    if (path.empty() || !fillAddress(path, address)) {
        return failHandle(ERROR_INVALID_NAME);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return failHandle(errorFromErrno(errno));
    }
    // The socket is still nonblocking here, so a full backlog fails with EAGAIN instead of
    // waiting, and becomes ERROR_PIPE_BUSY.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        ::close(fd);
        // ENOENT means there is no socket file, ECONNREFUSED a file that nobody listens on; to the
        // client both are a missing pipe.
        if (err == ENOENT || err == ECONNREFUSED) {
            return failHandle(ERROR_FILE_NOT_FOUND);
        }
        return failHandle(err == EAGAIN ? ERROR_PIPE_BUSY : errorFromErrno(err));
    }
    // A handle without overlapped I/O needs reads that wait, so only the nonblocking flag is taken
    // off again.
    if (!overlapped) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    HANDLE handle = adoptFileDescriptor(fd, overlapped ? FILE_FLAG_OVERLAPPED : 0);
    // adoptFileDescriptor reports failure as null, this function as INVALID_HANDLE_VALUE.
    return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

BOOL getNamedPipePeer(HANDLE connection, PipePeer* peer) {
    auto* object = lookupHandleAs<OverlappedHandle>(connection);
    if (object == nullptr) {
        return failWith(ERROR_INVALID_HANDLE);
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    // The null test comes first and so decides the error too. The kernel recorded these
    // credentials at connect, or at listen when a client asks about its server; a later change of
    // user does not show.
    if (peer == nullptr ||
        ::getsockopt(object->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return failWith(peer == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PIPE_NOT_CONNECTED);
    }
    *peer = {cred.pid, cred.uid, cred.gid};
    return TRUE;
}

}  // namespace platform
