/*
 * Checks EFSStream against the platform's raw calls for encrypted files. The fixture encrypts a
 * source file and exports it directly, and the tests compare what the stream delivers, block by
 * block, with that copy. Streams built with true export the source piecewise; those built with
 * false collect a raw form and put the target in place at close. Tests that list the temporary
 * folder rely on source being the one entry SetUp leaves there, so a stray or half-written file
 * shows up as an extra name.
 */
#include "veltan/streams/efs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/efs.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"
#include "veltan/exception.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

namespace fs = std::filesystem;

using testing_support::readWhole;
using testing_support::writeWhole;

using testing_support::folderEntries;
using testing_support::patterned;

// The raw form as the system's export hands it over, block by block.
struct RawForm {
    std::string data;
    // Length of each callback in order, so the entries add up to data.size() and give the offsets
    // at which a stream's reads have to stop.
    std::vector<std::size_t> blocks;
};

// Runs once per exported block; returning 0 tells the export to carry on.
platform::DWORD collect(platform::BYTE* data, void* callbackContext, platform::ULONG length) {
    auto* raw = static_cast<RawForm*>(callbackContext);
    raw->data.append(reinterpret_cast<const char*>(data), length);
    raw->blocks.push_back(length);
    return 0;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one.
RawForm exportDirectly(const fs::path& path) {
    RawForm raw;
    void* context = nullptr;
    EXPECT_EQ(platform::OpenEncryptedFileRawW(path.wstring().c_str(), 0, &context), 0u);
    EXPECT_EQ(platform::ReadEncryptedFileRaw(collect, &raw, context), 0u);
    platform::CloseEncryptedFileRaw(context);
    return raw;
}

// Gives an empty string when the exception names no API, so that a string comparison fails with a
// readable mismatch.
const char* apiOf(const boost::exception& ex) {
    const char* const* api = boost::get_error_info<boost::errinfo_api_function>(ex);
    return api != nullptr ? *api : "";
}

class EFSStreamTest : public ::testing::Test {
protected:
    // The tests index raw.blocks[1], seek beyond offset 100000 and copy 200000 raw bytes, so the
    // source must be big enough to export as several blocks.
    void SetUp() override {
        source = dir / "source";
        writeWhole(source, patterned(300000));
        // WritesImportTheFileAtClose looks for this mode on its target, to show that an import
        // carries the permissions along.
        fs::permissions(source, fs::perms(0640));
        // Just ERROR_NOT_SUPPORTED leads to a skip; another error fails the test, so a real
        // breakage isn't hidden as a missing feature.
        if (!platform::setFileEncrypted(source.wstring().c_str(), true)) {
            ASSERT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
            GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
        }
        raw = exportDirectly(source);
    }

    // Runs even after a failed ASSERT, so a fault left pending by one test can't reach the next.
    void TearDown() override { platform::clearInjectedFaults(); }

    // Sizes the result by what arrived in the buffer and compares that with the returned count, so
    // each read made through this helper also checks the count.
    std::string readString(EFSStream& stream, std::size_t length) {
        Buffer buffer;
        std::size_t n = stream.read(buffer, length);
        std::string out(buffer.readAvailable(), '\0');
        buffer.copyOut(out.data(), out.size());
        EXPECT_EQ(out.size(), n);
        return out;
    }

    testing_support::TempDir dir;
    fs::path source;
    RawForm raw;
};

TEST_F(EFSStreamTest, ReadsTheRawFormWithoutCrossingBlocks) {
    for (std::vector<std::size_t> requests :
         {std::vector<std::size_t>{4096}, std::vector<std::size_t>{1, 7, 100000, 4096, 3}}) {
        EFSStream stream(source.wstring(), true);
        ASSERT_TRUE(stream.supportsRead() && stream.supportsSeek() && stream.supportsTell());
        ASSERT_FALSE(stream.supportsWrite() || stream.supportsSize() || stream.supportsFind());
        std::string got;
        // Follows the export's block boundaries independently of the stream, starting with the
        // whole first block.
        std::size_t block = 0, leftInBlock = raw.blocks[0];
        for (std::size_t i = 0;; ++i) {
            std::size_t request = requests[i % requests.size()];
            std::string piece = readString(stream, request);
            if (piece.empty()) {
                break;
            }
            // A read may fall short of the request but may not run into the next block: with 5
            // bytes left, a request for 7 may return 5 at most.
            ASSERT_LE(piece.size(), std::min(request, leftInBlock)) << "read " << i;
            got += piece;
            leftInBlock -= piece.size();
            // The index moves on only when a block is used up, and the size check stops it from
            // reading beyond the last entry.
            if (leftInBlock == 0 && ++block < raw.blocks.size()) {
                leftInBlock = raw.blocks[block];
            }
        }
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print the whole raw form.
        EXPECT_TRUE(got == raw.data);
        EXPECT_EQ(stream.tell(), static_cast<std::int64_t>(raw.data.size()));
        EXPECT_EQ(readString(stream, 10), "");  // stays at the end
    }
}

TEST_F(EFSStreamTest, PointerFormReadsIntoCallerMemory) {
    auto stream = std::make_shared<EFSStream>(source.wstring(), true);
    // The spare byte keeps the requested length above zero after all data has arrived, so the
    // final 0 means the end of the stream and not an empty request.
    std::vector<char> memory(raw.data.size() + 1);
    std::size_t total = 0;
    while (std::size_t n = stream->read(memory.data() + total, memory.size() - total)) {
        total += n;
    }
    EXPECT_TRUE(std::string(memory.data(), total) == raw.data);
}

TEST_F(EFSStreamTest, SeeksForwardAndBackRestartingTheExport) {
    EFSStream stream(source.wstring(), true);
    EXPECT_EQ(stream.seek(1000, Stream::BEGIN), 1000);
    // More than the block holds: the read stops at the block's end.
    std::string piece = readString(stream, 100000);
    // Holds when offset 1000 lies in the second block: the read then ends where that block does,
    // at blocks[0] + blocks[1].
    EXPECT_EQ(piece.size(), raw.blocks[0] + raw.blocks[1] - 1000);
    EXPECT_TRUE(piece == raw.data.substr(1000, piece.size()));
    std::int64_t here = stream.tell();
    EXPECT_EQ(here, static_cast<std::int64_t>(1000 + piece.size()));

    // A forward seek after that short read skips exactly.
    EXPECT_EQ(stream.seek(70000, Stream::CURRENT), here + 70000);
    piece = readString(stream, 50);
    EXPECT_TRUE(piece == raw.data.substr(here + 70000, piece.size()));

    EXPECT_EQ(stream.seek(0, Stream::BEGIN), 0);
    piece = readString(stream, 4096);
    EXPECT_TRUE(piece == raw.data.substr(0, piece.size()));

    // Bad targets change nothing.
    std::int64_t before = stream.tell();
    try {
        stream.seek(0, Stream::END);
        ADD_FAILURE() << "END accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "anchor == END is not supported");
    }
    try {
        stream.seek(-1, Stream::BEGIN);
        ADD_FAILURE() << "negative target accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "negative offset");
    }
    // The offset leads to target -1: with before at 100, it is -101.
    EXPECT_THROW(stream.seek(-before - 1, Stream::CURRENT), std::invalid_argument);
    EXPECT_EQ(stream.tell(), before);

    // Past the end: the end; and once ended, forward seeks stay there.
    std::int64_t end = static_cast<std::int64_t>(raw.data.size());
    EXPECT_EQ(stream.seek(end + 100, Stream::BEGIN), end);
    EXPECT_EQ(readString(stream, 10), "");
    EXPECT_EQ(stream.seek(end + 200, Stream::BEGIN), end);
    // Back from the ended export.
    EXPECT_EQ(stream.seek(5, Stream::BEGIN), 5);
    piece = readString(stream, 3);
    EXPECT_EQ(piece, raw.data.substr(5, 3));
}

TEST_F(EFSStreamTest, WritesImportTheFileAtClose) {
    fs::path target = dir / "target";
    writeWhole(target, "old");
    auto stream = std::make_shared<EFSStream>(target.wstring(), false);
    ASSERT_TRUE(stream->supportsWrite());
    ASSERT_FALSE(stream->supportsRead() || stream->supportsSeek());
    const std::size_t sizes[] = {1, 3, 200000, 65536, 17, 4099};
    std::size_t at = 0;
    for (std::size_t i = 0; at < raw.data.size(); ++i) {
        // Capped by what is left, so the last write doesn't read past raw.data.
        std::size_t request = std::min(sizes[i % std::size(sizes)], raw.data.size() - at);
        std::size_t n = stream->write(raw.data.data() + at, request);  // the pointer form
        // A write may take only part of the request, but taking nothing would keep this loop from
        // ending.
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, std::min<std::size_t>(request, platform::kRawExportChunk));
        at += n;
    }
    EXPECT_EQ(readWhole(target), "old");  // nothing replaced before the raw form is complete
    stream->close();
    EXPECT_TRUE(readWhole(target) == readWhole(source));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    bool encrypted = false;
    ASSERT_TRUE(platform::isFileEncrypted(target.wstring().c_str(), &encrypted));
    EXPECT_TRUE(encrypted);
    // Lists the folder to show that the import left no intermediate file next to the target.
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"source", "target"}));
    EXPECT_EQ(stream->write(raw.data.data(), 1), 0u);  // the import has ended
}

