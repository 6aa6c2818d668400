/*
 * Reads another process's environment block from procfs and splits it into name and value pairs,
 * which findEnvironmentValue then searches in order. The list passed in is left alone until the
 * whole block has been read.
 */
#include "platform/process_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

constexpr std::size_t kMaxEnvironment = 1 << 20;

// Closes the file on each early return below. Copying is deleted because two owners would close
// the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

BOOL readProcessEnvironment(pid_t pid, uid_t owner, EnvironmentList* out) {
    if (takeInjectedFault("readProcessEnvironment")) {
        return FALSE;
    }
    if (out == nullptr || pid <= 0) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return failWith(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return failWith(errorFromErrno(errno));
    }
    // The owner comes from the same open descriptor as the bytes, so a pid reused after the open
    // cannot pair one process's owner with another's data.
    if (st.st_uid != owner) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failWith(errorFromErrno(errno));
        }
        if (n == 0) {
            break;
        }
        // Checked before appending; a block of exactly 1 MiB still passes.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxEnvironment) {
            return failWith(ERROR_INSUFFICIENT_BUFFER);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out->clear();
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        // A last entry without a closing NUL is kept and ends the loop.
        if (end == std::string::npos) {
            end = bytes.size();
        }
        const std::string entry = bytes.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        // Splits at the first equals sign: "A=b=c" gives "A" and "b=c". Entries with no equals
        // sign or an empty name are skipped.
        if (equals != std::string::npos && equals > 0) {
            out->emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
        start = end + 1;
    }
    return TRUE;
}

// The first match wins when a name occurs twice. The pointer leads into `list` and lasts only
// while the list is unchanged.
const std::string* findEnvironmentValue(const EnvironmentList& list, const std::string& name) {
    for (const auto& [key, value] : list) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace platform
