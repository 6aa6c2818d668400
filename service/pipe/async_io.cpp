/*
 * Drives overlapped pipe I/O, queued callbacks, delayed timers and handle waits through one
 * completion port. Read, Write and Connect claim an operation and start it; its packet carries the
 * object's pointer as key, HandleOne passes it to OnCompletion, and Finish calls the handler. A
 * failure found while starting calls the handler directly, on the caller's thread. Waits run on
 * threads of their own, which only queue callbacks for the thread in Run or Drain. m_mutex guards
 * the queue, the timers and the wait blocks, and callbacks are called without it. CreatePort must
 * succeed before handles can be associated.
 */
#include "service/pipe/async_io.h"

#include <wx/log.h>

#include <algorithm>
#include <array>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/namedpipe.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "veltan/thread.h"

namespace brelloc::pipe {

using namespace platform;

namespace {

// Holds the manager constructed last; its destructor clears it.
std::atomic<AsyncIOManager*> g_current{nullptr};

// The port's key is either an object pointer or one of these three values. They sit at the very
// top of the address range, where no object can start, so HandleOne can tell them apart.
constexpr std::uintptr_t kStopKey = ~std::uintptr_t{0};           // -1
constexpr std::uintptr_t kCallbacksKey = ~std::uintptr_t{0} - 1;  // -2
constexpr std::uintptr_t kTimerKey = ~std::uintptr_t{0} - 2;      // -3
// In milliseconds, about 12.4 days. It stays below INFINITE, so a clamped timer wait cannot turn
// into an endless one.
constexpr DWORD kLongestWait = 1u << 30;

void logSystemError(const char* text, DWORD error) {
    wxLogError("%s (error %u: %s)", text, error, errorMessageText(error));
}

}  // namespace

// ---- handles ----

AsyncIOObjectHandle::~AsyncIOObjectHandle() {
    if (m_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_handle);
    }
}

// Lets one caller through per operation, atomically, so two threads cannot both use the same
// OVERLAPPED. Finish gives the claim back.
bool AsyncIOObjectHandle::Claim(Operation& op) {
    bool idle = false;
    return op.busy.compare_exchange_strong(idle, true);
}

// Ends an operation for both paths, the packet from the port and the failure at the start. The
// handler is moved out and busy is cleared before the call, so a handler can start the next read
// or write on the same operation. Nothing of op is touched once the handler runs.
void AsyncIOObjectHandle::Finish(Operation& op, DWORD bytes, DWORD error) {
    IOHandler handler = std::move(op.handler);
    auto connectHandler = std::move(op.connectHandler);
    op.handler = nullptr;
    op.connectHandler = nullptr;
    op.busy.store(false);
    if (handler) {
        handler(bytes, error);
    } else if (connectHandler) {
        connectHandler(error);
    }
}

// The handler is called in every outcome, possibly before Start returns. Buffer and object must
// stay alive until then, because the system uses the buffer and op.overlapped while the operation
// is pending.
void AsyncIOObjectHandle::Start(Operation& op, bool write, void* buffer, DWORD length,
                                IOHandler handler) {
    if (!Claim(op)) {
        // The running operation keeps its own handler and OVERLAPPED; only the new request is
        // turned down.
        handler(0, ERROR_BUSY);
        return;
    }
    op.handler = std::move(handler);
    op.overlapped = OVERLAPPED{};
    HANDLE data = DataHandle();
    if (data == nullptr || data == INVALID_HANDLE_VALUE) {
        Finish(op, 0, ERROR_PIPE_NOT_CONNECTED);
        return;
    }
    // A call that completes at once still delivers its packet through the port.
    BOOL ok = write ? WriteFile(data, buffer, length, nullptr, &op.overlapped)
                    : ReadFile(data, buffer, length, nullptr, &op.overlapped);
    if (!ok) {
        DWORD error = GetLastError();
        // Any other error means that nothing was started and no packet will come, so the operation
        // has to be finished here or it would stay busy for good.
        if (error != ERROR_IO_PENDING) {
            Finish(op, 0, error);
        }
    }
}

void AsyncIOObjectHandle::Read(void* buffer, DWORD length, IOHandler handler) {
    Start(m_read, false, buffer, length, std::move(handler));
}

