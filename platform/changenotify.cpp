/*
 * Turns changes in a folder into a waitable handle with a latched signal.
 * FindFirstChangeNotificationW translates the filter into inotify bits, puts one watch on the
 * folder and registers an object that owns the inotify descriptor. That object offers waitFd and
 * tryAcquire to waiting code; tryAcquire reads the queue and sets the flag on a matching event.
 * FindNextChangeNotification clears only the flag, so events still queued can set it again.
 */
#include "platform/changenotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/handle.h"
#include "platform/wide.h"

namespace platform {
namespace {

class ChangeNotification final : public HandleObject {
public:
    ChangeNotification(int fd, std::uint32_t events) : m_fd(fd), m_events(events) {}
    ~ChangeNotification() override { ::close(m_fd); }

    int waitFd() const override { return m_fd; }
    // Once signalled, the queue is left unread, so changes made before the re-arm stay in the
    // kernel and signal again after it. The flag is not reset here, so one change satisfies
    // repeated waits.
    bool tryAcquire() override {
        std::lock_guard hold(m_lock);
        if (!m_signalled) {
            drainLocked();
        }
        return m_signalled;
    }
    void rearm() {
        std::lock_guard hold(m_lock);
        m_signalled = false;
    }

private:
    // Reads what is queued now; only changes of the folder's own entries that are not folders
    // count (a watch removed with its folder counts too: nothing will come any more).
    void drainLocked() {
        // inotify hands out whole events only, so the buffer must hold at least the largest one, a
        // 16-byte header with a padded 255-byte name.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;  // EAGAIN: nothing more now
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The kernel sends these two without their being asked for, so they are tested
                // apart from m_events.
                if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 ||
                    ((event->mask & m_events) != 0 && (event->mask & IN_ISDIR) == 0)) {
                    m_signalled = true;
                }
                // len counts the name with its padding: an event with len 16 moves on by 32 bytes.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    const int m_fd;
    const std::uint32_t m_events;
    std::mutex m_lock;
    bool m_signalled = false;
};

// The bits of several kinds add up: 0x018 gives IN_MODIFY, IN_MOVED_TO, IN_CLOSE_WRITE and
// IN_ATTRIB. Kinds without a branch add nothing, and a filter that yields 0 is refused by the
// caller.
std::uint32_t inotifyEventsOf(DWORD filter) {
    std::uint32_t events = 0;
    if ((filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0) {
        events |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    }
    if ((filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) != 0) {
        events |= IN_ATTRIB;
    }
    if ((filter & FILE_NOTIFY_CHANGE_SIZE) != 0) {
        events |= IN_MODIFY | IN_MOVED_TO;
    }
    if ((filter & FILE_NOTIFY_CHANGE_LAST_WRITE) != 0) {
        // A file put in place by a rename carries its own write time.
        events |= IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO;
    }
    return events;
}

}  // namespace

HANDLE FindFirstChangeNotificationW(const wchar_t* folder, BOOL watchSubtree, DWORD filter) {
    if (takeInjectedFault("FindFirstChangeNotificationW")) {
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (folder == nullptr || !wideToName(folder, path) || path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::uint32_t events = inotifyEventsOf(filter);
    if (watchSubtree != 0 || events == 0) {
        SetLastError(watchSubtree != 0 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (::inotify_add_watch(fd, path.c_str(), events | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == ENOTDIR) {
            SetLastError(ERROR_DIRECTORY);  // a file where a folder was named
        } else {
            setLastErrorFromErrno(err);
        }
        return INVALID_HANDLE_VALUE;
    }
    // The object owns the descriptor from here and closes it in its destructor.
    HANDLE handle = registerHandle(std::make_unique<ChangeNotification>(fd, events));
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL FindNextChangeNotification(HANDLE notification) {
    if (takeInjectedFault("FindNextChangeNotification")) {
        return FALSE;
    }
    auto* object = lookupHandleAs<ChangeNotification>(notification);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->rearm();
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE notification) {
    // The typed lookup keeps handles of other kinds from being closed through this call.
    if (lookupHandleAs<ChangeNotification>(notification) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(notification);
}

}  // namespace platform
