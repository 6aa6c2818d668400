/*
 * Carries messages between the program's threads and the pipe's connections, with the port loop of
 * one thread doing the I/O. Outgoing messages wait in the broadcast or the targeted queue; a
 * callback on the loop empties the queue and passes each message to its connections, which write
 * it as a frame. Incoming bytes are cut into frames in each connection's receive buffer, decoded
 * and given to OnMessage, one frame per turn. Connections live by reference count: each dispatched
 * step or pending operation holds a reference, and Close gives up the one that stands for being
 * open. The thread's map holds plain pointers, which the connection's constructor and destructor
 * add and remove.
 */
#include "service/pipe/pipe_thread.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/namedpipe.h"
#include "platform/thread.h"
#include "veltan/log.h"

namespace brelloc::pipe {

using namespace platform;

namespace {

// Looked up once, on the first call; the initialisation of a local static is thread-safe, so it
// does not matter which thread comes first.
Veltan::Logger::ptr pipeLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:pipe");
    return log;
}

// Ids count up and are not handed out again, so a late reply to a closed connection cannot reach a
// newer one.
std::atomic<std::uint64_t> g_nextConnectionId{1};

}  // namespace

// ---- queues ----

template <class T>
void ThreadSafeQueue<T>::Push(std::unique_ptr<T> item) {
    std::lock_guard lock(m_mutex);
    m_items.push_back(std::move(item));
    // Only the step from empty to one item notifies, as the consumer drains the whole queue per
    // wake-up. The callback runs with the queue locked, so it should do no more than schedule the
    // draining.
    if (m_items.size() == 1 && m_notify) {
        m_notify();
    }
}

