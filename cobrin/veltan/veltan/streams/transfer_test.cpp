/*
 * Runs transferStream between two scripted streams and checks the bytes copied, the number and
 * size of the reads, the exceptions and the ERROR lines. Source and Sink share a Journal: the
 * writing end raises a flag around its yield and the reading end looks at it, which shows whether
 * the two sides of a pass overlap. Most cases shrink the configured chunk to 16 bytes, so that the
 * expected calls can be counted by hand.
 */
#include "veltan/streams/transfer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/event_scheduler.h"
#include "testing/support/scripted_stream.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/null.h"

namespace Veltan {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using testing_support::EventScheduler;
using testing_support::ScriptedStream;

// The i * 7 part repeats after 256 bytes; i / 251 shifts it, so that chunks copied twice or in the
// wrong order differ from the original. Byte 0 is 0, while byte 65536 is 5: the product is a
// multiple of 256 and 65536 / 251 is 261, or 5 modulo 256.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    return data;
}

// Sets "transferstream.chunksize" for one test.
class ChunkSize {
public:
    explicit ChunkSize(unsigned int size)
        : m_var(Config::lookupByName("transferstream.chunksize")) {
        m_saved = m_var->toString();
        EXPECT_TRUE(m_var->fromString(std::to_string(size)));
    }
    // The setting is global to the process, so the old text goes back on scope exit, also when an
    // ASSERT leaves the test early.
    ~ChunkSize() { m_var->fromString(m_saved); }

private:
    ConfigVarBase::ptr m_var;
    std::string m_saved;
};

// What the two ends saw: whether a read ran while a write was in the middle of its work.
struct Journal {
    bool writing = false;
    // Sticky: one overlap in the whole copy is enough, and later reads do not clear it.
    bool readDuringWrite = false;
};

// Both ends give up the processor inside each operation, as real I/O would, so that a read and
// a write of one pass interleave when they run on two fibers. Each fails at a chosen call.
class Source : public ScriptedStream {
public:
    Source(std::string data, Journal& journal)
        : ScriptedStream(std::move(data)), m_journal(journal) {}
    using ScriptedStream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override {
        // The same class serves the test without a scheduler, where there is nothing to yield to.
        if (Scheduler::currentScheduler() != nullptr) {
            Scheduler::yield();
        }
        // Looked at after the yield, so that a write which started meanwhile is noticed.
        m_journal.readDuringWrite = m_journal.readDuringWrite || m_journal.writing;
        // failAt counts calls from 1; with 0 it matches no call and the stream does not fail. The
        // failing call does not reach the base class, so its request is recorded here to keep the
        // count right.
        if (readRequests.size() + 1 == failAt) {
            readRequests.push_back(length);
            VELTAN_THROW(ConnectionResetException());
        }
        std::size_t n = ScriptedStream::read(buffer, length);
        results.push_back(n);
        return n;
    }
    std::size_t failAt = 0;
    std::vector<std::size_t> results;

private:
    Journal& m_journal;
};

class Sink : public ScriptedStream {
public:
    explicit Sink(Journal& journal) : m_journal(journal) {}
    using ScriptedStream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override {
        // The flag is up only across the yield, the one point where the other fiber can run and
        // see it. It is lowered before a chosen failure is thrown, so a failed write leaves no
        // stale flag behind.
        m_journal.writing = true;
        if (Scheduler::currentScheduler() != nullptr) {
            Scheduler::yield();
        }
        m_journal.writing = false;
        if (writeRequests.size() + 1 == failAt) {
            writeRequests.push_back(length);
            VELTAN_THROW(BrokenPipeException());
        }
        return ScriptedStream::write(buffer, length);
    }
    std::size_t failAt = 0;

private:
    Journal& m_journal;
};

class TransferStream : public ::testing::Test {
protected:
    EventScheduler scheduler;
    Journal journal;
};

