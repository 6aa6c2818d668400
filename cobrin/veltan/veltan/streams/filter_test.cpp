/*
 * Stacks a FilterStream or MutatingFilterStream on a ScriptedStream and checks which calls get
 * through. The scripted parent records the closes, flushes and cancels it receives and keeps its
 * bytes in `data`, so most tests act on the filter and then inspect the parent. Capability queries
 * run from a table, one flag at a time. Lifetime is watched through weak pointers, and the calls a
 * mutating filter refuses are run as death tests because they end the process.
 */
#include "veltan/streams/filter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ScriptedStream;

using Query = bool (Stream::*)();
// Ties a query method to the parent flag that must decide its answer, so one loop can test them
// all through member pointers.
struct NamedQuery {
    const char* name;
    Query query;
    bool ScriptedStream::Capabilities::*capability;
};
// Nine queries share eight flags: tell has none of its own and is expected to follow seek.
const NamedQuery kQueries[] = {
    {"halfClose", &Stream::supportsHalfClose, &ScriptedStream::Capabilities::halfClose},
    {"read", &Stream::supportsRead, &ScriptedStream::Capabilities::read},
    {"write", &Stream::supportsWrite, &ScriptedStream::Capabilities::write},
    {"seek", &Stream::supportsSeek, &ScriptedStream::Capabilities::seek},
    {"tell", &Stream::supportsTell, &ScriptedStream::Capabilities::seek},
    {"size", &Stream::supportsSize, &ScriptedStream::Capabilities::size},
    {"truncate", &Stream::supportsTruncate, &ScriptedStream::Capabilities::truncate},
    {"find", &Stream::supportsFind, &ScriptedStream::Capabilities::find},
    {"unread", &Stream::supportsUnread, &ScriptedStream::Capabilities::unread},
};

ScriptedStream::Capabilities allCapabilities() {
    return {true, true, true, true, true, true, true, true};
}
ScriptedStream::Capabilities noCapabilities() {
    return {false, false, false, false, false, false, false, false};
}

TEST(FilterStream, CapabilityQueriesAreTheParents) {
    for (const NamedQuery& q : kQueries) {
        SCOPED_TRACE(q.name);
        for (bool value : {false, true}) {
            // The flag under test gets the opposite of all the others. With value true, size is
            // true and the rest false, so a supportsSize that asked the parent's supportsFind
            // would answer false and fail.
            ScriptedStream::Capabilities caps = value ? noCapabilities() : allCapabilities();
            caps.*q.capability = value;
            FilterStream filter(std::make_shared<ScriptedStream>("", caps));
            EXPECT_EQ((filter.*q.query)(), value);
        }
    }
}

TEST(FilterStream, CloseReachesTheParentOnlyWhenOwned) {
    auto parent = std::make_shared<ScriptedStream>();
    {
        FilterStream owning(parent);
        owning.close();
        owning.close(Stream::READ);
    }
    // Checked after the owning filter is gone: a close sent by its destructor would show up as a
    // third entry.
    EXPECT_THAT(parent->closes, ElementsAre(Stream::BOTH, Stream::READ));

    auto kept = std::make_shared<ScriptedStream>();
    FilterStream notOwning(kept, false);
    notOwning.close();
    notOwning.close(Stream::WRITE);
    EXPECT_THAT(kept->closes, IsEmpty());

    // A null parent is allowed here; close has to return without touching it.
    FilterStream detached(nullptr);
    detached.close();
}

TEST(FilterStream, FlushReachesTheWholeChainOnlyWhenAsked) {
    auto bottom = std::make_shared<ScriptedStream>();
    auto middle = std::make_shared<FilterStream>(bottom);
    FilterStream top(middle);
    // The flag stops at the first filter: with false, top does not call middle, so bottom records
    // nothing. With true, middle is itself flushed with true and passes that on, which is the
    // value bottom records.
    top.flush(false);
    EXPECT_THAT(bottom->flushes, IsEmpty());
    top.flush(true);
    EXPECT_THAT(bottom->flushes, ElementsAre(true));
}

