/*
 * Runs one thread that alternates between emptying the request queue and sleeping until it is
 * signalled. Schedule puts a request in the queue and then sets the event; the thread wakes and
 * Serve passes each request to its kind's handler. Stop raises a flag that Serve checks between
 * requests, then ends and joins the thread.
 */
#include "conf/worker/background_worker.h"

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "service/settings/cancellablethread.h"

namespace brelloc::conf {

class BackgroundWorker::Thread : public CancellableThread {
public:
    explicit Thread(BackgroundWorker& owner) : m_owner(owner) {}

protected:
    ExitCode Body() override {
        const platform::HANDLE waits[] = {GetCancelEvent(), m_owner.m_queued};
        while (!TestDestroy()) {
            m_owner.Serve();
            // Index 0 is the cancel event and is reported first when both are set; only index 1,
            // new work, continues the loop.
            if (platform::WaitForMultipleObjects(2, waits, 0, platform::INFINITE) !=
                platform::WAIT_OBJECT_0 + 1) {
                break;
            }
        }
        return nullptr;
    }

private:
    BackgroundWorker& m_owner;
};

BackgroundWorker::BackgroundWorker() : m_queued(platform::CreateEventW(nullptr, 0, 0, nullptr)) {}

BackgroundWorker::~BackgroundWorker() {
    Stop();
    if (m_queued != nullptr) {
        platform::CloseHandle(m_queued);
    }
}

void BackgroundWorker::SetHandler(RequestKind kind, Handler handler) {
    m_handlers[kind] = std::move(handler);
}

void BackgroundWorker::Start() {
    if (m_thread) {
        return;
    }
    m_stopping = false;
    m_thread = std::make_unique<Thread>(*this);
    m_thread->Run();
}

void BackgroundWorker::Stop() {
    // Set before Delete, so that Serve takes no further request once the running handler returns.
    m_stopping = true;
    if (m_thread) {
        m_thread->Delete();
        m_thread.reset();
    }
    m_queue.Clear();
}

void BackgroundWorker::Schedule(const BackgroundRequest& request) {
    m_queue.Schedule(request);
    platform::SetEvent(m_queued);
}

void BackgroundWorker::Serve() {
    // Several Schedule calls may leave just one signal, so one wake-up must drain the queue.
    while (!m_stopping) {
        std::optional<BackgroundRequest> request = m_queue.Next();
        if (!request) {
            return;
        }
        const auto found = m_handlers.find(request->kind);
        if (found != m_handlers.end()) {
            found->second(*request, m_queue.interrupts());
        }
        progressIndex = 0;
        m_queue.Finished();
    }
}

}  // namespace brelloc::conf
