#include "veltan/wx/wx_rdiff_filter_input_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/support/scripted_wx_stream.h"
#include "veltan/sha0.h"
#include "veltan/wx/wx_memory_stream.h"

namespace {

using testing_support::ScriptedWxInputStream;
using testing_support::ScriptedWxOutputStream;

std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    std::uint32_t x = 88172645u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The signature computed independently: the one-shot digest (checked against the standard's
// vectors in its own tests) of each block.
std::string expectedSignature(const std::string& data, size_t blockSize) {
    std::string digests;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        const std::string block = data.substr(at, blockSize);
        unsigned char digest[Veltan::kShaDigestLength];
        Veltan::SHA(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
        digests.append(reinterpret_cast<char*>(digest), sizeof(digest));
    }
    return digests;
}

std::string contents(wxMemoryStream& stream) {
    wxMemoryBuffer buffer = stream.GetBuffer();
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

TEST(WxRDiffFilterInputStream, SignatureOfEachBlockWhileDataPassesUnchanged) {
    struct Case {
        size_t fileSize;
        std::uint32_t blockSize;
        std::vector<size_t> parentReads;  // the most each parent read returns, cycled
        size_t readSize;                  // what the caller asks per read
    };
    const Case cases[] = {
        {8192, 4096, {}, 100000},          // exactly two blocks in one read
        {8193, 4096, {}, 100000},          // and one byte more: a third digest over it
        {10000, 4096, {}, 100000},         // 60 bytes of digests
        {10000, 4096, {1, 4095, 3}, 700},  // reads straddling blocks
        {10000, 4096, {}, 1},              // byte by byte
        {50000, 1000, {9999}, 65536},      // one read spanning many blocks
        {100, 1, {}, 64},                  // every byte its own block
        {0, 4096, {}, 4096},               // empty: no digest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fileSize << " bytes, blocks of " << c.blockSize
                                          << ", reads of " << c.readSize);
        const std::string data = pattern(c.fileSize);
        ScriptedWxInputStream parent(data);
        for (size_t i = 0; !c.parentReads.empty() && i < 20000; ++i) {
            parent.readLimits.push_back(c.parentReads[i % c.parentReads.size()]);
        }
        wxMemoryStream digests;
        std::string passed;
        {
            wxRDiffFilterInputStream filter(parent, &digests, c.blockSize);
            std::string buffer(c.readSize, '\0');
            while (!filter.Eof()) {
                filter.Read(buffer.data(), buffer.size());
                passed.append(buffer.data(), filter.LastRead());
            }
            EXPECT_TRUE(filter.Finish());
        }
        EXPECT_EQ(passed, data);
        EXPECT_EQ(contents(digests), expectedSignature(data, c.blockSize));
    }
}

TEST(WxRDiffFilterInputStream, ReadIntoANullStreamAsThePreparationDoes) {
    const std::string data = pattern(10000);
    wxMemoryStream file(wxMemoryBuffer(0));
    static_cast<wxOutputStream&>(file).Write(data.data(), data.size());
    static_cast<wxInputStream&>(file).SeekI(0);

    wxMemoryStream digests;
    wxNullStream sink;
    {
        wxRDiffFilterInputStream filter(file, &digests, 4096);
        EXPECT_EQ(filter.GetLength(), 10000);
        EXPECT_TRUE(filter.IsSeekable());
        filter.Read(sink);  // reads until the parent's end of stream
        EXPECT_TRUE(filter.Eof());
        EXPECT_EQ(filter.TellI(), 10000);
        // The destructor completes the last block.
        EXPECT_EQ(digests.GetLength(), 40);
    }
    ASSERT_EQ(digests.GetLength(), 60);
    EXPECT_EQ(contents(digests), expectedSignature(data, 4096));
}

TEST(WxRDiffFilterInputStream, FinishReportsAFailingSink) {
    for (size_t fileSize : {8192u, 8000u}) {
        SCOPED_TRACE(fileSize);
        ScriptedWxInputStream parent(pattern(fileSize));
        ScriptedWxOutputStream sink;
        sink.writeError = wxSTREAM_WRITE_ERROR;
        wxRDiffFilterInputStream filter(parent, &sink, 4096);
        std::string buffer(fileSize, '\0');
        filter.Read(buffer.data(), buffer.size());
        // Also when the failed writes were of whole blocks and nothing is left to complete.
        EXPECT_FALSE(filter.Finish());
    }
}

TEST(WxRDiffFilterInputStream, RefusesABlockSizeOfZeroAndNoSink) {
    ScriptedWxInputStream parent("abc");
    wxMemoryStream digests;
    EXPECT_THROW(wxRDiffFilterInputStream(parent, &digests, 0), std::invalid_argument);
    EXPECT_THROW(wxRDiffFilterInputStream(parent, nullptr, 4096), std::invalid_argument);
}

}  // namespace