TEST(FilterStream, ForwardsTheOtherOperations) {
    ScriptedStream::Capabilities caps = allCapabilities();
    auto parent = std::make_shared<ScriptedStream>("abc\ndef", caps);
    FilterStream filter(parent);

    filter.cancelRead();
    filter.cancelWrite();
    EXPECT_EQ(parent->cancelReads, 1);
    EXPECT_EQ(parent->cancelWrites, 1);

    // The later results count from position 2, where "c\ndef" remains: the newline is 1 byte on
    // and "de" is 2. The finds do not move the position, so unread puts "xy" between "ab" and "c".
    EXPECT_EQ(filter.seek(2, Stream::BEGIN), 2);
    EXPECT_EQ(filter.tell(), 2);
    EXPECT_EQ(filter.size(), 7);
    EXPECT_EQ(filter.find('\n'), 1);
    EXPECT_EQ(filter.find(std::string("de")), 2);
    EXPECT_EQ(filter.find('z', 2, false), -4);  // 3 bytes within the limit
    filter.unread(Buffer("xy"), 2);
    EXPECT_EQ(parent->data, "abxyc\ndef");
    filter.truncate(4);
    EXPECT_EQ(parent->data, "abxy");

    int calls = 0;
    boost::signals2::connection connection = filter.onRemoteClose([&] { ++calls; });
    EXPECT_TRUE(connection.connected());
    parent->remoteClosed();
    EXPECT_EQ(calls, 1);
}

TEST(FilterStream, HoldsItsParentWhateverOwnSays) {
    std::weak_ptr<Stream> watched;
    std::unique_ptr<FilterStream> filter;
    {
        auto parent = std::make_shared<ScriptedStream>();
        watched = parent;
        filter = std::make_unique<FilterStream>(parent, false);
    }
    // The local shared pointer is gone, so the filter's own reference is what keeps the parent
    // alive, even with own false.
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(filter->parent(), watched.lock());
    filter.reset();
    EXPECT_TRUE(watched.expired());
}

TEST(FilterStream, ParentSetterReplacesAndReleasesThePreviousParent) {
    std::weak_ptr<Stream> first;
    auto second = std::make_shared<ScriptedStream>();
    {
        auto parent = std::make_shared<ScriptedStream>();
        first = parent;
        FilterStream filter(parent, false);
        // Leaves the filter as the last holder of the first parent, so the setter below must
        // release it for the weak pointer to expire.
        parent.reset();
        filter.parent(second);
        EXPECT_TRUE(first.expired());
        EXPECT_EQ(filter.parent(), second);
        filter.close();  // still not owning
    }
    EXPECT_THAT(second->closes, IsEmpty());

    // The other half of the rule: ownership given at construction carries over to a parent set
    // later, so this close arrives.
    FilterStream owning(std::make_shared<ScriptedStream>());
    owning.parent(second);
    owning.close(Stream::WRITE);
    EXPECT_THAT(second->closes, ElementsAre(Stream::WRITE));
}

TEST(MutatingFilterStream, HidesPositionsButForwardsTheRest) {
    auto parent = std::make_shared<ScriptedStream>("", allCapabilities());
    MutatingFilterStream filter(parent);
    EXPECT_TRUE(filter.supportsHalfClose());
    EXPECT_TRUE(filter.supportsRead());
    EXPECT_TRUE(filter.supportsWrite());
    EXPECT_FALSE(filter.supportsSeek());
    EXPECT_FALSE(filter.supportsTell());
    EXPECT_FALSE(filter.supportsSize());
    EXPECT_FALSE(filter.supportsTruncate());
    EXPECT_FALSE(filter.supportsFind());
    EXPECT_FALSE(filter.supportsUnread());

    filter.cancelRead();
    filter.cancelWrite();
    filter.flush(true);
    filter.close(Stream::READ);
    EXPECT_EQ(parent->cancelReads, 1);
    EXPECT_EQ(parent->cancelWrites, 1);
    EXPECT_THAT(parent->flushes, ElementsAre(true));
    EXPECT_THAT(parent->closes, ElementsAre(Stream::READ));

    MutatingFilterStream notOwning(parent, false);
    notOwning.close();
    // The one entry is the READ close from the first filter; the filter that does not own the
    // parent added none.
    EXPECT_EQ(parent->closes.size(), 1u);
}

TEST(MutatingFilterStreamDeathTest, PositionOperationsAreUnsupported) {
    // The threadsafe style runs the child by starting the test program anew instead of continuing
    // from a bare fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::function<void(Stream&)>> calls = {
        [](Stream& s) { s.seek(0, Stream::BEGIN); },
        [](Stream& s) { s.size(); },
        [](Stream& s) { s.truncate(0); },
        [](Stream& s) { s.find(std::string("\n")); },
        [](Stream& s) { s.find('\n'); },
        [](Stream& s) { s.unread(Buffer("x"), 1); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // The parent supports everything and holds a newline to find, so a call wrongly forwarded
        // would return normally and the death check would fail.
        MutatingFilterStream filter(std::make_shared<ScriptedStream>("a\n", allCapabilities()));
        EXPECT_DEATH(calls[i](filter), "");
    }
}

}  // namespace
}  // namespace Veltan
