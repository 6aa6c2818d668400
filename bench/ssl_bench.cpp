// Bulk upload through SSLStream over a SocketStream (the product's path) to `openssl s_server`
// on loopback, next to the openssl tool's own client sending the same amount to the same kind
// of server. Counters: `ours_MBps` and `s_client_MBps` (MiB/s, handshake included on both
// sides; the Time column and bytes_per_second are ours alone) and `vs_s_client`, our time relative
// to s_client's (1.0 = as fast, below 1 = faster).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/testing.h"
#include "veltan/socket.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/ssl.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 64u << 20;

struct Workspace {
    Workspace() {
        char pattern[] = "/tmp/ssl-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir = pattern;
        std::string command = "cd " + dir.string() +
                              " && openssl req -x509 -newkey ec -pkeyopt "
                              "ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem "
                              "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                              ">/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("openssl req");
        }
    }
    ~Workspace() { fs::remove_all(dir); }
    fs::path dir;
};

// Standard input from `in` (a descriptor) or from the file `inFile`; standard output truncates
// `out`; standard error is thrown away.
pid_t spawn(const std::vector<std::string>& args, const std::string& inFile, const std::string& out,
            int in = -1) {
    testing_support::SpawnOptions options;
    options.input = in >= 0 ? testing_support::Redirection::descriptor(in)
                            : testing_support::Redirection::file(inFile);
    options.output = testing_support::Redirection::file(out);
    return testing_support::spawnProcess(args, options);
}

struct Server {
    pid_t pid;
    int port;
    int input;  // held open: at the end of its input s_server would end the connection
};

// s_server for one connection, its received data thrown away.
Server startServer(const Workspace& ws) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = testing_support::freeLoopbackPort();
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        std::string log = (ws.dir / "server.log").string();
        pid_t pid = spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", (ws.dir / "cert.pem").string(), "-key",
                           (ws.dir / "key.pem").string(), "-naccept", "1"},
                          "", log, in[0]);
        ::close(in[0]);
        for (int i = 0; i < 2000; ++i) {
            std::ifstream file(log);
            std::string seen((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
            if (seen.find("ACCEPT") != std::string::npos) {
                return {pid, port, in[1]};
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        testing_support::terminateProcess(pid, SIGKILL);
        ::close(in[1]);
    }
    throw std::runtime_error("s_server did not start");
}

void stopServer(const Server& server) {
    ::close(server.input);
    testing_support::terminateProcess(server.pid, SIGTERM);
}

double ourSeconds(const Workspace& ws, SSL_CTX* ctx) {
    Server server = startServer(ws);
    auto address = Veltan::Address::lookup("127.0.0.1:" + std::to_string(server.port)).front();
    auto start = Clock::now();
    {
        auto socket = address->createSocket();
        socket->connect(address);
        Veltan::SSLStream stream(std::make_shared<Veltan::SocketStream>(socket), true, true, ctx);
        stream.serverNameIndication("localhost");
        stream.connect();
        std::string block(65536, 'x');
        std::size_t sent = 0;
        while (sent < kBytes) {
            sent += stream.write(block.data(), block.size());
        }
        stream.flush();
        try {
            stream.close();
        } catch (...) {
            // A server that hangs up after our close_notify has still read everything.
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stopServer(server);
    return seconds;
}

double sClientSeconds(const Workspace& ws) {
    Server server = startServer(ws);
    std::string data = (ws.dir / "data").string();
    if (!fs::exists(data)) {
        std::ofstream(data, std::ios::binary) << std::string(kBytes, 'x');
    }
    auto start = Clock::now();
    // Without -quiet, the end of its input makes s_client close the connection and exit.
    pid_t client =
        spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port),
               "-CAfile", (ws.dir / "cert.pem").string(), "-servername", "localhost"},
              data, "/dev/null");
    ::waitpid(client, nullptr, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stopServer(server);
    return seconds;
}

void BM_SSLStreamUploadVsSClient(benchmark::State& state) {
    Workspace ws;
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), (ws.dir / "cert.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        double a = ourSeconds(ws, ctx.get());
        state.PauseTiming();
        double b = sClientSeconds(ws);
        state.ResumeTiming();
        state.SetIterationTime(a);
        ours += a;
        theirs += b;
    }
    const double mebibytes = static_cast<double>(state.iterations() * kBytes) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    state.counters["ours_MBps"] = mebibytes / ours;
    state.counters["s_client_MBps"] = mebibytes / theirs;
    state.counters["vs_s_client"] = ours / theirs;
}
BENCHMARK(BM_SSLStreamUploadVsSClient)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
