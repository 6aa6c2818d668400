// Pipe connections, the pipe thread that owns them, and its two outgoing queues.
//
// A PipeConnection reads frames and hands each decoded message to its subclass, and writes its
// queued messages one frame at a time. It keeps itself alive by reference counting: every
// pending read, write or connect and every dispatched call holds one reference, and the open
// flag holds one more; the last release destroys it.
//
// A PipeThread runs its AsyncIOManager's port loop on a thread of its own. Other threads talk
// to it only through its queues: the broadcast queue (every connection gets each message; the
// service's applies generic messages to its status record on the way) and the targeted queue
// (one message to one connection, named by its 64-bit id, which is never reused).
//
// Threads: connections and their I/O live on the pipe thread. Queues, Connection lookup and
// PostTargetedMessage may be used from any thread. Senders that queue a message over the
// frame limit get PipeMessageTooLong at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <wx/thread.h>

#include "platform/types.h"
#include "service/pipe/async_io.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/service_state.h"

namespace brelloc::pipe {

class PipeThread;

// A queue of owned items that tells its consumer when an item arrives in an empty queue.
template <class T>
class ThreadSafeQueue {
public:
    // Called under the queue's lock: it must only hand the work on (QueueCallback), never
    // touch the queue.
    using Notify = std::function<void()>;

    ThreadSafeQueue() = default;
    virtual ~ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    void Push(std::unique_ptr<T> item);
    // Appends `items` in their order with one notification at most.
    void PushAll(std::vector<std::unique_ptr<T>> items);
    std::unique_ptr<T> Pop();
    std::size_t Size() const;
    // Installs (or, with null, removes) the consumer's notification; called at once when the
    // queue already holds something. Once removed, no call of the old one is running or to come.
    void SetNotify(Notify notify);

protected:
    // With m_mutex held.
    std::unique_ptr<T> PopLocked();
    mutable std::mutex m_mutex;

private:
    std::deque<std::unique_ptr<T>> m_items;
    Notify m_notify;
};

// The broadcast queue, with the status record that follows every generic message it hands out.
class ThreadSafePipeMessageQueue : public ThreadSafeQueue<PipeMessageBase> {
public:
    explicit ThreadSafePipeMessageQueue(std::shared_ptr<const ServiceStateSettings> settings = {});
    ~ThreadSafePipeMessageQueue() override;
    // Throws PipeMessageTooLong for a message that no frame can carry.
    void Push(std::unique_ptr<PipeMessageBase> message);
    void Push(const PipeMessageBase& message) { Push(message.Clone()); }
    // Nothing is queued when one of them is too long.
    void PushAll(std::vector<std::unique_ptr<PipeMessageBase>> messages);
    std::unique_ptr<PipeMessageBase> Pop();
    // A snapshot of the record, consistent with the messages popped so far.
    std::unique_ptr<StatePipeMessage> GetStateMessage() const;
    // The record's restoresQueued, which no message sets.
    void SetRestoresQueued(bool queued);
    // The bytes QM_SEND_DATA_PROCESSED reported since the last QM_START_BACKUP, counted as they
    // are pushed: the job that posted them reads its total before a client has taken them all.
    std::uint64_t BackupBytesSent() const { return m_backupBytesSent.load(); }

private:
    void CountBackupProgress(const PipeMessageBase& message);

    ServiceState m_state;
    std::atomic<std::uint64_t> m_backupBytesSent{0};
};

struct TargetedMessage {
    std::uint64_t connection;
    std::unique_ptr<PipeMessageBase> message;
};
using TargetedQueue = ThreadSafeQueue<TargetedMessage>;

// Queues one message for one connection; dropped silently when that connection has gone.
// Throws PipeMessageTooLong for a message that no frame can carry.
void PostTargetedMessage(std::uint64_t connection, std::unique_ptr<PipeMessageBase> message,
                         TargetedQueue& queue);

class PipeConnection {
public:
    // Reads take what the peer has written up to this much, so that a peer that sends several
    // frames at once costs one read, not two a frame.
    static constexpr std::size_t kReceiveBufferSize = 64 * 1024;
    // Queued frames beyond the first are joined into writes of at most this size.
    static constexpr std::size_t kSendBatchBytes = 64 * 1024;

