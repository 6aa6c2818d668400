#include "platform/userfile.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

// setfsuid acts on the calling thread only, so other threads keep root's rights meanwhile.
class RequesterIdentity {
public:
    explicit RequesterIdentity(const std::optional<FileRequester>& requester)
        : m_active(requester.has_value()) {
        if (m_active) {
            m_oldGid = static_cast<gid_t>(::setfsgid(requester->gid));
            m_oldUid = static_cast<uid_t>(::setfsuid(requester->uid));
        }
    }
    ~RequesterIdentity() {
        if (m_active) {
            ::setfsuid(m_oldUid);
            ::setfsgid(m_oldGid);
        }
    }
    RequesterIdentity(const RequesterIdentity&) = delete;
    RequesterIdentity& operator=(const RequesterIdentity&) = delete;

private:
    bool m_active;
    uid_t m_oldUid = 0;
    gid_t m_oldGid = 0;
};

DWORD fail(int err) {
    return setLastErrorFromErrno(err);
}

DWORD succeed() {
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD readFileAs(const std::string& path, const std::optional<FileRequester>& requester,
                 std::size_t maxBytes, std::string& bytes) {
    bytes.clear();
    DWORD injected = 0;
    if (takeInjectedFault("ReadFile", &injected))
        return injected;
    int fd;
    {
        RequesterIdentity identity(requester);
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        return fail(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return ERROR_ACCESS_DENIED;
    }
    bytes.resize(maxBytes);
    std::size_t have = 0;
    while (have < maxBytes) {
        ssize_t got = ::read(fd, bytes.data() + have, maxBytes - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int err = errno;
            ::close(fd);
            bytes.clear();
            return fail(err);
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(have);
    return succeed();
}

DWORD deleteFileAs(const std::string& path, const std::optional<FileRequester>& requester) {
    DWORD injected = 0;
    if (takeInjectedFault("DeleteFileW", &injected))
        return injected;
    int result;
    {
        RequesterIdentity identity(requester);
        result = ::unlink(path.c_str());
    }
    return result == 0 ? succeed() : fail(errno);
}

}  // namespace platform
