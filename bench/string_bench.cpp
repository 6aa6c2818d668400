// Throughput of the string helpers on 1 MiB inputs: base64 both ways and the UTF-8/UTF-16
// conversions on mixed-script text (1-, 2-, 3- and 4-byte sequences).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "veltan/string.h"

namespace {

constexpr size_t kSize = 1 << 20;

// The generator has a fixed seed, so every run encodes the same bytes; each one is the low eight
// bits of a 32-bit output.
std::string randomBytes() {
    std::mt19937 random(1);
    std::string data(kSize, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    return data;
}

// Appends the pieces in rotation until the text reaches kSize. Only whole pieces are added, so no
// multi-byte sequence is cut and the text stays valid UTF-8. The end can overshoot: a rotation is
// 17 + 8 + 13 + 5 = 43 bytes, and the loop stops at 1048580 bytes, four past kSize.
std::string mixedText() {
    // The second piece is split in two literals because a hex escape takes in every hex digit that
    // follows it: an "e" right after \x9F would become part of the escape.
    const std::string pieces[] = {"plain ascii text ",
                                  "Gr\xC3\xBC\xC3\x9F"
                                  "e ",
                                  "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1 ",
                                  "\xF0\x9F\x98\x80 "};
    std::string text;
    for (size_t i = 0; text.size() < kSize; ++i) {
        text += pieces[i % 4];
    }
    return text;
}

void BM_Base64Encode(benchmark::State& state) {
    std::string data = randomBytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veltan::base64encode(data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
    std::string text = Veltan::base64encode(randomBytes());
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veltan::base64decode(text));
    }
    // Counts the base64 characters read, about a third more than the bytes they decode to.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_Utf8ToUtf16(benchmark::State& state) {
    std::string text = mixedText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veltan::toUtf16(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16);

void BM_Utf16ToUtf8(benchmark::State& state) {
    std::string text = mixedText();
    std::u16string units = Veltan::toUtf16(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veltan::toUtf8(units));
    }
    // Counts the UTF-8 bytes, not the UTF-16 units given as input, so the rate compares directly
    // with BM_Utf8ToUtf16.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf16ToUtf8);

void BM_Utf8ToWide(benchmark::State& state) {
    std::string text = mixedText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veltan::toWide(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToWide);

}  // namespace
