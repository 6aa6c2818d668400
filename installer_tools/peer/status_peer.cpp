// Stands in for a desktop program or a service launcher towards the installer in tests. It
// prints "READY" once it listens, then one line per request it takes ("GOT <request> FROM
// <uid>"), and ends when its standard input closes, so it never outlives its test (a standard
// input that is no pipe, as a program the installer starts again has, is not watched: the
// test's process namespace ends that one).
//
//   status_peer [--ends-on REQUEST]... [--mute | --trickle]
//       the per-user socket of the program it runs as (its file name, so that a copy named
//       "<code>stat" is that program); answers "0" as the programs do ("reinstall-close" only
//       from root, else "5") and ends after answering a request named by --ends-on; --mute
//       takes requests and never answers, as a program that hangs; --trickle answers a byte
//       every 100 ms and never ends the line, as a program that holds its sender
//   status_peer --service NAME
//       the control socket of service NAME's launcher: running until "stop", then stopped
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/desktopsocket.h"
#include "platform/locations.h"
#include "platform/servicecontrol.h"

int main(int argc, char** argv) {
    std::set<std::string> endsOn;
    bool mute = false;
    bool trickle = false;
    std::string service;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--mute")
            mute = true;
        else if (option == "--trickle")
            trickle = true;
        else if (option == "--ends-on" && i + 1 < argc)
            endsOn.insert(argv[++i]);
        else if (option == "--service" && i + 1 < argc)
            service = argv[++i];
        else
            return 2;
    }
    // A launcher's socket lies in the runtime folder of its product's code name.
    if (service.size() > 6 && service.ends_with("backup"))
        platform::setProductCodeName(service.substr(0, service.size() - 6));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const std::string path = service.empty() ? platform::desktopProgramSocket(::getuid(), self)
                                             : platform::serviceControlSocket(service);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        std::perror("status_peer");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    bool running = true;
    struct stat input {};
    const bool watchInput = ::fstat(0, &input) == 0 && S_ISFIFO(input.st_mode);
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, watchInput ? 2 : 1, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            break;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length);
        std::string line;
        char c = 0;
        while (::read(client, &c, 1) == 1 && c != '\n')
            line += c;
        std::printf("GOT %s FROM %u\n", line.c_str(), peer.uid);
        std::fflush(stdout);
        if (mute)
            continue;  // the connection stays open, unanswered
        if (trickle) {
            // Until the sender gives up (a write fails) or the test ends it.
            while (::send(client, "0", 1, MSG_NOSIGNAL) == 1)
                ::usleep(100000);
            ::close(client);
            continue;
        }
        std::string answer = "0";
        if (!service.empty()) {
            if (line == "stop") {
                answer = running ? "0" : "1062";
                running = false;
            } else if (line == "status") {
                answer = running ? "0 4" : "0 1";
            }
        } else if (line == platform::kReinstallCloseRequest && peer.uid != 0) {
            answer = "5";
        }
        answer += "\n";
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
        if (service.empty() && answer == "0\n" && endsOn.count(line) != 0)
            break;
    }
    ::unlink(path.c_str());
    return 0;
}
