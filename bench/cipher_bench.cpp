// The cipher stream with AES-256-CBC against raw EVP on the same data in the same run: 16 MiB
// enciphered through a writing CryptoStream (IV at the head) over a discarding sink, by the
// pointer form (which copies the caller's bytes once, as every Stream does) and by the Buffer
// form, against EVP_EncryptUpdate into a reused block; and deciphered through a reading
// CryptoStream over an in-memory source against EVP_DecryptUpdate from memory (and from a copy
// of each chunk, as a stream source gives it). 64 KiB per call.
//
// The stored data's chunk cipher: 4 MiB enciphered in place in calls of `chunks` 4096-byte
// chunks, each its own AES-256-CBC chain, one chain at a time (width 1: an IV set and an
// update per chunk) against chains side by side through ECB updates `width` chains wide; and
// what a file costs beyond its bytes: one enciphering stream per 3000-byte file, as an upload
// makes one per file, in files a second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/bench_support.h"
#include "cobrin/storage/aes_blocks.h"
#include "cobrin/storage/cipherstream.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/crypto.h"

namespace {

using Veltan::Buffer;
using Veltan::CryptoStream;
using Veltan::Stream;

constexpr std::size_t kSize = 16u << 20;
constexpr std::size_t kChunk = 64u << 10;
const std::string kKey(32, 'k');
const std::string kIv(16, 'i');

const std::string& plainData() {
    static const std::string data = [] {
        std::string d(kSize, '\0');
        unsigned state = 1;
        for (char& c : d) {
            state = state * 1103515245 + 12345;
            c = static_cast<char>(state >> 24);
        }
        return d;
    }();
    return data;
}

// IV, then the ciphertext of plainData.
const std::string& cipherData() {
    static const std::string data = [] {
        std::string out(kIv);
        out.resize(16 + kSize + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(kKey.data()),
                           reinterpret_cast<const unsigned char*>(kIv.data()));
        int n = 0, m = 0;
        auto target = reinterpret_cast<unsigned char*>(out.data()) + 16;
        EVP_EncryptUpdate(ctx, target, &n,
                          reinterpret_cast<const unsigned char*>(plainData().data()),
                          static_cast<int>(kSize));
        EVP_EncryptFinal_ex(ctx, target + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(16 + static_cast<std::size_t>(n + m));
        return out;
    }();
    return data;
}

using bench_support::MemorySource;
using bench_support::NullSink;

// `copySource`: each chunk is first copied out of the source, as reading it from any stream
// does; the difference to the plain run is the part of a stream's cost that no filter avoids.
void raw(benchmark::State& state, bool encrypt, bool copySource = false) {
    const std::string& in = encrypt ? plainData() : cipherData();
    std::size_t offset = encrypt ? 0 : 16;
    std::size_t total = in.size() - offset;
    std::vector<unsigned char> out(kChunk + 16);
    std::vector<char> copy(kChunk);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(kKey.data()),
                          reinterpret_cast<const unsigned char*>(kIv.data()), encrypt ? 1 : 0);
        int n = 0;
        for (std::size_t at = 0; at < total; at += kChunk) {
            std::size_t length = std::min(kChunk, total - at);
            const char* source = in.data() + offset + at;
            if (copySource) {
                std::memcpy(copy.data(), source, length);
                source = copy.data();
            }
            EVP_CipherUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(source),
                             static_cast<int>(length));
            benchmark::DoNotOptimize(out.data());
        }
        EVP_CipherFinal_ex(ctx, out.data(), &n);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawEvpEncrypt(benchmark::State& state) {
    raw(state, true);
}
BENCHMARK(BM_RawEvpEncrypt)->Unit(benchmark::kMillisecond);

void BM_CryptoStreamEncryptWrite(benchmark::State& state) {
    const std::string& in = plainData();
    for (auto _ : state) {
        CryptoStream stream(std::make_shared<NullSink>(), EVP_aes_256_cbc(), kKey);
        for (std::size_t at = 0; at < kSize; at += kChunk) {
            stream.write(in.data() + at, std::min(kChunk, kSize - at));
        }
        stream.close();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CryptoStreamEncryptWrite)->Unit(benchmark::kMillisecond);

void BM_CryptoStreamEncryptWriteBuffer(benchmark::State& state) {
    // The caller's data already in Buffers, as it is when it comes from another stream.
    std::vector<Buffer> chunks(kSize / kChunk);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].copyIn(plainData().data() + i * kChunk, kChunk);
    }
    for (auto _ : state) {
        CryptoStream stream(std::make_shared<NullSink>(), EVP_aes_256_cbc(), kKey);
        for (Buffer& chunk : chunks) {
            stream.write(chunk, kChunk);
        }
        stream.close();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CryptoStreamEncryptWriteBuffer)->Unit(benchmark::kMillisecond);

void BM_RawEvpDecrypt(benchmark::State& state) {
    raw(state, false);
}
BENCHMARK(BM_RawEvpDecrypt)->Unit(benchmark::kMillisecond);

void BM_RawEvpDecryptCopyingSource(benchmark::State& state) {
    raw(state, false, true);
}
BENCHMARK(BM_RawEvpDecryptCopyingSource)->Unit(benchmark::kMillisecond);

void BM_CryptoStreamDecryptRead(benchmark::State& state) {
    std::vector<char> out(kChunk);
    for (auto _ : state) {
        CryptoStream stream(std::make_shared<MemorySource>(cipherData()), EVP_aes_256_cbc(), kKey);
        while (stream.read(out.data(), out.size()) > 0) {
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CryptoStreamDecryptRead)->Unit(benchmark::kMillisecond);

// Args: chains side by side (1: one CBC chain at a time), chunks per call.
void BM_ChunkEncipher(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const std::size_t call = static_cast<std::size_t>(state.range(1)) * Cobrin::kCipherChunk;
    constexpr std::size_t kBytes = 4u << 20;
    std::vector<unsigned char> data(plainData().begin(), plainData().begin() + kBytes);
    EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    const auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
    EVP_EncryptInit_ex(cbc, EVP_aes_256_cbc(), nullptr, key, nullptr);
    EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(cbc, 0);
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    for (auto _ : state) {
        for (std::size_t at = 0; at < kBytes; at += call) {
            Cobrin::AesCbcEncipherBlocks(data.data() + at, data.data() + at, call, at, nullptr, cbc,
                                         ecb, width);
        }
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(cbc);
    EVP_CIPHER_CTX_free(ecb);
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_ChunkEncipher)
    ->ArgsProduct({{1, 4, 8, 12, 16, 64}, {16, 64}})
    ->ArgNames({"width", "chunks"})
    ->Unit(benchmark::kMicrosecond);

void BM_ChunkStreamPerSmallFile(benchmark::State& state) {
    const std::string file = plainData().substr(0, 3000);
    std::vector<char> out(file.size() + 16);
    for (auto _ : state) {
        Cobrin::AESStream stream(std::make_shared<MemorySource>(file), kKey, true, 0, 1);
        while (stream.read(out.data(), out.size()) > 0) {
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkStreamPerSmallFile)->Unit(benchmark::kMicrosecond);

}  // namespace
