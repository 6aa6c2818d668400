#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <cxxabi.h>
// The raw context switch under Boost.Context's public fiber and continuation types. Those serve
// no Windows fiber: destroying a suspended one unwinds its stack (forced_unwind runs its
// frames), and they want to own the stack, while DeleteFiber frees a suspended fiber's guarded
// mapping without running anything on it and any fiber may switch to any other.
#include <boost/context/detail/fcontext.hpp>

#include "platform/errors.h"
#include "platform/faults.h"

#if defined(BRELLOC_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(BRELLOC_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

namespace {

namespace ctx = boost::context::detail;

constexpr std::uint32_t kFiberMagic = 0x46696265;

// The values of one fiber or thread. Linked into a process-wide list so that FlsFree can clear
// an index everywhere; the links change only under g_flsMutex.
struct FlsValues {
    std::array<std::atomic<void*>, FLS_MAXIMUM_AVAILABLE> values{};
    FlsValues* prev = nullptr;
    FlsValues* next = nullptr;
};

struct FlsSlot {
    std::atomic<bool> used{false};
    PFLS_CALLBACK_FUNCTION callback = nullptr;  // guarded by g_flsMutex
};

std::mutex g_flsMutex;

// Stack mappings of deleted fibers kept for the next fibers: a short-lived fiber per file or
// per request otherwise maps and unmaps a stack each time, and every unmapping interrupts
// every processor that ran the process to flush its address cache. The guard page stays
// protected while a mapping waits here. As many as an upload batch keeps alive at once (up to
// 500 uploads, each with its fiber and its request's): with fewer, every batch's end unmapped
// hundreds and the next batch mapped and faulted them in again. What waits here was resident
// at that batch's peak anyway; a backup hands it all back when it ends.
struct CachedStack {
    char* mapping;
    std::size_t size;
};
constexpr std::size_t kCachedStacks = 1024;
std::mutex g_stackCacheMutex;
std::vector<CachedStack> g_stackCache;

char* takeCachedStack(std::size_t size) {
    std::lock_guard lock(g_stackCacheMutex);
    for (auto it = g_stackCache.begin(); it != g_stackCache.end(); ++it) {
        if (it->size == size) {
            char* mapping = it->mapping;
            *it = g_stackCache.back();
            g_stackCache.pop_back();
            return mapping;
        }
    }
    return nullptr;
}

// False when the cache is full (the caller unmaps).
bool cacheStack(char* mapping, std::size_t size) {
    std::lock_guard lock(g_stackCacheMutex);
    if (g_stackCache.size() >= kCachedStacks) {
        return false;
    }
    g_stackCache.reserve(kCachedStacks);
    g_stackCache.push_back({mapping, size});
    return true;
}
FlsSlot g_flsSlots[FLS_MAXIMUM_AVAILABLE];
FlsValues* g_flsList = nullptr;

// The C++ run-time's per-thread exception state (the Itanium C++ ABI's __cxa_eh_globals): the
// chain of exceptions being handled and the count of exceptions in flight. Each fiber keeps its
// own, so a fiber may switch away inside a catch handler, or resume on another thread, and its
// `throw;` and std::uncaught_exceptions() still see its own exceptions.
struct ExceptionState {
    void* caughtExceptions = nullptr;
    unsigned int uncaughtExceptions = 0;
};

// What a fiber handle points to. A thread's own record stands for the thread whether or not it
// has been converted; created fibers own their stack mapping.
struct FiberRecord {
    std::uint32_t magic = kFiberMagic;
    bool threadFiber = false;
    ctx::fcontext_t context = nullptr;  // where the fiber resumes; valid while it is suspended
    LPFIBER_START_ROUTINE start = nullptr;
    void* parameter = nullptr;
    char* mapping = nullptr;  // guard page followed by the usable stack
    std::size_t mappingSize = 0;
    FlsValues* fls = nullptr;   // allocated on the first non-null FlsSetValue
    ExceptionState exceptions;  // saved while the fiber is not running
#if defined(BRELLOC_ASAN)
    void* fakeStack = nullptr;
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    bool dying = false;
#endif
#if defined(BRELLOC_TSAN)
    // The race detector's own record of this stack; a thread's is the thread's.
    void* tsanFiber = nullptr;
#endif
};

struct ThreadState {
    FiberRecord threadFiber;
    FiberRecord* current = &threadFiber;
    bool isFiber = false;
    ExceptionState* exceptions = nullptr;  // this thread's, fixed for its life
};

// A plain pointer, so that it outlives the thread's C++ thread_local destructors and stays
// usable from thread-specific destructors (which may release fibers) until the thread's end.
thread_local ThreadState* t_state = nullptr;

[[noreturn]] void fatal(const char* message) {
    // write(2) only: this may run on a nearly exhausted stack.
    const char prefix[] = "fatal: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, message, std::strlen(message));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void linkValues(FlsValues* values) {
    values->next = g_flsList;
    if (g_flsList != nullptr) {
        g_flsList->prev = values;
    }
    g_flsList = values;
}

void unlinkValues(FlsValues* values) {
    (values->prev != nullptr ? values->prev->next : g_flsList) = values->next;
    if (values->next != nullptr) {
        values->next->prev = values->prev;
    }
}

// Runs the callbacks of a fiber's or thread's non-null values and frees them. A callback may
// store new values on the same record (a thread ending); those get a few more rounds, then are
// dropped, as thread-specific data is.
void releaseFls(FiberRecord* record) {
    for (int round = 0; round < 4 && record->fls != nullptr; ++round) {
        std::array<std::pair<PFLS_CALLBACK_FUNCTION, void*>, FLS_MAXIMUM_AVAILABLE> calls;
        std::size_t count = 0;
        FlsValues* values = record->fls;
        {
            std::lock_guard lock(g_flsMutex);
            unlinkValues(values);
            record->fls = nullptr;
            for (DWORD i = 0; i < FLS_MAXIMUM_AVAILABLE; ++i) {
                void* value = values->values[i].load(std::memory_order_relaxed);
                if (value != nullptr && g_flsSlots[i].callback != nullptr) {
                    calls[count++] = {g_flsSlots[i].callback, value};
                }
            }
        }
        delete values;
        for (std::size_t i = 0; i < count; ++i) {
            calls[i].first(calls[i].second);
        }
    }
    if (record->fls != nullptr) {
        std::lock_guard lock(g_flsMutex);
        unlinkValues(record->fls);
        delete std::exchange(record->fls, nullptr);
    }
}

void endThreadState(void* pointer) {
    auto* state = static_cast<ThreadState*>(pointer);
    t_state = state;  // callbacks may still read and set values of this thread
    releaseFls(&state->threadFiber);
    t_state = nullptr;
    delete state;
}

pthread_key_t threadStateKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, &endThreadState) != 0) {
            fatal("cannot create the fiber thread key");
        }
        return k;
    }();
    return key;
}

