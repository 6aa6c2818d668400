/*
 * Keeps a program connected to the service pipe. StartConnections builds a connection and opens
 * it; Connect then retries by timer until a server answers and its owner has been checked. When a
 * connection is destroyed, its destructor reports to the thread, which queues the next
 * StartConnections unless it is stopping.
 */
#include "service/pipe/pipe_client.h"

#include <wx/log.h>

#include "platform/locations.h"
#include "platform/namedpipe.h"
#include "platform/sharedlibrary.h"
#include "platform/wide.h"

namespace brelloc::pipe {

using namespace platform;

std::wstring ServicePipeName() {
    std::wstring code;
    utf8ToWide(productCodeName().c_str(), code);
    return L"\\\\.\\pipe\\" + code + L"backup";
}

PipeClientConnection::PipeClientConnection(PipeClientThread& thread)
    : PipeConnection(thread), m_client(thread) {
    // m_io owns the file; m_file is only a typed view of it and must not outlive it.
    auto file = std::make_unique<AsyncIOObjectFile>(thread.Manager());
    m_file = file.get();
    m_io = std::move(file);
}

PipeClientConnection::~PipeClientConnection() {
    m_client.Manager().CancelTimer(this);
    m_client.ConnectionEnded();
}

void PipeClientConnection::Open() {
    // This reference keeps the connection alive between retries. Connect gives it back on each
    // path that ends the attempts and keeps it when it schedules another.
    AddRef();
    Connect();
}

void PipeClientConnection::Connect() {
    if (!IsOpen() || m_client.ShuttingDown() || m_client.IsStopping()) {
        Release();
        return;
    }
    if (m_file->Open(m_client.PipeName())) {
        PipePeer peer{};
        // A zeroed peer has uid 0, so the lookup's success must be tested first, or a failed one
        // would pass for root.
        if (getNamedPipePeer(m_file->DataHandle(), &peer) &&
            (peer.uid == 0 || peer.uid == platform::effectiveUserId())) {
            StartIO();
            Release();
            return;
        }
        // Whoever holds the name is not the service: tell it nothing.
        wxLogWarning("The pipe server is not the service (uid %u); not connecting",
                     static_cast<unsigned>(peer.uid));
        Close();
        Release();
        return;
    }
    // Not listening (yet): try again shortly, on the pipe thread.
    m_client.Manager().ScheduleTimer(this, [this] { Connect(); });
}

void PipeClientConnection::SendFrame(const PipeFrame& frame) {
    if (IsOpen() && m_file->IsOpen()) {
        QueueAndSend(frame);
    }
}

void PipeClientConnection::OnMessage(const PipeMessageBase&) {}

PipeClientThread::PipeClientThread(std::wstring pipeName) : m_pipeName(std::move(pipeName)) {}

PipeClientThread::~PipeClientThread() {
    Shutdown();
}

void PipeClientThread::Shutdown() {
    // Set before waiting, so that a connection ending meanwhile does not start another.
    m_shuttingDown = true;
    Wait();
}

void PipeClientThread::StartConnections() {
    if (!m_shuttingDown && !IsStopping()) {
        MakeConnection()->Open();
    }
}

PipeClientConnection* PipeClientThread::MakeConnection() {
    return new PipeClientConnection(*this);
}

void PipeClientThread::ConnectionEnded() {
    if (!m_shuttingDown && !IsStopping()) {
        // Queued because the caller is still inside the old connection's destructor.
        Manager().QueueCallback([this] { StartConnections(); });
    }
}

}  // namespace brelloc::pipe
