// The registry watch of the configuration variables: every value under the machine's "options"
// key whose name is a configuration variable's sets that variable, at start-up and again each
// time the key's values change (in any process). Strings give their text; 32- and 64-bit
// numbers their unsigned decimal text; other types and numbers of the wrong length are
// skipped. A deleted value leaves its variable as it was.
//
// The reload runs on the pipe I/O manager's thread, as a lasting wait on the key's change
// event. Stop the I/O manager before destroying the watch: the event belongs to the key.
//
// Threads: Start and the destructor on the service's start/stop thread; Reload on any thread
// (it holds the watch's lock). Nothing throws except std::bad_alloc.
#pragma once

#include <memory>
#include <mutex>

class wxRegKey;

namespace brelloc::pipe {
class AsyncIOManager;
}

namespace brelloc::app {

class RegistryWatch {
public:
    RegistryWatch();
    ~RegistryWatch();
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    // Opens the key, arms the notification, registers the reload with `manager` (may be null:
    // then only the first reload runs) and reloads once.
    void Start(pipe::AsyncIOManager* manager);
    // Applies every value of the key, then re-arms the notification.
    void Reload();
    // Forgets the key: later notifications do nothing.
    void Close();

private:
    std::mutex m_lock;
    std::unique_ptr<wxRegKey> m_key;
};

}  // namespace brelloc::app