// Out of line so that no caller keeps a thread-local address across a switch: a fiber may
// resume on another thread.
[[gnu::noinline]] ThreadState* peekState() {
    return t_state;
}

[[gnu::noinline]] ThreadState* threadState() {
    ThreadState* s = t_state;
    if (s == nullptr) {
        s = new ThreadState;
        s->threadFiber.threadFiber = true;
        s->exceptions = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
        t_state = s;
        pthread_setspecific(threadStateKey(), s);
    }
    return s;
}

void swapExceptionState(ThreadState* thread, FiberRecord* from, FiberRecord* to) {
    from->exceptions = *thread->exceptions;
    *thread->exceptions = to->exceptions;
}

// The first thing every fiber does after control arrives: remember where the fiber that
// switched away stopped.
FiberRecord* arrive(ctx::transfer_t transfer, [[maybe_unused]] void* fakeStack) {
    auto* from = static_cast<FiberRecord*>(transfer.data);
    from->context = transfer.fctx;
#if defined(BRELLOC_ASAN)
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (from->threadFiber && from->stackBottom == nullptr) {
        from->stackBottom = bottom;
        from->stackSize = size;
    }
#endif
    return from;
}

#if defined(BRELLOC_ASAN)
// A suspended fiber that is being deleted was resumed only to hand its fake stack back to the
// sanitizer; it returns to its deleter for good.
[[noreturn]] void leaveForGood(FiberRecord* self, FiberRecord* deleter) {
    ThreadState* thread = threadState();
    thread->current = deleter;
    swapExceptionState(thread, self, deleter);
    __sanitizer_start_switch_fiber(nullptr, deleter->stackBottom, deleter->stackSize);
    ctx::jump_fcontext(deleter->context, self);
    __builtin_unreachable();
}
#endif

