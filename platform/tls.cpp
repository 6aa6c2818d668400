#include "platform/tls.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

// Generation of each index: 0 while free. A thread's value counts only when it was stored
// under the index's current generation.
std::atomic<std::uint64_t> g_generations[TLS_MINIMUM_AVAILABLE];
std::uint64_t g_lastGeneration = 0;  // guarded by g_allocMutex
std::mutex g_allocMutex;

struct ThreadValues {
    std::uint64_t generations[TLS_MINIMUM_AVAILABLE];
    void* values[TLS_MINIMUM_AVAILABLE];
};

// Trivially destructible on purpose: usable to the very end of the thread.
thread_local ThreadValues t_values;

// Out of line so that no caller keeps a thread-local address across a fiber switch: a fiber
// may resume on another thread.
[[gnu::noinline]] ThreadValues& threadValues() {
    return t_values;
}

std::uint64_t generationOf(DWORD index) {
    return index < TLS_MINIMUM_AVAILABLE ? g_generations[index].load(std::memory_order_acquire) : 0;
}

}  // namespace

DWORD TlsAlloc() {
    if (takeInjectedFault("TlsAlloc")) {
        return TLS_OUT_OF_INDEXES;
    }
    std::lock_guard lock(g_allocMutex);
    for (DWORD i = 0; i < TLS_MINIMUM_AVAILABLE; ++i) {
        if (g_generations[i].load(std::memory_order_relaxed) == 0) {
            g_generations[i].store(++g_lastGeneration, std::memory_order_release);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    std::lock_guard lock(g_allocMutex);
    if (generationOf(index) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_generations[index].store(0, std::memory_order_release);
    return TRUE;
}

void* TlsGetValue(DWORD index) {
    const std::uint64_t generation = generationOf(index);
    if (generation == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadValues& t = threadValues();
    return t.generations[index] == generation ? t.values[index] : nullptr;
}

BOOL TlsSetValue(DWORD index, void* value) {
    const std::uint64_t generation = generationOf(index);
    if (generation == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadValues& t = threadValues();
    t.generations[index] = generation;
    t.values[index] = value;
    return TRUE;
}

}  // namespace platform
