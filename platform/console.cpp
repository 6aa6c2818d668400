/*
 * Reads one line with the terminal's echo off, and tests whether the caller is root or in a given
 * group. The terminal settings are saved before the read loop and put back after it, whichever way
 * the loop ends.
 */
#include "platform/console.h"

#include <grp.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/admingroup.h"

namespace platform {

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

bool readSecretLine(int fd, const char* prompt, std::string& line) {
    line.clear();
    termios saved{};
    // Fails for a pipe or a file, which is then read without a prompt.
    const bool terminal = ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        if (prompt != nullptr) {
            (void)!::write(STDERR_FILENO, prompt, std::strlen(prompt));
        }
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the newline, so that later output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    bool any = false;
    bool ok = true;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing past the line is consumed
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A last line without a newline counts: "abc" at the end of input succeeds, no byte at
            // all does not.
            ok = n == 0 && any;
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(c);
    }
    if (terminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return ok;
}

bool callerIsAdministrator() {
    return callerIsAdministrator(adminGroupName().c_str());
}

bool callerIsAdministrator(const char* adminGroup) {
    if (::geteuid() == 0) {
        return true;
    }
    const group* admins = ::getgrnam(adminGroup);
    if (admins == nullptr) {
        return false;
    }
    // The list from getgroups need not contain the effective group, so that one is compared by
    // itself.
    if (::getegid() == admins->gr_gid) {
        return true;
    }
    int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // On failure this is -1, the loop does not run and the answer is false.
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == admins->gr_gid) {
            return true;
        }
    }
    return false;
}

}  // namespace platform