void fiberEntry(ctx::transfer_t transfer) noexcept {
    arrive(transfer, nullptr);
    FiberRecord* self = threadState()->current;
    self->start(self->parameter);
    fatal("a fiber's start routine returned");
}

}  // namespace

void* ConvertThreadToFiber(void* parameter) {
    if (takeInjectedFault("ConvertThreadToFiber")) {
        return nullptr;
    }
    ThreadState* s = threadState();
    if (s->isFiber) {
        SetLastError(ERROR_ALREADY_FIBER);
        return nullptr;
    }
    s->isFiber = true;
    s->threadFiber.parameter = parameter;
    return &s->threadFiber;
}

BOOL ConvertFiberToThread() {
    if (takeInjectedFault("ConvertFiberToThread")) {
        return FALSE;
    }
    ThreadState* s = peekState();
    if (s == nullptr || !s->isFiber) {
        SetLastError(ERROR_ALREADY_THREAD);
        return FALSE;
    }
    if (s->current != &s->threadFiber) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    s->isFiber = false;
    return TRUE;
}

BOOL IsThreadAFiber() {
    ThreadState* s = peekState();
    return s != nullptr && (s->isFiber || s->current != &s->threadFiber) ? TRUE : FALSE;
}

void* GetCurrentFiber() {
    return IsThreadAFiber() ? peekState()->current : nullptr;
}

void SwitchToFiber(void* fiber) {
    // Read inline: nothing below touches thread-local storage after the jump, where this frame
    // may run on another thread (the sanitizer's path goes through the out-of-line threadState()).
    ThreadState* s = t_state;
    if (s == nullptr) [[unlikely]] {
        s = threadState();
    }
    FiberRecord* current = s->current;
    auto* target = static_cast<FiberRecord*>(fiber);
    if (target == current) {
        return;
    }
    s->current = target;
    swapExceptionState(s, current, target);
#if defined(BRELLOC_ASAN)
    __sanitizer_start_switch_fiber(&current->fakeStack, target->stackBottom, target->stackSize);
#endif
#if defined(BRELLOC_TSAN)
    // A thread's own fiber is the first to switch away on it, so it learns its record here.
    // That record follows the thread's stack wherever it resumes: the detector pairs each
    // frame's entry and exit on one record, and a stack that changed records mid-frame would
    // unbalance them.
    if (current->tsanFiber == nullptr) {
        current->tsanFiber = __tsan_get_current_fiber();
    }
    __tsan_switch_to_fiber(target->tsanFiber, 0);
#endif
    ctx::transfer_t transfer = ctx::jump_fcontext(target->context, current);
#if defined(BRELLOC_ASAN)
    FiberRecord* from = arrive(transfer, current->fakeStack);
    if (current->dying) {
        leaveForGood(current, from);
    }
#else
    arrive(transfer, nullptr);
#endif
}

