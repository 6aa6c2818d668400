// Fibers: execution contexts with stacks of their own that give up the processor only by an
// explicit switch. Everything asynchronous in the library is straight-line code on fibers.
//
// Fiber                  a fiber over the layer's OS fibers. Held by shared pointers; it may
//                        produce one to itself. A fiber lives as long as any holder (a scheduler
//                        queue, an I/O record, a lock's waiter list, the fiber it entered by
//                        `call`, the fiber it handed over to). Each thread gets a "main" fiber
//                        for its own stack on its first `currentFiber`, owned by the thread and
//                        released at its end.
// ThreadLocalStorageBase typed per-thread slot over the layer's TLS indexes; its instances are
//                        process-wide statics (the current scheduler and the scheduling fiber of
//                        the scheduler). The current fiber itself is kept in a plain
//                        thread-local, read without a call on the switching path.
//
// Switching. `call` runs a fiber until it yields back with `yield` or its function ends;
// `yieldTo` switches directly to a fiber (the scheduler's way). A switching fiber cannot update
// its own state once it has switched away, so every switch records it in the target as its
// yielder with the state it is to take; whichever code runs next on the target applies that
// state. An exception escaping a fiber's function is stored in the fiber (FAULTED) and rethrown,
// with the backtraces of both fibers joined, on the fiber that takes control: by `call` in the
// caller, or by `yieldTo` in the fiber recorded as terminate-outer. The OS fiber is created once:
// `reset` readies an ended fiber to run its (or a new) function on the same stack.
//
// Cost. `call` followed by `yield` allocates nothing, locks nothing, and touches no reference
// count when the caller is a thread's main fiber: the caller of `call` keeps the called fiber
// alive until `call` returns (as for any member function), so `yield` hands it back without a
// reference. `yieldTo` and the end of a function hand over a reference, since the fiber that
// switched away may lose its last other holder, on any thread, before its state is applied.
//
// Threads. A fiber runs on one thread at a time but may be resumed on another thread; switching
// fields are not locked, so a fiber must be switched to by one thread at a time (the scheduler
// sees to that). `state` may be read from any thread; the state a hand-over applies is
// published with release order, so a thread that reads SUSPENDED may switch to the fiber.
// The switching operations check none of their preconditions (target state, an outer fiber
// for `yield`); breaking them is outside the contract.
//
// Fiber-local storage: over the layer's Fls functions; where those report
// ERROR_CALL_NOT_IMPLEMENTED the process switches to an emulation that keeps the values in the
// fibers themselves. In both modes a slot reads 0 on a fiber that never set it, also after its
// index was freed and allocated again. Reading a slot leaves the last error unchanged and
// creates no fiber; setting one in the emulation makes the thread's main fiber, which holds
// the value.
//
// Throws: construction (API "CreateFiber"), the first `currentFiber` on a thread
// (API "ConvertThreadToFiber"), flsAlloc, flsFree, flsSet and the thread-local slots throw the
// library's exceptions mapped from the last error (veltan/exception.h); switching operations
// rethrow exceptions that crossed from other fibers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/types.h"
#include "veltan/statistics.h"

namespace Veltan {

namespace detail {
platform::DWORD tlsSlotAlloc();
void tlsSlotFree(platform::DWORD index);
void* tlsSlotGet(platform::DWORD index);
void tlsSlotSet(platform::DWORD index, void* value);
}  // namespace detail

// One per-thread value of a raw pointer type T; 0 (null) on a thread that never set it.
// Construction throws when no index is left (API "TlsAlloc"); `set` throws when the value
// cannot be stored (API "TlsSetValue"); `get` never throws and keeps the last error.
template <class T>
class ThreadLocalStorageBase {
public:
    ThreadLocalStorageBase() : m_index(detail::tlsSlotAlloc()) {}
    ~ThreadLocalStorageBase() { detail::tlsSlotFree(m_index); }
    ThreadLocalStorageBase(const ThreadLocalStorageBase&) = delete;
    ThreadLocalStorageBase& operator=(const ThreadLocalStorageBase&) = delete;

    T get() const { return static_cast<T>(detail::tlsSlotGet(m_index)); }
    void set(const T& value) { detail::tlsSlotSet(m_index, value); }

private:
    platform::DWORD m_index;
};

class Fiber : public std::enable_shared_from_this<Fiber> {
public:
    using ptr = std::shared_ptr<Fiber>;
    using weak_ptr = std::weak_ptr<Fiber>;

    // Values are fixed: the scheduler and parallel execution compare them.
    enum State : std::uint32_t {
        CREATED = 0,    // created or reset; the function has not started
        SUSPENDED = 1,  // switched away; may be resumed
        RUNNING = 2,
        FAULTED = 3,  // ended by an exception, or holds one to raise when it resumes
        FINISHED = 4,
    };