template <class T>
void ThreadSafeQueue<T>::PushAll(std::vector<std::unique_ptr<T>> items) {
    if (items.empty()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    // Taken before the loop: three items pushed to an empty queue leave a size of 3, so Push's
    // test for 1 would miss the wake-up.
    const bool wasEmpty = m_items.empty();
    for (auto& item : items) {
        m_items.push_back(std::move(item));
    }
    if (wasEmpty && m_notify) {
        m_notify();
    }
}

template <class T>
std::unique_ptr<T> ThreadSafeQueue<T>::Pop() {
    std::lock_guard lock(m_mutex);
    return PopLocked();
}

// The caller holds m_mutex. Kept apart from Pop so that a derived queue can take an item and
// update its own record under one lock. Returns null when the queue is empty.
template <class T>
std::unique_ptr<T> ThreadSafeQueue<T>::PopLocked() {
    if (m_items.empty()) {
        return nullptr;
    }
    std::unique_ptr<T> item = std::move(m_items.front());
    m_items.pop_front();
    return item;
}

template <class T>
void ThreadSafeQueue<T>::SetNotify(Notify notify) {
    std::lock_guard lock(m_mutex);
    m_notify = std::move(notify);
    // Items queued before the callback was set have woken nobody, and later pushes to the
    // non-empty queue would not either, so they are announced here. A null callback turns
    // notification off.
    if (!m_items.empty() && m_notify) {
        m_notify();
    }
}

template <class T>
std::size_t ThreadSafeQueue<T>::Size() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

// The member templates are defined in this source file, so a queue of another item type needs its
// own instantiation here to link.
template class ThreadSafeQueue<PipeMessageBase>;
template class ThreadSafeQueue<TargetedMessage>;

ThreadSafePipeMessageQueue::ThreadSafePipeMessageQueue(
    std::shared_ptr<const ServiceStateSettings> settings)
    : m_state(std::move(settings)) {}

ThreadSafePipeMessageQueue::~ThreadSafePipeMessageQueue() {
    while (Pop() != nullptr) {
    }
}

void ThreadSafePipeMessageQueue::Push(std::unique_ptr<PipeMessageBase> message) {
    // Thrown in the sender's thread, before the counter or the queue has changed.
    if (!message->FitsInFrame()) {
        throw PipeMessageTooLong(message->PayloadSize());
    }
    CountBackupProgress(*message);
    ThreadSafeQueue::Push(std::move(message));
}

void ThreadSafePipeMessageQueue::PushAll(std::vector<std::unique_ptr<PipeMessageBase>> messages) {
    // The whole batch is checked before anything is counted or queued, so one message that is too
    // long leaves both the counter and the queue as they were.
    for (const auto& message : messages) {
        if (!message->FitsInFrame()) {
            throw PipeMessageTooLong(message->PayloadSize());
        }
    }
    for (const auto& message : messages) {
        CountBackupProgress(*message);
    }
    ThreadSafeQueue::PushAll(std::move(messages));
}

// Counts when a message is queued, whereas m_state follows only when it is popped. A start
// followed by values 100 and 50 gives 150; the next start sets the count back to 0.
void ThreadSafePipeMessageQueue::CountBackupProgress(const PipeMessageBase& message) {
    if (message.type != PipeMessageType::PM_GENERIC) {
        return;
    }
    const auto& generic = static_cast<const PipeMessage&>(message);
    if (generic.id == PipeMessageId::QM_START_BACKUP) {
        m_backupBytesSent.store(0);
    } else if (generic.id == PipeMessageId::QM_SEND_DATA_PROCESSED) {
        m_backupBytesSent.fetch_add(generic.value);
    }
}

std::unique_ptr<PipeMessageBase> ThreadSafePipeMessageQueue::Pop() {
    // The record changes under the queue's lock, so a snapshot taken meanwhile either has a
    // message or has not seen it, never half of it.
    std::lock_guard lock(m_mutex);
    std::unique_ptr<PipeMessageBase> message = PopLocked();
    if (message && message->type == PipeMessageType::PM_GENERIC) {
        m_state.Apply(static_cast<const PipeMessage&>(*message));
    }
    return message;
}

std::unique_ptr<StatePipeMessage> ThreadSafePipeMessageQueue::GetStateMessage() const {
    std::lock_guard lock(m_mutex);
    return m_state.ToStateMessage();
}

void ThreadSafePipeMessageQueue::SetRestoresQueued(bool queued) {
    std::lock_guard lock(m_mutex);
    m_state.restoresQueued = queued;
}

// The connection is named by id, not by pointer, and looked up only when the queue is drained, so
// the caller need not keep it alive.
void PostTargetedMessage(std::uint64_t connection, std::unique_ptr<PipeMessageBase> message,
                         TargetedQueue& queue) {
    if (!message->FitsInFrame()) {
        throw PipeMessageTooLong(message->PayloadSize());
    }
    queue.Push(std::make_unique<TargetedMessage>(TargetedMessage{connection, std::move(message)}));
}

// ---- connection ----

PipeConnection::PipeConnection(PipeThread& thread)
    : m_thread(thread), m_id(g_nextConnectionId.fetch_add(1)), m_receive(kReceiveBufferSize) {
    thread.AddConnection(this);
}

PipeConnection::~PipeConnection() {
    m_thread.RemoveConnection(this);
}

void PipeConnection::Close() {
    bool open = true;
    // Only the first call gets past the exchange; a second would give back the same reference
    // twice. Release may delete the object, so a caller that touches members afterwards must hold
    // a reference of its own.
    if (m_open.compare_exchange_strong(open, false)) {
        // Pending operations end now and release what they hold.
        if (m_io) {
            m_io->CancelAll();
        }
        Release();
    }
}

void PipeConnection::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (m_refs.fetch_sub(1) == 1) {
        delete this;
    }
}

// Starts sending and reading as two independent chains, each with its own reference. The first
// SendNext also picks up frames that were queued while m_io was not yet set.
void PipeConnection::StartIO() {
    m_ioFlags = 0;
    AddRef();
    m_thread.Manager().Dispatch([this] { SendNext(); });
    AddRef();
    m_thread.Manager().Dispatch([this] { ReadHeader(); });
}

void PipeConnection::QueueAndSend(const PipeFrame& frame) {
    if (m_writeClosed) {
        return;
    }
    // If a write is under way, SendNext leaves the frame in the queue and the write's completion
    // sends it.
    m_sendQueue.push_back(frame);
    AddRef();
    SendNext();
}