void AsyncIOObjectHandle::Write(const void* buffer, DWORD length, IOHandler handler) {
    // WriteFile only reads the buffer.
    Start(m_write, true, const_cast<void*>(buffer), length, std::move(handler));
}

// Handlers are not called here: cancelled operations still deliver their packets, with an error,
// and finish through OnCompletion. The object must therefore live until those have been handled.
void AsyncIOObjectHandle::CancelAll() {
    HANDLE data = DataHandle();
    if (data != nullptr && data != INVALID_HANDLE_VALUE) {
        CancelIoEx(data, nullptr);
    }
    // A pending Connect runs on m_handle, while transfers run on the data handle. The comparison
    // avoids cancelling twice when both are the same.
    if (m_handle != INVALID_HANDLE_VALUE && m_handle != data) {
        CancelIoEx(m_handle, nullptr);
    }
}

// The address of the OVERLAPPED tells which operation ended, as reads and writes share one key. An
// address that matches neither is ignored.
void AsyncIOObjectHandle::OnCompletion(OVERLAPPED* overlapped, DWORD bytes, DWORD error) {
    if (overlapped == &m_read.overlapped) {
        Finish(m_read, bytes, error);
    } else if (overlapped == &m_write.overlapped) {
        Finish(m_write, bytes, error);
    }
}

// Takes ownership in both outcomes: the handle is closed on failure and kept for the destructor on
// success, so callers must not close it themselves.
bool AsyncIOObjectHandle::Adopt(HANDLE handle) {
    // A handle whose completions could never arrive would leave its end deaf: refuse it.
    if (!m_manager.Associate(handle, this)) {
        logSystemError("Failed to register handle for completion port", GetLastError());
        CloseHandle(handle);
        return false;
    }
    m_handle = handle;
    return true;
}

bool AsyncIOObjectFile::Open(const std::wstring& name) {
    HANDLE handle = openNamedPipe(name.c_str(), true);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    return Adopt(handle);
}

AsyncIOObjectNamedPipe::~AsyncIOObjectNamedPipe() = default;  // the instance owns m_data

bool AsyncIOObjectNamedPipe::Create(const std::wstring& name) {
    HANDLE handle =
        CreateNamedPipeW(name.c_str(), FILE_FLAG_OVERLAPPED | WRITE_DAC | PIPE_ACCESS_DUPLEX, 0,
                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    return Adopt(handle);
}

// Needed once a client is there: fetches the handle that carries the data and ties it to the same
// object, so transfer packets reach the same OnCompletion as the connect. Returns 0 or an error
// code, which Connect and OnCompletion pass to the handler.
DWORD AsyncIOObjectNamedPipe::AttachData() {
    m_data = namedPipeDataHandle(m_handle);
    if (m_data == nullptr) {
        return GetLastError();
    }
    if (!m_manager.Associate(m_data, this)) {
        DWORD error = GetLastError();
        logSystemError("Failed to register handle for completion port", error);
        return error;
    }
    return 0;
}

void AsyncIOObjectNamedPipe::Connect(ConnectHandler handler) {
    if (!Claim(m_connect)) {
        handler(ERROR_BUSY);
        return;
    }
    m_connect.connectHandler = std::move(handler);
    m_connect.overlapped = OVERLAPPED{};
    if (!ConnectNamedPipe(m_handle, &m_connect.overlapped)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            return;
        }
        // The client arrived before the call, so no packet will follow and the rest is done here.
        // The handler then receives ERROR_PIPE_CONNECTED, not 0, and has to take both as a
        // connection.
        if (error == ERROR_PIPE_CONNECTED) {
            DWORD attach = AttachData();
            Finish(m_connect, 0, attach == 0 ? error : attach);
            return;
        }
        Finish(m_connect, 0, error);
    }
}

void AsyncIOObjectNamedPipe::Disconnect() {
    if (m_handle != INVALID_HANDLE_VALUE && m_data != nullptr) {
        DisconnectNamedPipe(m_handle);
    }
}

