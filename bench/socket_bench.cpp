// Loopback throughput of the socket stack against the bare system calls it is built on.
//
// Each benchmark sends 1 MiB per iteration in 64 KiB writes to a sink thread, which drains the
// connection with blocking recv and answers one byte per MiB (so an iteration ends when the
// data has arrived). SocketStreamOnIOManager writes through a SocketStream over an overlapped
// socket on a one-thread IOManager (the benchmark thread runs it); RawBlockingSendRecv writes
// with blocking send on a plain Linux socket. SocketStreamVsBlocking runs both in turn and
// reports their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/testing.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/socket.h"
#include "veltan/streams/socket.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunksPerIteration = 16;  // 1 MiB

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

// The client end of one loopback connection to a sink thread, through a SocketStream on a
// one-thread IOManager (the calling thread runs it).
class StreamSender {
public:
    StreamSender() {
        unsigned short port = 0;
        m_listener = testing_support::listenOnLoopback(4, port);
        Veltan::Address::ptr address =
            Veltan::Address::lookup("127.0.0.1:" + std::to_string(port))[0];
        Veltan::Socket::ptr socket = address->createSocket(m_iom);
        socket->connect(address);
        m_drain = std::thread(sink, ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
        m_stream = std::make_unique<Veltan::SocketStream>(socket);
    }
    ~StreamSender() {
        m_stream->close();
        m_drain.join();
        ::close(m_listener);
    }
    // Sends 1 MiB and waits for the sink's acknowledgement.
    void sendMiB() {
        for (size_t i = 0; i < kChunksPerIteration; ++i) {
            size_t written = 0;
            while (written < kChunk) {
                written += m_stream->write(m_chunk.data() + written, kChunk - written);
            }
        }
        char ack;
        m_stream->read(&ack, 1);
    }

private:
    int m_listener;
    Veltan::IOManager m_iom;
    std::thread m_drain;
    std::unique_ptr<Veltan::SocketStream> m_stream;
    std::vector<char> m_chunk = std::vector<char>(kChunk, 'x');
};

// The same with blocking send and recv on a plain Linux socket.
class RawSender {
public:
    RawSender() {
        unsigned short port = 0;
        m_listener = testing_support::listenOnLoopback(4, port);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_drain = std::thread(sink, ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ~RawSender() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_drain.join();
        ::close(m_listener);
    }
    // False when a send fails.
    bool sendMiB() {
        for (size_t i = 0; i < kChunksPerIteration; ++i) {
            size_t written = 0;
            while (written < kChunk) {
                ssize_t n = ::send(m_fd, m_chunk.data() + written, kChunk - written, MSG_NOSIGNAL);
                if (n <= 0) {
                    return false;
                }
                written += static_cast<size_t>(n);
            }
        }
        char ack;
        return ::recv(m_fd, &ack, 1, 0) == 1;
    }

private:
    int m_listener;
    int m_fd;
    std::thread m_drain;
    std::vector<char> m_chunk = std::vector<char>(kChunk, 'x');
};

void SocketStreamOnIOManager(benchmark::State& state) {
    StreamSender sender;
    for (auto _ : state) {
        sender.sendMiB();
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kChunk * kChunksPerIteration));
}
BENCHMARK(SocketStreamOnIOManager)->UseRealTime();

void RawBlockingSendRecv(benchmark::State& state) {
    RawSender sender;
    for (auto _ : state) {
        if (!sender.sendMiB()) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kChunk * kChunksPerIteration));
}
BENCHMARK(RawBlockingSendRecv)->UseRealTime();

// Both, alternating MiB by MiB so that both see the same machine load. Counters: each one's
// MiB/s and `vs_blocking`, the stream's time relative to the bare calls' (1.0 = as fast).
void SocketStreamVsBlocking(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    StreamSender stream;
    RawSender raw;
    double streamSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        stream.sendMiB();
        auto t1 = Clock::now();
        if (!raw.sendMiB()) {
            state.SkipWithError("send failed");
            break;
        }
        auto t2 = Clock::now();
        streamSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double mebibytes = static_cast<double>(state.iterations());
    state.counters["stream_MBps"] = mebibytes / streamSeconds;
    state.counters["blocking_MBps"] = mebibytes / rawSeconds;
    state.counters["vs_blocking"] = streamSeconds / rawSeconds;
}
BENCHMARK(SocketStreamVsBlocking)->UseManualTime()->Iterations(2000);

}  // namespace
