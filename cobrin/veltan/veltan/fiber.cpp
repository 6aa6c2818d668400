#include "veltan/fiber.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/errors.h"
#include "platform/fiber.h"
#include "platform/sysinfo.h"
#include "platform/tls.h"
#include "veltan/config.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"

namespace Veltan {

using platform::DWORD;

namespace detail {

DWORD tlsSlotAlloc() {
    const DWORD index = platform::TlsAlloc();
    if (index == platform::TLS_OUT_OF_INDEXES) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("TlsAlloc");
    }
    return index;
}

void tlsSlotFree(DWORD index) {
    platform::TlsFree(index);
}

// The layer's TlsGetValue keeps the last error on success, so callers may read a slot between
// a failing call and their look at its error code without saving it.
void* tlsSlotGet(DWORD index) {
    return platform::TlsGetValue(index);
}

void tlsSlotSet(DWORD index, void* value) {
    if (!platform::TlsSetValue(index, value)) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("TlsSetValue");
    }
}

}  // namespace detail

namespace {

// Any non-null value other than a switch handle marks a created fiber's own OS fiber.
char g_createdStackMarker;

struct FiberGlobals {
    std::atomic<std::uint32_t> liveFibers{0};
    std::size_t pageSize = 0;
    ConfigVar<unsigned int>::ptr defaultStackSize;
    AverageMinMaxStatistic<std::uint32_t>* allocStack = nullptr;
    AverageMinMaxStatistic<std::uint32_t>* freeStack = nullptr;
    MaxStatistic<std::uint32_t>* max = nullptr;

    FiberGlobals() {
        platform::SYSTEM_INFO info;
        platform::GetSystemInfo(&info);
        pageSize = info.dwPageSize;
        defaultStackSize = Config::lookup<unsigned int>(
            "fiber.defaultstacksize", 0,
            "Default stack size for new fibers.  This is the virtual size; physical memory "
            "isn't consumed until it is actually referenced.");
        allocStack = Statistics::registerStatistic("fiber.allocstack",
                                                   AverageMinMaxStatistic<std::uint32_t>("us"));
        freeStack = Statistics::registerStatistic("fiber.freestack",
                                                  AverageMinMaxStatistic<std::uint32_t>("us"));
        max = Statistics::registerStatistic("fiber.max", MaxStatistic<std::uint32_t>());
    }
};

// Never destroyed: fibers held by other statics may be released after this file's statics
// would have been.
FiberGlobals& globals() {
    static FiberGlobals* instance = new FiberGlobals;
    return *instance;
}

// Registers the configuration variable and the statistics at start-up, before any fiber.
[[maybe_unused]] const FiberGlobals& g_startup = globals();

// Owner of the thread's main fiber; releasing it at the thread's end turns the thread back.
thread_local Fiber::ptr t_mainFiber;

// The fiber running on this thread. Trivially destructible, so it stays readable while the
// thread's own destructors run (the main fiber's among them). A switch reads and writes it
// inline only before it switches; afterwards, where the fiber may have resumed on another
// thread and the compiler may still hold this thread's address of it, it goes through the
// out-of-line accessors below.
constinit thread_local Fiber* t_current = nullptr;

[[gnu::noinline]] Fiber* loadCurrent() {
    return t_current;
}

[[gnu::noinline]] void storeCurrent(Fiber* fiber) {
    t_current = fiber;
}

// Out of line so that no caller keeps a thread-local address across a switch: a fiber may
// resume on another thread.
[[gnu::noinline]] void setMainFiber(Fiber::ptr fiber) {
    t_mainFiber = std::move(fiber);
}

struct FlsEmulation {
    std::mutex mutex;
    std::vector<bool> allocated;
    // Generation of each index's current allocation; a fiber's value counts only under the
    // generation it was stored with, so a freed and reused index never shows an old value.
    std::vector<std::uint64_t> generations;
    std::uint64_t lastGeneration = 0;
    // Indexes handed out by the system's storage (tests only switch modes; these are carried
    // into the emulation so that process-wide slots, like the log's, keep working).
    std::vector<bool> native;

