// One loaded copy of the configuration for the whole process, shared by reference: readers take
// the current copy under a lock held only to copy the pointer, and a monitor thread, started with
// the first load, loads a new copy once the configuration folder has been quiet for the settle time
// after a change of a file directly in it (subfolders do not count). A copy is never changed once
// loaded: a holder keeps a whole, possibly outdated, copy until it drops its reference.
//
// A load that fails (the loader throws or gives nothing) leaves the copy in place: a reload
// racing a save never drops the selection or the network rules; the monitor goes on watching.
// The first load failing gives readers nothing until a later load succeeds. When the folder
// cannot be watched, "Unable to monitor for config changes." is logged with the system error
// once, and the copy is not loaded again until a release and a new first use.
//
// Thread safety: Get and Load from any thread. Release ends the component's life (the module's
// last reference, the program's exit): it must not run while other threads call Get; after it
// a Get starts again with a new load and a new monitor.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace confstore {

class SharedStoreCore {
public:
    // Null (or an exception) is a failed load.
    using Loader = std::function<std::shared_ptr<const void>()>;
    enum class MonitorEvent { Watching, Settling, Reloaded, Ended };
    struct Options {
        std::filesystem::path folder;  // watched for changes
        Loader loader;
        std::chrono::milliseconds settle{100};
        // Tests: told on the monitor thread of each step (nothing else runs it).
        std::function<void(MonitorEvent)> observer;
    };

    explicit SharedStoreCore(Options options);
    ~SharedStoreCore();  // releases
    SharedStoreCore(const SharedStoreCore&) = delete;
    SharedStoreCore& operator=(const SharedStoreCore&) = delete;

    std::shared_ptr<const void> Get();
    // Under the store's lock: starts the monitor when none runs; gives the copy in place, or,
    // when `reload` is set or there is none, a newly loaded one (the copy in place when that
    // load fails).
    std::shared_ptr<const void> Load(bool reload);
    // Stops the monitor and waits for it, and drops the copy. Idempotent.
    void Release();

private:
    class Monitor;
    struct Shared;
    std::unique_ptr<Shared> m_state;
};

// The typed face of the core for one kind of store.
template <class T>
class SharedStore {
public:
    using Loader = std::function<std::shared_ptr<const T>()>;
    SharedStore(std::filesystem::path folder, Loader loader,
                std::chrono::milliseconds settle = std::chrono::milliseconds(100),
                std::function<void(SharedStoreCore::MonitorEvent)> observer = {})
        : m_core(
              {std::move(folder),
               [loader = std::move(loader)]() -> std::shared_ptr<const void> { return loader(); },
               settle, std::move(observer)}) {}

    std::shared_ptr<const T> Get() { return std::static_pointer_cast<const T>(m_core.Get()); }
    std::shared_ptr<const T> Load(bool reload) {
        return std::static_pointer_cast<const T>(m_core.Load(reload));
    }
    void Release() { m_core.Release(); }

private:
    SharedStoreCore m_core;
};

}  // namespace confstore
