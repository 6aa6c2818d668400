/*
 * Checks that the shared null stream keeps its identity and leaves its callers' buffers alone.
 */
#include "veltan/streams/null.h"

#include <gtest/gtest.h>

#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

TEST(NullStream, OneInstanceThatIsEmptyAndSwallowsEverything) {
    NullStream& null = NullStream::get();
    EXPECT_EQ(&null, &NullStream::get());
    EXPECT_EQ(NullStream::getPtr().get(), &null);
    { Stream::ptr copy = NullStream::getPtr(); }  // releasing a copy must not free it

    char bytes[8];
    Buffer buffer("abc");
    EXPECT_EQ(null.read(bytes, sizeof bytes), 0u);
    EXPECT_EQ(null.read(buffer, 8), 0u);
    // A read at the end must not clear what the buffer already held.
    EXPECT_EQ(buffer.readAvailable(), 3u);
    EXPECT_EQ(null.write(bytes, sizeof bytes), sizeof bytes);
    EXPECT_EQ(null.write(buffer, 3), 3u);
    // Writing does not consume from the Buffer; that stays the caller's task.
    EXPECT_EQ(buffer.readAvailable(), 3u);
    EXPECT_EQ(null.seek(100, Stream::BEGIN), 0);
    EXPECT_EQ(null.size(), 0);
    EXPECT_TRUE(null.supportsTell());
    EXPECT_FALSE(null.supportsTruncate());
    null.close();
    null.flush();
    null.cancelRead();
    // close leaves no state behind, so writes still succeed.
    EXPECT_EQ(null.write(bytes, 1), 1u);
}

}  // namespace
}  // namespace Veltan
