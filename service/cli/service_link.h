// The command line's side of the service pipe: one client thread per conversation, its replies
// queued for the command's main thread, and the one-shot send of notifications.
//
// A wait for a reply ends when a message of the expected class arrives, when its limit runs
// out, or as soon as the connection that was made has ended: a service that went away answers
// nothing more. Replies are matched by class alone; other messages that arrive first
// (broadcasts, status) are dropped.
//
// Threads: the command's main thread uses CliServiceLink; the client thread only pushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/pipe/pipe_client.h"

namespace brelloc::cli {

using ReplyClock = std::chrono::steady_clock;

// The standard reply limit, and the login result's (which signs in with the account service).
inline constexpr std::chrono::minutes kReplyLimit{10};
inline constexpr std::chrono::minutes kLoginReplyLimit{30};
inline constexpr std::chrono::seconds kConnectLimit{10};

// The wait for the service's pipe to take a connection: kConnectLimit unless a test that reaches
// no service shortens it (a zero limit restores the default).
std::chrono::milliseconds ConnectLimit();
void SetConnectLimitForTesting(std::chrono::milliseconds limit);

class ServicePipeClientThread;

class ServicePipeClientConnection : public pipe::PipeClientConnection {
public:
    explicit ServicePipeClientConnection(ServicePipeClientThread& thread);
    ~ServicePipeClientConnection() override;
    void StartIO() override;
    void OnMessage(const pipe::PipeMessageBase& message) override;
    // Pipe thread only: nothing queued or being written.
    bool Idle() const;

private:
    ServicePipeClientThread& m_owner;
    bool m_started = false;
};

class ServicePipeClientThread : public pipe::PipeClientThread {
public:
    // Without `keepReplies` received messages are dropped (one-shot sends).
    ServicePipeClientThread(std::wstring pipeName, bool keepReplies);

    bool WaitConnected(ReplyClock::time_point deadline);
    bool Connected() const;
    // The next message (oldest first) or null at the deadline or once the connection ended.
    std::unique_ptr<pipe::PipeMessageBase> NextMessage(ReplyClock::time_point deadline);
    // Queues the message and waits until the connection has written it; false when there is
    // no connection or it ended or the deadline passed first.
    bool SendAndWait(const pipe::PipeMessageBase& message, ReplyClock::time_point deadline);

private:
    friend class ServicePipeClientConnection;
    pipe::PipeClientConnection* MakeConnection() override;
    void SetConnected(ServicePipeClientConnection* connection);
    void SetEnded(ServicePipeClientConnection* connection);
    void Received(std::unique_ptr<pipe::PipeMessageBase> message);
    bool WrittenOnPipeThread();

    const bool m_keepReplies;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    bool m_ended = false;
    ServicePipeClientConnection* m_connection = nullptr;  // pipe thread only
    std::deque<std::unique_ptr<pipe::PipeMessageBase>> m_replies;
};

// One conversation with the service: a connection made at construction, ended at destruction.
class CliServiceLink {
public:
    explicit CliServiceLink(std::wstring pipeName = pipe::ServicePipeName());
    ~CliServiceLink();
    CliServiceLink(const CliServiceLink&) = delete;
    CliServiceLink& operator=(const CliServiceLink&) = delete;

    // Writes one message, waiting up to 10 s for the connection and 5 s for the write.
    bool SendAndDrain(const pipe::PipeMessageBase& message);
    ServicePipeClientThread& Thread() { return *m_thread; }

private:
    std::unique_ptr<ServicePipeClientThread> m_thread;
};

// The first message of class R after the connection was made, or null (logged when no
// connection was made within 10 seconds).
std::unique_ptr<pipe::PipeMessageBase> WaitForServiceMessage(
    CliServiceLink& link, bool (*matches)(const pipe::PipeMessageBase&),
    std::chrono::milliseconds limit);

template <class R>
std::unique_ptr<R> WaitForServiceReply(CliServiceLink& link,
                                       std::chrono::milliseconds limit = kReplyLimit) {
    auto message = WaitForServiceMessage(
        link, [](const pipe::PipeMessageBase& m) { return dynamic_cast<const R*>(&m) != nullptr; },
        limit);
    return std::unique_ptr<R>(static_cast<R*>(message.release()));
}

// The result code of `m` when it is the QM_REQUEST_RESULT answering request `id`.
std::optional<std::uint32_t> RequestResultOf(const pipe::PipeMessageBase& m,
                                             pipe::PipeMessageId id);
// Sends `request` on `link` and waits for its QM_REQUEST_RESULT; none when the service could
// not be reached or ended the connection (or the limit passed) first. Other messages are
// dropped.
std::optional<std::uint32_t> AskForResult(CliServiceLink& link,
                                          const pipe::PipeMessageBase& request,
                                          pipe::PipeMessageId id,
                                          std::chrono::milliseconds limit = kReplyLimit);

// Writes the messages in order on a connection of their own and returns whether the service
// was reached within `limit` (and the messages written).
bool PostToService(std::chrono::milliseconds limit,
                   std::vector<std::unique_ptr<pipe::PipeMessageBase>> messages,
                   const std::wstring& pipeName = pipe::ServicePipeName());
bool SendOneToService(std::unique_ptr<pipe::PipeMessageBase> message,
                      const std::wstring& pipeName = pipe::ServicePipeName());

// One CSV field: quoted when it holds a comma, a quote, a line feed or a carriage return, is
// empty, or begins or ends with a space; quotes inside are doubled.
std::string CsvQuote(const std::string& value);
// The quoted fields joined by "," and a line feed.
void WriteCsvRow(std::ostream& out, const std::vector<std::string>& fields);

}  // namespace brelloc::cli