    // A fiber in CREATED whose OS fiber is made at once. The stack size is rounded up to whole
    // pages; 0 takes "fiber.defaultstacksize" (itself 0: the default reserve).
    explicit Fiber(std::function<void()> function, std::size_t stackSize = 0);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // The fiber running on this thread; on the thread's first call, its new main fiber.
    static ptr currentFiber();
    // The fiber running on this thread without taking a reference, or null on a thread that
    // has none yet (nothing is created). Keeps the last error. For diagnostics and for code
    // that must not turn a thread into a fiber.
    static Fiber* currentFiberIfAny();

    State state() const { return m_state.load(std::memory_order_acquire); }

    // Runs this fiber (CREATED or SUSPENDED) until it yields or its function ends; rethrows an
    // exception it ended with. The caller keeps this fiber alive until it returns.
    void call();
    // Stores `exception` in this fiber, then `call`: the fiber raises it where it resumes (at
    // the start of its function if it had not started).
    void callWithException(std::exception_ptr exception);
    // Switches from the current fiber back to the fiber that entered it by `call`.
    static void yield();
    // Switches directly to this fiber (CREATED or SUSPENDED), leaving the caller SUSPENDED.
    // With returnToCallerAtEnd the caller also receives control when the chain of fibers it
    // switches to ends. Returns the fiber that later switched back, or empty.
    ptr yieldTo(bool returnToCallerAtEnd);

    // Readies a fiber in CREATED, FINISHED or FAULTED to run again on the same OS fiber; the
    // second form also replaces the function (an empty one drops the old).
    void reset();
    void reset(std::function<void()> function);

    // Fiber-local storage: process-wide indexes, one value per fiber.
    static unsigned int flsAlloc();
    static void flsFree(unsigned int index);
    static void flsSet(unsigned int index, std::intptr_t value);
    static std::intptr_t flsGet(unsigned int index);

    // Tests only: the statistics fed here, and a switch between the two fiber-local storage
    // modes. Indexes allocated from the system's storage stay allocated in the emulation (their
    // values start at 0); indexes allocated in the emulation must be freed before the switch.
    struct StatisticsForTesting {
        AverageMinMaxStatistic<std::uint32_t>* allocStack;
        AverageMinMaxStatistic<std::uint32_t>* freeStack;
        MaxStatistic<std::uint32_t>* max;
    };
    static StatisticsForTesting statisticsForTesting();
    static void setFlsEmulationForTesting(bool on);

private:
    // A value of an emulated slot, valid while `generation` is that of its index.
    struct LocalValue {
        std::uint64_t generation = 0;
        std::intptr_t value = 0;
    };

    Fiber();  // the calling thread's main fiber

    // The current fiber without taking a reference (switches keep only raw pointers on the
    // stack: a fiber that is never resumed must not keep anything alive).
    static Fiber* currentRaw();
    bool isCreated() const;  // owns an OS fiber of its own (not a thread's main fiber)
    void initStack();        // creates the OS fiber unless it exists
    void freeStack();
    // With targetState FINISHED or FAULTED: the hand-over of an ending fiber, which resumes
    // only when reset and entered again.
    ptr yieldTo(bool returnToCallerAtEnd, State targetState);
    // Applies the pending state to the fiber that switched here; moves the reference that kept
    // it alive, if any, into `hold`, and its stored exception into `exception` when asked.
    Fiber* takeYielder(ptr& hold, std::exception_ptr* exception = nullptr);
    static void entryPoint();  // one run of the function on the fiber's own stack
    // Raises the exception stored for this fiber, once.
    [[noreturn]] static void raisePending(Fiber* fiber);
    // Hands control to the outer or terminate-outer fiber when the function has ended.
    static void exitPoint(Fiber* cur, State endState);

    std::function<void()> m_function;
    // Ownership of the OS fiber: null while none exists (or the thread already was a fiber
    // when its main fiber was made); equal to m_switchHandle for a main fiber that converted
    // the thread; another non-null value for a created fiber.
    void* m_stack = nullptr;
    void* m_switchHandle = nullptr;
    std::size_t m_stackSize = 0;
    std::atomic<State> m_state;
    State m_yielderNextState = SUSPENDED;
    // Switching fields: raw pointers, with a reference beside them wherever nothing else is
    // sure to keep the fiber alive (a thread owns its main fiber; the caller of `call` owns
    // the called fiber).
    Fiber* m_outer = nullptr;        // the fiber that entered this one by `call`, while it runs
    ptr m_outerHold;                 // a created outer fiber, kept while it waits in `call`
    Fiber* m_yielder = nullptr;      // the fiber that switched here, until its state is applied
    ptr m_yielderHold;               // it, unless it is this fiber's callee handing back by `yield`
    weak_ptr m_terminateOuter;       // gets control when the function ends with no outer fiber
    std::exception_ptr m_exception;  // the end exception, or one to raise when resumed
    std::vector<LocalValue> m_localValues;  // emulated fiber-local values
};

}  // namespace Veltan