// Holds the caller's reference, which it releases.
void PipeConnection::SendNext() {
    if (m_open && !m_writeClosed && (m_ioFlags & kWriting) == 0 && !m_sendQueue.empty() && m_io) {
        // A lone frame is written from its own buffer without a copy; m_sending keeps that buffer
        // alive until the write ends. Several waiting frames are joined into m_sendBuffer to save
        // writes.
        if (m_sendQueue.size() == 1) {
            m_sending = std::move(m_sendQueue.front());
            m_sendQueue.pop_front();
            m_sendData = m_sending->data();
            m_sendSize = m_sending->size();
        } else {
            m_sending.reset();
            m_sendBuffer.clear();
            // Only whole frames are joined. If the limit were 100 bytes, frames of 60, 30 and 20
            // would go out as one write of 90, and the last would wait.
            while (!m_sendQueue.empty() &&
                   m_sendBuffer.size() + m_sendQueue.front()->size() <= kSendBatchBytes) {
                const PipeBuffer& next = *m_sendQueue.front();
                m_sendBuffer.insert(m_sendBuffer.end(), next.begin(), next.end());
                m_sendQueue.pop_front();
            }
            m_sendData = m_sendBuffer.data();
            m_sendSize = m_sendBuffer.size();
        }
        m_sent = 0;
        // The write gets its own reference, since the caller's is released below. kWriting keeps a
        // second write from starting and replacing the buffer this one still reads.
        AddRef();
        m_ioFlags |= kWriting;
        m_io->Write(m_sendData, static_cast<DWORD>(m_sendSize),
                    [this](DWORD bytes, DWORD error) { OnWriteComplete(bytes, error); });
    }
    Release();
}

void PipeConnection::OnWriteComplete(DWORD bytes, DWORD error) {
    m_ioFlags &= ~kWriting;
    if (error == 0 && m_open) {
        // If 600 of 1000 bytes were taken, the next write starts at offset 600 for the remaining
        // 400, under the same reference.
        m_sent += bytes;
        if (m_sent < m_sendSize) {
            // A socket may take part of a frame: the rest follows before the next frame.
            m_ioFlags |= kWriting;
            m_io->Write(m_sendData + m_sent, static_cast<DWORD>(m_sendSize - m_sent),
                        [this](DWORD b, DWORD e) { OnWriteComplete(b, e); });
            return;
        }
        m_sending.reset();
        m_thread.Manager().Dispatch([this] { SendNext(); });  // keeps the write's reference
        return;
    }
    if ((error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) && m_open) {
        // Requests the peer sent before closing are still in the pipe: the read goes on and
        // its end closes the connection.
        m_writeClosed = true;
        m_sendQueue.clear();
        Release();
        return;
    }
    if (error != 0 && error != ERROR_OPERATION_ABORTED && m_open) {
        wxLogError("Failed WriteFile: %d", static_cast<int>(error));
    }
    // Close comes first: the write's reference keeps the object alive through it.
    Close();
    Release();
}

// Holds the caller's reference, which becomes the read's. One frame is handled per turn of the
// pipe thread, so that a busy peer does not hold up the others.
void PipeConnection::ReadHeader() {
    if (!m_open || !m_io) {
        Release();
        return;
    }
    if (HandleBufferedFrame()) {
        if (!m_open) {
            Release();
            return;
        }
        m_thread.Manager().Dispatch([this] { ReadHeader(); });  // the reference goes on
        return;
    }
    // False can also mean that an overlong frame closed the connection, and then no new read may
    // start.
    if (!m_open) {
        Release();
        return;
    }
    ReadMore();
}

