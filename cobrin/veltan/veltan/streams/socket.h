// SocketStream: the full-duplex stream over a connected Socket, the innermost stream of every
// HTTP connection (time-out and TLS streams stack on it).
//
// Reads and writes are single socket calls (a Buffer's pieces go to one scatter or gather
// call, without copying); a read of 0 bytes means the peer closed its side. Supports half
// close: close(READ) and close(WRITE) shut down one direction of the socket, close(BOTH) both
// — only when the stream owns the socket (the default); otherwise close does nothing. Seek,
// size, truncate, find and unread are not supported; flush does nothing.
//
// Ownership: shares the socket. Threads: one read and one write may run at once on two fibers;
// cancelRead and cancelWrite (permanent, see Socket) come from other fibers. Errors: the
// socket's exceptions pass unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "veltan/socket.h"
#include "veltan/streams/stream.h"

namespace Veltan {

class SocketStream : public Stream {
public:
    using ptr = std::shared_ptr<SocketStream>;

    explicit SocketStream(Socket::ptr socket, bool own = true)
        : m_socket(std::move(socket)), m_own(own) {}

    bool supportsHalfClose() override { return true; }
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }

    void close(CloseType type = BOTH) override;
    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    void cancelRead() override;
    std::size_t write(const void* buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    void cancelWrite() override;
    void flush(bool /*flushParent*/ = true) override {}
    boost::signals2::connection onRemoteClose(const std::function<void()>& slot) override;

    const Socket::ptr& socket() const { return m_socket; }

private:
    Socket::ptr m_socket;
    bool m_own;
};

}  // namespace Veltan
