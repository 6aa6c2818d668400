// Saved documents and stores decompress whole from either framing, and any damage, cut or
// excess is refused rather than taken as the document.
#include "service/restore/inflate.h"

#include <zlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelloc::restore {
namespace {

// `text` compressed with window bits `bits` (15: zlib framing, 31: gzip framing).
std::string Deflated(const std::string& text, int bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // zlib's bound covers the worst case for this input size, so the single deflate call with
    // Z_FINISH has room to end the stream.
    std::vector<char> out(deflateBound(&z, static_cast<uLong>(text.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out is the room left unused, so the difference is the compressed length.
    const std::string result(out.data(), out.size() - z.avail_out);
    deflateEnd(&z);
    return result;
}

TEST(InflateTest, WholeDataInflatesAndDamageCutOrExcessIsRefused) {
    // Several inflate rounds of output, so a limit is crossed mid-way.
    std::string text;
    // Multiplying by 7919 modulo 100003 scatters the numbers (0, 7919, 15838, and 2944 at i = 13),
    // so the entries differ instead of repeating one line.
    for (int i = 0; text.size() < 300000; ++i) {
        text += "<entry n=\"" + std::to_string(i * 7919 % 100003) + "\"/>\n";
    }
    const std::string zlib = Deflated(text, 15);
    const std::string gzip = Deflated(text, 31);
    std::string flipped = zlib;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string badSum = gzip;
    // A gzip trailer is four bytes of CRC-32, then four of length. The sixth byte from the end
    // lies in the CRC, so the data and length stay right and the checksum alone is wrong.
    badSum[badSum.size() - 6] = static_cast<char>(badSum[badSum.size() - 6] ^ 1);
    struct Case {
        const char* name;
        std::string data;
        std::size_t limit;
        bool whole;
    };
    const std::size_t none = static_cast<std::size_t>(-1);
    // The two limit rows sit on either side of the boundary: text.size() passes and one byte less
    // fails. The cut row loses just the last byte of the closing Adler-32, so the compressed text
    // itself is still complete there.
    const Case cases[] = {
        {"zlib", zlib, none, true},
        {"gzip", gzip, none, true},
        {"exactly at the limit", zlib, text.size(), true},
        {"what follows the data is not read", gzip + "trailing", none, true},
        {"over the limit", gzip, text.size() - 1, false},
        {"cut short", zlib.substr(0, zlib.size() - 1), none, false},
        {"damaged", flipped, none, false},
        {"wrong checksum", badSum, none, false},
        {"not compressed", text, none, false},
        {"empty", "", none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.data);
        std::ostringstream out;
        const bool whole = Inflate(in, out, c.limit);
        EXPECT_EQ(whole, c.whole);
        // A refused row may have written part of the text, so its output is not compared.
        if (c.whole) {
            EXPECT_EQ(out.str(), text);
        }
    }
}

}  // namespace
}  // namespace brelloc::restore