    explicit PipeConnection(PipeThread& thread);
    virtual ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    virtual void Open() = 0;
    // Queues the message's frame; the caller keeps its message. Throws PipeMessageTooLong.
    void Send(const PipeMessageBase& message) { SendFrame(MakePipeFrame(message)); }
    // Queues a frame, which several connections may share (a broadcast is serialised once).
    virtual void SendFrame(const PipeFrame& frame) = 0;
    virtual void StartIO();
    // The message is deleted when this returns.
    virtual void OnMessage(const PipeMessageBase& message) = 0;

    // Stops the connection: pending operations end and release their references.
    void Close();
    void AddRef() { m_refs.fetch_add(1); }
    void Release();

    std::uint64_t Id() const { return m_id; }
    bool IsOpen() const { return m_open; }
    std::size_t QueuedCount() const { return m_sendQueue.size(); }
    PipeThread& Thread() { return m_thread; }

protected:
    enum IOFlags : unsigned { kListening = 1, kWriting = 2, kReading = 4 };

    // Queues, then starts a write when none runs.
    void QueueAndSend(const PipeFrame& frame);
    void SendNext();
    void ReadHeader();

    PipeThread& m_thread;
    std::unique_ptr<AsyncIOObjectHandle> m_io;
    unsigned m_ioFlags = 0;

private:
    void ReadMore();
    void OnRead(platform::DWORD bytes, platform::DWORD error);
    // Handles the next whole frame in the receive buffer; false when there is none yet. Closes
    // the connection on a frame too long for the protocol.
    bool HandleBufferedFrame();
    void OnWriteComplete(platform::DWORD bytes, platform::DWORD error);
    void HandleFrame(const std::uint8_t* payload, const PipeMessageHeader& header);
    // True when the error ends the connection (it is then closed).
    bool ReadFailed(platform::DWORD error);

    const std::uint64_t m_id;
    std::atomic<bool> m_open{true};
    std::atomic<int> m_refs{1};
    std::vector<std::uint8_t> m_receive;
    std::size_t m_start = 0;  // the first byte not handled yet
    std::size_t m_have = 0;   // the end of what was read
    // What the running write sends: one queued frame as it is, or several copied into
    // m_sendBuffer, so that a client that fell behind gets them in one write.
    PipeFrame m_sending;
    PipeBuffer m_sendBuffer;
    const std::uint8_t* m_sendData = nullptr;
    std::size_t m_sendSize = 0;
    std::size_t m_sent = 0;
    std::deque<PipeFrame> m_sendQueue;
    // The peer stopped reading (it closed its end): nothing more is sent, but what it wrote
    // before closing is still read and handled until the read ends.
    bool m_writeClosed = false;
};

// A joinable toolkit thread: the toolkit must be initialised (wxInitializer or the program's
// application object) before one is run.
class PipeThread : public wxThread {
public:
    explicit PipeThread(std::shared_ptr<const ServiceStateSettings> settings = {});
    ~PipeThread() override;
    PipeThread(const PipeThread&) = delete;
    PipeThread& operator=(const PipeThread&) = delete;

    // Starts the thread that runs Entry; Wait stops the manager and joins it. Both hide the
    // toolkit's calls of the same names, which must not be used on a pipe thread.
    void Run();
    void Wait();
    // Set once the thread is being stopped: nothing new is started from then on.
    bool IsStopping() const { return m_stopping; }

    ThreadSafePipeMessageQueue& BroadcastQueue() { return m_broadcast; }
    TargetedQueue& TargetedQueueRef() { return m_targeted; }
    AsyncIOManager& Manager() { return *m_manager; }

    void AddConnection(PipeConnection* connection);
    void RemoveConnection(PipeConnection* connection);
    std::size_t ConnectionCount() const;

protected:
    ExitCode Entry() override;
    virtual void StartConnections() = 0;
    // Broadcast to every connection; the server overrides it to keep some messages to their
    // own user.
    virtual void Broadcast(const PipeMessageBase& message);
    // Connections by id; use on the pipe thread.
    std::unordered_map<std::uint64_t, PipeConnection*> m_connections;
    mutable std::mutex m_lock;

private:
    void CloseAll();
    void StopNotifications();
    void OnBroadcastQueued();
    void OnTargetedQueued();

    ThreadSafePipeMessageQueue m_broadcast;
    TargetedQueue m_targeted;
    std::unique_ptr<AsyncIOManager> m_manager;
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
};

}  // namespace brelloc::pipe
