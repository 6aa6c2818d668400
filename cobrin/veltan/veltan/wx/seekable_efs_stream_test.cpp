/*
 * Checks SeekableEFSStream against the raw form that ReadEncryptedFileRaw delivers directly for
 * the same file. The fixture writes a file of generated bytes, opens it for export and collects
 * that raw form; a test then builds streams over the same context and compares what they read,
 * where they stand and which error state they end in. Since the context is shared, a stream has to
 * be gone before the context is closed. Failures are produced by injected platform faults, and the
 * block digest test relies on a separate reference hash that has a test of its own.
 */
#include "veltan/wx/seekable_efs_stream.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/efs.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/wide.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/wx/wx_memory_stream.h"
#include "veltan/wx/wx_rdiff_filter_input_stream.h"

namespace {

using testing_support::WxLogCapture;

// Gives the same bytes on each call for a given length. The top byte of the 32-bit state is used
// because the low bits of such a generator repeat quickly: the lowest byte has a period of at most
// 256, and data repeating like that could hide a read from the wrong offset.
std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    std::uint32_t x = 0x9e3779b9u;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// FIPS 180 (1993) written out from the standard, apart from the library's digest code: SHA-1
// without the one-bit rotation in the message schedule.
std::string sha0(const std::string& message) {
    auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = message + '\x80';
    // Zeros fill up to 56 bytes modulo 64, leaving 8 for the bit length. "abc" is 4 bytes with its
    // 0x80, gets 52 zeros and ends as one block of 64; a 56-byte message is already 57 bytes with
    // its 0x80, so it runs on to 120 and ends as two blocks.
    while (m.size() % 64 != 56) {
        m += '\0';
    }
    // Counted from the message and not from m, which already holds the padding.
    const std::uint64_t bits = std::uint64_t{message.size()} * 8;
    for (int i = 7; i >= 0; --i) {
        m += static_cast<char>(bits >> (8 * i));
    }
    for (size_t at = 0; at < m.size(); at += 64) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + at + 4 * t);
            w[t] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                   std::uint32_t{p[2]} << 8 | p[3];
        }
        for (int t = 16; t < 80; ++t) {
            w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d), k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d, k = 0xCA62C1D6;
            }
            // Computed before the registers shift, since it needs their old values; the
            // assignments below run from left to right, so a register hands on its value before it
            // is overwritten.
            const std::uint32_t next = rotl(a, 5) + f + e + k + w[t];
            e = d, d = c, c = rotl(b, 30), b = a, a = next;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::string digest;
    for (std::uint32_t word : h) {
        // Most significant byte first, so five words give 20 bytes in the same order on any host.
        for (int shift = 24; shift >= 0; shift -= 8) {
            digest += static_cast<char>(word >> shift);
        }
    }
    return digest;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The bytes are taken as unsigned char: a negative char would make c >> 4 negative and index
    // before the table. 0xb4 gives 11 and 4, hence "b4".
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Export callback that appends a block to the std::string passed as the callback context.
// Returning ERROR_SUCCESS lets the export go on to the next block.
platform::DWORD collect(platform::BYTE* data, void* callbackContext, platform::ULONG length) {
    static_cast<std::string*>(callbackContext)->append(reinterpret_cast<char*>(data), length);
    return platform::ERROR_SUCCESS;
}

class SeekableEFSStreamTest : public ::testing::Test {
protected:
    // Runs after the test body, so streams local to the body are already destroyed when the
    // context is closed.
    void TearDown() override {
        platform::clearInjectedFaults();
        platform::CloseEncryptedFileRaw(context);
    }

    // Creates a file of `size` bytes, opens it for export and returns its raw form as the
    // platform's export delivers it directly.
    std::string exportFile(size_t size) {
        const auto path = dir / "file";
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before it is opened for export below.
        std::ofstream(path, std::ios::binary) << pattern(size);
        std::wstring wide;
        EXPECT_TRUE(platform::utf8ToWide(path.c_str(), wide));
        EXPECT_EQ(platform::OpenEncryptedFileRawW(wide.c_str(), 0, &context), 0u);
        std::string raw;
        // This runs one complete export on the context, so an export started later by a stream is
        // a repeat on the same context. It would also use up a fault, which is why tests inject
        // theirs after calling exportFile.
        EXPECT_EQ(platform::ReadEncryptedFileRaw(&collect, &raw, context), 0u);
        return raw;
    }

    // One Read call cut down to the bytes it delivered, so a result shorter than `size` means the
    // data ended or the read failed; the caller tells which from GetLastError.
    static std::string read(wxInputStream& in, size_t size) {
        std::string data(size, '\0');
        data.resize(in.Read(data.data(), size).LastRead());
        return data;
    }

