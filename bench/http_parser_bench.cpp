// Response-head parse rate: a small head as a storage answer carries it, and a header-heavy one
// (cookies, challenges, caching and CORS headers, a Server with comments), each parsed whole
// into a fresh Response; plus the header-heavy head in 512-byte pieces as a socket delivers it.
// Reported as bytes per second (MB/s in the output).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "veltan/http/parser.h"

namespace {

// The empty line at the end is what closes an HTTP head, and the benchmarks demand complete()
// after the last byte. No body follows, although Content-Length names 348 bytes, so only the head
// is measured.
const std::string kSmallHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 14 Nov 2023 10:12:45 GMT\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 348\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// Keeps the costly cases together: WWW-Authenticate and Set-Cookie each appear twice, one
// challenge line holds two schemes, commas stand both between list items and inside the quoted qop
// value, and the Server comment is nested.
const std::string kHeavyHead =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Date: Tue, 14 Nov 2023 10:12:45 GMT\r\n"
    "Server: Apache/2.4.57 (Debian) OpenSSL/3.0.11 (mod_x (build 7))\r\n"
    "WWW-Authenticate: Digest realm=\"backup@example.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
    "WWW-Authenticate: Negotiate, Basic realm=\"backup\"\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
    "Last-Modified: Mon, 13 Nov 2023 22:01:07 GMT\r\n"
    "ETag: W/\"5f1d-60a1b2c3d4e5f\"\r\n"
    "Set-Cookie: session=8f14e45fceea167a5a36dedd4bea2543; Path=/; Secure; HttpOnly\r\n"
    "Set-Cookie: lang=en-US; Path=/; Max-Age=31536000\r\n"
    "Access-Control-Allow-Origin: https://app.example.com\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, X-Requested-With\r\n"
    "Vary: Accept-Encoding, Origin\r\n"
    "Accept-Ranges: bytes\r\n"
    "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
    "Content-Encoding: gzip\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Location: https://login.example.com/sso/start?return=%2Fclient%2Fget_config\r\n"
    "Retry-After: 120\r\n"
    "Strict-Transport-Security: max-age=63072000; includeSubDomains\r\n"
    "X-Request-Id: 6c0f1e4a-2b7d-4f36-9e41-1a2b3c4d5e6f\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void parseWhole(benchmark::State& state, const std::string& text) {
    // Response and parser are built and destroyed inside the timed loop, so their allocations
    // count towards the rate.
    for (auto _ : state) {
        Veltan::HTTP::Response response;
        Veltan::HTTP::ResponseParser parser(response);
        parser.run(text);
        // Checked on each pass so that a rejected head ends in an error and not in a meaningless
        // rate; the loop has to be left after SkipWithError.
        if (!parser.complete()) {
            state.SkipWithError("head did not parse");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ResponseHeadSmall(benchmark::State& state) {
    parseWhole(state, kSmallHead);
}
BENCHMARK(BM_ResponseHeadSmall);

void BM_ResponseHeadHeavy(benchmark::State& state) {
    parseWhole(state, kHeavyHead);
}
BENCHMARK(BM_ResponseHeadHeavy);

void BM_ResponseHeadHeavyPieces(benchmark::State& state) {
    const std::size_t piece = 512;
    for (auto _ : state) {
        Veltan::HTTP::Response response;
        Veltan::HTTP::ResponseParser parser(response);
        // Needed once before the first piece, because the calls below continue one parse and do
        // not start afresh.
        parser.init();
        for (std::size_t at = 0; at < kHeavyHead.size(); at += piece) {
            // The last piece is cut to what remains: a head of 1300 bytes would go in as 512, 512
            // and 276.
            std::size_t length = std::min(piece, kHeavyHead.size() - at);
            // The last argument stays false even for the final piece, so completion has to come
            // from the empty line in the text itself.
            parser.run(kHeavyHead.data() + at, length, false);
        }
        if (!parser.complete()) {
            state.SkipWithError("head did not parse");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    // Counts the head once per iteration, however many pieces it took, so the rate compares
    // directly with BM_ResponseHeadHeavy.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHeavyHead.size()));
}
BENCHMARK(BM_ResponseHeadHeavyPieces);

}  // namespace
