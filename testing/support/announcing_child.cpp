#include "testing/support/announcing_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/support/testing.h"

namespace testing_support {

AnnouncingChild spawnAnnouncing(const std::vector<std::string>& args,
                                const std::filesystem::path& log, const std::string& what,
                                int timeoutMs) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    AnnouncingChild child;
    SpawnOptions options;
    options.input = Redirection::descriptor(in[0]);
    options.output = Redirection::descriptor(out[1]);
    options.error = Redirection::appendTo(log);
    try {
        child.pid = spawnProcess(args, options);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    child.input = in[1];
    std::string& line = child.firstLine;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, timeoutMs) > 0) {
        char buffer[64];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) {
        ::close(child.input);
        terminateProcess(child.pid, SIGKILL);
        throw std::runtime_error(what + " did not start: " + readWhole(log));
    }
    line.resize(line.find('\n'));
    return child;
}

}  // namespace testing_support