TEST_F(TransferStream, CopiesEverythingThroughShortReadsAndWritesWithReadsOverlappingWrites) {
    const std::string data = pattern(150 * 1024);
    auto src = std::make_shared<Source>(data, journal);
    auto dst = std::make_shared<Sink>(journal);
    src->readLimits = {65536, 65536, 1000};
    // The first chunk needs four writes: 7 + 30000 + 1 bytes, then the remaining 35528.
    dst->writeLimits = {7, 30000, 1, 65536};
    EXPECT_EQ(transferStream(src, dst), data.size());
    EXPECT_EQ(dst->written, data);
    // The limits hand out 132072 of the 153600 bytes; the last 21528 fit one read, and the 0 after
    // them tells the copy that the source has ended.
    EXPECT_THAT(src->results, ElementsAre(65536u, 65536u, 1000u, data.size() - 132072, 0u));
    EXPECT_THAT(src->readRequests, Each(65536u));
    EXPECT_TRUE(journal.readDuringWrite) << "the next chunk is read while the last is written";
}

TEST(TransferStreamAlone, WithoutASchedulerRunsEachPassInTurn) {
    ChunkSize chunk(16);
    Journal journal;
    const std::string data = pattern(150);
    Source src(data, journal);
    Sink dst(journal);
    dst.writeLimits = {3, 3, 3};
    EXPECT_EQ(transferStream(src, dst), 150u);
    EXPECT_EQ(dst.written, data);
    // With the calls in turn, a write has lowered its flag before the next read begins.
    EXPECT_FALSE(journal.readDuringWrite);
}

// A failure of either side ends the copy with that failure, after the other side's operation
// of the same pass has run to its end.
TEST_F(TransferStream, AnErrorOfEitherSideReachesTheCallerAfterTheOtherSideEnds) {
    struct Case {
        const char* name;
        std::size_t failRead;
        std::size_t failWrite;
        std::uint64_t amount;
        std::size_t reads;    // read calls, the failing one included
        std::size_t written;  // bytes that reached the destination
        bool brokenPipe;      // the write failed (otherwise the read)
    };
    // 100 bytes are six chunks of 16 and one of 4. Read 3 shares its pass with the write of chunk
    // 2, hence 32 bytes written. When write 1 fails, read 2 of the same pass is still counted.
    // With an amount of 100, read 7 completes the amount beside write 6, so write 7 runs alone and
    // 96 bytes have arrived.
    const Case cases[] = {
        {"first read, on the caller", 1, 0, ~0ull, 1, 0, false},
        {"read in the second pass", 3, 0, ~0ull, 3, 32, false},
        {"write in the first pass", 0, 1, ~0ull, 2, 0, true},
        {"last write, on the caller", 0, 7, 100, 7, 96, true},
    };
    ChunkSize chunk(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        Source src(pattern(100), j);
        Sink dst(j);
        src.failAt = c.failRead;
        dst.failAt = c.failWrite;
        if (c.brokenPipe) {
            EXPECT_THROW(transferStream(src, dst, c.amount), BrokenPipeException);
        } else {
            EXPECT_THROW(transferStream(src, dst, c.amount), ConnectionResetException);
        }
        EXPECT_EQ(src.readRequests.size(), c.reads);
        EXPECT_EQ(dst.written, pattern(100).substr(0, c.written));
    }
}

// Remembers the text of the errors that reach one logger.
class ErrorSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level level, const std::string& text, const char*, int) override {
        // Lower level values are more severe, so this keeps ERROR and anything worse.
        if (level <= Log::ERROR) {
            errors.push_back(text);
        }
    }
    std::vector<std::string> errors;
};

