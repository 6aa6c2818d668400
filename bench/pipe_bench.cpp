// The pipe protocol and transport: message encoding against memcpy, a request/reply round trip
// against a raw Unix-socket ping-pong of the same size, and a broadcast to 50 clients.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/locations.h"
#include "platform/namedpipe.h"
#include "service/pipe/pipe_server.h"
#include "service/pipe/service_state.h"
#include "testing/support/testing.h"

namespace {

using namespace brelloc::pipe;

// Measures each pipe path beside a plainer reference, so that the cost of the protocol shows as a
// difference between two figures. The encoding benchmarks build a message, then hand it to
// roundTrip or just its size to copyOnly. The socket benchmarks that use the service start it
// inside this process through Service, connect to it with connectTo and take frames off the stream
// with readFrame or FrameReader. A new connection's first frame is the state snapshot, which has
// to be consumed before replies or broadcasts are counted.
std::unique_ptr<PipeMessageBase> typicalState() {
    ServiceState state;
    state.Apply(PipeMessage(PipeMessageId::QM_BEGIN_PROCESSING, 0, 1 << 30, 1200, ""));
    state.Apply(PipeMessage(PipeMessageId::QM_PREPARE_FILE, "/home/ann/Documents/report-2026.odt"));
    state.Apply(PipeMessage(PipeMessageId::QM_SEND_FILE, "photo-0001.jpg", 4 << 20, 0));
    return state.ToStateMessage();
}

// The frame buffer lives outside the loop, so iterations reuse it. Parsing takes the id from the
// header and gets just the bytes after it, as a receiver would once it has split off the header.
void roundTrip(benchmark::State& st, const PipeMessageBase& message) {
    PipeBuffer frame;
    for (auto _ : st) {
        message.Serialize(frame);
        auto parsed =
            CreatePipeMessage(frame.data() + kPipeHeaderSize, frame.size() - kPipeHeaderSize,
                              ReadPipeMessageHeader(frame.data()).id);
        benchmark::DoNotOptimize(parsed);
    }
    // Each frame's bytes count once, although an iteration both writes and parses them; copyOnly
    // counts its bytes once too, which keeps the two throughputs comparable.
    st.SetBytesProcessed(st.iterations() * frame.size());
    st.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void copyOnly(benchmark::State& st, std::size_t size) {
    std::vector<char> from(size, 'x');
    std::vector<char> to(size);
    for (auto _ : st) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as seen from outside, so it can't drop the
        // memcpy as a dead store.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * size);
}

void BM_StateMessageSerializeParse(benchmark::State& st) {
    // The temporary message lives until the end of this full expression, so the reference held by
    // roundTrip stays valid for the whole run.
    roundTrip(st, *typicalState());
}
void BM_StateMessageMemcpy(benchmark::State& st) {
    PipeBuffer frame;
    // Encoded once, untimed, just to learn how many bytes the memcpy has to move.
    typicalState()->Serialize(frame);
    copyOnly(st, frame.size());
}
void BM_4KiBMessageSerializeParse(benchmark::State& st) {
    roundTrip(st, PipeMessage(PipeMessageId::QM_PREPARE_FILE, wxString(std::string(4076, 'x'))));
}
void BM_4KiBMessageMemcpy(benchmark::State& st) {
    copyOnly(st, kPipeHeaderSize + 4096);
}
BENCHMARK(BM_StateMessageSerializeParse);
BENCHMARK(BM_StateMessageMemcpy);
BENCHMARK(BM_4KiBMessageSerializeParse);
BENCHMARK(BM_4KiBMessageMemcpy);

// ---- over sockets ----

int connectTo(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    return fd;
}

// A stream socket may hand over fewer bytes than asked, so this loops until the count is met. End
// of stream or an error gives false, with the buffer perhaps partly filled; a size of 0 succeeds
// without a read, which is how a frame with an empty payload passes.
bool readExactly(int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one frame; its id.
std::uint32_t readFrame(int fd, std::vector<std::uint8_t>& payload) {
    std::uint8_t header[8];
    if (!readExactly(fd, header, 8)) {
        return ~0u;
    }
    PipeMessageHeader h = ReadPipeMessageHeader(header);
    payload.resize(h.length);
    // All ones stands for a stream that ended, whether in the header or in the payload.
    return readExactly(fd, payload.data(), h.length) ? h.id : ~0u;
}

// Frames read as the project's pipe connections read them: as much as the socket holds, up to
// 64 KiB a read, frames taken from the buffer.
class FrameReader {
public:
    explicit FrameReader(int fd) : m_fd(fd), m_buffer(64 * 1024) {}

    // The next frame's id (all ones at the end), its payload in `payload`.
    std::uint32_t next(std::vector<std::uint8_t>& payload) {
        // Bytes from m_start to m_have are unread. With 40 bytes held and frames of 16 (8 of
        // header, 8 of payload), two calls return without a read and leave m_start at 32; the
        // third finds a header but no payload and goes on to read more.
        for (;;) {
            const std::size_t buffered = m_have - m_start;
            if (buffered >= 8) {
                PipeMessageHeader h = ReadPipeMessageHeader(m_buffer.data() + m_start);
                if (buffered >= 8 + h.length) {
                    payload.assign(m_buffer.begin() + m_start + 8,
                                   m_buffer.begin() + m_start + 8 + h.length);
                    m_start += 8 + h.length;
                    return h.id;
                }
            }
            // The unread tail moves to the front so that the read has all the remaining room. A
            // frame must fit the 64 KiB buffer: with the buffer full the read would ask for 0
            // bytes, get 0 and look like the end.
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, buffered);
            m_have = buffered;
            m_start = 0;
            ssize_t n = ::read(m_fd, m_buffer.data() + m_have, m_buffer.size() - m_have);
            if (n <= 0) {
                return ~0u;
            }
            m_have += static_cast<std::size_t>(n);
        }
    }

private:
    int m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_have = 0;
};

struct Service {
    Service() {
        ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
        // Created after the variable is set, and the path below is worked out under the same
        // setting, so that server and clients agree on the socket's place.
        server = std::make_unique<PipeServerThread>(L"\\\\.\\pipe\\bench");
        server->Run();
        // Clients connect right after construction, and connectTo aborts when refused.
        server->Manager().WaitReady();
        path = platform::namedPipePath(L"\\\\.\\pipe\\bench");
    }
    ~Service() {
        // The server goes first, while its folder, the variable and the toolkit are still there;
        // the members then fall in reverse order, the toolkit last.
        server.reset();
        ::unsetenv(platform::kLocationRootVariable);
    }
    wxInitializer toolkit;  // the pipe thread is a toolkit thread
    testing_support::TempDir root;
    std::unique_ptr<PipeServerThread> server;
    std::filesystem::path path;
};

// Handlers that answer the login-token request at once, so that a round trip measures the pipe.
void BM_PipeRequestReply(benchmark::State& st) {
    Service service;
    int fd = connectTo(service.path);
    std::vector<std::uint8_t> payload;
    // Left unread, it would be taken for the first reply and every later read would lag one frame
    // behind.
    readFrame(fd, payload);  // the snapshot
    PipeBuffer request;
    PipeMessage(PipeMessageId::QM_REQUEST_LOGIN_TOKEN).Serialize(request);
    wxLog::EnableLogging(false);
    for (auto _ : st) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        readFrame(fd, payload);
    }
    wxLog::EnableLogging(true);
    ::close(fd);
}
// Much of the work happens on the server's thread, so wall time is measured and not this thread's
// CPU time.
BENCHMARK(BM_PipeRequestReply)->UseRealTime();

void BM_RawSocketPingPong(benchmark::State& st) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([fd = pair[1]] {
        char buffer[28];
        while (readExactly(fd, buffer, sizeof buffer)) {
            ::send(fd, buffer, 16, MSG_NOSIGNAL);  // the reply is a 16-byte frame
        }
    });
    char request[28] = {};
    char reply[16];
    for (auto _ : st) {
        ::send(pair[0], request, sizeof request, MSG_NOSIGNAL);
        readExactly(pair[0], reply, sizeof reply);
    }
    ::close(pair[0]);
    // Closing the other end first makes the echo thread's read return 0 and its loop end; its own
    // end stays open until it has finished.
    echo.join();
    ::close(pair[1]);
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Sums user and system time over all threads of the process: 1.25 s and 0.5 s give 1 + 0 +
    // 750000 / 1e6 = 1.75.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Covers the calling thread alone, so each reader has to call it for itself.
double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// 100,000 state-sized messages to 50 clients, paced so that no client falls 5000 behind. The
// clients read as the project's connections do (argument 1: buffered) or a frame at a time with
// two reads (0), to compare within one run.
void BM_Broadcast50Clients(benchmark::State& st) {
    const bool buffered = st.range(0) != 0;
    constexpr int kClients = 50;
    constexpr int kMessages = 100000;
    for (auto _ : st) {
        Service service;
        std::vector<int> fds;
        std::vector<std::thread> readers;
        std::atomic<long> slowest{0};
        std::vector<std::atomic<long>> counts(kClients);
        std::atomic<double> clientsCpu{0};
        for (int i = 0; i < kClients; ++i) {
            fds.push_back(connectTo(service.path));
            // The index and descriptor are captured by value, since the loop goes on and the
            // vector may reallocate while the thread runs.
            readers.emplace_back([&, i, fd = fds.back()] {
                std::vector<std::uint8_t> payload;
                FrameReader reader(fd);
                auto next = [&] {
                    return buffered ? reader.next(payload) : readFrame(fd, payload);
                };
                // The snapshot is neither counted nor charged to the client's CPU time.
                next();
                const double before = threadCpuSeconds();
                while (counts[i] < kMessages && next() != ~0u) {
                    ++counts[i];
                }
                clientsCpu.fetch_add(threadCpuSeconds() - before);
            });
        }
        auto minimum = [&] {
            long m = kMessages;
            for (auto& c : counts) {
                m = std::min(m, c.load());
            }
            return m;
        };
        double cpuBefore = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        for (int m = 1; m <= kMessages; ++m) {
            service.server->BroadcastQueue().Push(
                PipeMessage(PipeMessageId::QM_SEND_DATA_PROCESSED, std::uint64_t{65536}, 1));
            if (m % 2000 == 0) {
                // Checked every 2000 messages: at 6000 the producer waits until the slowest client
                // has 3000, then pushes up to 2000 more before the next check, hence the bound of
                // 5000.
                while (minimum() + 3000 < m) {
                    std::this_thread::yield();
                }
            }
        }
        for (auto& r : readers) {
            r.join();
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = cpuSeconds() - cpuBefore;
        st.counters["messages_per_s"] = kMessages / seconds;
        st.counters["deliveries_per_s"] = double(kMessages) * kClients / seconds;
        st.counters["process_cpu_us_per_message"] = cpu * 1e6 / kMessages;
        // The clients' share is their reads; the rest is the service's side (and the
        // producer's pushes).
        st.counters["clients_cpu_us_per_message"] = clientsCpu * 1e6 / kMessages;
        // Server and clients share one process, so the service's share is what remains after the
        // readers' own thread times are taken off.
        st.counters["service_cpu_us_per_message"] = (cpu - clientsCpu) * 1e6 / kMessages;
        for (int fd : fds) {
            ::close(fd);
        }
        slowest = minimum();
    }
}
BENCHMARK(BM_Broadcast50Clients)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
