// JSON parse rate over about 4 MB of generated account-service-like answers: objects with
// texts (some escaped), integers, doubles, booleans, nulls and nested arrays. Reported as bytes
// per second (MB/s in the output).
#include <benchmark/benchmark.h>

#include <string>

#include "veltan/json.h"

namespace {

std::string generate(std::size_t targetSize) {
    std::string text = "{\"link\":\"/corvane/destination\",\"items\":[";
    for (int i = 0; text.size() < targetSize; ++i) {
        if (i != 0) {
            text += ',';
        }
        std::string n = std::to_string(i);
        text +=
            "{\"data\":{\"path\":\"/home/user/documents/file-" + n + ".txt\",\"username\":\"user" +
            n + "\",\"password\":\"p\\u00e9\\\"ss\\n\",\"threshold\":" + std::to_string(i * 37) +
            ",\"ratio\":" + std::to_string(i) + ".25e-1,\"active\":" + (i % 2 ? "true" : "false") +
            ",\"note\":null,\"tags\":[1,2,3,\"a\",[4.5,6]]}," + "\"meta\":{}}\n";
    }
    text += "]}";
    return text;
}

void BM_JsonParse(benchmark::State& state) {
    const std::string text = generate(4 << 20);
    for (auto _ : state) {
        Veltan::JSON::Value root;
        Veltan::JSON::Parser parser(root);
        parser.run(text);
        if (!parser.complete()) {
            state.SkipWithError("generated text did not parse");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

// The same text given in 16 KiB pieces, as the stream form does, to show the cost of
// carrying tokens over piece boundaries.
void BM_JsonParsePieces(benchmark::State& state) {
    const std::string text = generate(4 << 20);
    const std::size_t piece = 16 << 10;
    for (auto _ : state) {
        Veltan::JSON::Value root;
        Veltan::JSON::Parser parser(root);
        parser.init();
        for (std::size_t at = 0; at < text.size(); at += piece) {
            std::size_t length = std::min(piece, text.size() - at);
            parser.run(text.data() + at, length, false);
        }
        parser.run(nullptr, 0, true);
        if (!parser.complete()) {
            state.SkipWithError("generated text did not parse");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParsePieces)->Unit(benchmark::kMillisecond);

}  // namespace
