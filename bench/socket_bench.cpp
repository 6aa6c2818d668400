// Loopback throughput of the socket stack against the bare system calls it is built on.
//
// Both benchmarks send 1 MiB per iteration in 64 KiB writes to a sink thread, which drains the
// connection with blocking recv and answers one byte per MiB (so an iteration ends when the
// data has arrived). SocketStreamOnIOManager writes through a SocketStream over an overlapped
// socket on a one-thread IOManager (the benchmark thread runs it); RawBlockingSendRecv writes
// with blocking send on a plain Linux socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "veltan/iomanager_iocp.h"
#include "veltan/socket.h"
#include "veltan/streams/socket.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunksPerIteration = 16;  // 1 MiB

int listenLoopback(unsigned short& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Drains a connection, answering one byte per MiB received.
void sink(int fd) {
    std::vector<char> buffer(kChunk);
    size_t total = 0;
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
        total += static_cast<size_t>(n);
        while (total >= kChunk * kChunksPerIteration) {
            total -= kChunk * kChunksPerIteration;
            ::send(fd, "k", 1, MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

void SocketStreamOnIOManager(benchmark::State& state) {
    unsigned short port = 0;
    int listener = listenLoopback(port);
    Veltan::IOManager iom;
    Veltan::Address::ptr address = Veltan::Address::lookup("127.0.0.1:" + std::to_string(port))[0];
    Veltan::Socket::ptr socket = address->createSocket(iom);
    socket->connect(address);
    std::thread drain(sink, ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    Veltan::SocketStream stream(socket);
    std::vector<char> chunk(kChunk, 'x');
    char ack;
    for (auto _ : state) {
        for (size_t i = 0; i < kChunksPerIteration; ++i) {
            size_t written = 0;
            while (written < kChunk) {
                written += stream.write(chunk.data() + written, kChunk - written);
            }
        }
        stream.read(&ack, 1);
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kChunk * kChunksPerIteration));
    stream.close();
    drain.join();
    ::close(listener);
}
BENCHMARK(SocketStreamOnIOManager)->UseRealTime();

void RawBlockingSendRecv(benchmark::State& state) {
    unsigned short port = 0;
    int listener = listenLoopback(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::thread drain(sink, ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    std::vector<char> chunk(kChunk, 'x');
    char ack;
    for (auto _ : state) {
        for (size_t i = 0; i < kChunksPerIteration; ++i) {
            size_t written = 0;
            while (written < kChunk) {
                ssize_t n = ::send(fd, chunk.data() + written, kChunk - written, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("send failed");
                    break;
                }
                written += static_cast<size_t>(n);
            }
        }
        ::recv(fd, &ack, 1, 0);
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kChunk * kChunksPerIteration));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    drain.join();
    ::close(listener);
}
BENCHMARK(RawBlockingSendRecv)->UseRealTime();

}  // namespace