    std::uint64_t generationLocked(unsigned int index) const {
        return index < generations.size() && allocated[index] ? generations[index] : 0;
    }
};

std::atomic<bool> g_flsEmulated{false};

FlsEmulation& flsEmulation() {
    static FlsEmulation instance;
    return instance;
}

// Indexes the system's storage handed out stay allocated, their values starting at 0.
void enterEmulationLocked(FlsEmulation& e) {
    e.allocated = e.native;
    e.generations.assign(e.allocated.size(), 0);
    for (std::size_t i = 0; i < e.allocated.size(); ++i) {
        if (e.allocated[i]) {
            e.generations[i] = ++e.lastGeneration;
        }
    }
    g_flsEmulated.store(true, std::memory_order_release);
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

void fiberStartRoutine(void* entry) {
    // An ended fiber that is reset and entered again starts its new function here.
    for (;;) {
        reinterpret_cast<void (*)()>(entry)();
    }
}

}  // namespace

Fiber::Fiber(std::function<void()> function, std::size_t stackSize)
    : m_function(std::move(function)), m_state(CREATED) {
    FiberGlobals& g = globals();
    const std::size_t page = g.pageSize;
    // A size that cannot be rounded is left as it is for CreateFiberEx to refuse.
    m_stackSize =
        stackSize > SIZE_MAX - (page - 1) ? stackSize : (stackSize + page - 1) / page * page;
    if (m_stackSize == 0) {
        m_stackSize = g.defaultStackSize->val();
    }
    initStack();
    g.max->add(++g.liveFibers);
}

Fiber::Fiber() : m_state(RUNNING) {
    FiberGlobals& g = globals();
    if (!Veltan::IsThreadAFiber()) {
        m_stack = platform::ConvertThreadToFiber(nullptr);
        if (m_stack == nullptr) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("ConvertThreadToFiber");
        }
    }
    m_switchHandle = platform::GetCurrentFiber();
    storeCurrent(this);
    g.max->add(++g.liveFibers);
}

Fiber::~Fiber() {
    FiberGlobals& g = globals();
    --g.liveFibers;
    if (m_stack != nullptr && m_stack != m_switchHandle) {
        freeStack();
    } else if (loadCurrent() == this) {
        // The thread is ending (its owner releases the main fiber).
        storeCurrent(nullptr);
        if (m_stack != nullptr) {
            Veltan::ConvertFiberToThread();
        }
    }
}

Fiber::ptr Fiber::currentFiber() {
    if (Fiber* cur = loadCurrent()) {
        return cur->shared_from_this();
    }
    setMainFiber(ptr(new Fiber()));
    return loadCurrent()->shared_from_this();
}

Fiber* Fiber::currentFiberIfAny() {
    return loadCurrent();
}

Fiber* Fiber::currentRaw() {
    Fiber* cur = loadCurrent();
    // A new main fiber is owned by its thread, so the raw pointer stays valid.
    return cur != nullptr ? cur : currentFiber().get();
}

bool Fiber::isCreated() const {
    return m_stack == &g_createdStackMarker;
}

void Fiber::initStack() {
    if (m_stack != nullptr) {
        return;
    }
    StatisticTimer timer(globals().allocStack);
    m_switchHandle = Veltan::CreateFiberEx(0, m_stackSize, 0, &fiberStartRoutine,
                                           reinterpret_cast<void*>(&Fiber::entryPoint));
    if (m_switchHandle == nullptr) {
        const DWORD error = platform::GetLastError();
        timer.finish();
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateFiber");
    }
    m_stack = &g_createdStackMarker;
}

void Fiber::freeStack() {
    StatisticTimer timer(globals().freeStack);
    platform::DeleteFiber(m_switchHandle);
    m_stack = nullptr;
    m_switchHandle = nullptr;
}

Fiber* Fiber::takeYielder(ptr& hold, std::exception_ptr* exception) {
    hold = std::move(m_yielderHold);
    Fiber* yielder = std::exchange(m_yielder, nullptr);
    if (yielder != nullptr) {
        // Taken before the state is published: from then on the yielder's owner may reset it
        // on another thread.
        if (exception != nullptr) {
            *exception = yielder->m_exception;
        }
        yielder->m_state.store(m_yielderNextState, std::memory_order_release);
    }
    return yielder;
}

void Fiber::raisePending(Fiber* fiber) {
    // Raised once: a fiber that handles it and runs on must not meet it again at its next
    // switch, nor hand it to the fiber it switches to.
    std::exception_ptr exception = std::move(fiber->m_exception);
    fiber->m_exception = nullptr;
    fiber->m_state.store(RUNNING, std::memory_order_release);
    rethrowWithBacktrace(std::move(exception));
}

