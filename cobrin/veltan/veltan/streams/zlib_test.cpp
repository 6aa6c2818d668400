/*
 * Checks both directions of ZlibStream against independent implementations, python's zlib module
 * and the gzip tools, which must be installed where the tests run. A ScriptedStream stands in as
 * the parent: given data and left readable it feeds the decompressor, made write-only it collects
 * what the compressor emits. Short reads, short writes and errors are scripted on that parent,
 * while the helpers turn text into compressed files and back through temporary directories.
 */
#include "veltan/streams/zlib.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "testing/support/stream_testing.h"
#include "testing/support/testing.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {
namespace {

using testing_support::ScriptedStream;
using testing_support::TempDir;

// A parent with these capabilities cannot be read, which is what makes a ZlibStream over it
// compress.
constexpr auto writeOnly = &ScriptedStream::Capabilities::writeOnly;

// Text that compresses, but not to nothing: ~300 KB, several 64 KiB parent reads.
std::string sampleText() {
    // The seed is fixed, so each call returns the same text and tests may call it again for the
    // expected value.
    std::string text;
    unsigned state = 12345;
    while (text.size() < 300000) {
        state = state * 1103515245 + 12345;
        text += "line " + std::to_string(state % 100000) + " of the sample, word" +
                std::to_string((state >> 8) % 37) + "\n";
    }
    return text;
}

std::string randomBytes(std::size_t size) {
    std::string data(size, '\0');
    unsigned state = 7;
    for (char& c : data) {
        state = state * 1103515245 + 12345;
        // Takes the top byte of the state; the low bits of such a generator repeat after very few
        // steps.
        c = static_cast<char>(state >> 24);
    }
    return data;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // command reads it.
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a python3 snippet with the input file as argv[1] and the output file as argv[2].
std::string python(const std::string& code, const std::string& input) {
    TempDir dir;
    writeFile(dir / "in", input);
    // The snippet stands in single quotes for the shell, so it must contain none itself; the
    // callers use double quotes inside.
    testing_support::runCommand("/usr/bin/python3 -c '" + code + "' " + (dir / "in").string() +
                                " " + (dir / "out").string());
    return readFile(dir / "out");
}

// The final c.flush() ends the data, so the result has its last block and, where the framing has
// one, its trailer.
std::string pythonCompress(int wbits, const std::string& data) {
    return python("import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, " + std::to_string(wbits) +
                      "); d=open(sys.argv[1],\"rb\").read(); "
                      "open(sys.argv[2],\"wb\").write(c.compress(d)+c.flush())",
                  data);
}

// Decompresses what is there without asking for the end of the data.
std::string pythonDecompress(int wbits, const std::string& data) {
    return python(
        "import sys,zlib; o=zlib.decompressobj(" + std::to_string(wbits) +
            "); open(sys.argv[2],\"wb\").write(o.decompress(open(sys.argv[1],\"rb\").read()))",
        data);
}

// Whether python finds the end of the compressed data.
bool pythonSeesEnd(int wbits, const std::string& data) {
    // o.eof turns True only once the final block and any trailer have been read, so data that is
    // merely flushed gives False.
    return python("import sys,zlib; o=zlib.decompressobj(" + std::to_string(wbits) +
                      "); o.decompress(open(sys.argv[1],\"rb\").read()); "
                      "open(sys.argv[2],\"w\").write(str(o.eof))",
                  data) == "True";
}

std::string readAll(Stream& stream, std::size_t chunk = 65536) {
    return testing_support::readAll(stream, chunk);
}

// A write may take less than it was offered, so this goes on from where it stopped. A result of 0
// fails the test and leaves the helper, as the loop would otherwise not end.
void writeAll(Stream& stream, const std::string& data, std::size_t chunk = 100000) {
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t n = stream.write(data.data() + at, std::min(chunk, data.size() - at));
        ASSERT_GT(n, 0u);
        at += n;
    }
}

struct Framing {
    const char* name;
    ZlibStream::Type type;
    int wbits;  // python's value for the same framing
};
// The numbers follow framedWindowBits for 15 window bits: 15, -15 and 15 + 16 = 31.
const Framing kFramings[] = {
    {"zlib", ZlibStream::ZLIB, 15},
    {"deflate", ZlibStream::DEFLATE, -15},
    {"gzip", ZlibStream::GZIP, 31},
};

std::shared_ptr<ZlibStream> zlibOver(Stream::ptr parent, ZlibStream::Type type) {
    // The parent is owned by default, so closing the result also closes the parent.
    return std::make_shared<ZlibStream>(std::move(parent), type, -1, 15, 8, 0);
}

TEST(ZlibStream, DecompressesWhatPythonCompressed) {
    const std::string text = sampleText();
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        auto parent = std::make_shared<ScriptedStream>(pythonCompress(f.wbits, text));
        auto stream = zlibOver(parent, f.type);
        // Compared inside EXPECT_TRUE, so a failure does not print 300 KB of text twice.
        EXPECT_TRUE(readAll(*stream) == text);
        // The end is lasting: a read after it returns 0 again instead of throwing.
        EXPECT_EQ(stream->read(nullptr, 1), 0u);
    }
}

