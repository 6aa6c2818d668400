// The HTTP client against curl, both talking to one nginx on loopback.
//
// Every request goes through the full chain of createRequestBroker (socket stream broker,
// connection cache, base, redirect and retry brokers), as the service's jobs use it, over http
// and https (the test authority trusted). Download: one GET of a large file (HTTP_BENCH_BYTES,
// default 1 GiB, sparse) per iteration, its body read into nothing with reads of the given
// size. KeepAliveGets: HTTP_BENCH_REQUESTS (default 10,000) sequential GETs of a small file,
// which the cache serves over one kept-alive connection. After timing our client each benchmark
// runs curl once on the same URLs (one invocation with a config file of URLs for the small
// GETs, so it reuses its connection, the same concurrency of one) and reports curl's figure and
// the ratio ours/curl as counters.
//
// Needs nginx and curl; started by `make bench` and scripts/http_bench.sh, never by the tests.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "veltan/http/chain.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"

using namespace Veltan;
using namespace Veltan::HTTP;
using testing_support::NginxServer;

namespace {

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

const std::uint64_t kBigBytes = envNumber("HTTP_BENCH_BYTES", 1ull << 30);
const std::uint64_t kRequests = envNumber("HTTP_BENCH_REQUESTS", 10000);
const char kSmallBody[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";

// One server for the whole run, made on first use.
NginxServer& server() {
    static std::unique_ptr<NginxServer> s_server = [] {
        NginxServer::Options options;
        options.tls = true;
        options.httpBlock = "  keepalive_requests 1000000;\n  sendfile on;\n";
        auto server = std::make_unique<NginxServer>("access_log off;", options);
        std::filesystem::create_directories(server->documentRoot());
        std::ofstream(server->documentRoot() / "big.bin").close();
        std::filesystem::resize_file(server->documentRoot() / "big.bin", kBigBytes);
        testing_support::writeWhole(server->documentRoot() / "small.txt", kSmallBody);
        return server;
    }();
    return *s_server;
}

std::string baseUrl(bool tls) {
    return tls ? "https://localhost:" + std::to_string(server().tlsPort())
               : "http://127.0.0.1:" + std::to_string(server().port());
}

std::shared_ptr<SSL_CTX> trustingTestAuthority() {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), server().authority().c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

std::string curl(const std::string& arguments) {
    return testing_support::runCommand("curl -s --cacert " + server().authority().string() + " " +
                                       arguments);
}

RequestBroker::ptr fullChain(IOManager& iom, SSL_CTX* ctx) {
    RequestBrokerOptions options;
    options.ioManager = &iom;
    options.tlsContext = ctx;
    options.delayCallback = [&iom](unsigned int attempts) {
        if (attempts > 3) {
            return false;
        }
        Veltan::sleep(iom, 10000);
        return true;
    };
    return createRequestBroker(options).first;
}

// GETs `url` through the broker and reads the body into `sink`; returns the body's length.
std::uint64_t fetch(const RequestBroker::ptr& broker, const std::string& url,
                    std::vector<char>& sink) {
    Request head;
    head.requestLine.uri = URI(url);
    ClientRequest::ptr request = broker->request(head);
    Stream::ptr body = request->responseStream();
    std::uint64_t got = 0;
    while (std::size_t n = body->read(sink.data(), sink.size())) {
        got += n;
    }
    request->finish();
    return got;
}

bool prerequisitesMissing(benchmark::State& state) {
    if (!NginxServer::available()) {
        state.SkipWithError("nginx is not installed");
        return true;
    }
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("curl is not installed");
        return true;
    }
    return false;
}

// Runs the benchmark loop on an I/O manager with a full chain: before each timed iteration
// `untimed`, then `iteration(broker)`, which returns an error text or "" on success. Returns
// the total timed seconds; on failure marks the state skipped and returns 0.
double timedOnChain(benchmark::State& state, SSL_CTX* ctx,
                    const std::function<std::string(const RequestBroker::ptr&)>& iteration,
                    const std::function<void()>& untimed = {}) {
    double seconds = 0;
    std::string error;
    {
        IOManager iom;
        iom.schedule([&] {
            try {
                RequestBroker::ptr broker = fullChain(iom, ctx);
                for (auto _ : state) {
                    if (untimed) {
                        untimed();
                    }
                    auto start = std::chrono::steady_clock::now();
                    error = iteration(broker);
                    if (!error.empty()) {
                        return;
                    }
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                    seconds += elapsed;
                    state.SetIterationTime(elapsed);
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        iom.stop();
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return 0;
    }
    return seconds;
}

// Args: tls (0/1), read size.
void Download(benchmark::State& state) {
    if (prerequisitesMissing(state)) {
        return;
    }
    const bool tls = state.range(0) != 0;
    const std::size_t readSize = static_cast<std::size_t>(state.range(1));
    const std::string url = baseUrl(tls) + "/big.bin";
    auto ctx = trustingTestAuthority();
    // An untimed curl first: the first read of the sparse file fills the page cache and is
    // slow. Then curl goes before each of our downloads, so both read the cached file under the
    // same load.
    const std::string curlDownload = "-o /dev/null -w '%{speed_download}' " + url;
    double curlSeconds = 0;
    auto timeCurl = [&] {
        curlSeconds += static_cast<double>(kBigBytes) / std::stod(curl(curlDownload));
    };
    timeCurl();
    curlSeconds = 0;
    std::uint64_t received = 0;
    std::vector<char> sink(readSize);
    const double seconds = timedOnChain(
        state, ctx.get(),
        [&](const RequestBroker::ptr& broker) {
            std::uint64_t got = fetch(broker, url, sink);
            received += got;
            return got == kBigBytes ? std::string() : "short body: " + std::to_string(got);
        },
        timeCurl);
    if (seconds == 0) {
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(received));
    const double ours = static_cast<double>(received) / seconds / 1e6;
    const double theirs = static_cast<double>(received) / curlSeconds / 1e6;
    state.counters["ours_MBps"] = ours;
    state.counters["curl_MBps"] = theirs;
    state.counters["ratio"] = ours / theirs;
}

// Args: tls (0/1).
void KeepAliveGets(benchmark::State& state) {
    if (prerequisitesMissing(state)) {
        return;
    }
    const bool tls = state.range(0) != 0;
    const std::string url = baseUrl(tls) + "/small.txt";
    auto ctx = trustingTestAuthority();
    std::uint64_t done = 0;
    std::vector<char> sink(4096);
    const double seconds = timedOnChain(state, ctx.get(), [&](const RequestBroker::ptr& broker) {
        for (std::uint64_t i = 0; i < kRequests; ++i) {
            std::uint64_t got = fetch(broker, url, sink);
            if (got != sizeof kSmallBody - 1) {
                return "wrong body size " + std::to_string(got);
            }
        }
        done += kRequests;
        return std::string();
    });
    if (seconds == 0) {
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));

    testing_support::TempDir dir;
    {
        std::ofstream config(dir.path() / "urls");
        for (std::uint64_t i = 0; i < kRequests; ++i) {
            config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    auto start = std::chrono::steady_clock::now();
    std::string connects = curl("-w '%{num_connects}\\n' -K " + (dir.path() / "urls").string() +
                                " | sort | uniq -c | tr '\\n' ' '");
    const double curlSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ours = static_cast<double>(done) / seconds;
    const double theirs = static_cast<double>(kRequests) / curlSeconds;
    state.counters["ours_per_s"] = ours;
    state.counters["curl_per_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
    // "N 0 1 1": all but one transfer reused the connection.
    state.SetLabel("curl connects (count value): " + connects);
}

BENCHMARK(Download)
    ->ArgNames({"tls", "read"})
    ->Args({0, 64 << 10})
    ->Args({0, 1 << 20})
    ->Args({1, 64 << 10})
    ->Args({1, 1 << 20})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KeepAliveGets)
    ->ArgNames({"tls"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
