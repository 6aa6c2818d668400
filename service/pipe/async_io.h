// The completion-port engine under every pipe end of a process, and the handles it drives.
//
// AsyncIOManager runs one port loop on the thread that calls Run (the pipe thread): I/O
// completions, queued callbacks and 250 ms one-shot timers all run there, so the pipe
// connections above need no locks for their I/O state. Wait blocks (threads waiting on up to
// 63 event handles each) hand a signalled handle's callback to the port thread.
//
// Threads: Run and Dispatch belong to the port thread. QueueCallback, ScheduleTimer,
// CancelTimer, RegisterWait, WaitReady and Stop may be called from any thread; callbacks never
// run under the manager's lock. Errors are logged through the toolkit's log functions; nothing
// here throws except std::bad_alloc.
//
// Ownership: one manager per process (Current), owned by its pipe thread. AsyncIOObjects are
// owned by their connections, which keep themselves alive while an operation is pending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/iocp.h"
#include "platform/types.h"

namespace brelloc::pipe {

using IOCallback = std::function<void()>;

class AsyncIOManager;

// A handle whose operations complete on the manager's port.
class AsyncIOObject {
public:
    virtual ~AsyncIOObject() = default;
    virtual void OnCompletion(platform::OVERLAPPED* overlapped, platform::DWORD bytes,
                              platform::DWORD error) = 0;
};

// Read and write operations on a handle; at most one of each in flight. A start while the
// operation is busy calls back at once with ERROR_BUSY; an immediate failure calls back at once
// with its error; everything else completes through the port.
class AsyncIOObjectHandle : public AsyncIOObject {
public:
    using IOHandler = std::function<void(platform::DWORD bytes, platform::DWORD error)>;

    explicit AsyncIOObjectHandle(AsyncIOManager& manager) : m_manager(manager) {}
    ~AsyncIOObjectHandle() override;

    void Read(void* buffer, platform::DWORD length, IOHandler handler);
    void Write(const void* buffer, platform::DWORD length, IOHandler handler);
    // Ends every pending operation (they complete with ERROR_OPERATION_ABORTED).
    void CancelAll();
    void OnCompletion(platform::OVERLAPPED* overlapped, platform::DWORD bytes,
                      platform::DWORD error) override;

    bool IsOpen() const { return m_handle != platform::INVALID_HANDLE_VALUE; }
    // The handle that carries the data (for a server pipe, the connected client's).
    virtual platform::HANDLE DataHandle() const { return m_handle; }

protected:
    struct Operation {
        platform::OVERLAPPED overlapped{};
        std::atomic<bool> busy{false};
        IOHandler handler;
        std::function<void(platform::DWORD)> connectHandler;
    };
    // Takes the handle and joins it to the port; false (handle closed) when it cannot join.
    bool Adopt(platform::HANDLE handle);
    bool Claim(Operation& op);
    void Start(Operation& op, bool write, void* buffer, platform::DWORD length, IOHandler handler);
    // Takes the handler and marks the operation idle before it is called.
    void Finish(Operation& op, platform::DWORD bytes, platform::DWORD error);

    AsyncIOManager& m_manager;
    platform::HANDLE m_handle = platform::INVALID_HANDLE_VALUE;
    Operation m_read;
    Operation m_write;
};

// The client end: the pipe opened as a file.
class AsyncIOObjectFile : public AsyncIOObjectHandle {
public:
    using AsyncIOObjectHandle::AsyncIOObjectHandle;
    // False when the pipe cannot be opened or cannot join the port.
    bool Open(const std::wstring& name);
};

// The service end: one listening instance that becomes one connection.
class AsyncIOObjectNamedPipe : public AsyncIOObjectHandle {
public:
    using ConnectHandler = std::function<void(platform::DWORD error)>;
    using AsyncIOObjectHandle::AsyncIOObjectHandle;
    ~AsyncIOObjectNamedPipe() override;

    // False when the instance cannot be created or cannot join the port.
    bool Create(const std::wstring& name);
    // Waits for a client; the handler gets 0, ERROR_PIPE_CONNECTED (535) or the error.
    void Connect(ConnectHandler handler);
    void Disconnect();
    void OnCompletion(platform::OVERLAPPED* overlapped, platform::DWORD bytes,
                      platform::DWORD error) override;
    platform::HANDLE DataHandle() const override { return m_data; }
    platform::HANDLE InstanceHandle() const { return m_handle; }

private:
    // Joins the connected client's data handle to the port: 0 or the error.
    platform::DWORD AttachData();

    Operation m_connect;
    platform::HANDLE m_data = nullptr;
};

class AsyncIOManager {
public:
    static constexpr std::chrono::milliseconds kTimerDelay{250};
    static constexpr unsigned kNestingLimit = 20;
    static constexpr std::size_t kHandlesPerBlock = 63;

    AsyncIOManager();
    ~AsyncIOManager();
    AsyncIOManager(const AsyncIOManager&) = delete;
    AsyncIOManager& operator=(const AsyncIOManager&) = delete;

    // The process's manager, or null.
    static AsyncIOManager* Current();

    // Makes the port. False (logged) when it cannot be made.
    bool CreatePort();
    // Reports the owner's start-up: ready, or failed (a failed port is never "ready").
    void MarkReady(bool ok);
    // Waits up to 60 s for MarkReady: true once, when the start-up succeeded; a second call
    // after a successful one gives false, as the ready signal is used up.
    bool WaitReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
    void Run();
    // After Run: handles what is already queued (completions of cancelled operations, queued
    // callbacks) without waiting, so that the objects they hold can go.
    void Drain();
    // Ends the wait blocks and the loop. False when the blocks did not end in time; the
    // manager can then be stopped again.
    bool Stop(std::chrono::milliseconds timeout);

    void Dispatch(IOCallback callback);
    void QueueCallback(IOCallback callback);
    // One-shot timer 250 ms from now. A key that has a pending timer has it replaced.
    void ScheduleTimer(const void* key, IOCallback callback);
    void CancelTimer(const void* key);
    void RegisterWait(platform::HANDLE handle, bool oneShot, IOCallback callback);
    // Joins a handle to the port with `object` as its completion target.
    bool Associate(platform::HANDLE handle, AsyncIOObject* object);

    bool IsPortThread() const { return std::this_thread::get_id() == m_portThread; }

private:
    struct TimerEntry {
        IOCallback callback;
        const void* key;
    };
    struct WaitBlock;

    using Clock = std::chrono::steady_clock;
    void RunQueuedCallbacks();
    void RunDueTimers();
    void WaitBlockThread(WaitBlock* block);
    void Post(std::uintptr_t key);
    // Handles one packet; false for the stop packet or when none came within the time-out.
    bool HandleOne(platform::DWORD timeout, bool& stop);

    platform::HANDLE m_port = nullptr;
    unsigned m_nesting = 0;
    std::thread::id m_portThread;

    std::mutex m_mutex;
    std::deque<IOCallback> m_callbacks;
    std::multimap<Clock::time_point, TimerEntry> m_timers;
    std::map<const void*, std::multimap<Clock::time_point, TimerEntry>::iterator> m_timerIndex;
    std::vector<std::unique_ptr<WaitBlock>> m_blocks;
    bool m_stopping = false;
    std::condition_variable m_stopCv;

    std::mutex m_readyMutex;
    std::condition_variable m_readyCv;
    enum class Ready { waiting, ready, failed, used } m_ready = Ready::waiting;
};

}  // namespace brelloc::pipe