TEST(ZlibStream, CompressesWhatPythonDecompresses) {
    const std::string text = sampleText();
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        auto parent = std::make_shared<ScriptedStream>("", writeOnly());
        auto stream = zlibOver(parent, f.type);
        writeAll(*stream, text);
        stream->close(Stream::WRITE);
        EXPECT_TRUE(pythonSeesEnd(f.wbits, parent->written));
        EXPECT_TRUE(pythonDecompress(f.wbits, parent->written) == text);
        // The close type reaches the parent unchanged and once.
        EXPECT_THAT(parent->closes, ::testing::ElementsAre(Stream::WRITE));
    }
}

TEST(ZlibStream, ShortParentReadsAndSmallCallerReads) {
    // Parent reads of 1, 2 and 3 bytes in turn split even the gzip magic and header. Caller reads
    // of 7 bytes leave decompressed output waiting inside zlib, which the next read must fetch
    // before it asks for more input.
    const std::string text = sampleText().substr(0, 20000);
    auto parent = std::make_shared<ScriptedStream>(pythonCompress(31, text));
    for (int i = 0; i < 2000; ++i) {
        parent->readLimits.push_back(1 + i % 3);
    }
    GzipStream stream(parent);
    EXPECT_TRUE(readAll(stream, 7) == text);
}

TEST(ZlibStream, ShortParentWritesKeepEveryByte) {
    // Random bytes do not compress: one write's output spans several 64 KiB blocks.
    const std::string data = randomBytes(300000);
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    for (int i = 0; i < 50; ++i) {
        // The limits are 1, 998, 1995 and so on, so the parent often takes only the front of what
        // it is offered, and the rest must follow in order.
        parent->writeLimits.push_back(1 + i * 997);
    }
    ZlibStream stream(parent);
    // Offers the whole data in a single call.
    writeAll(stream, data, data.size());
    stream.close();
    EXPECT_TRUE(pythonDecompress(15, parent->written) == data);
}

TEST(ZlibStream, ConcatenatedGzipMembersAreOneStream) {
    TempDir dir;
    writeFile(dir / "a", "first member\n");
    // An empty member produces no bytes; it must not be taken for the end of the stream, or the
    // third file would be lost.
    writeFile(dir / "b", "");
    writeFile(dir / "c", sampleText());
    std::string gz = testing_support::runCommand("cd " + dir.path().string() +
                                                 " && gzip -c a && gzip -c b && gzip -c c");
    const std::string expected = "first member\n" + sampleText();
    EXPECT_TRUE(
        testing_support::runCommand("cd " + dir.path().string() + " && gzip -c a b c | zcat") ==
        expected);  // the reference reads them all too
    // Tails that start no member: none, two or more bytes without the magic, and one byte, too
    // short to hold it. The zeros need an explicit length, since a plain literal would end at the
    // first.
    for (const std::string& trailer : {std::string(), std::string("\0\0\0", 3), std::string("x")}) {
        auto parent = std::make_shared<ScriptedStream>(gz + trailer);
        // The small reads make the header of the first member arrive in pieces.
        parent->readLimits = {10, 3, 1};
        GzipStream stream(parent);
        EXPECT_TRUE(readAll(stream) == expected);
    }
}

TEST(ZlibStream, BytesAfterZlibDataAreNotRead) {
    // The parent delivers the tail together with the data, so this shows that it is neither
    // returned nor treated as an error.
    std::string data = pythonCompress(15, "hello") + "trailing bytes";
    auto parent = std::make_shared<ScriptedStream>(data);
    ZlibStream stream(parent);
    EXPECT_EQ(readAll(stream), "hello");
}