TEST_F(EFSStreamTest, CloseWithoutWritingCreatesNothing) {
    fs::path target = dir / "target";
    EFSStream stream(target.wstring(), false);
    stream.close();
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"source"});
}

TEST_F(EFSStreamTest, EndingMidTransferLeavesNothingBehind) {
    {  // closing an export in the middle is no error
        EFSStream stream(source.wstring(), true);
        ASSERT_FALSE(readString(stream, 100).empty());
        EXPECT_NO_THROW(stream.close());
        EXPECT_EQ(readString(stream, 100), "");
    }
    {  // destroying one, too
        EFSStream stream(source.wstring(), true);
        stream.seek(100000, Stream::BEGIN);
    }
    {  // destroying an import before close abandons it
        fs::path target = dir / "target";
        EFSStream stream(target.wstring(), false);
        Buffer buffer;
        buffer.copyIn(raw.data.data(), 200000);
        std::size_t taken = 0;
        for (int i = 0; i < 3; ++i) {
            std::size_t n = stream.write(buffer, buffer.readAvailable());
            // Drops only what write accepted, so the next round goes on with the first byte not
            // yet taken.
            buffer.consume(n);
            taken += n;
        }
        EXPECT_GT(taken, 0u);
    }
    // The target's name must be absent as well, although part of its raw form had been handed
    // over.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"source"});
}

