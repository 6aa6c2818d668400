// The storage client's two hot paths against their references.
//
// Cipher: the AES chunk stream deciphering and enciphering on one core (parallelism 1, no
// scheduler; deciphering from a source that copies and from one that hands over its memory)
// and deciphering in parallel on all cores, against `openssl speed -evp aes-256-cbc`
// (one core, 16 KiB buffers), reported as the counter "vs_openssl", and against the same loop
// run in process in turn with ours, "vs_evp" (steadier on a loaded machine). The parallel run
// also reports its "speedup" over a serial run of the same input in the same iterations.
//
// Upload: one plain PUT of STORAGE_BENCH_BYTES (default 1 GiB) with
// "halvexclient.maxnonresumablesize" raised, through the full broker chain of
// createRequestBroker, over http and https, to nginx's WebDAV PUT on loopback; curl -T sends the
// same file to the same nginx after each run and "vs_curl" is ours/curl. The same upload to the
// storage test service shows that service's own ceiling.
//
// Needs nginx, curl, openssl and python3; run by `make bench`, never by the tests.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cobrin/storage/cipherstream.h"
#include "cobrin/storage/halvexclient.h"
#include "testing/support/http_peers.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"
#include "veltan/http/chain.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/file.h"

namespace {

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

const std::uint64_t kUploadBytes = envNumber("STORAGE_BENCH_BYTES", 1ull << 30);
constexpr std::size_t kCipherBytes = 64u << 20;
// One core deciphers a stream over input that stays in the cache, as `openssl speed` works on
// one 16 KiB buffer: the figure is the stream's own cost, not the memory's.
constexpr std::size_t kCacheBytes = 1u << 20;

// A seekable stream over memory. With `handsOver` its Buffer form hands over its own memory,
// as a buffered stream hands over what it has read ahead, instead of copying.
class MemoryStream : public Veltan::Stream {
public:
    explicit MemoryStream(const std::string& data, bool handsOver = false)
        : m_data(data), m_handsOver(handsOver) {}
    bool supportsRead() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }
    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, m_data.size() - m_position);
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return n;
    }
    std::size_t read(Veltan::Buffer& buffer, std::size_t length) override {
        if (!m_handsOver) {
            return Stream::read(buffer, length);
        }
        const std::size_t n = std::min(length, m_data.size() - m_position);
        Veltan::Buffer own;
        own.adopt(const_cast<char*>(m_data.data()) + m_position, n);
        own.produce(n);
        buffer.copyIn(own, n);
        m_position += n;
        return n;
    }
    std::int64_t seek(std::int64_t offset, Anchor anchor) override {
        const std::int64_t base = anchor == BEGIN     ? 0
                                  : anchor == CURRENT ? static_cast<std::int64_t>(m_position)
                                                      : static_cast<std::int64_t>(m_data.size());
        m_position = static_cast<std::size_t>(base + offset);
        return static_cast<std::int64_t>(m_position);
    }
    std::int64_t size() override { return static_cast<std::int64_t>(m_data.size()); }

private:
    const std::string& m_data;
    bool m_handsOver;
    std::size_t m_position = 0;
};

const std::string kKey(32, 'k');

struct CipherInput {
    std::string plain;
    std::string cipher;
};

// `bytes` of plaintext and their chunk stream, made once per size.
const CipherInput& cipherInput(std::size_t bytes) {
    static std::map<std::size_t, CipherInput> made;
    CipherInput& input = made[bytes];
    if (input.plain.empty()) {
        input.plain.assign(bytes, 'p');
        Cobrin::AESStream stream(std::make_shared<MemoryStream>(input.plain), kKey, true, 0, 1);
        input.cipher.assign(bytes + 16, '\0');
        std::size_t done = 0;
        while (std::size_t n =
                   stream.read(input.cipher.data() + done, input.cipher.size() - done)) {
            done += n;
        }
        input.cipher.resize(done);
    }
    return input;
}

