#include "service/upload/held_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Held files never take more than the budget together, and what one gives back the next takes.
TEST(HeldBytes, StayWithinTheirBudget) {
    ASSERT_EQ(HeldBytesStream::Held(), 0u);
    EXPECT_FALSE(HeldBytesStream::Reserve(HeldBytesStream::kMaxFile + 1));
    std::vector<std::shared_ptr<HeldBytesStream>> held;
    while (auto stream = HeldBytesStream::Reserve(HeldBytesStream::kMaxFile)) {
        held.push_back(std::move(stream));
    }
    EXPECT_EQ(held.size(), HeldBytesStream::kBudget / HeldBytesStream::kMaxFile);
    EXPECT_FALSE(HeldBytesStream::Reserve(1));
    held.pop_back();
    EXPECT_TRUE(HeldBytesStream::Reserve(HeldBytesStream::kMaxFile));
    held.clear();
    EXPECT_EQ(HeldBytesStream::Held(), 0u);
}

// A file that grows while it is read is counted whole but kept only up to what it reserved.
TEST(HeldBytes, KeepOnlyWhatTheyReserved) {
    auto stream = HeldBytesStream::Reserve(4);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->write("abc", 3), 3u);
    EXPECT_EQ(stream->write("defgh", 5), 5u);
    EXPECT_EQ(stream->Written(), 8u);
    EXPECT_EQ(stream->size(), 4);
    EXPECT_EQ(stream->seek(1, Veltan::Stream::BEGIN), 1);
    char out[8] = {};
    EXPECT_EQ(stream->read(out, sizeof out), 3u);
    EXPECT_EQ(std::string(out, 3), "bcd");
    EXPECT_EQ(stream->read(out, sizeof out), 0u);
}

}  // namespace
