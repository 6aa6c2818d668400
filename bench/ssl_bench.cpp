// Bulk upload through SSLStream over a SocketStream (the product's path) to `openssl s_server`
// on loopback, next to the openssl tool's own client sending the same amount to the same kind
// of server. Counters: `ours_MBps` and `s_client_MBps` (MiB/s, handshake included on both
// sides; the Time column and bytes_per_second are ours alone) and `vs_s_client`, our time relative
// to s_client's (1.0 = as fast, below 1 = faster).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include "veltan/socket.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/ssl.h"

extern char** environ;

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

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// `inFd` >= 0 becomes the program's input; otherwise the file `in`.
pid_t spawn(std::vector<std::string> args, const std::string& in, const std::string& out,
            int inFd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("spawn " + args[0]);
    }
    return pid;
}

struct Server {
    pid_t pid;
    int port;
    int input;  // held open: at the end of its input s_server would end the connection
};

// s_server for one connection, its received data thrown away.
Server startServer(const Workspace& ws) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = freePort();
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
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(in[1]);
    }
    throw std::runtime_error("s_server did not start");
}

void stopServer(const Server& server) {
    ::close(server.input);
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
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