// Bytes per second of `openssl speed` on 16 KiB buffers, one core.
double opensslSpeed(bool decrypt) {
    static double figures[2] = {0, 0};
    double& figure = figures[decrypt ? 1 : 0];
    if (figure == 0) {
        const std::string out = testing_support::runCommand(
            std::string("openssl speed -evp aes-256-cbc -bytes 16384 -seconds 2 -mr ") +
            (decrypt ? "-decrypt " : "") + "2>/dev/null | grep '^+F:'");
        // "+F:n:name:bytes-per-second"
        figure = std::stod(out.substr(out.rfind(':') + 1));
    }
    return figure;
}

void drain(Veltan::Stream& stream, std::vector<char>& buffer) {
    while (stream.read(buffer.data(), buffer.size()) != 0) {
    }
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What `openssl speed -evp` times: one context, 16 KiB buffers ciphered in place, here for
// `bytes` in all. Returns the thread's CPU seconds.
double opensslLoop(bool decrypt, std::size_t bytes) {
    static std::vector<unsigned char> buffer(16384, 0x5c);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                      reinterpret_cast<const unsigned char*>(kKey.data()), iv, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    const double start = threadCpuSeconds();
    int n = 0;
    for (std::size_t done = 0; done < bytes; done += buffer.size()) {
        EVP_CipherUpdate(context.get(), buffer.data(), &n, buffer.data(),
                         static_cast<int>(buffer.size()));
    }
    return threadCpuSeconds() - start;
}

// Ours and the in-process reference run in turn in every iteration, so that a machine whose
// load changes during the run slows both alike; "vs_evp" is the ratio of their CPU times.
// "vs_openssl" compares with the figure of the `openssl speed` command, measured once.
void BM_AesOneCore(benchmark::State& state) {
    const bool decrypt = state.range(0) == 1;
    const bool handsOver = state.range(1) == 1;
    std::vector<char> buffer(65536);
    const CipherInput& data = cipherInput(kCacheBytes);
    const std::string& input = decrypt ? data.cipher : data.plain;
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        for (std::size_t pass = 0; pass < kCipherBytes / kCacheBytes; ++pass) {
            Cobrin::AESStream stream(std::make_shared<MemoryStream>(input, handsOver), kKey,
                                     !decrypt, 0, 1);
            drain(stream, buffer);
        }
        const double seconds = threadCpuSeconds() - start;
        state.SetIterationTime(seconds);
        ours += seconds;
        reference += opensslLoop(decrypt, kCipherBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCipherBytes));
    state.counters["openssl_Bps"] = opensslSpeed(decrypt);
    state.counters["vs_openssl"] = static_cast<double>(kCipherBytes) *
                                   static_cast<double>(state.iterations()) / ours /
                                   opensslSpeed(decrypt);
    state.counters["vs_evp"] = reference / ours;
}
// Rates by the thread's CPU time in our stream alone, as `openssl speed` counts.
// "handsover": the source gives its own memory instead of copying into the stream's.
BENCHMARK(BM_AesOneCore)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->ArgNames({"decrypt", "handsover"})
    ->UseManualTime();

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Serial and parallel deciphering of the same 64 MiB from the same source, in turn in every
// iteration on one IOManager of hardware_concurrency threads: "speedup" is serial time over
// parallel time, both by the wall clock, so a load that changes during the run weighs on both.
// The parallel stream takes its parallelism from the scheduler, as users' streams do.
void BM_AesDecryptAllCores(benchmark::State& state) {
    const bool handsOver = state.range(0) == 1;
    std::vector<char> buffer(1 << 20);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const std::string& input = cipherInput(kCipherBytes).cipher;
    double serial = 0;
    double parallel = 0;
    Veltan::IOManager iom(threads);
    iom.schedule([&] {
        auto decipher = [&](std::uint32_t parallelism) {
            const double start = wallSeconds();
            Cobrin::AESStream stream(std::make_shared<MemoryStream>(input, handsOver), kKey, false,
                                     0, parallelism);
            drain(stream, buffer);
            return wallSeconds() - start;
        };
        for (auto _ : state) {
            serial += decipher(1);
            const double seconds = decipher(0);
            parallel += seconds;
            state.SetIterationTime(seconds);
        }
    });
    iom.stop();
    const double bytes =
        static_cast<double>(kCipherBytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["threads"] = threads;
    state.counters["serial_Bps"] = bytes / serial;
    state.counters["speedup"] = serial / parallel;
    state.counters["vs_openssl"] = bytes / parallel / opensslSpeed(true);
}
BENCHMARK(BM_AesDecryptAllCores)->Arg(0)->Arg(1)->ArgNames({"handsover"})->UseManualTime();

// ------------------------------------------------------------------------------------------
// Upload

std::filesystem::path uploadFile() {
    static testing_support::TempDir dir;
    static const std::filesystem::path path = [] {
        const auto p = dir / "upload.bin";
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, 'u');
        for (std::uint64_t done = 0; done < kUploadBytes; done += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                                        block.size(), kUploadBytes - done)));
        }
        return p;
    }();
    return path;
}