void AsyncIOObjectNamedPipe::OnCompletion(OVERLAPPED* overlapped, DWORD bytes, DWORD error) {
    if (overlapped == &m_connect.overlapped) {
        if (error == 0) {
            // Attached before the handler runs, so that it can start reading or writing at once. A
            // failure to attach replaces the success code.
            error = AttachData();
        }
        Finish(m_connect, 0, error);
        return;
    }
    AsyncIOObjectHandle::OnCompletion(overlapped, bytes, error);
}

// ---- the manager ----

struct AsyncIOManager::WaitBlock {
    HANDLE event = nullptr;  // auto-reset; index 0 of every wait
    // These three lists run in parallel: entry i of each describes one wait, so they must grow and
    // shrink together under the manager's m_mutex.
    std::vector<HANDLE> handles;
    std::vector<IOCallback> callbacks;
    std::vector<bool> oneShot;
    // Moves forward only: Stop sets stopRequested, and the block's own thread answers with
    // stopped.
    enum class State { running, stopRequested, stopped } state = State::running;
    std::unique_ptr<Veltan::Thread> thread;
};

AsyncIOManager::AsyncIOManager() {
    g_current.store(this);
}

AsyncIOManager::~AsyncIOManager() {
    // The wait blocks use this object: they must have ended before it goes.
    while (!Stop(std::chrono::milliseconds(30000))) {
    }
    // Closed only after the wait threads have ended, since they post to the port through
    // QueueCallback.
    if (m_port != nullptr) {
        CloseHandle(m_port);
    }
    AsyncIOManager* self = this;
    // Clears the pointer only if it still names this manager; a newer one that has replaced it
    // stays current.
    g_current.compare_exchange_strong(self, nullptr);
}

AsyncIOManager* AsyncIOManager::Current() {
    return g_current.load();
}

bool AsyncIOManager::CreatePort() {
    // Run sets this again, so the port may be created on one thread and served on another.
    m_portThread = std::this_thread::get_id();
    m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    bool ok = m_port != nullptr && m_port != INVALID_HANDLE_VALUE;
    if (!ok) {
        // Null is the one mark for "no port" that Associate, Post, Run and Drain test.
        m_port = nullptr;
        logSystemError("Failed to create completion port", GetLastError());
    }
    return ok;
}

void AsyncIOManager::MarkReady(bool ok) {
    {
        // Changed under the mutex so that a waiter cannot test the old state, miss the
        // notification and sleep through its timeout.
        std::lock_guard lock(m_readyMutex);
        m_ready = ok ? Ready::ready : Ready::failed;
    }
    m_readyCv.notify_all();
}

bool AsyncIOManager::WaitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_readyMutex);
    m_readyCv.wait_for(lock, timeout, [this] { return m_ready != Ready::waiting; });
    if (m_ready == Ready::ready) {
        // One success can be collected once. A second call finds the state used, does not wait,
        // and returns false.
        m_ready = Ready::used;
        return true;
    }
    wxLogError("AsyncIOManager::WaitReady() failed: %08x (%d)",
               m_ready == Ready::waiting ? WAIT_TIMEOUT : WAIT_FAILED, GetLastError());
    return false;
}

// The object's address becomes the key of every packet from this handle, and HandleOne casts it
// back unchecked. The object must outlive the packets still to come.
bool AsyncIOManager::Associate(HANDLE handle, AsyncIOObject* object) {
    if (m_port == nullptr) {
        // Callers read GetLastError after a failure, so this path sets it too.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return CreateIoCompletionPort(handle, m_port, reinterpret_cast<ULONG_PTR>(object), 0) !=
           nullptr;
}

void AsyncIOManager::Post(std::uintptr_t key) {
    if (m_port != nullptr) {
        PostQueuedCompletionStatus(m_port, 0, key, nullptr);
    }
}

void AsyncIOManager::Run() {
    m_portThread = std::this_thread::get_id();
    if (m_port == nullptr) {
        return;
    }
    for (;;) {
        DWORD timeout = kLongestWait;
        {
            std::lock_guard lock(m_mutex);
            // A stop asked before the port existed posted its packet nowhere.
            if (m_stopping) {
                return;
            }
            if (!m_timers.empty()) {
                // Rounded up so the loop does not wake too early: with 0.4 ms left it waits 1 ms,
                // where rounding down would give 0 and spin until the timer is due. An overdue
                // timer gives a negative count, which the clamp turns into 0.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first -
                                                                         Clock::now());
                timeout =
                    static_cast<DWORD>(std::clamp<std::int64_t>(wait.count(), 0, kLongestWait));
            }
        }
        bool stop = false;
        HandleOne(timeout, stop);
        if (stop) {
            return;
        }
    }
}

