/*
 * Exercises the random source through its public calls: a context's life from acquire to release,
 * the argument checks of acquire, and errors forced by fault injection. The bytes come from the
 * real kernel source, so the tests compare buffers with each other and look for leftover zeros
 * instead of expecting fixed data. Injected faults are shared state, so the last test clears them
 * at its end.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {
namespace {

TEST(Random, ContextGivesRandomBytesUntilReleased) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // More than one getrandom call returns at once, so the parts must be stitched together.
    std::vector<BYTE> a(40 << 20), b(64);
    // 40 << 20 is 41943040 bytes. A fill that stopped after the first part would leave at the tail
    // the zeros the vector started with, which the count below looks for.
    ASSERT_TRUE(CryptGenRandom(provider, static_cast<DWORD>(a.size()), a.data()));
    ASSERT_TRUE(CryptGenRandom(provider, static_cast<DWORD>(b.size()), b.data()));
    EXPECT_FALSE(std::equal(b.begin(), b.end(), a.begin()));
    EXPECT_NE(std::count(a.end() - 4096, a.end(), 0), 4096) << "the tail was filled too";
    ASSERT_TRUE(CryptReleaseContext(provider, 0));

    // The variable still holds the number after the release, but the number is no longer live, so
    // a fill and a second release both fail.
    EXPECT_FALSE(CryptGenRandom(provider, 4, b.data()));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST(Random, AcquireAsTheCallersDo) {
    struct Case {
        const char* what;
        const char* container;
        DWORD type;
        DWORD flags;
        DWORD error;  // 0: succeeds
    };
    const Case cases[] = {
        {"verify context", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        {"retry with a new key set", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET,
         0},
        {"no key containers", nullptr, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
        {"named container", "c", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET},
        {"other provider type", nullptr, 24, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
        {"unknown flag", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | 0x40, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 99 is not 0, so the check for 0 below shows that a failed acquire cleared the output and
        // did not just leave it alone.
        HCRYPTPROV provider = 99;
        BOOL ok = CryptAcquireContextA(&provider, c.container, nullptr, c.type, c.flags);
        if (c.error == 0) {
            ASSERT_TRUE(ok);
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(provider, 0u);
        }
    }
    HCRYPTPROV wide = 0;
    ASSERT_TRUE(CryptAcquireContextW(&wide, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptReleaseContext(wide, 0));
}

TEST(Random, InjectedFaults) {
    HCRYPTPROV provider = 0;
    for (const char* name : {"CryptAcquireContextA", "CryptAcquireContextW"}) {
        injectFault(name, NTE_BAD_KEYSET);
    }
    EXPECT_FALSE(
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    EXPECT_FALSE(
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // The fault was used up by the first call, so the same call now succeeds without clearing
    // anything.
    ASSERT_TRUE(
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    injectFault("CryptGenRandom", ERROR_NOT_ENOUGH_MEMORY);
    BYTE byte;
    EXPECT_FALSE(CryptGenRandom(provider, 1, &byte));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(CryptGenRandom(provider, 1, &byte));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    clearInjectedFaults();
}

}  // namespace
}  // namespace platform
