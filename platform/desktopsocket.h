// The per-user sockets of the desktop programs: the window messages the other programs and the
// installer send them (a second instance's "show", the installer's close requests).
//
//   path     userRuntimeDir(uid)/<program>.socket, created by the program ("brellocstat",
//            "brellocconf": the code name and the program's part of it)
//   request  one line: "show", "close" (the window is asked to close, as by its close box),
//            "restart" (the status program ends and starts again: the configuration program's
//            after a change of the language) or "reinstall-close" (the installer's: a running
//            backup is ended, then the program closes)
//   answer   "0" once the request was handled, else a Windows error code ("5" when the sender
//            may not ask it)
//
// A program takes "show", "close" and "restart" from its own user and root, and "reinstall-close"
// from root only (SO_PEERCRED); a sender believes an answer only from the socket's user. The status
// program answers "close" by closing its window (it stays in the tray) and "reinstall-close" by
// ending; the configuration program ends on either. Thread safety: any thread. Nothing throws
// (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace platform {

inline constexpr const char* kShowRequest = "show";
inline constexpr const char* kCloseRequest = "close";
inline constexpr const char* kRestartRequest = "restart";
inline constexpr const char* kReinstallCloseRequest = "reinstall-close";

// The socket of user `uid`'s `program` (empty when no runtime folder can be named, or for a
// program name with a "/").
std::string desktopProgramSocket(uid_t uid, const std::string& program);

// The program's side of its socket: it listens at desktopProgramSocket(euid, program) (mode 0600;
// a socket whose listener is gone is replaced, a live one refused with ERROR_ALREADY_EXISTS),
// takes one request at a time with the sender's uid, and answers it. The caller decides who may
// ask what. One thread uses a listener; Close from that thread after it stopped waiting.
class DesktopProgramListener {
public:
    DesktopProgramListener() = default;
    ~DesktopProgramListener();
    DesktopProgramListener(const DesktopProgramListener&) = delete;
    DesktopProgramListener& operator=(const DesktopProgramListener&) = delete;

    BOOL Listen(const std::string& program);
    // The same at `path` (a program's socket placed elsewhere, as its tests do).
    BOOL ListenAt(const std::string& path);
    // Waits until a sender's request line came (TRUE: `request` without its line feed, at most
    // 256 bytes, and the sender's uid), `cancel` (an event handle) is signalled (FALSE,
    // ERROR_OPERATION_ABORTED), or `timeoutMs` passed (FALSE, WAIT_TIMEOUT; INFINITE waits).
    // A sender that sends no whole line (within 2 s) is dropped, and the wait goes on.
    BOOL Accept(HANDLE cancel, DWORD timeoutMs, std::string* request, uid_t* sender);
    // The answer to the request Accept gave last ("0" or the error's decimal code).
    void Answer(DWORD code);
    // Stops listening; the socket file goes.
    void Close();

private:
    int m_fd = -1;
    int m_peer = -1;
    std::string m_path;
};

// Sends `request` to user `uid`'s `program` and waits up to `timeoutMs` for its answer. TRUE when
// the program answered "0"; FALSE with the answer's code, or with ERROR_FILE_NOT_FOUND (no program
// of that user listens), ERROR_TIMEOUT or ERROR_INVALID_DATA as askLocalSocket gives them.
BOOL sendDesktopProgramRequest(uid_t uid, const std::string& program, const std::string& request,
                               DWORD timeoutMs);

}  // namespace platform
