/*
 * Forwards each stream call to the shared socket as one socket call, with no buffering, locking or
 * retry here. The Buffer forms turn the buffer into a list of pieces first, so data moves between
 * the socket and the buffer's own memory.
 */
#include "veltan/streams/socket.h"

#include <vector>

#include <boost/signals2/connection.hpp>

#include "veltan/streams/buffer.h"

namespace Veltan {

void SocketStream::close(CloseType type) {
    if (!m_socket || !m_own) {
        return;
    }
    switch (type) {
        case READ:
            m_socket->shutdown(platform::SD_RECEIVE);
            break;
        case WRITE:
            m_socket->shutdown(platform::SD_SEND);
            break;
        default:
            m_socket->shutdown(platform::SD_BOTH);
            break;
    }
}

std::size_t SocketStream::read(void* buffer, std::size_t length) {
    return m_socket->receive(buffer, length);
}

std::size_t SocketStream::read(Buffer& buffer, std::size_t length) {
    // Only the bytes that arrived become readable: with length 100 and 3 received, produce(3) is
    // called. If receive throws, produce is skipped and the buffer gains no readable data.
    std::vector<WsaBuffer> pieces = buffer.writeBuffers(length);
    int flags = 0;
    std::size_t received = m_socket->receive(pieces.data(), pieces.size(), &flags);
    buffer.produce(received);
    return received;
}

void SocketStream::cancelRead() {
    m_socket->cancelReceive();
}

std::size_t SocketStream::write(const void* buffer, std::size_t length) {
    return m_socket->send(buffer, length);
}

std::size_t SocketStream::write(const Buffer& buffer, std::size_t length) {
    // The const buffer keeps its data, so the caller must consume the returned count itself.
    std::vector<WsaBuffer> pieces = buffer.readBuffers(length);
    return m_socket->send(pieces.data(), pieces.size(), 0);
}

void SocketStream::cancelWrite() {
    m_socket->cancelSend();
}

boost::signals2::connection SocketStream::onRemoteClose(const std::function<void()>& slot) {
    return m_socket->onRemoteClose(slot);
}

}  // namespace Veltan
