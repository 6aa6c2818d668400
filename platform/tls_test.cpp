/*
 * Checks that slot values belong to one thread and one allocation of an index, and that indexes
 * run out cleanly. The indexes are shared by the whole process, so the tests give back what they
 * take; otherwise the count of free ones in the run-out test would drop.
 */
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/errors.h"

namespace {

using namespace platform;

TEST(Tls, ValuesArePerThreadAndEndWithTheirIndex) {
    const DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    int a = 0;
    int b = 0;
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(index), nullptr);
    EXPECT_EQ(GetLastError(), 5u);  // unchanged on success
    ASSERT_TRUE(TlsSetValue(index, &a));
    std::thread([&] {
        EXPECT_EQ(TlsGetValue(index), nullptr);
        EXPECT_TRUE(TlsSetValue(index, &b));
    }).join();
    EXPECT_EQ(TlsGetValue(index), &a);

    // Freed and allocated again: the old value is not seen.
    ASSERT_TRUE(TlsFree(index));
    EXPECT_EQ(TlsGetValue(index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(index, &a));
    EXPECT_FALSE(TlsFree(index));
    const DWORD again = TlsAlloc();
    // TlsAlloc hands out the lowest free index, so the one just freed comes back.
    EXPECT_EQ(again, index);
    EXPECT_EQ(TlsGetValue(again), nullptr);
    TlsFree(again);
}

TEST(Tls, IndexesRunOut) {
    std::vector<DWORD> taken;
    for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;) {
        taken.push_back(index);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_LE(taken.size(), TLS_MINIMUM_AVAILABLE);
    EXPECT_GE(taken.size(), TLS_MINIMUM_AVAILABLE - 8);  // a few are the library's own
    for (DWORD index : taken) {
        EXPECT_TRUE(TlsFree(index));
    }
    // Valid indexes are 0 to 63, so 64 is the first one past the end.
    EXPECT_EQ(TlsGetValue(TLS_MINIMUM_AVAILABLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