// True when a frame was consumed, even one that could not be decoded. False when more bytes are
// needed, with nothing consumed, or when the length was refused.
bool PipeConnection::HandleBufferedFrame() {
    const std::size_t buffered = m_have - m_start;
    if (buffered < kPipeHeaderSize) {
        return false;
    }
    const PipeMessageHeader header = ReadPipeMessageHeader(m_receive.data() + m_start);
    if (header.length > kMaxPipePayload) {
        wxLogError("Pipe message too long for buffer.");
        Close();
        return false;
    }
    if (buffered < kPipeHeaderSize + header.length) {
        return false;
    }
    // The position moves past the frame before it is handled, so the payload begins header.length
    // bytes before the new m_start. It stays in place during the handling, as only ReadMore shifts
    // the buffer.
    m_start += kPipeHeaderSize + header.length;
    HandleFrame(m_receive.data() + m_start - header.length, header);
    return true;
}

void PipeConnection::ReadMore() {
    // What is left of a frame moves to the front, so that a whole frame always fits.
    if (m_start != 0) {
        // With m_start 80 and m_have 100, the 20 remaining bytes move to offset 0 and the read
        // continues at 20. The ranges may overlap, hence memmove.
        std::memmove(m_receive.data(), m_receive.data() + m_start, m_have - m_start);
        m_have -= m_start;
        m_start = 0;
    }
    m_ioFlags |= kReading;
    m_io->Read(m_receive.data() + m_have, static_cast<DWORD>(m_receive.size() - m_have),
               [this](DWORD bytes, DWORD error) { OnRead(bytes, error); });
}

// Every nonzero error returns true; its kind only decides what is logged. An ordinary end is
// silent unless a broken pipe leaves part of a frame behind.
bool PipeConnection::ReadFailed(DWORD error) {
    if (error == 0) {
        return false;
    }
    // A peer that closed with replies unread ends with a reset once its requests are read.
    bool quiet = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
                 error == WSAECONNRESET || error == ERROR_OPERATION_ABORTED || !m_open;
    const std::size_t buffered = m_have - m_start;
    if (!quiet) {
        wxLogError("Failed ReadFile: %d", static_cast<int>(error));
    } else if (buffered != 0 && error == ERROR_BROKEN_PIPE) {
        // The peer went away in the middle of a frame.
        wxLogError(buffered >= kPipeHeaderSize ? "Incomplete pipe message."
                                               : "Invalid pipe message header.");
    }
    return true;
}

void PipeConnection::OnRead(DWORD bytes, DWORD error) {
    m_ioFlags &= ~kReading;
    if (ReadFailed(error) || !m_open) {
        Close();
        Release();
        return;
    }
    m_have += bytes;
    ReadHeader();  // the read's reference goes on
}

void PipeConnection::HandleFrame(const std::uint8_t* payload, const PipeMessageHeader& header) {
    std::unique_ptr<PipeMessageBase> message = CreatePipeMessage(payload, header.length, header.id);
    if (!message) {
        return;  // undecodable frames are skipped; the next header follows
    }
    auto log = pipeLog();
    VELTAN_LOG_DEBUG(log) << "<- " << DumpToString(*message);
    // The message is destroyed on return, so a handler that works on later must copy what it
    // needs.
    OnMessage(*message);
}

// ---- thread ----

PipeThread::PipeThread(std::shared_ptr<const ServiceStateSettings> settings)
    : wxThread(wxTHREAD_JOINABLE),
      m_broadcast(std::move(settings)),
      m_manager(std::make_unique<AsyncIOManager>()) {}

PipeThread::~PipeThread() {
    // The loop has to end before the connections are closed from this thread. Notifications go
    // before the manager, because their callbacks use it.
    Wait();
    CloseAll();
    StopNotifications();
    m_manager.reset();
}

void PipeThread::StopNotifications() {
    m_broadcast.SetNotify(nullptr);
    m_targeted.SetNotify(nullptr);
}

void PipeThread::CloseAll() {
    // Pointers are collected first because Close may delete a connection, whose destructor takes
    // m_lock and erases it from the map.
    std::vector<PipeConnection*> open;
    {
        std::lock_guard lock(m_lock);
        for (auto& [id, connection] : m_connections) {
            open.push_back(connection);
        }
    }
    for (PipeConnection* connection : open) {
        connection->Close();
    }
}