// Returns true if a packet was handled, and false on a timeout, a stop or a broken port; stop
// tells the last two from the first. Drain relies on this to know when the port is empty.
bool AsyncIOManager::HandleOne(DWORD timeout, bool& stop) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    SetLastError(0);
    BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, timeout);
    DWORD error = ok ? 0 : GetLastError();
    // Without an OVERLAPPED no packet was taken. A failed call that does return one is a finished
    // operation that went wrong, and goes on to its object with the error code.
    if (!ok && overlapped == nullptr) {
        if (error != WAIT_TIMEOUT) {
            // The port is gone or broken: nothing more can arrive.
            logSystemError("Completion port failed", error);
            stop = true;
            return false;
        }
        // A timeout is the usual way for a timer to come due, as Run waits just until the first
        // one.
        RunDueTimers();
        return false;
    }
    switch (key) {
        case kStopKey:
            stop = true;
            return false;
        case kCallbacksKey:
            RunQueuedCallbacks();
            break;
        case kTimerKey:
            RunDueTimers();
            break;
        default:
            // The handler starts with a fresh count for Dispatch. Callbacks it queued run right
            // after it, before the next packet is fetched.
            m_nesting = 0;
            reinterpret_cast<AsyncIOObject*>(key)->OnCompletion(overlapped, bytes, error);
            RunQueuedCallbacks();
            RunDueTimers();
            break;
    }
    return true;
}

// Works off what is left without waiting: packets, queued callbacks, and timers whether due or
// not. It returns when a round finds no packet and both lists are empty.
void AsyncIOManager::Drain() {
    if (m_port == nullptr) {
        return;
    }
    // Stop packets left over are skipped; a broken port gives up after a few.
    for (int stops = 0; stops < 16;) {
        RunQueuedCallbacks();
        bool stop = false;
        if (HandleOne(0, stop)) {
            continue;
        }
        if (stop) {
            ++stops;
        } else {
            std::lock_guard lock(m_mutex);
            if (m_callbacks.empty() && m_timers.empty()) {
                return;
            }
        }
        // Timers still pending hold what their callbacks release: run them now.
        std::multimap<Clock::time_point, TimerEntry> timers;
        {
            std::lock_guard lock(m_mutex);
            // Swapped out so the callbacks run without the lock and can schedule new timers; those
            // land in the emptied map and are taken in the next round. The index goes too, as its
            // iterators belong to the old entries.
            timers.swap(m_timers);
            m_timerIndex.clear();
        }
        for (auto& [due, entry] : timers) {
            entry.callback();
        }
    }
}

// Calls directly while the count allows and queues beyond that, so handlers that dispatch one
// another cannot grow the stack without bound. The count is not lowered after a call; the loop
// sets it to 0 before each new handler or callback. With a limit of 3, the fourth call in a row
// would be queued.
void AsyncIOManager::Dispatch(IOCallback callback) {
    if (++m_nesting > kNestingLimit) {
        QueueCallback(std::move(callback));
    } else {
        callback();
    }
}

void AsyncIOManager::QueueCallback(IOCallback callback) {
    bool wasEmpty;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_callbacks.empty();
        m_callbacks.push_back(std::move(callback));
    }
    // One packet is enough for a whole batch, because RunQueuedCallbacks continues until the queue
    // is empty. Later additions to a non-empty queue need no wake-up.
    if (wasEmpty) {
        Post(kCallbacksKey);
    }
}

void AsyncIOManager::RunQueuedCallbacks() {
    for (;;) {
        IOCallback callback;
        {
            std::lock_guard lock(m_mutex);
            if (m_callbacks.empty()) {
                return;
            }
            callback = std::move(m_callbacks.front());
            // Taken out under the lock but called without it, so a callback can queue others; this
            // same loop picks them up.
            m_callbacks.pop_front();
        }
        m_nesting = 0;
        callback();
    }
}