void Fiber::call() {
    // Before the switch the current-fiber slot is this thread's: read and written inline.
    Fiber* cur = t_current;
    if (cur == nullptr) [[unlikely]] {
        cur = currentRaw();
    }
    t_current = this;
    m_outer = cur;
    // A thread owns its main fiber for as long as it can wait here; a created caller is
    // kept alive by this fiber while it waits.
    if (cur->isCreated()) {
        m_outerHold = cur->shared_from_this();
    }
    m_state.store(m_exception ? FAULTED : RUNNING, std::memory_order_release);
    platform::SwitchToFiber(m_switchHandle);
    storeCurrent(cur);
    m_outer = nullptr;
    // Moved, not dropped: the caller stays referenced to the end of this call.
    const ptr outerHold = std::move(m_outerHold);
    ptr yielderHold;
    std::exception_ptr exception;
    const State yielderState = cur->m_yielderNextState;
    Fiber* yielder = cur->takeYielder(yielderHold, &exception);
    if (yielder != nullptr && yielderState == FAULTED && exception) {
        yielderHold.reset();
        rethrowWithBacktrace(std::move(exception));
    }
}

void Fiber::callWithException(std::exception_ptr exception) {
    m_exception = std::move(exception);
    call();
}

void Fiber::yield() {
    // Only raw pointers stay on this stack across the switch: a fiber that is never resumed
    // must not keep anything alive.
    Fiber* cur = t_current;
    if (cur == nullptr) [[unlikely]] {
        cur = currentRaw();
    }
    Fiber* outer = cur->m_outer;
    // No reference is taken: the outer fiber waits in cur->call(), whose caller keeps cur
    // alive until that call has applied the state and returned.
    outer->m_yielder = cur;
    outer->m_yielderNextState = SUSPENDED;
    platform::SwitchToFiber(outer->m_switchHandle);
    ptr yielderHold;
    cur->takeYielder(yielderHold);
    if (cur->state() == FAULTED) {
        raisePending(cur);
    }
}

Fiber::ptr Fiber::yieldTo(bool returnToCallerAtEnd) {
    return yieldTo(returnToCallerAtEnd, SUSPENDED);
}

Fiber::ptr Fiber::yieldTo(bool returnToCallerAtEnd, State targetState) {
    Fiber* cur = currentRaw();
    storeCurrent(this);
    if (returnToCallerAtEnd) {
        Fiber* outermost = this;
        while (outermost->m_outer != nullptr) {
            outermost = outermost->m_outer;
        }
        outermost->m_terminateOuter = cur->weak_from_this();
    }
    m_state.store(RUNNING, std::memory_order_release);
    // Owned: whoever holds cur may drop it once it is suspended, from any thread.
    m_yielderHold = cur->shared_from_this();
    m_yielder = cur;
    m_yielderNextState = targetState;
    platform::SwitchToFiber(m_switchHandle);
    if (targetState == FINISHED || targetState == FAULTED) {
        // An ended fiber was reset and entered again: its new run starts afresh in
        // fiberStartRoutine, where entryPoint takes over from whoever switched here.
        return ptr();
    }
    storeCurrent(cur);
    ptr yielderHold;
    std::exception_ptr exception;
    if (Fiber* yielder = cur->takeYielder(yielderHold, &exception)) {
        if (exception) {
            yielderHold.reset();
            rethrowWithBacktrace(std::move(exception));
        }
        // Every switch that resumes a fiber waiting here hands over a reference.
        return yielderHold ? std::move(yielderHold) : yielder->shared_from_this();
    }
    if (cur->state() == FAULTED) {
        raisePending(cur);
    }
    return ptr();
}

void Fiber::reset() {
    m_exception = nullptr;
    initStack();
    m_state.store(CREATED, std::memory_order_release);
}

void Fiber::reset(std::function<void()> function) {
    m_exception = nullptr;
    m_function = std::move(function);
    initStack();
    m_state.store(CREATED, std::memory_order_release);
}

void Fiber::entryPoint() {
    Fiber* cur = currentRaw();
    {
        ptr yielderHold;
        cur->takeYielder(yielderHold);
    }
    State endState = FINISHED;
    try {
        if (cur->state() == FAULTED) {
            raisePending(cur);
        }
        cur->m_function();
    } catch (boost::exception& ex) {
        trimSharedFrames(ex);
        cur->m_exception = std::current_exception();
        endState = FAULTED;
    } catch (...) {
        cur->m_exception = std::current_exception();
        endState = FAULTED;
    }
    exitPoint(cur, endState);
}

