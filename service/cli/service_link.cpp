/*
 * Carries messages between a command's thread and the service through a pipe client thread.
 * Connection callbacks set the connected and ended flags and fill the reply queue under one mutex,
 * and a condition variable wakes the waiting command. Outgoing messages go through the broadcast
 * queue, and the sender polls the pipe thread until they are written. Both flags only ever go from
 * false to true, so one thread object serves a single conversation. The last functions format CSV
 * rows and use none of this state.
 */
#include "service/cli/service_link.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <wx/log.h>

namespace brelloc::cli {

using pipe::PipeMessageBase;

ServicePipeClientConnection::ServicePipeClientConnection(ServicePipeClientThread& thread)
    : PipeClientConnection(thread), m_owner(thread) {}

// The end of a conversation is detected here, by the connection's destruction, so the owner must
// still be alive at this point.
ServicePipeClientConnection::~ServicePipeClientConnection() {
    m_owner.SetEnded(this);
}

// The base class starts first, so a command woken by SetConnected finds I/O already started.
void ServicePipeClientConnection::StartIO() {
    PipeClientConnection::StartIO();
    m_started = true;
    m_owner.SetConnected(this);
}

// The queue needs a message it owns, since the reply is read later on another thread; hence the
// clone.
void ServicePipeClientConnection::OnMessage(const PipeMessageBase& message) {
    m_owner.Received(message.Clone());
}

// An empty queue is not enough, because the last message may still be in the middle of its write.
bool ServicePipeClientConnection::Idle() const {
    return QueuedCount() == 0 && (m_ioFlags & kWriting) == 0;
}

ServicePipeClientThread::ServicePipeClientThread(std::wstring pipeName, bool keepReplies)
    : PipeClientThread(std::move(pipeName)), m_keepReplies(keepReplies) {}

pipe::PipeClientConnection* ServicePipeClientThread::MakeConnection() {
    auto* connection = new ServicePipeClientConnection(*this);
    m_connection = connection;
    return connection;
}

void ServicePipeClientThread::SetConnected(ServicePipeClientConnection* connection) {
    std::lock_guard lock(m_mutex);
    // One conversation: a connection made after the first one ended counts for nothing.
    (void)connection;
    if (!m_connected && !m_ended) {
        m_connected = true;
        m_changed.notify_all();
    }
}

// A connection destroyed before StartIO does not end the conversation: m_connected is still false,
// so WaitConnected keeps waiting until its deadline. m_connection is changed outside the lock
// because only the pipe thread uses it.
void ServicePipeClientThread::SetEnded(ServicePipeClientConnection* connection) {
    if (m_connection == connection) {
        m_connection = nullptr;
    }
    std::lock_guard lock(m_mutex);
    if (m_connected && !m_ended) {
        m_ended = true;
        m_changed.notify_all();
    }
}

void ServicePipeClientThread::Received(std::unique_ptr<PipeMessageBase> message) {
    if (!m_keepReplies) {
        return;
    }
    std::lock_guard lock(m_mutex);
    if (!m_ended) {
        m_replies.push_back(std::move(message));
        m_changed.notify_all();
    }
}

// Stays true after the connection has ended, since m_connected is never reset; Connected is the
// check for a live one.
bool ServicePipeClientThread::WaitConnected(ReplyClock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_until(lock, deadline, [this] { return m_connected; });
    return m_connected;
}

bool ServicePipeClientThread::Connected() const {
    std::lock_guard lock(m_mutex);
    return m_connected && !m_ended;
}

// Replies queued before the connection ended are still handed out, one per call. Null comes only
// when the queue is empty.
std::unique_ptr<PipeMessageBase> ServicePipeClientThread::NextMessage(
    ReplyClock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_until(lock, deadline, [this] { return !m_replies.empty() || m_ended; });
    if (m_replies.empty()) {
        return nullptr;
    }
    auto message = std::move(m_replies.front());
    m_replies.pop_front();
    return message;
}

// The message passes from the broadcast queue to the connection, so both must be empty. Without a
// connection the answer is false, as nothing shows that the message went out.
bool ServicePipeClientThread::WrittenOnPipeThread() {
    return BroadcastQueue().Size() == 0 && m_connection != nullptr && m_connection->Idle();
}

bool ServicePipeClientThread::SendAndWait(const PipeMessageBase& message,
                                          ReplyClock::time_point deadline) {
    // Both checks are needed: WaitConnected also succeeds for a connection that has already ended.
    if (!WaitConnected(deadline) || !Connected()) {
        return false;
    }
    BroadcastQueue().Push(message);
    // The connection's state belongs to the pipe thread: ask there, every 10 ms.
    while (ReplyClock::now() < deadline && Connected()) {
        // The promise is shared with the callback because this function may give up at the
        // deadline while the callback is still queued; a local promise would be gone by the time
        // it ran.
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> written = answer->get_future();
        Manager().QueueCallback([this, answer] { answer->set_value(WrittenOnPipeThread()); });
        if (written.wait_until(deadline) != std::future_status::ready) {
            return false;
        }
        // Written counts only if the connection is still up; one that ended in the meantime gives
        // false.
        if (written.get()) {
            return Connected();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {

std::unique_ptr<ServicePipeClientThread> StartClient(const std::wstring& pipeName,
                                                     bool keepReplies) {
    // Waits until the thread's manager is ready, since callers go on to queue messages and
    // callbacks on it.
    auto thread = std::make_unique<ServicePipeClientThread>(pipeName, keepReplies);
    thread->Run();
    thread->Manager().WaitReady();
    return thread;
}

constexpr std::chrono::milliseconds kWriteLimit{5000};

std::atomic<std::chrono::milliseconds::rep> g_connectLimitMs{0};

}  // namespace

// Zero or a negative value selects the default, so with nothing set the result is 10000 ms.
std::chrono::milliseconds ConnectLimit() {
    const auto ms = g_connectLimitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kConnectLimit);
}

void SetConnectLimitForTesting(std::chrono::milliseconds limit) {
    g_connectLimitMs = limit.count();
}

CliServiceLink::CliServiceLink(std::wstring pipeName) : m_thread(StartClient(pipeName, true)) {}

// Shuts the thread down before its object is destroyed, because the connection's callbacks use
// that object's mutex and queue.
CliServiceLink::~CliServiceLink() {
    m_thread->Shutdown();
}

// The write limit starts only once the connection is made, so a slow connection does not use up
// the five seconds.
bool CliServiceLink::SendAndDrain(const PipeMessageBase& message) {
    if (!m_thread->WaitConnected(ReplyClock::now() + ConnectLimit())) {
        return false;
    }
    return m_thread->SendAndWait(message, ReplyClock::now() + kWriteLimit);
}

std::unique_ptr<PipeMessageBase> WaitForServiceMessage(CliServiceLink& link,
                                                       bool (*matches)(const PipeMessageBase&),
                                                       std::chrono::milliseconds limit) {
    if (!link.Thread().WaitConnected(ReplyClock::now() + ConnectLimit())) {
        wxLogError(
            "Could not connect to backup service within 10 seconds. The service may not be "
            "running or is unresponsive.");
        return nullptr;
    }
    // The limit covers the whole loop: skipped messages do not extend it, and time spent
    // connecting is not counted.
    const auto deadline = ReplyClock::now() + limit;
    while (auto message = link.Thread().NextMessage(deadline)) {
        if (matches(*message)) {
            return message;
        }
    }
    return nullptr;
}

std::optional<std::uint32_t> RequestResultOf(const PipeMessageBase& m, pipe::PipeMessageId id) {
    if (m.type != pipe::PipeMessageType::PM_GENERIC) {
        return std::nullopt;
    }
    // The type check above makes this cast valid. The value field names the request being
    // answered, so a result for another request is not mistaken for this one.
    const auto& generic = static_cast<const pipe::PipeMessage&>(m);
    if (generic.id != pipe::PipeMessageId::QM_REQUEST_RESULT || generic.value != pipe::toU32(id)) {
        return std::nullopt;
    }
    return generic.int1;
}

std::optional<std::uint32_t> AskForResult(CliServiceLink& link, const PipeMessageBase& request,
                                          pipe::PipeMessageId id, std::chrono::milliseconds limit) {
    if (!link.SendAndDrain(request)) {
        return std::nullopt;
    }
    // A reply that arrives while the request is still being drained is not lost; it waits in the
    // queue for this loop.
    const auto deadline = ReplyClock::now() + limit;
    while (auto message = link.Thread().NextMessage(deadline)) {
        if (auto result = RequestResultOf(*message, id)) {
            return result;
        }
    }
    return std::nullopt;
}

// One deadline covers connecting and all the writes. After the first failure the remaining
// messages are not sent, and an empty list reports only whether a connection was made.
bool PostToService(std::chrono::milliseconds limit,
                   std::vector<std::unique_ptr<PipeMessageBase>> messages,
                   const std::wstring& pipeName) {
    const auto deadline = ReplyClock::now() + limit;
    auto thread = StartClient(pipeName, false);
    bool written = thread->WaitConnected(deadline);
    for (const auto& message : messages) {
        written = written && thread->SendAndWait(*message, deadline);
    }
    thread->Shutdown();
    return written;
}

bool SendOneToService(std::unique_ptr<PipeMessageBase> message, const std::wstring& pipeName) {
    std::vector<std::unique_ptr<PipeMessageBase>> messages;
    messages.push_back(std::move(message));
    // The default connect limit of 10 s is cut to 5 s here, while a shorter test limit such as 200
    // ms is kept.
    return PostToService(std::min(ConnectLimit(), std::chrono::milliseconds(5000)),
                         std::move(messages), pipeName);
}

std::string CsvQuote(const std::string& value) {
    // The empty check must come first, since front and back need at least one character. An empty
    // value becomes "" and a"b becomes "a""b".
    const bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                       value.find_first_of(",\"\n\r") != std::string::npos;
    if (!quote) {
        return value;
    }
    std::string out = "\"";
    for (char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

// The fields a, an empty one and b,c give the row a,"","b,c". Without fields only the line feed is
// written.
void WriteCsvRow(std::ostream& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out << ',';
        }
        out << CsvQuote(fields[i]);
    }
    out << '\n';
}

}  // namespace brelloc::cli