// A key has at most one pending timer, and scheduling it again replaces the old one and restarts
// the delay. Timers with a null key are independent of each other and cannot be cancelled.
void AsyncIOManager::ScheduleTimer(const void* key, IOCallback callback) {
    bool earliest;
    {
        std::lock_guard lock(m_mutex);
        if (key != nullptr) {
            auto found = m_timerIndex.find(key);
            if (found != m_timerIndex.end()) {
                m_timers.erase(found->second);
                m_timerIndex.erase(found);
            }
        }
        auto due = Clock::now() + kTimerDelay;
        auto it = m_timers.emplace(due, TimerEntry{std::move(callback), key});
        if (key != nullptr) {
            m_timerIndex[key] = it;
        }
        earliest = it == m_timers.begin();
    }
    // The loop may be asleep with a timeout computed before this timer existed. The packet wakes
    // it, and Run then works out the shorter wait.
    if (earliest) {
        Post(kTimerKey);
    }
}

// Has no effect on a callback that RunDueTimers has already taken out, which may still run after
// this returns.
void AsyncIOManager::CancelTimer(const void* key) {
    std::lock_guard lock(m_mutex);
    auto found = m_timerIndex.find(key);
    if (found != m_timerIndex.end()) {
        m_timers.erase(found->second);
        m_timerIndex.erase(found);
    }
}

void AsyncIOManager::RunDueTimers() {
    for (;;) {
        IOCallback callback;
        {
            std::lock_guard lock(m_mutex);
            if (m_timers.empty() || m_timers.begin()->first > Clock::now()) {
                return;
            }
            auto it = m_timers.begin();
            // The index entry goes before the callback runs, so the callback can schedule the same
            // key again without touching an erased iterator.
            if (it->second.key != nullptr) {
                m_timerIndex.erase(it->second.key);
            }
            callback = std::move(it->second.callback);
            m_timers.erase(it);
        }
        m_nesting = 0;
        callback();
    }
}

// The callback runs on the port's thread, not on the waiting one. A repeating wait needs a handle
// that resets when a wait is satisfied; one that stays signalled would queue its callback again on
// every pass.
void AsyncIOManager::RegisterWait(HANDLE handle, bool oneShot, IOCallback callback) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        return;  // the blocks are going away
    }
    WaitBlock* block = nullptr;
    for (auto& b : m_blocks) {
        // Blocks already asked to stop are passed over, since their threads will not look at new
        // handles.
        if (b->handles.size() < kHandlesPerBlock && b->state == WaitBlock::State::running) {
            block = b.get();
            break;
        }
    }
    bool fresh = block == nullptr;
    if (fresh) {
        auto created = std::make_unique<WaitBlock>();
        created->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        block = created.get();
        m_blocks.push_back(std::move(created));
    }
    block->handles.push_back(handle);
    block->callbacks.push_back(std::move(callback));
    block->oneShot.push_back(oneShot);
    // Wakes the block's thread from its wait on the old list so that it copies the new one. For a
    // fresh block the event stays signalled and merely costs the first wait one extra round.
    SetEvent(block->event);
    if (fresh) {
        block->thread = std::make_unique<Veltan::Thread>([this, block] { WaitBlockThread(block); },
                                                         "pipe wait");
    }
}