TEST(ZlibStream, BadInputThrows) {
    const std::string text = sampleText();
    std::string gz = pythonCompress(31, text);
    std::string zlibData = pythonCompress(15, text);

    // gzip data read as zlib data
    EXPECT_THROW(
        {
            ZlibStream stream(std::make_shared<ScriptedStream>(gz));
            readAll(stream);
        },
        CorruptedZlibStreamException);
    try {
        ZlibStream stream(std::make_shared<ScriptedStream>(gz));
        readAll(stream);
    } catch (const ZlibException& e) {
        // Z_DATA_ERROR. That something is thrown was shown just above, so this block only looks at
        // the code.
        EXPECT_EQ(e.rc, -3);
    }

    // cut short, for each framing, and inside a second gzip member
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        std::string data = pythonCompress(f.wbits, text);
        auto stream =
            zlibOver(std::make_shared<ScriptedStream>(data.substr(0, data.size() / 2)), f.type);
        EXPECT_THROW(readAll(*stream), UnexpectedEofException);
        // No bytes at all are not an empty stream: each framing needs at least a final block.
        auto nothing = zlibOver(std::make_shared<ScriptedStream>(""), f.type);
        EXPECT_THROW(readAll(*nothing), UnexpectedEofException);
    }
    {
        // The 20 bytes begin with the gzip magic, so they count as a second member that is cut
        // short, not as a tail to ignore.
        GzipStream stream(std::make_shared<ScriptedStream>(gz + gz.substr(0, 20)));
        EXPECT_THROW(readAll(stream), UnexpectedEofException);
    }

    // a damaged byte in the middle of the data
    std::string damaged = zlibData;
    // The damage shows either as an invalid code or as a wrong checksum at the end; zlib reports
    // both as Z_DATA_ERROR.
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    ZlibStream corrupt(std::make_shared<ScriptedStream>(damaged));
    EXPECT_THROW(readAll(corrupt), CorruptedZlibStreamException);

    // a preset dictionary
    std::string withDictionary = python(
        "import sys,zlib; c=zlib.compressobj(zdict=b\"sample dictionary\"); "
        "open(sys.argv[2],\"wb\").write(c.compress(b\"sample\")+c.flush())",
        "");
    ZlibStream needsDictionary(std::make_shared<ScriptedStream>(withDictionary));
    try {
        readAll(needsDictionary);
        // Without this line the test would pass if nothing were thrown.
        ADD_FAILURE() << "no exception";
    } catch (const NeedPresetDictionaryException& e) {
        // Z_NEED_DICT, which inflate returns because the zlib header says that a dictionary was
        // used.
        EXPECT_EQ(e.rc, 2);
    }
}

TEST(ZlibStream, InvalidParametersThrowRuntimeError) {
    // Write-only, because level and memory level are used only when compressing.
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    // zlib accepts levels -1 to 9 and, in the next line, memory levels 1 to 9.
    EXPECT_THROW(ZlibStream(parent, ZlibStream::ZLIB, 42, 15, 8, 0), std::runtime_error);
    EXPECT_THROW(ZlibStream(parent, ZlibStream::ZLIB, -1, 15, 99, 0), std::runtime_error);
}

TEST(ZlibStream, FlushMakesEverythingWrittenDecodable) {
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    ZlibStream stream(parent);
    writeAll(stream, "first part, ");
    // With false the flush stops at the parent, which still receives the compressed bytes.
    stream.flush(false);
    EXPECT_EQ(pythonDecompress(15, parent->written), "first part, ");
    EXPECT_TRUE(parent->flushes.empty());
    writeAll(stream, "second part");
    stream.flush();
    EXPECT_EQ(pythonDecompress(15, parent->written), "first part, second part");
    EXPECT_THAT(parent->flushes, ::testing::ElementsAre(true));
    // Both flushes left the data open; only the close below writes its end.
    EXPECT_FALSE(pythonSeesEnd(15, parent->written));
    stream.close();
    EXPECT_TRUE(pythonSeesEnd(15, parent->written));
    EXPECT_EQ(pythonDecompress(15, parent->written), "first part, second part");
}

