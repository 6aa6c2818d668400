// Throughput of the 1993 SHA against OpenSSL's SHA-1 (EVP) over the same buffers, in updates of
// the sizes the streams feed (a 4 KiB block digest, a 64 KiB transfer chunk).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "veltan/sha0.h"

namespace {

std::string data(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    return bytes;
}

void BM_Sha0Update(benchmark::State& state) {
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
BENCHMARK(BM_Sha0Update)->Arg(4096)->Arg(65536);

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
    const std::string bytes = data(4096);
    unsigned char digest[20];
    for (auto _ : state) {
        Veltan::SHA(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Sha0BlockDigests);

}  // namespace