void AsyncIOManager::WaitBlockThread(WaitBlock* block) {
    for (;;) {
        std::array<HANDLE, kHandlesPerBlock + 1> handles{};
        DWORD count;
        {
            std::lock_guard lock(m_mutex);
            handles[0] = block->event;
            count = static_cast<DWORD>(block->handles.size());
            // The wait runs on a copy because it cannot hold the lock, and RegisterWait may extend
            // the lists meanwhile. The event takes slot 0, so handle i of the block sits at i + 1.
            std::copy(block->handles.begin(), block->handles.end(), handles.begin() + 1);
        }
        DWORD result = WaitForMultipleObjects(count + 1, handles.data(), FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            {
                std::lock_guard lock(m_mutex);
                // The event has two meanings: without a stop request it only says that the list
                // has changed, and the loop copies it again.
                if (block->state != WaitBlock::State::stopRequested) {
                    continue;
                }
                block->state = WaitBlock::State::stopped;
            }
            m_stopCv.notify_all();
            return;
        }
        if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + count) {
            // The result counts from the event: WAIT_OBJECT_0 + 3 means handles[3], the third
            // registered handle.
            HANDLE signalled = handles[result - WAIT_OBJECT_0];
            IOCallback callback;
            {
                std::lock_guard lock(m_mutex);
                auto it = std::find(block->handles.begin(), block->handles.end(), signalled);
                if (it == block->handles.end()) {
                    continue;
                }
                std::size_t index = it - block->handles.begin();
                // A one-shot entry is removed before the next copy is made, so a handle that stays
                // signalled fires once. A repeating entry keeps its callback, which is why that
                // one is copied and not moved.
                if (block->oneShot[index]) {
                    callback = std::move(block->callbacks[index]);
                    block->handles.erase(block->handles.begin() + index);
                    block->callbacks.erase(block->callbacks.begin() + index);
                    block->oneShot.erase(block->oneShot.begin() + index);
                } else {
                    callback = block->callbacks[index];
                }
            }
            if (callback) {
                QueueCallback(std::move(callback));
            }
            continue;
        }
        wxLogError("Unexpected result for wait: 0x%08x", GetLastError());
        std::lock_guard lock(m_mutex);
        // One bad handle makes the whole wait fail, so each is probed alone and failing ones are
        // dropped without calling their callbacks. The index advances only past entries that are
        // kept: after erasing entry 1 of three, the former third is at 1 and is probed next.
        for (std::size_t i = 0; i < block->handles.size();) {
            if (WaitForSingleObject(block->handles[i], 0) == WAIT_FAILED) {
                wxLogError("Bad handle %p at %d; removing from waitBlock", block->handles[i],
                           static_cast<int>(i));
                block->handles.erase(block->handles.begin() + i);
                block->callbacks.erase(block->callbacks.begin() + i);
                block->oneShot.erase(block->oneShot.begin() + i);
            } else {
                ++i;
            }
        }
    }
}

// Ends the loop in Run and all wait threads. False means that some thread had not ended in time;
// the call can then be repeated, as the destructor does. Once a stop has succeeded, further calls
// return true at once.
bool AsyncIOManager::Stop(std::chrono::milliseconds timeout) {
    std::vector<WaitBlock*> blocks;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return true;
        }
        m_stopping = true;
        for (auto& block : m_blocks) {
            if (block->state == WaitBlock::State::running) {
                block->state = WaitBlock::State::stopRequested;
            }
            // Blocks left over from a timed-out attempt are collected again whatever their state.
            blocks.push_back(block.get());
        }
    }
    Post(kStopKey);
    for (WaitBlock* block : blocks) {
        SetEvent(block->event);
    }
    {
        std::unique_lock lock(m_mutex);
        // Waiting releases m_mutex, which the block threads need in order to set their state to
        // stopped.
        bool ended = m_stopCv.wait_for(lock, timeout, [&] {
            return std::all_of(blocks.begin(), blocks.end(),
                               [](WaitBlock* b) { return b->state == WaitBlock::State::stopped; });
        });
        if (!ended) {
            wxLogWarning("%u: AsyncIO Stop: waiting to shut-down",
                         static_cast<unsigned>(platform::GetCurrentThreadId()));
            // Without this reset the next call would return true at the top while threads were
            // still running.
            m_stopping = false;
            return false;
        }
    }
    for (WaitBlock* block : blocks) {
        if (block->thread) {
            // A thread still notifies m_stopCv after it has set stopped, so the state alone is not
            // enough; the join must come before the events are closed and the blocks freed.
            block->thread->join();
            block->thread.reset();
        }
    }
    std::lock_guard lock(m_mutex);
    for (auto& block : m_blocks) {
        if (block->event != nullptr) {
            CloseHandle(block->event);
        }
    }
    m_blocks.clear();
    return true;
}

}  // namespace brelloc::pipe