TEST_F(EFSStreamTest, FailuresComeOutOfTheCallThatRanTheTransfer) {
    try {
        EFSStream stream((dir / "missing").wstring(), true);
        ADD_FAILURE() << "opened a missing file";
    } catch (const FileNotFoundException& e) {
        EXPECT_STREQ(apiOf(e), "OpenEncryptedFileRawW");
    }

    // Injected after SetUp made its own export, so raw is intact and the stream's export is the
    // one that fails.
    platform::injectFault("ReadEncryptedFileRaw", platform::ERROR_ACCESS_DENIED);
    EFSStream reader(source.wstring(), true);
    for (int i = 0; i < 2; ++i) {  // and again on the next call, never a quiet end
        try {
            readString(reader, 10);
            ADD_FAILURE() << "read succeeded";
        } catch (const AccessDeniedException& e) {
            EXPECT_STREQ(apiOf(e), "ReadEncryptedFileRaw");
        }
    }

    // A damaged raw form fails the import at close, and the target is left alone.
    fs::path target = dir / "target";
    writeWhole(target, "old");
    EFSStream writer(target.wstring(), false);
    std::string damaged = raw.data.substr(0, 5000);
    // All 5000 bytes are accepted without complaint; that the raw form is cut short shows only
    // when close ends the input.
    EXPECT_EQ(writer.write(damaged.data(), damaged.size()), damaged.size());
    try {
        writer.close();
        ADD_FAILURE() << "a truncated raw form was imported";
    } catch (const NativeException& e) {
        EXPECT_STREQ(apiOf(e), "WriteEncryptedFileRaw");
        const std::uint32_t* code = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(*code, platform::ERROR_HANDLE_EOF);
    }
    EXPECT_EQ(readWhole(target), "old");
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"source", "target"}));
}

TEST_F(EFSStreamTest, ReadsThroughAContextItWasGiven) {
    void* context = nullptr;
    ASSERT_EQ(platform::OpenEncryptedFileRawW(source.wstring().c_str(), 0, &context), 0u);
    {
        // The inner scope destroys the stream before the context is tried again below.
        EFSStream stream(context);
        std::string got;
        for (std::string piece; !(piece = readString(stream, 65536)).empty();) {
            got += piece;
        }
        EXPECT_TRUE(got == raw.data);
    }
    // The stream released the context.
    RawForm again;
    EXPECT_EQ(platform::ReadEncryptedFileRaw(collect, &again, context),
              platform::ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Veltan
