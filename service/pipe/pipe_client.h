// The client end of the service pipe, shared by every program that talks to the service.
//
// A PipeClientThread keeps one PipeClientConnection: it opens the pipe, retrying every 250 ms
// while the service is not listening, and writes what the thread's broadcast queue carries.
// When the service closes the pipe the connection ends and the thread builds a new one, so a
// client reconnects by itself after a service restart. Before anything is sent the client
// checks that the server end is the service's (root, or the client's own user for a service
// run by that user); any other server is refused and tried again later.
//
// Subclasses decide what a received message means (MakeConnection/OnMessage); the base ignores
// it. Threads: as pipe_thread.h; OnMessage runs on the pipe thread.
#pragma once

#include <string>

#include "service/pipe/pipe_thread.h"

namespace brelloc::pipe {

class PipeClientThread;

class PipeClientConnection : public PipeConnection {
public:
    PipeClientConnection(PipeClientThread& thread);
    ~PipeClientConnection() override;

    void Open() override;
    void SendFrame(const PipeFrame& frame) override;
    void OnMessage(const PipeMessageBase& message) override;

private:
    // Holds the caller's reference, which it releases.
    void Connect();

    PipeClientThread& m_client;
    AsyncIOObjectFile* m_file;
};

class PipeClientThread : public PipeThread {
public:
    explicit PipeClientThread(std::wstring pipeName);
    ~PipeClientThread() override;

    const std::wstring& PipeName() const { return m_pipeName; }
    // Stops the thread for good: no connection is built again.
    void Shutdown();
    bool ShuttingDown() const { return m_shuttingDown; }
    // Called on the pipe thread when the connection has ended.
    void ConnectionEnded();

protected:
    void StartConnections() override;
    // The connection to build; the default one ignores what it receives.
    virtual PipeClientConnection* MakeConnection();

private:
    std::wstring m_pipeName;
    std::atomic<bool> m_shuttingDown{false};
};

// "\\.\pipe\<code>backup", the service's pipe.
std::wstring ServicePipeName();

}  // namespace brelloc::pipe