void* CreateFiberEx(std::size_t commitSize, std::size_t reserveSize, DWORD flags,
                    LPFIBER_START_ROUTINE start, void* parameter) {
    if (takeInjectedFault("CreateFiberEx")) {
        return nullptr;
    }
    if (start == nullptr || (flags & ~FIBER_FLAG_FLOAT_SWITCH) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::size_t page = pageSize();
    std::size_t size = std::max(commitSize, reserveSize);
    if (size == 0) {
        size = kFiberDefaultStackSize;
    }
    size = std::max(size, kFiberMinimumStackSize);
    if (size > SIZE_MAX / 4) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size = (size + page - 1) / page * page;
    const std::size_t total = size + page;

    void* base = takeCachedStack(total);
    const bool cached = base != nullptr;
    if (!cached) {
        base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    auto* record = new (std::nothrow) FiberRecord;
    if (record == nullptr || (!cached && ::mprotect(base, page, PROT_NONE) != 0)) {
        delete record;
        ::munmap(base, total);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    record->start = start;
    record->parameter = parameter;
    record->mapping = static_cast<char*>(base);
    record->mappingSize = total;
    record->context = ctx::make_fcontext(record->mapping + total, size, &fiberEntry);
#if defined(BRELLOC_ASAN)
    record->stackBottom = record->mapping + page;
    record->stackSize = size;
#endif
#if defined(BRELLOC_TSAN)
    record->tsanFiber = __tsan_create_fiber(0);
#endif
    return record;
}

void* CreateFiber(std::size_t stackSize, LPFIBER_START_ROUTINE start, void* parameter) {
    return CreateFiberEx(stackSize, 0, 0, start, parameter);
}

void DeleteFiber(void* fiber) {
    auto* record = static_cast<FiberRecord*>(fiber);
    if (record == nullptr || record->magic != kFiberMagic || record->threadFiber) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    if (record == threadState()->current) {
        fatal("DeleteFiber of the running fiber");
    }
    releaseFls(record);
#if defined(BRELLOC_ASAN)
    if (record->fakeStack != nullptr) {
        record->dying = true;
        SwitchToFiber(record);
    }
    // Frames that were live on the stack leave poisoned shadow behind; the next mapping at
    // this address must not inherit it.
    __asan_unpoison_memory_region(record->mapping, record->mappingSize);
#endif
#if defined(BRELLOC_TSAN)
    __tsan_destroy_fiber(record->tsanFiber);
#endif
    if (!cacheStack(record->mapping, record->mappingSize)) {
        ::munmap(record->mapping, record->mappingSize);
    }
    record->magic = 0;
    delete record;
}

void ReleaseCachedFiberStacks() {
    std::vector<CachedStack> kept;
    {
        std::lock_guard lock(g_stackCacheMutex);
        kept.swap(g_stackCache);
    }
    for (const CachedStack& stack : kept) {
        ::munmap(stack.mapping, stack.size);
    }
}

DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
    if (takeInjectedFault("FlsAlloc")) {
        return FLS_OUT_OF_INDEXES;
    }
    std::lock_guard lock(g_flsMutex);
    for (DWORD i = 0; i < FLS_MAXIMUM_AVAILABLE; ++i) {
        if (!g_flsSlots[i].used.load(std::memory_order_relaxed)) {
            g_flsSlots[i].callback = callback;
            g_flsSlots[i].used.store(true, std::memory_order_release);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FLS_OUT_OF_INDEXES;
}

BOOL FlsFree(DWORD index) {
    if (takeInjectedFault("FlsFree")) {
        return FALSE;
    }
    std::vector<void*> values;
    PFLS_CALLBACK_FUNCTION callback;
    {
        std::lock_guard lock(g_flsMutex);
        if (index >= FLS_MAXIMUM_AVAILABLE || !g_flsSlots[index].used.load()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        callback = g_flsSlots[index].callback;
        for (FlsValues* v = g_flsList; v != nullptr; v = v->next) {
            void* value = v->values[index].exchange(nullptr, std::memory_order_relaxed);
            if (value != nullptr && callback != nullptr) {
                values.push_back(value);
            }
        }
        g_flsSlots[index].callback = nullptr;
        g_flsSlots[index].used.store(false, std::memory_order_release);
    }
    for (void* value : values) {
        callback(value);
    }
    return TRUE;
}

void* FlsGetValue(DWORD index) {
    if (index >= FLS_MAXIMUM_AVAILABLE || !g_flsSlots[index].used.load(std::memory_order_relaxed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FlsValues* values = threadState()->current->fls;
    return values != nullptr ? values->values[index].load(std::memory_order_relaxed) : nullptr;
}

BOOL FlsSetValue(DWORD index, void* value) {
    if (takeInjectedFault("FlsSetValue")) {
        return FALSE;
    }
    if (index >= FLS_MAXIMUM_AVAILABLE || !g_flsSlots[index].used.load(std::memory_order_relaxed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FiberRecord* record = threadState()->current;
    if (record->fls == nullptr) {
        if (value == nullptr) {
            return TRUE;
        }
        auto* values = new (std::nothrow) FlsValues;
        if (values == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::lock_guard lock(g_flsMutex);
        linkValues(values);
        record->fls = values;
    }
    record->fls->values[index].store(value, std::memory_order_relaxed);
    return TRUE;
}

}  // namespace platform