void Fiber::exitPoint(Fiber* cur, State endState) {
    // Only raw pointers stay on this stack across the switch: the ended fiber may never run
    // again, and its stack is then freed without unwinding.
    Fiber* target = nullptr;
    bool handOverBySwitch = false;
    {
        ptr terminateOuter;
        if (!cur->m_outer && (terminateOuter = cur->m_terminateOuter.lock())) {
            target = terminateOuter.get();
            handOverBySwitch = true;
        } else {
            target = cur->m_outer;
        }
        if (target == nullptr) {
            fatal("a fiber ended with no fiber to return to");
        }
        // Owned: the ended fiber must outlive the hand-over even if its last other holder
        // lets go meanwhile.
        target->m_yielderHold = cur->shared_from_this();
        target->m_yielder = cur;
        target->m_yielderNextState = endState;
    }
    if (handOverBySwitch) {
        target->yieldTo(false, endState);
    } else {
        platform::SwitchToFiber(target->m_switchHandle);
    }
}

unsigned int Fiber::flsAlloc() {
    if (!g_flsEmulated.load(std::memory_order_acquire)) {
        const DWORD index = Veltan::FlsAlloc(nullptr);
        if (index != platform::FLS_OUT_OF_INDEXES) {
            FlsEmulation& e = flsEmulation();
            std::lock_guard lock(e.mutex);
            if (index >= e.native.size()) {
                e.native.resize(index + 1);
            }
            e.native[index] = true;
            return index;
        }
        const DWORD error = platform::GetLastError();
        if (error != platform::ERROR_CALL_NOT_IMPLEMENTED) {
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "FlsAlloc");
        }
        FlsEmulation& e = flsEmulation();
        std::lock_guard lock(e.mutex);
        if (!g_flsEmulated.load(std::memory_order_relaxed)) {
            enterEmulationLocked(e);
        }
    }
    FlsEmulation& e = flsEmulation();
    std::lock_guard lock(e.mutex);
    unsigned int index = 0;
    while (index < e.allocated.size() && e.allocated[index]) {
        ++index;
    }
    if (index == e.allocated.size()) {
        e.allocated.push_back(true);
        e.generations.push_back(0);
    }
    e.allocated[index] = true;
    e.generations[index] = ++e.lastGeneration;
    return index;
}

void Fiber::flsFree(unsigned int index) {
    if (!g_flsEmulated.load(std::memory_order_acquire)) {
        if (!Veltan::FlsFree(index)) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("FlsFree");
        }
        FlsEmulation& e = flsEmulation();
        std::lock_guard lock(e.mutex);
        if (index < e.native.size()) {
            e.native[index] = false;
        }
        return;
    }
    FlsEmulation& e = flsEmulation();
    std::lock_guard lock(e.mutex);
    if (e.generationLocked(index) == 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_INVALID_PARAMETER, "FlsFree");
    }
    if (index + 1 == e.allocated.size()) {
        e.allocated.resize(index);
        e.generations.resize(index);
    } else {
        e.allocated[index] = false;
        e.generations[index] = 0;
    }
}

void Fiber::flsSet(unsigned int index, std::intptr_t value) {
    if (!g_flsEmulated.load(std::memory_order_acquire)) {
        if (!Veltan::FlsSetValue(index, reinterpret_cast<void*>(value))) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("FlsSetValue");
        }
        return;
    }
    std::uint64_t generation;
    {
        FlsEmulation& e = flsEmulation();
        std::lock_guard lock(e.mutex);
        generation = e.generationLocked(index);
    }
    if (generation == 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_INVALID_PARAMETER, "FlsSetValue");
    }
    Fiber* cur = currentRaw();
    if (index >= cur->m_localValues.size()) {
        cur->m_localValues.resize(index + 1);
    }
    cur->m_localValues[index] = LocalValue{generation, value};
}

std::intptr_t Fiber::flsGet(unsigned int index) {
    if (!g_flsEmulated.load(std::memory_order_acquire)) {
        platform::LastErrorPreserver keep;
        return reinterpret_cast<std::intptr_t>(Veltan::FlsGetValue(index));
    }
    // A thread without a fiber has stored nothing: answer without making its main fiber.
    const Fiber* cur = currentFiberIfAny();
    if (cur == nullptr || index >= cur->m_localValues.size()) {
        return 0;
    }
    const LocalValue& local = cur->m_localValues[index];
    FlsEmulation& e = flsEmulation();
    std::lock_guard lock(e.mutex);
    return local.generation == e.generationLocked(index) ? local.value : 0;
}

Fiber::StatisticsForTesting Fiber::statisticsForTesting() {
    FiberGlobals& g = globals();
    return {g.allocStack, g.freeStack, g.max};
}

void Fiber::setFlsEmulationForTesting(bool on) {
    FlsEmulation& e = flsEmulation();
    std::lock_guard lock(e.mutex);
    if (on) {
        enterEmulationLocked(e);
    } else {
        e.allocated.clear();
        e.generations.clear();
        g_flsEmulated.store(false, std::memory_order_release);
    }
}

}  // namespace Veltan