TEST(ZlibStream, ZeroLengthWriteTakesNothing) {
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    ZlibStream stream(parent);
    Buffer empty;
    // Tried before and after real data. Passed on to deflate, an empty write could give
    // Z_BUF_ERROR, which write treats as fatal and which would end the process.
    EXPECT_EQ(stream.write(empty, 0), 0u);
    writeAll(stream, "x");
    EXPECT_EQ(stream.write(empty, 0), 0u);
    stream.close();
    EXPECT_EQ(pythonDecompress(15, parent->written), "x");
}

TEST(ZlibStream, ParentRuntimeErrorDuringWriteIsDeferred) {
    const std::string noise = randomBytes(200000);
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    ZlibStream stream(parent);
    writeAll(stream, "abc");
    // Incompressible input makes the write hand compressed bytes on at once.
    parent->writeError = std::make_exception_ptr(std::runtime_error("transient"));
    writeAll(stream, noise);
    // The parent throws the error once and forgets it, so the bytes kept back go out with the next
    // write or the close.
    EXPECT_FALSE(parent->writeError);  // it was thrown, and swallowed
    stream.close();
    // Equality shows that the failure neither lost nor doubled a byte.
    EXPECT_TRUE(pythonDecompress(15, parent->written) == "abc" + noise);

    // Other exceptions pass.
    auto failing = std::make_shared<ScriptedStream>("", writeOnly());
    ZlibStream other(failing);
    writeAll(other, "abc");
    failing->writeError = std::make_exception_ptr(BrokenPipeException());
    // The short text is still in the compressor, so the close is what writes it out. Nothing on
    // that path catches exceptions.
    EXPECT_THROW(other.close(), BrokenPipeException);
}

// Collects the statements of one logger at ERROR and above.
class ErrorCapture : public LogSink {
public:
    explicit ErrorCapture(const char* name) : m_logger(lookupLogger(name)) {
        // The level is remembered here and put back by detach; the destructor does not do it, so
        // an attach needs its detach.
        m_level = m_logger->level();
        m_logger->setLevel(Log::ERROR, false);
    }
    ~ErrorCapture() override = default;
    // The logger takes a shared pointer, which the object cannot make from itself, so the caller
    // passes it in.
    void attach(const std::shared_ptr<ErrorCapture>& self) { m_logger->addSink(self); }
    void detach(const std::shared_ptr<ErrorCapture>& self) {
        m_logger->removeSink(self);
        m_logger->setLevel(m_level, false);
    }
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level level, const std::string& text, const char*, int) override {
        if (level <= Log::ERROR) {
            texts.push_back(text);
        }
    }
    std::vector<std::string> texts;

private:
    Logger::ptr m_logger;
    Log::Level m_level;
};

// Of three streams destroyed without close only the first is reported: the second took no input,
// and the third decompresses, so leaving it early loses no output.
TEST(ZlibStream, DestroyedWithoutCloseLosesTheEndAndSaysSo) {
    auto capture = std::make_shared<ErrorCapture>("veltan:streams:zlib");
    capture->attach(capture);
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    {
        ZlibStream stream(parent);
        writeAll(stream, sampleText());
    }
    { ZlibStream untouched(parent); }
    {
        auto reader = std::make_shared<ScriptedStream>(pythonCompress(15, sampleText()));
        ZlibStream abandoned(reader);
        char byte;
        EXPECT_EQ(abandoned.read(&byte, 1), 1u);
    }
    capture->detach(capture);
    EXPECT_EQ(capture->texts.size(), 1u);
    EXPECT_FALSE(pythonSeesEnd(15, parent->written));
    ZlibStream reader(std::make_shared<ScriptedStream>(parent->written));
    // What was written is valid as far as it goes, so reading it back fails at the missing end and
    // not as corrupt data.
    EXPECT_THROW(readAll(reader), UnexpectedEofException);
}

TEST(ZlibStream, CloseReachesParentOnlyWhenOwned) {
    auto parent = std::make_shared<ScriptedStream>("", writeOnly());
    {
        // With own false the compressed data is still finished; only the parent's close is left
        // out.
        ZlibStream stream(parent, false);
        writeAll(stream, "data");
        stream.close();
        EXPECT_TRUE(parent->closes.empty());
        // The zlib state has ended and m_outBuffer is empty, so the second close finds nothing to
        // hand on.
        stream.close();  // already finished: nothing more is written
    }
    EXPECT_EQ(pythonDecompress(15, parent->written), "data");
    EXPECT_TRUE(pythonSeesEnd(15, parent->written));
}

}  // namespace
}  // namespace Veltan
