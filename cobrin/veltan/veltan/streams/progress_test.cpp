/*
 * Checks when the callbacks fire and with what counts, using a scripted parent that records closes
 * and flushes. One case reaches the threshold by small reads and leaves a remainder for close; the
 * other stays below it and relies on flush.
 */
#include "veltan/streams/progress.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ScriptedStream;

TEST(ProgressStream, ReportsOncePerThresholdAndTheRestAtClose) {
    auto parent = std::make_shared<ScriptedStream>(std::string(100000, 'x'));
    std::vector<std::size_t> reads, writes;
    ProgressStream stream(
        parent, [&](std::size_t n) { reads.push_back(n); },
        [&](std::size_t n) { writes.push_back(n); }, 65536);
    std::string chunk(4096, '\0');
    for (int i = 0; i < 15; ++i) {
        // 15 reads of 4096 give 61440, still under 65536.
        stream.read(chunk.data(), chunk.size());
    }
    EXPECT_THAT(reads, IsEmpty());
    // The 16th read lands exactly on 65536, which is enough to report and reset the count.
    stream.read(chunk.data(), chunk.size());
    EXPECT_THAT(reads, ElementsAre(65536u));
    for (int i = 0; i < 3; ++i) {
        stream.read(chunk.data(), chunk.size());
    }
    // These 3 bytes have their own count, apart from the 12288 read bytes pending, and both wait
    // for close.
    stream.write("abc", 3);
    stream.close();
    EXPECT_THAT(reads, ElementsAre(65536u, 3u * 4096u));
    EXPECT_THAT(writes, ElementsAre(3u));
    EXPECT_THAT(parent->closes, ElementsAre(Stream::BOTH));
    stream.close();  // nothing pending: no report
    EXPECT_THAT(reads, ElementsAre(65536u, 3u * 4096u));
}

TEST(ProgressStream, FlushReportsAndForwardsItsArgument) {
    auto parent = std::make_shared<ScriptedStream>("abcdef");
    std::vector<std::size_t> reads;
    // No write callback: writes are not reported and nothing breaks.
    ProgressStream stream(
        parent, [&](std::size_t n) { reads.push_back(n); }, nullptr, 1000, false);
    char bytes[4];
    stream.read(bytes, 4);
    stream.write("xy", 2);
    // With a threshold of 1000, only the flush can bring out the 4 bytes read.
    stream.flush(false);
    EXPECT_THAT(reads, ElementsAre(4u));
    EXPECT_THAT(parent->flushes, ElementsAre(false));
    stream.close();
    EXPECT_THAT(parent->closes, IsEmpty());  // not owned
}

}  // namespace
}  // namespace Veltan
