#include "shell/service_pipe.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "service/pipe/mau_answer.h"
#include "service/pipe/pipe_client.h"

namespace Shell {

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageBase;
using brelloc::pipe::PipeMessageId;
using brelloc::pipe::PipeMessageType;

namespace {

class ShellPipeThread;

// The callbacks outlive each connection: a reconnect keeps them, and a caller waiting for an
// answer that the broken connection lost ends at its own time limit.
struct Callbacks {
    std::mutex lock;
    std::map<int, PipeMessageCallback> table;
    int nextId = 0;
};

class ShellPipeConnection final : public brelloc::pipe::PipeClientConnection {
public:
    ShellPipeConnection(ShellPipeThread& thread);
    ~ShellPipeConnection() override;
    void StartIO() override;
    void OnMessage(const PipeMessageBase& message) override;

private:
    ShellPipeThread& m_owner;
    bool m_started = false;
};

class ShellPipeThread final : public brelloc::pipe::PipeClientThread {
public:
    ShellPipeThread() : PipeClientThread(brelloc::pipe::ServicePipeName()) {}
    std::atomic<bool> connected{false};
    Callbacks callbacks;

private:
    brelloc::pipe::PipeClientConnection* MakeConnection() override {
        return new ShellPipeConnection(*this);
    }
};

// The service's last word on whether this user may restore here, while connected.
struct MauState {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<brelloc::pipe::MauAnswer> answer;
};
MauState& mauState() {
    static auto* s = new MauState;
    return *s;
}

ShellPipeConnection::ShellPipeConnection(ShellPipeThread& thread)
    : PipeClientConnection(thread), m_owner(thread) {}

ShellPipeConnection::~ShellPipeConnection() {
    if (m_started) {
        m_owner.connected = false;
        // The next connection asks again: a sign-in may record another user meanwhile.
        MauState& s = mauState();
        std::lock_guard<std::mutex> hold(s.lock);
        s.answer.reset();
    }
}

void ShellPipeConnection::StartIO() {
    PipeClientConnection::StartIO();
    m_started = true;
    m_owner.connected = true;
    // Asked at each connection: a menu has the answer before anyone needs it.
    m_owner.BroadcastQueue().Push(PipeMessage(PipeMessageId::QM_CHECK_MAU));
}

void ShellPipeConnection::OnMessage(const PipeMessageBase& message) {
    if (auto answer = brelloc::pipe::ReadMauAnswer(message)) {
        MauState& s = mauState();
        std::lock_guard<std::mutex> hold(s.lock);
        s.answer = std::move(answer);
        s.arrived.notify_all();
    }
    std::map<int, PipeMessageCallback> copy;
    {
        std::lock_guard<std::mutex> hold(m_owner.callbacks.lock);
        if (m_owner.callbacks.table.empty()) {
            return;
        }
        copy = m_owner.callbacks.table;
    }
    // Outside the lock: a callback may register or unregister, which takes effect from the
    // next message.
    for (auto& [id, callback] : copy) {
        callback(message);
    }
}

struct ConnectionState {
    std::mutex lock;  // guards `thread` and the toolkit's initialisation with it
    std::shared_ptr<ShellPipeThread> thread;
    bool toolkitReady = false;
};

ConnectionState& connectionState() {
    static auto* s = new ConnectionState;  // objects may outlive a detach in a careless host
    return *s;
}

std::shared_ptr<ShellPipeThread> currentThread() {
    ConnectionState& s = connectionState();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.thread;
}

}  // namespace

void StartServiceConnection() {
    ConnectionState& s = connectionState();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.thread) {
        return;
    }
    // The pipe thread is a toolkit thread: a host that never started the toolkit (the file
    // manager) gets its base part set up, once while the module is attached. Undone only when
    // the module detaches: the clean-up deletes every toolkit thread of the process. A host that
    // runs the toolkit itself (the configuration program) is left alone: starting it again
    // would make every running toolkit thread a stranger to itself.
    if (!s.toolkitReady && wxAppConsole::GetInstance() == nullptr) {
        s.toolkitReady = wxInitialize();
        if (!s.toolkitReady) {
            return;
        }
    }
    s.thread = std::make_shared<ShellPipeThread>();
    s.thread->Run();
}

