/*
 * Checks the random source against the real read path and against injected provider errors. The
 * first test looks at lengths, capabilities and whether the output varies; the second drives the
 * constructor's retry and then a failing read.
 */
#include "veltan/streams/random.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/random.h"
#include "veltan/exception.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

class RandomStreamTest : public ::testing::Test {
protected:
    // Runs after failed tests too, so a leftover fault cannot reach the next one.
    void TearDown() override { platform::clearInjectedFaults(); }
};

TEST_F(RandomStreamTest, ReadsDeliverTheLengthAskedOfRandomBytes) {
    RandomStream stream;
    EXPECT_TRUE(stream.supportsRead());
    EXPECT_TRUE(stream.supportsSeek());
    EXPECT_FALSE(stream.supportsWrite());
    EXPECT_FALSE(stream.supportsSize());
    std::string previous;
    for (std::size_t length : {0u, 1u, 16u, 4096u, 1u << 20}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        EXPECT_EQ(stream.read(bytes.data(), length), length);
        // Shorter results are not compared, since a single random byte is zero once in 256 times.
        if (length >= 16) {
            EXPECT_NE(bytes, std::string(length, '\0'));
            // At length 16 the previous string has one byte and differs by size alone; from 4096
            // on, two full 16-byte prefixes are compared.
            EXPECT_NE(bytes.substr(0, 16), previous.substr(0, 16));
        }
        previous = bytes;
    }
    Buffer buffer;
    EXPECT_EQ(stream.read(buffer, 100), 100u);
    EXPECT_EQ(stream.seek(50, Stream::BEGIN), 0);
    EXPECT_EQ(stream.tell(), 0);
}

TEST_F(RandomStreamTest, AMissingKeySetIsCreatedOtherFailuresThrow) {
    // One failure hits the first acquire call, and the retry then succeeds.
    platform::injectFault("CryptAcquireContextA", platform::NTE_BAD_KEYSET, 1);
    RandomStream retried;
    char byte;
    EXPECT_EQ(retried.read(&byte, 1), 1u);

    // Two key set failures use up both attempts, while a different error needs only one because it
    // is not retried.
    struct Case {
        platform::DWORD error;
        unsigned failures;
    } cases[] = {{platform::NTE_BAD_KEYSET, 2}, {platform::NTE_BAD_FLAGS, 1}};
    for (const auto& c : cases) {
        platform::injectFault("CryptAcquireContextA", c.error, c.failures);
        try {
            RandomStream stream;
            ADD_FAILURE() << "no exception for " << c.error;
        } catch (const NativeException& e) {
            EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), c.error);
            EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                      std::string("CryptAcquireContext"));
        }
        platform::clearInjectedFaults();
    }

    // The stream is already built, so this fault can only show up in read.
    platform::injectFault("CryptGenRandom", platform::NTE_BAD_UID);
    try {
        retried.read(&byte, 1);
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                  std::string("CryptGenRandom"));
    }
}

}  // namespace
}  // namespace Veltan