TEST_F(TransferStream, AmountAndLengthRule) {
    struct Case {
        std::size_t size;
        std::uint64_t amount;
        ExactLength rule;
        bool throws;
        std::uint64_t result;
        std::size_t reads;
        const char* error;  // the ERROR line logged, if any
    };
    // Amount 100 takes 6 * 16 + 4, seven reads; 96 takes six, with no extra read to look for the
    // end. A source of 60 bytes gives 16, 16, 16, 12 and 0, five reads. An empty source with
    // amount 10 throws but logs no line, and amount 0 does not read at all. The long number in one
    // message is the all-ones amount in decimal.
    const Case cases[] = {
        {150, 100, INFER, false, 100, 7, nullptr},
        {150, 100, UNTILEOF, false, 100, 7, nullptr},
        {96, 96, EXACT, false, 96, 6, nullptr},
        {60, 100, UNTILEOF, false, 60, 5, nullptr},
        {60, 100, EXACT, true, 0, 5, "only read 60/100 from "},
        {60, 100, INFER, true, 0, 5, "only read 60/100 from "},
        {60, ~0ull, INFER, false, 60, 5, nullptr},
        {60, ~0ull, EXACT, true, 0, 5, "only read 60/18446744073709551615 from "},
        {0, ~0ull, INFER, false, 0, 1, nullptr},
        {0, 10, INFER, true, 0, 1, nullptr},
        {100, 0, EXACT, false, 0, 0, nullptr},
    };
    ChunkSize chunk(16);
    Logger::ptr log = lookupLogger("veltan:stream:transfer");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.size << " bytes, amount " << c.amount << ", rule " << c.rule);
        auto sink = std::make_shared<ErrorSink>();
        log->addSink(sink);
        Journal j;
        Source src(pattern(c.size), j);
        Sink dst(j);
        if (c.throws) {
            EXPECT_THROW(transferStream(src, dst, c.amount, c.rule), UnexpectedEofException);
        } else {
            EXPECT_EQ(transferStream(src, dst, c.amount, c.rule), c.result);
            EXPECT_EQ(dst.written, pattern(c.size).substr(0, c.result));
        }
        // Detached before the checks, so that a sink hears only its own case.
        log->removeSink(sink);
        EXPECT_EQ(src.readRequests.size(), c.reads);
        // The last request shrinks to what is left of the amount, 4 for an amount of 100. Each
        // also accepts the empty list of the zero amount.
        EXPECT_THAT(src.readRequests, Each(Le(16u)));
        if (c.error != nullptr) {
            // ASSERT, because errors[0] below must exist.
            ASSERT_EQ(sink->errors.size(), 1u);
            EXPECT_THAT(sink->errors[0], HasSubstr(c.error));
        } else {
            EXPECT_THAT(sink->errors, IsEmpty());
        }
    }
}

TEST_F(TransferStream, ToTheNullStreamOnlyReadsUpToTheAmount) {
    ChunkSize chunk(16);
    Source all(pattern(150), journal);
    EXPECT_EQ(transferStream(all, NullStream::get()), 150u);
    // Nine full chunks, one of 6 bytes, and the read that returns 0.
    EXPECT_EQ(all.readRequests.size(), 11u);
    EXPECT_EQ(all.results.back(), 0u);

    Source some(pattern(150), journal);
    EXPECT_EQ(transferStream(some, NullStream::get(), 40), 40u);
    EXPECT_THAT(some.readRequests, ElementsAre(16u, 16u, 8u));

    Source short_(pattern(30), journal);
    // INFER with a finite amount means EXACT, also when nothing is written: 16 + 14 bytes fall
    // short of 40.
    EXPECT_THROW(transferStream(short_, NullStream::get(), 40), UnexpectedEofException);
}

TEST(TransferStreamConfig, ChunkSizeRefusesZero) {
    ConfigVarBase::ptr var = Config::lookupByName("transferstream.chunksize");
    ASSERT_TRUE(var);
    std::string before = var->toString();
    // A refused value must leave the old one in force; 1 is the smallest size accepted.
    EXPECT_FALSE(var->fromString("0"));
    EXPECT_EQ(var->toString(), before);
    EXPECT_TRUE(var->fromString("1"));
    EXPECT_TRUE(var->fromString(before));
}

}  // namespace
}  // namespace Veltan
