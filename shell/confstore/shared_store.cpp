#include "shell/confstore/shared_store.h"

#include <wx/log.h>

#include <exception>
#include <mutex>

#include "platform/changenotify.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "service/helpers/syserror.h"
#include "veltan/thread.h"

namespace confstore {

struct SharedStoreCore::Shared {
    explicit Shared(Options o) : options(std::move(o)) {}
    Options options;
    // Readers copy the slot under its own lock, held only for the copy (this library's
    // std::atomic<std::shared_ptr> releases its inner lock relaxed after a load, which orders
    // nothing); `lock` orders loads, the monitor's start and the release.
    mutable std::mutex slotLock;
    std::shared_ptr<const void> slot;
    std::mutex lock;
    std::unique_ptr<Monitor> monitor;

    void tell(MonitorEvent event) const {
        if (options.observer) {
            options.observer(event);
        }
    }
    std::shared_ptr<const void> loadLocked(bool reload);

    std::shared_ptr<const void> current() const {
        std::lock_guard hold(slotLock);
        return slot;
    }
    // The copy it replaces goes after the slot's lock is let go.
    void put(std::shared_ptr<const void> copy) {
        {
            std::lock_guard hold(slotLock);
            slot.swap(copy);
        }
    }
};

// The monitor thread with its stop event, which a release sets. A plain thread: the module's
// host may never have set up the toolkit.
class SharedStoreCore::Monitor {
public:
    explicit Monitor(Shared& state) : m_state(state) {}
    ~Monitor() {
        if (m_stop != nullptr) {
            platform::CloseHandle(m_stop);
        }
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // False (logged) when the thread cannot be had: the next first use tries again.
    bool Start() {
        m_stop = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_stop == nullptr) {
            LogSystemError("Unable to start the monitor of config changes.");
            return false;
        }
        try {
            m_thread = std::make_unique<Veltan::Thread>([this] { Run(); }, "config monitor");
        } catch (const std::exception& e) {
            wxLogError("Unable to start the monitor of config changes: %s", e.what());
            return false;
        }
        return true;
    }
    void RequestStop() { platform::SetEvent(m_stop); }
    bool Stopping() const {
        return platform::WaitForSingleObject(m_stop, 0) == platform::WAIT_OBJECT_0;
    }
    void Join() { m_thread->join(); }

private:
    void Run() {
        Watch();
        m_state.tell(MonitorEvent::Ended);
    }

    // Ends when stopped or when the folder can no longer be watched (logged).
    void Watch() {
        const platform::HANDLE cancel = m_stop;
        const platform::HANDLE change = platform::FindFirstChangeNotificationW(
            m_state.options.folder.wstring().c_str(), FALSE,
            platform::FILE_NOTIFY_CHANGE_SIZE | platform::FILE_NOTIFY_CHANGE_LAST_WRITE);
        if (change == platform::INVALID_HANDLE_VALUE) {
            LogSystemError("Unable to monitor for config changes.");
            return;
        }
        m_state.tell(MonitorEvent::Watching);
        const platform::HANDLE handles[] = {change, cancel};
        for (;;) {
            platform::DWORD result =
                platform::WaitForMultipleObjects(2, handles, FALSE, platform::INFINITE);
            if (result == platform::WAIT_OBJECT_0 + 1) {
                break;
            }
            if (result != platform::WAIT_OBJECT_0) {
                LogSystemError(wxString::Format("Wait failed for shell config store: %d",
                                                static_cast<int>(result)));
                break;
            }
            // A burst of writes (one save) becomes one load, once the folder is quiet.
            m_state.tell(MonitorEvent::Settling);
            const auto settle = static_cast<platform::DWORD>(m_state.options.settle.count());
            do {
                if (platform::FindNextChangeNotification(change) == 0) {
                    LogSystemError("Unable to continue monitoring for config changes.");
                    result = platform::WAIT_FAILED;
                    break;
                }
                result = platform::WaitForMultipleObjects(2, handles, FALSE, settle);
            } while (result == platform::WAIT_OBJECT_0);
            if (result != platform::WAIT_TIMEOUT) {
                break;  // stopped, or failed
            }
            {
                std::lock_guard hold(m_state.lock);
                // A release that came first must find no new copy behind it.
                if (Stopping()) {
                    break;
                }
                m_state.loadLocked(true);
            }
            m_state.tell(MonitorEvent::Reloaded);
            if (platform::FindNextChangeNotification(change) == 0) {
                LogSystemError("Unable to continue monitoring for config changes.");
                break;
            }
        }
        platform::FindCloseChangeNotification(change);
    }

    Shared& m_state;
    platform::HANDLE m_stop = nullptr;
    std::unique_ptr<Veltan::Thread> m_thread;
};

std::shared_ptr<const void> SharedStoreCore::Shared::loadLocked(bool reload) {
    if (!monitor) {
        auto started = std::make_unique<Monitor>(*this);
        if (started->Start()) {
            monitor = std::move(started);
        }
    }
    std::shared_ptr<const void> current = this->current();
    if (current && !reload) {
        return current;
    }
    std::shared_ptr<const void> loaded;
    try {
        loaded = options.loader();
    } catch (const std::exception& e) {
        wxLogError("Unable to load the configuration: %s", e.what());
    } catch (...) {
        wxLogError("Unable to load the configuration.");
    }
    if (!loaded) {
        return current;  // the copy in place stays whole
    }
    put(loaded);
    return loaded;
}

SharedStoreCore::SharedStoreCore(Options options)
    : m_state(std::make_unique<Shared>(std::move(options))) {}

SharedStoreCore::~SharedStoreCore() {
    Release();
}

std::shared_ptr<const void> SharedStoreCore::Get() {
    if (std::shared_ptr<const void> current = m_state->current()) {
        return current;
    }
    return Load(false);
}

std::shared_ptr<const void> SharedStoreCore::Load(bool reload) {
    std::lock_guard hold(m_state->lock);
    return m_state->loadLocked(reload);
}

void SharedStoreCore::Release() {
    std::unique_ptr<Monitor> monitor;
    {
        std::lock_guard hold(m_state->lock);
        monitor = std::move(m_state->monitor);
        if (monitor) {
            monitor->RequestStop();
        }
        m_state->put(nullptr);
    }
    // The monitor takes the lock to load: joined outside it.
    if (monitor) {
        monitor->Join();
    }
}

}  // namespace confstore