    // The export runs on a wxThread, which needs the toolkit initialised; as a fixture member it
    // outlives the streams of the test body.
    wxInitializer toolkit;
    testing_support::TempDir dir;
    void* context = nullptr;
};

TEST(Sha0Reference, MatchesTheStandardsVectors) {
    EXPECT_EQ(hex(sha0("abc")), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    // This message is 56 bytes long and needs a second block, so it also checks that h is carried
    // from one block to the next.
    EXPECT_EQ(hex(sha0("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
}

TEST_F(SeekableEFSStreamTest, ReadsTheWholeRawFormOnceThenReportsTheEnd) {
    // Empty, within one block, and many more blocks than the ring holds; reads of a size
    // that never lines up with the blocks.
    for (size_t size : {size_t{0}, size_t{1000}, size_t{40 * 65536 + 123}}) {
        SCOPED_TRACE(size);
        const std::string raw = exportFile(size);
        {
            // The inner scope ends the stream, and joins its export thread, before the context is
            // closed.
            SeekableEFSStream stream(context);
            EXPECT_TRUE(stream.IsSeekable());
            std::string data;
            // Ends at the first empty read. The position has to equal the total read so far after
            // each piece, not just at the end.
            for (std::string piece; !(piece = read(stream, 7777)).empty();) {
                data += piece;
                EXPECT_EQ(stream.TellI(), static_cast<wxFileOffset>(data.size()));
            }
            EXPECT_EQ(data, raw);
            EXPECT_EQ(stream.GetLastError(), wxSTREAM_EOF);
            EXPECT_EQ(stream.LastRead(), 0u);
            EXPECT_EQ(read(stream, 10), "");
            // GetLength gives the raw size here because the stream has been read to its end;
            // earlier it would be the end of the last block consumed.
            EXPECT_EQ(stream.GetLength(), static_cast<wxFileOffset>(raw.size()));
        }
        platform::CloseEncryptedFileRaw(context);
        // Keeps TearDown from closing the same context a second time; the next pass of the loop
        // opens a new one.
        context = nullptr;
    }
}

TEST_F(SeekableEFSStreamTest, SeeksWithinAndBeyondTheRingAndBack) {
    const std::string raw = exportFile(60 * 65536 + 999);
    const wxFileOffset rawSize = static_cast<wxFileOffset>(raw.size());
    SeekableEFSStream stream(context);

    // Seeking to where the stream already is does not start the export: a fault waiting for
    // the export is still there afterwards.
    platform::injectFault("ReadEncryptedFileRaw", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(stream.SeekI(0, wxFromStart), 0);
    EXPECT_EQ(stream.SeekI(0, wxFromCurrent), 0);
    // Taking the fault also removes it; left in place, it would fail the export that the steps
    // below start.
    EXPECT_TRUE(platform::takeInjectedFault("ReadEncryptedFileRaw"));

    struct Step {
        wxFileOffset offset;
        wxSeekMode mode;
        wxFileOffset expected;  // the position reached
    };
    // Each step reads 1000 bytes where it lands, so relative steps start 1000 further on.
    const Step steps[] = {
        {5, wxFromStart, 5},                                    // inside the first block
        {30000, wxFromStart, 30000},                            // the next block
        {3 * 65540, wxFromCurrent, 31000 + 3 * 65540},          // a few blocks on
        {rawSize / 2, wxFromStart, rawSize / 2},                // far beyond the ring
        {-100000, wxFromCurrent, rawSize / 2 + 1000 - 100000},  // back: a new export
        {70000, wxFromStart, 70000},                            // back again
        {0, wxFromStart, 0},
        {rawSize + 100, wxFromStart, rawSize},  // beyond the end stops at the end
        {-10, wxFromEnd, rawSize - 10},         // the end is known now: from it
        {12, wxFromStart, 12},                  // back after the export has ended
    };
    // The steps build on each other, so their order matters. The read at 30000 ends at 31000, and
    // the relative step of 3 * 65540 = 196620 then lands on 227620.
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.offset << " mode " << step.mode);
        ASSERT_EQ(stream.SeekI(step.offset, step.mode), step.expected);
        EXPECT_EQ(stream.TellI(), step.expected);
        const std::string data = read(stream, 1000);
        // No expected position is beyond rawSize, and substr at exactly the size gives an empty
        // string instead of throwing.
        EXPECT_EQ(data, raw.substr(static_cast<size_t>(step.expected), 1000));
        EXPECT_EQ(stream.TellI(), step.expected + static_cast<wxFileOffset>(data.size()));
        // Happens for the step that stops at rawSize, which reads nothing, and for the one 10
        // bytes before it, which reads 10. Both must end as end of file and not as a read error.
        if (data.size() < 1000) {
            EXPECT_EQ(stream.GetLastError(), wxSTREAM_EOF);
        }
    }

    // The last step read 1000 bytes from 12, so the position is 1012 and the relative seek would
    // lead to -988. A refused seek leaves the position alone, and reading goes on from there.
    EXPECT_EQ(stream.SeekI(-13, wxFromStart), wxInvalidOffset);
    EXPECT_EQ(stream.SeekI(-2000, wxFromCurrent), wxInvalidOffset);
    EXPECT_EQ(stream.TellI(), 1012);
    EXPECT_EQ(read(stream, 100), raw.substr(1012, 100));
}

TEST_F(SeekableEFSStreamTest, DestroyedAtAnyPointOfTheExport) {
    // Far more than the ten blocks of the ring, so an export cannot finish while the reader stays
    // at the first block.
    const std::string raw = exportFile(100 * 65536);
    WxLogCapture log;
    struct Case {
        const char* name;
        wxFileOffset readTo;  // -1: nothing read
    };
    const Case cases[] = {
        {"idle", -1},
        {"first block read", 1},  // the export soon waits for room in the full ring
        {"half way", static_cast<wxFileOffset>(raw.size() / 2)},
        {"at the end", static_cast<wxFileOffset>(raw.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of each pass. The next stream starts its own export on the same
        // context, so stopping one must leave the context usable.
        SeekableEFSStream stream(context);
        if (c.readTo >= 0) {
            // Seeking to one byte before the target and reading that byte leaves the stream
            // exactly at readTo.
            ASSERT_EQ(stream.SeekI(c.readTo - 1, wxFromStart), c.readTo - 1);
            EXPECT_EQ(read(stream, 1), raw.substr(static_cast<size_t>(c.readTo - 1), 1));
        }
    }
    // An export ended by the stream is no failure.
    log.flush();
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(SeekableEFSStreamTest, AFailedExportIsAReadErrorAndLogged) {
    exportFile(1000);
    WxLogCapture log;
    // The message about the beginning of the read is logged as verbose output, so it has to be
    // switched on to be captured. The setting is global to the toolkit, hence saved and put back.
    const bool verbose = wxLog::GetVerbose();
    wxLog::SetVerbose(true);
    {
        SeekableEFSStream stream(context);
        platform::injectFault("ReadEncryptedFileRaw", platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(read(stream, 100), "");
        EXPECT_EQ(stream.GetLastError(), wxSTREAM_READ_ERROR);
        // Forward: the end of what there is.
        EXPECT_EQ(stream.SeekI(10, wxFromStart), 0);
        EXPECT_EQ(read(stream, 100), "");
        EXPECT_EQ(stream.GetLastError(), wxSTREAM_READ_ERROR);
    }
    wxLog::SetVerbose(verbose);
    log.flush();
    using Entry = std::pair<wxLogLevel, std::string>;
    // One beginning and one failure: the seek and the second read did not start another export.
    // The 5 is the value of ERROR_ACCESS_DENIED.
    EXPECT_EQ(log.messages(),
              (std::vector<Entry>{
                  {wxLOG_Info, "SeekableEFSStream: Beginning buffered read"},
                  {wxLOG_Error, "SeekableEFSStream: ReadEncryptedFileRaw failed (5)"},
              }));
}

TEST_F(SeekableEFSStreamTest, BlockDigestsOfTheRawFormAsTheUploadReadsIt) {
    // Blocks of 4096 bytes never line up with the export's blocks of 65540.
    const std::string raw = exportFile(20 * 65536 + 4321);
    const std::uint32_t blockSize = 4096;
    SeekableEFSStream source(context);
    wxMemoryStream digests;
    wxNullStream sink;
    {
        wxRDiffFilterInputStream filter(source, &digests, blockSize);
        // Pulls the whole source through the filter and discards the output; the digests are the
        // result that counts, and they are compared after Finish.
        filter.Read(sink);
        EXPECT_TRUE(filter.Finish());
    }
    EXPECT_EQ(source.GetLength(), static_cast<wxFileOffset>(raw.size()));

    std::string expected;
    for (size_t at = 0; at < raw.size(); at += blockSize) {
        expected += sha0(raw.substr(at, blockSize));
    }
    wxMemoryBuffer buffer = digests.GetBuffer();
    const std::string actual(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
    // Rounds up, as a short last block has a digest of 20 bytes too: 10000 raw bytes would give
    // 14095 / 4096 = 3 blocks and 60 bytes.
    EXPECT_EQ(actual.size(), (raw.size() + blockSize - 1) / blockSize * 20);
    EXPECT_TRUE(actual == expected);
}

}  // namespace