void PipeThread::Run() {
    m_started = Create() == wxTHREAD_NO_ERROR && wxThread::Run() == wxTHREAD_NO_ERROR;
    if (!m_started) {
        wxLogError("Unable to start the pipe thread");
        // Without a thread Entry never runs, so the failure is reported from here.
        m_manager->MarkReady(false);
    }
}

void PipeThread::Wait() {
    m_stopping = true;
    if (m_started) {
        // Cleared so that a second call, such as the destructor's after an explicit Wait, does not
        // join again. Stop is given 30 seconds.
        m_started = false;
        m_manager->Stop(std::chrono::milliseconds(30000));
        wxThread::Wait();
    }
}

wxThread::ExitCode PipeThread::Entry() {
    platform::setThreadName(platform::GetCurrentThreadId(), "PipeThread");
    if (!m_manager->CreatePort()) {
        m_manager->MarkReady(false);
        return 0;
    }
    // Ready means listening: a client that starts after WaitReady finds the pipe.
    StartConnections();
    m_manager->MarkReady(true);
    // A message queued on another thread reaches the port loop in one hand-over; one queued by
    // the loop itself (a reply from a handler) runs after the current completion.
    m_broadcast.SetNotify([this] { m_manager->QueueCallback([this] { OnBroadcastQueued(); }); });
    m_targeted.SetNotify([this] { m_manager->QueueCallback([this] { OnTargetedQueued(); }); });
    m_manager->Run();
    // Connections still open end with the loop: their pending I/O cannot complete any more.
    CloseAll();
    // Their cancelled operations complete now and let the connections go.
    m_manager->Drain();
    return 0;
}

void PipeThread::AddConnection(PipeConnection* connection) {
    std::lock_guard lock(m_lock);
    m_connections[connection->Id()] = connection;
}

void PipeThread::RemoveConnection(PipeConnection* connection) {
    std::lock_guard lock(m_lock);
    if (m_connections.erase(connection->Id()) == 0) {
        wxLogWarning("Pipe thread could not find connection to remove.  Ignoring.");
    }
}

std::size_t PipeThread::ConnectionCount() const {
    std::lock_guard lock(m_lock);
    return m_connections.size();
}

void PipeThread::Broadcast(const PipeMessageBase& message) {
    std::vector<PipeConnection*> targets;
    {
        std::lock_guard lock(m_lock);
        for (auto& [id, connection] : m_connections) {
            targets.push_back(connection);
        }
    }
    auto log = pipeLog();
    VELTAN_LOG_DEBUG(log) << "->" << targets.size() << " " << DumpToString(message);
    // With nobody connected the message is dropped, but Pop has already applied a generic one to
    // the state that GetStateMessage reports.
    if (targets.empty()) {
        return;
    }
    // Encoded once; all targets are given the same frame.
    PipeFrame frame = MakePipeFrame(message);
    for (PipeConnection* connection : targets) {
        // A send may drop a connection; the others still get the message.
        connection->AddRef();
        connection->SendFrame(frame);
        connection->Release();
    }
}

void PipeThread::OnBroadcastQueued() {
    // Has to go on until the queue is empty, since a push to a non-empty queue sends no new
    // wake-up.
    while (std::unique_ptr<PipeMessageBase> message = m_broadcast.Pop()) {
        Broadcast(*message);
    }
}

void PipeThread::OnTargetedQueued() {
    while (std::unique_ptr<TargetedMessage> targeted = m_targeted.Pop()) {
        auto log = pipeLog();
        VELTAN_LOG_DEBUG(log) << "->T " << DumpToString(*targeted->message);
        PipeConnection* connection = nullptr;
        {
            std::lock_guard lock(m_lock);
            auto found = m_connections.find(targeted->connection);
            if (found != m_connections.end()) {
                connection = found->second;
                // Keeps the connection alive through Send, which may close it. Send runs after
                // m_lock is released, because removing a connection takes that lock.
                connection->AddRef();
            }
        }
        // Null means that the connection has gone; its message is dropped.
        if (connection != nullptr) {
            connection->Send(*targeted->message);
            connection->Release();
        }
    }
}

}  // namespace brelloc::pipe