testing_support::NginxServer& nginx() {
    static std::unique_ptr<testing_support::NginxServer> server = [] {
        testing_support::NginxServer::Options options;
        options.tls = true;
        options.httpBlock = "  client_max_body_size 0;\n";
        auto s = std::make_unique<testing_support::NginxServer>(
            "access_log off;\n  location /namedObjects/ { dav_methods PUT; "
            "create_full_put_path on; client_body_temp_path body; }",
            options);
        std::filesystem::create_directories(s->documentRoot());
        return s;
    }();
    return *server;
}

testing_support::StorageServer& storageService() {
    static testing_support::StorageServer server;
    return server;
}

void upload(const std::string& base, const std::string& authority) {
    std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(tls.get(), authority.c_str(), nullptr);
    Veltan::IOManager iom;
    iom.schedule([&] {
        Veltan::HTTP::RequestBrokerOptions options;
        options.ioManager = &iom;
        options.followRedirects = false;
        options.tlsContext = tls.get();
        Cobrin::HalvexClient client(Veltan::URI(base), 1, true,
                                    Veltan::HTTP::createRequestBroker(options).first,
                                    [](unsigned attempt) { return attempt < 3; });
        auto source = std::make_shared<Veltan::FileStream>(
            uploadFile().string(), Veltan::FileStream::READ, Veltan::FileStream::OPEN_EXISTING);
        client.put("upload.bin", source, nullptr, {}, "", Veltan::URI(), nullptr, nullptr, true, "",
                   nullptr);
    });
    iom.stop();
}

double curlSeconds(const std::string& url, const std::string& authority) {
    const auto start = std::chrono::steady_clock::now();
    testing_support::runCommand("curl -sS -o /dev/null --cacert " + authority + " -T " +
                                uploadFile().string() + " " + url);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlainPutToNginx(benchmark::State& state) {
    const bool https = state.range(0) == 1;
    Cobrin::maxNonResumableSize()->val(~0ull);
    auto& server = nginx();
    const std::string base = https ? "https://localhost:" + std::to_string(server.tlsPort())
                                   : "http://127.0.0.1:" + std::to_string(server.port());
    const std::string authority = server.authority().string();
    uploadFile();
    for (auto _ : state) {
        // WebDAV answers 204 for a file it replaces; the client takes 200 and 201 only.
        state.PauseTiming();
        std::filesystem::remove(server.documentRoot() / "namedObjects/1/upload.bin");
        state.ResumeTiming();
        upload(base, authority);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
    const double curl = curlSeconds(base + "/namedObjects/1/curl.bin", authority);
    state.counters["curl_Bps"] = static_cast<double>(kUploadBytes) / curl;
    state.counters["vs_curl"] =
        benchmark::Counter(curl, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainPutToNginx)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"https"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_PlainPutToStorageService(benchmark::State& state) {
    Cobrin::maxNonResumableSize()->val(~0ull);
    auto& server = storageService();
    uploadFile();
    for (auto _ : state) {
        upload(server.httpsUri(), server.authority().string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_PlainPutToStorageService)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
