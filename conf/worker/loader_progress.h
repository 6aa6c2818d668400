// What a loader publishes from its own thread for a window that follows it: the phase it is in
// (0: none; the numbers the waiting dialog names) and, for the phase that counts, how far it got.
// Read without a lock on every tick of the window's timer.
#pragma once

#include <atomic>
#include <cstdint>

namespace brelloc::conf {

struct LoaderProgress {
    std::atomic<int> phase{0};
    std::atomic<std::int64_t> count{0};  // phase 4: the files found so far
};

}  // namespace brelloc::conf
