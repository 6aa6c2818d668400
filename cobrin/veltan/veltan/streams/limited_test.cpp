/*
 * Checks the limit arithmetic over a scripted parent that records the requests and writes it gets.
 * Separate cases cover the cut at the limit, an early end of the parent, the size rule, and seek
 * and unread. Comparing the parent's records with the results shows which calls stopped inside the
 * window.
 */
#include "veltan/streams/limited.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "testing/support/stream_testing.h"
#include "veltan/exception.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using testing_support::ScriptedStream;

using testing_support::readString;

TEST(LimitedStream, ReadsEndAtTheLimitWithoutAskingTheParentForMore) {
    auto parent = std::make_shared<ScriptedStream>(std::string(100, 'a'));
    LimitedStream limited(parent, 10);
    EXPECT_EQ(readString(limited, 4).size(), 4u);
    EXPECT_EQ(readString(limited, 4).size(), 4u);
    // Eight bytes have passed, so the request for 4 is cut to 2.
    EXPECT_EQ(readString(limited, 4).size(), 2u);
    EXPECT_EQ(readString(limited, 4).size(), 0u);
    // Four reads make three requests: the last one returned at the limit check.
    EXPECT_THAT(parent->readRequests, ElementsAre(4u, 4u, 2u));
    EXPECT_EQ(limited.size(), 10);
    // The parent cannot seek: tell counts the bytes passed.
    EXPECT_FALSE(limited.supportsSeek());
    EXPECT_TRUE(limited.supportsTell());
    EXPECT_EQ(limited.tell(), 10);
}

TEST(LimitedStream, StrictReadsThrowWhenTheParentEndsEarly) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        LimitedStream limited(std::make_shared<ScriptedStream>("12345"), 10);
        limited.strict(strict);
        EXPECT_EQ(readString(limited, 10), "12345");
        if (strict) {
            // The first read returned 5 bytes without an error, because only a result of 0 counts
            // as an early end. This one gets 0 with the count at 5 of 10.
            EXPECT_THROW(readString(limited, 10), UnexpectedEofException);
        } else {
            EXPECT_EQ(readString(limited, 10), "");
        }
    }
}

TEST(LimitedStream, WritesAreCutAtTheLimitAndRefusedBeyondIt) {
    auto parent = std::make_shared<ScriptedStream>();
    LimitedStream limited(parent, 10);
    EXPECT_EQ(limited.write("0123456", 7), 7u);
    // Seven bytes have passed, so only "789" fits; the caller learns of the cut from the returned
    // 3.
    EXPECT_EQ(limited.write("789abc", 6), 3u);
    EXPECT_EQ(parent->written, "0123456789");
    EXPECT_THROW(limited.write("d", 1), WriteBeyondEofException);
    // The limit is checked before the parent is called, so the refused byte never reached it.
    EXPECT_EQ(parent->written, "0123456789");
}

// Size: the parent's when smaller, else the limit; also the limit when the parent's fails.
TEST(LimitedStream, SizeIsTheSmallerOfLimitAndParent) {
    struct FailingSize : ScriptedStream {
        using ScriptedStream::ScriptedStream;
        std::int64_t size() override { throw std::runtime_error("no size"); }
    };
    ScriptedStream::Capabilities sized;
    sized.size = true;
    EXPECT_EQ(LimitedStream(std::make_shared<ScriptedStream>("12345", sized), 10).size(), 5);
    EXPECT_EQ(
        LimitedStream(std::make_shared<ScriptedStream>(std::string(50, 'x'), sized), 10).size(),
        10);
    // The size capability is on, so the call gets as far as the throwing size().
    EXPECT_EQ(LimitedStream(std::make_shared<FailingSize>("12345", sized), 10).size(), 10);
}

TEST(LimitedStream, SeekGoesToASeekableParentAndUnreadGivesBytesBack) {
    ScriptedStream::Capabilities caps;
    caps.seek = true;
    caps.unread = true;
    auto parent = std::make_shared<ScriptedStream>("0123456789abcdef", caps);
    LimitedStream limited(parent, 10);
    EXPECT_TRUE(limited.supportsSeek());
    // The window's size is 10, not the parent's 16, so -3 from END becomes 7 from BEGIN.
    EXPECT_EQ(limited.seek(-3, Stream::END), 7);  // from the end of the window
    EXPECT_EQ(readString(limited, 10), "789");
    // The count is back at 10, although the parent still holds "abcdef".
    EXPECT_EQ(readString(limited, 10), "");

    EXPECT_EQ(limited.seek(2, Stream::BEGIN), 2);
    EXPECT_EQ(readString(limited, 3), "234");

    ScriptedStream::Capabilities unreadOnly;
    unreadOnly.unread = true;
    // This parent cannot seek, so tell() reports the stream's own count.
    LimitedStream counted(std::make_shared<ScriptedStream>("0123456789", unreadOnly), 4);
    EXPECT_EQ(readString(counted, 3), "012");
    Buffer back("12");
    counted.unread(back, 2);
    // 3 bytes read less 2 given back.
    EXPECT_EQ(counted.tell(), 1);
    EXPECT_EQ(readString(counted, 10), "123");  // the window still ends after 4 bytes
}

}  // namespace
}  // namespace Veltan
