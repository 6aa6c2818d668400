/*
 * Checks that a view answers, closes and flushes for one direction of a scripted parent. The
 * capability test varies what the parent supports, the close test runs a table of view, ownership
 * and requested direction, and the flush test compares both views. The parent's recorded closes,
 * flushes and written bytes show what was forwarded.
 */
#include "veltan/streams/singleplex.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ScriptedStream;

// With these capabilities on in the parent, a false answer must come from the view's direction.
ScriptedStream::Capabilities everything() {
    ScriptedStream::Capabilities caps;
    caps.halfClose = caps.read = caps.write = caps.seek = caps.size = caps.truncate = true;
    caps.find = caps.unread = true;
    return caps;
}

TEST(SingleplexStream, AnswersForItsOwnDirection) {
    auto parent = std::make_shared<ScriptedStream>("data", everything());
    SingleplexStream reader(parent, SingleplexStream::READ);
    SingleplexStream writer(parent, SingleplexStream::WRITE);
    struct Case {
        SingleplexStream& view;
        bool read, write, truncate, find, unread;
    } cases[] = {{reader, true, false, false, true, true},
                 {writer, false, true, true, false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.view.supportsRead(), c.read);
        EXPECT_EQ(c.view.supportsWrite(), c.write);
        EXPECT_EQ(c.view.supportsTruncate(), c.truncate);
        EXPECT_EQ(c.view.supportsFind(), c.find);
        EXPECT_EQ(c.view.supportsUnread(), c.unread);
        // These three do not depend on the direction, so both views pass on the parent's answer.
        EXPECT_TRUE(c.view.supportsSeek());
        EXPECT_TRUE(c.view.supportsSize());
        EXPECT_TRUE(c.view.supportsHalfClose());
    }
    // Without the parent's support neither view offers truncate, find or unread.
    auto plain = std::make_shared<ScriptedStream>("data");
    // The direction fits in these three checks, so the refusal comes from the parent.
    EXPECT_FALSE(SingleplexStream(plain, SingleplexStream::READ).supportsFind());
    EXPECT_FALSE(SingleplexStream(plain, SingleplexStream::READ).supportsUnread());
    EXPECT_FALSE(SingleplexStream(plain, SingleplexStream::WRITE).supportsTruncate());

    char bytes[4];
    EXPECT_EQ(reader.read(bytes, 4), 4u);
    EXPECT_EQ(writer.write("xy", 2), 2u);
    EXPECT_EQ(parent->written, "xy");
}

TEST(SingleplexStream, CloseShutsOnlyItsDirectionWhenItCan) {
    // Each row gives the close asked of the view and the closes the parent should see. A WRITE
    // view asked for BOTH passes on WRITE; asked for READ it shares no bit and passes on nothing.
    // Without half close, asking for WRITE closes BOTH, as one direction cannot be shut alone.
    struct Case {
        SingleplexStream::Type view;
        bool halfClose;
        bool own;
        Stream::CloseType asked;
        std::vector<Stream::CloseType> parentCloses;
    } cases[] = {
        {SingleplexStream::WRITE, true, true, Stream::BOTH, {Stream::WRITE}},
        {SingleplexStream::WRITE, true, true, Stream::WRITE, {Stream::WRITE}},
        {SingleplexStream::WRITE, true, true, Stream::READ, {}},
        {SingleplexStream::WRITE, false, true, Stream::WRITE, {Stream::BOTH}},
        {SingleplexStream::READ, true, true, Stream::BOTH, {Stream::READ}},
        {SingleplexStream::READ, true, true, Stream::WRITE, {}},
        {SingleplexStream::READ, false, true, Stream::READ, {Stream::BOTH}},
        {SingleplexStream::READ, true, false, Stream::BOTH, {}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        ScriptedStream::Capabilities caps;
        caps.halfClose = c.halfClose;
        auto parent = std::make_shared<ScriptedStream>("", caps);
        // The view is a temporary, so the comparison below also shows that its destruction adds no
        // second close.
        SingleplexStream(parent, c.view, c.own).close(c.asked);
        EXPECT_EQ(parent->closes, c.parentCloses);
    }
}

TEST(SingleplexStream, OnlyAWriteViewFlushes) {
    auto parent = std::make_shared<ScriptedStream>();
    SingleplexStream(parent, SingleplexStream::READ).flush(true);
    // The view owns its parent here, so the empty list is due to the direction and not to
    // ownership.
    EXPECT_THAT(parent->flushes, IsEmpty());
    SingleplexStream(parent, SingleplexStream::WRITE).flush(false);
    // The argument arrives as false, not as the default true.
    EXPECT_THAT(parent->flushes, ElementsAre(false));
}

}  // namespace
}  // namespace Veltan