void StopServiceConnection() {
    std::shared_ptr<ShellPipeThread> thread;
    {
        ConnectionState& s = connectionState();
        std::lock_guard<std::mutex> hold(s.lock);
        thread = std::move(s.thread);
    }
    if (!thread) {
        return;
    }
    thread->Shutdown();
    {
        std::lock_guard<std::mutex> hold(thread->callbacks.lock);
        thread->callbacks.table.clear();
    }
    thread.reset();
}

void ReleaseServiceConnectionToolkit() {
    StopServiceConnection();
    ConnectionState& s = connectionState();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.toolkitReady) {
        s.toolkitReady = false;
        wxUninitialize();
    }
}

bool ServiceConnected() {
    const auto thread = currentThread();
    return thread && thread->connected;
}

bool SendServiceMessage(const PipeMessageBase& message) {
    const auto thread = currentThread();
    if (!thread || !thread->connected) {
        return false;
    }
    try {
        thread->BroadcastQueue().Push(message);
    } catch (const brelloc::pipe::PipeMessageTooLong&) {
        wxLogError("A request for the service is too long; not sent");
        return false;
    }
    return true;
}

int RegisterPipeCallback(PipeMessageCallback callback) {
    const auto thread = currentThread();
    if (!thread) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(thread->callbacks.lock);
    const int id = thread->callbacks.nextId++;
    thread->callbacks.table.emplace(id, std::move(callback));
    return id;
}

void UnregisterPipeCallback(int id) {
    const auto thread = currentThread();
    if (!thread || id < 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(thread->callbacks.lock);
    thread->callbacks.table.erase(id);
}

std::optional<std::uint32_t> AskService(const PipeMessage& request,
                                        std::chrono::milliseconds timeout) {
    // Shared with the callback, which a dispatch already under way may still call after the
    // unregistration below.
    struct Answer {
        std::mutex lock;
        std::condition_variable arrived;
        std::optional<std::uint32_t> result;
    };
    auto answer = std::make_shared<Answer>();
    const std::uint32_t asked = brelloc::pipe::toU32(request.id);
    const int id = RegisterPipeCallback([answer, asked](const PipeMessageBase& message) {
        if (message.type != PipeMessageType::PM_GENERIC) {
            return;
        }
        const auto& generic = static_cast<const PipeMessage&>(message);
        if (generic.id != PipeMessageId::QM_REQUEST_RESULT || generic.value != asked) {
            return;
        }
        std::lock_guard<std::mutex> hold(answer->lock);
        if (!answer->result) {
            answer->result = static_cast<std::uint32_t>(generic.int1);
            answer->arrived.notify_all();
        }
    });
    if (id < 0) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> result;
    if (SendServiceMessage(request)) {
        std::unique_lock<std::mutex> hold(answer->lock);
        answer->arrived.wait_for(hold, timeout, [&] { return answer->result.has_value(); });
        result = answer->result;
    }
    UnregisterPipeCallback(id);
    return result;
}

std::optional<brelloc::pipe::MauAnswer> ServiceMauAnswer(std::chrono::milliseconds wait) {
    // Asked again at each call, for the next: another sign-in may have changed the answer. A
    // connection not made yet asks when it is.
    SendServiceMessage(PipeMessage(PipeMessageId::QM_CHECK_MAU));
    const bool serving = currentThread() != nullptr;
    MauState& s = mauState();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.answer && serving) {
        s.arrived.wait_for(hold, wait, [&] { return s.answer.has_value(); });
    }
    return s.answer;
}

}  // namespace Shell
