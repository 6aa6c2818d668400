// Throughput of the 1993 SHA against OpenSSL's SHA-1 (EVP) over the same buffers, in updates of
// the sizes the streams feed (a 4 KiB block digest, a 64 KiB transfer chunk). The SHA runs with
// the CPU's SHA instructions where present ("sha_ni") and with the portable code ("portable").
// The goal is at least 0.8 of `openssl speed -evp sha1` on one core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "veltan/sha0.h"
#include "veltan/sha0_core.h"

namespace {

std::string data(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    return bytes;
}

// Applies the implementation argument (0 = SHA instructions where present, 1 = portable) for
// the life of one benchmark.
class Implementation {
public:
    explicit Implementation(benchmark::State& state)
        : m_previous(Veltan::shadetail::forcePortableSha0(state.range(1) != 0)) {
        state.SetLabel(state.range(1) == 0 && Veltan::shadetail::cpuHasShaInstructions()
                           ? "sha_ni"
                           : "portable");
    }
    ~Implementation() { Veltan::shadetail::forcePortableSha0(m_previous); }

private:
    bool m_previous;
};

void BM_Sha0Update(benchmark::State& state) {
    Implementation implementation(state);
    const std::string bytes = data(static_cast<size_t>(state.range(0)));
    Veltan::SHA_CTX context;
    Veltan::SHA_Init(&context);
    for (auto _ : state) {
        Veltan::SHA_Update(&context, bytes.data(), bytes.size());
    }
    unsigned char digest[20];
    Veltan::SHA_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha0Update)->ArgNames({"bytes", "portable"})->ArgsProduct({{4096, 65536}, {0, 1}});

void BM_EvpSha1Update(benchmark::State& state) {
    const std::string bytes = data(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    for (auto _ : state) {
        EVP_DigestUpdate(context, bytes.data(), bytes.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvpSha1Update)->Arg(4096)->Arg(65536);

// Many small blocks: the cost of one digest per 4 KiB block with a fresh context each.
void BM_Sha0BlockDigests(benchmark::State& state) {
    Implementation implementation(state);
    const std::string bytes = data(static_cast<size_t>(state.range(0)));
    unsigned char digest[20];
    for (auto _ : state) {
        Veltan::SHA(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha0BlockDigests)->ArgNames({"bytes", "portable"})->ArgsProduct({{4096}, {0, 1}});

}  // namespace
