// Throughput of the hash stream (MD5, SHA-1, the 1993 SHA) writing 64 KiB chunks into a sink,
// against the raw digest calls over the same chunks in the same run: OpenSSL's EVP for MD5 and
// SHA-1, our own one for the 1993 SHA. The difference is the stream's cost per call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "veltan/sha0.h"
#include "veltan/streams/hash.h"
#include "veltan/streams/stream.h"

namespace {

constexpr size_t kChunk = 65536;

std::string data(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    return bytes;
}

// Takes everything, keeps nothing: the stream's cost without a parent's.
class Sink : public Veltan::Stream {
public:
    using Stream::read;
    using Stream::write;
    bool supportsWrite() override { return true; }
    size_t write(const void*, size_t length) override { return length; }
};

template <int N>
void BM_HashStreamWrite(benchmark::State& state) {
    const std::string bytes = data(kChunk);
    Veltan::_HashStream<N> stream(std::make_shared<Sink>());
    for (auto _ : state) {
        stream.write(bytes.data(), bytes.size());
    }
    benchmark::DoNotOptimize(stream.hash());
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_HashStreamWrite<0>)->Name("HashStream/MD5");
BENCHMARK(BM_HashStreamWrite<2>)->Name("HashStream/SHA-1");
BENCHMARK(BM_HashStreamWrite<1>)->Name("HashStream/SHA-0");

void BM_Evp(benchmark::State& state, const EVP_MD* type) {
    const std::string bytes = data(kChunk);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, type, nullptr);
    for (auto _ : state) {
        EVP_DigestUpdate(context, bytes.data(), bytes.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK_CAPTURE(BM_Evp, md5, EVP_md5())->Name("Raw/EVP-MD5");
BENCHMARK_CAPTURE(BM_Evp, sha1, EVP_sha1())->Name("Raw/EVP-SHA-1");

void BM_RawSha0(benchmark::State& state) {
    const std::string bytes = data(kChunk);
    Veltan::SHA_CTX context;
    Veltan::SHA_Init(&context);
    for (auto _ : state) {
        Veltan::SHA_Update(&context, bytes.data(), bytes.size());
    }
    unsigned char digest[Veltan::kShaDigestLength];
    Veltan::SHA_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_RawSha0)->Name("Raw/SHA-0");

}  // namespace
