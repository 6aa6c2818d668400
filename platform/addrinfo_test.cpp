/*
 * Exercises name lookup in its narrow and wide forms, the translation of resolver errors, and the
 * conversion between wide text and UTF-8 that wide lookups need. The lookups that must succeed use
 * numeric addresses, so the results do not hang on a name server or on the machine's host table.
 * Lists that come back are held by small owners that free them at the end of the scope, also when
 * a failed ASSERT leaves the test early.
 */
#include "platform/addrinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/wide.h"

namespace {

using namespace platform;

// The head stays null when a lookup fails, so the destructor also relies on freeaddrinfo accepting
// null.
struct AnsiList {
    ADDRINFOA* head = nullptr;
    ~AnsiList() { freeaddrinfo(head); }
};

// Kept apart from AnsiList because a list must go back to the free function that matches its
// lookup.
struct WideList {
    ADDRINFOW* head = nullptr;
    ~WideList() { FreeAddrInfoW(head); }
};

TEST(PlatformAddrInfo, NumericAddressesComeBackWithWindowsFamilies) {
    ADDRINFOA hints{};
    hints.ai_family = WS_AF_INET;
    // Fixing the socket type keeps the answer to one entry. Without it glibc returns one per
    // socket type, and the check that ai_next is null would fail.
    hints.ai_socktype = SOCK_STREAM;
    AnsiList v4;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "8080", &hints, &v4.head), 0);
    ASSERT_NE(v4.head, nullptr);
    EXPECT_EQ(v4.head->ai_family, WS_AF_INET);
    EXPECT_EQ(v4.head->ai_socktype, SOCK_STREAM);
    ASSERT_EQ(v4.head->ai_addrlen, sizeof(sockaddr_in));
    const auto* in = reinterpret_cast<const sockaddr_in*>(v4.head->ai_addr);
    // The family is stored twice, in the entry and inside the address, and both must carry the
    // Windows value. For IPv4 the two systems agree on 2, so it is the IPv6 half below (23 against
    // 10 on Linux) that shows a missed translation.
    EXPECT_EQ(in->sin_family, WS_AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 8080);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(v4.head->ai_next, nullptr);

    hints.ai_family = WS_AF_INET6;
    AnsiList v6;
    ASSERT_EQ(getaddrinfo("::1", nullptr, &hints, &v6.head), 0);
    ASSERT_NE(v6.head, nullptr);
    EXPECT_EQ(v6.head->ai_family, WS_AF_INET6);
    ASSERT_EQ(v6.head->ai_addrlen, sizeof(sockaddr_in6));
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(v6.head->ai_addr);
    EXPECT_EQ(in6->sin6_family, WS_AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
}

TEST(PlatformAddrInfo, FlagsAreTranslatedAtTheSeam) {
    ADDRINFOA hints{};
    hints.ai_family = WS_AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Windows' numeric-service flag is Linux's V4MAPPED value: "http" must be refused.
    hints.ai_flags = WS_AI_NUMERICSERV;
    AnsiList list;
    EXPECT_NE(getaddrinfo("127.0.0.1", "http", &hints, &list.head), 0);
    EXPECT_EQ(list.head, nullptr);
    // The refused call left list.head null, so the same owner can take this second list without
    // losing one.
    hints.ai_flags = WS_AI_NUMERICHOST | WS_AI_CANONNAME;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "80", &hints, &list.head), 0);
    EXPECT_EQ(list.head->ai_flags & WS_AI_CANONNAME, WS_AI_CANONNAME);
    ASSERT_NE(list.head->ai_canonname, nullptr);
    // For a numeric host the canonical name is the address text itself.
    EXPECT_STREQ(list.head->ai_canonname, "127.0.0.1");
}

TEST(PlatformAddrInfo, FailuresAreWinsockCodesAlsoInLastError) {
    ADDRINFOA next{};
    struct Case {
        const char* what;
        const char* node;
        int flags;
        int family;
        ADDRINFOA* hintsNext;
        DWORD error;
    } cases[] = {
        {"not numeric", "not-an-address", WS_AI_NUMERICHOST, WS_AF_INET, nullptr,
         WSAHOST_NOT_FOUND},
        {"v6 text for v4", "::1", WS_AI_NUMERICHOST, WS_AF_INET, nullptr, WSAHOST_NOT_FOUND},
        {"unknown family", "127.0.0.1", 0, 17, nullptr, WSAEAFNOSUPPORT},
        {"Linux AF_INET6 value", "::1", 0, AF_INET6, nullptr, WSAEAFNOSUPPORT},
        {"unknown flag", "127.0.0.1", 0x10000, WS_AF_INET, nullptr, WSAEINVAL},
        {"hints with next", "127.0.0.1", 0, WS_AF_INET, &next, WSA_INVALID_PARAMETER},
        {"no node, no service", nullptr, 0, WS_AF_INET, nullptr, WSAHOST_NOT_FOUND},
    };
    for (const auto& c : cases) {
        ADDRINFOA hints{};
        hints.ai_flags = c.flags;
        hints.ai_family = c.family;
        hints.ai_next = c.hintsNext;
        // Starts as a non-null pointer, which is never followed, so the null check below proves
        // that the failing call cleared it.
        ADDRINFOA* result = reinterpret_cast<ADDRINFOA*>(&next);
        // Reset for each row, or a code left by the row before could satisfy the check.
        SetLastError(0);
        EXPECT_EQ(getaddrinfo(c.node, nullptr, &hints, &result), static_cast<int>(c.error))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(result, nullptr) << c.what;
    }
    // Qualified because with null arguments the call would be ambiguous with the C library's
    // getaddrinfo from netdb.h.
    EXPECT_EQ(platform::getaddrinfo("127.0.0.1", nullptr, nullptr, nullptr),
              static_cast<int>(WSA_INVALID_PARAMETER));
}

// EAI_SYSTEM is left out of the table because its result depends on errno. Two codes, EAI_NODATA
// and EAI_ADDRFAMILY, share WSANO_DATA.
TEST(PlatformAddrInfo, GaiErrorsMapToWinsockCodes) {
    struct Case {
        int eai;
        DWORD error;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {EAI_NONAME, WSAHOST_NOT_FOUND},
        {EAI_AGAIN, WSATRY_AGAIN},
        {EAI_FAIL, WSANO_RECOVERY},
        {EAI_NODATA, WSANO_DATA},
        {EAI_ADDRFAMILY, WSANO_DATA},
        {EAI_FAMILY, WSAEAFNOSUPPORT},
        {EAI_SERVICE, WSATYPE_NOT_FOUND},
        {EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY},
        {EAI_BADFLAGS, WSAEINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorFromGaiError(c.eai), c.error) << c.eai;
    }
}

TEST(PlatformAddrInfo, WideLookupReturnsWideNames) {
    ADDRINFOW hints{};
    hints.ai_family = WS_AF_INET6;
    hints.ai_flags = WS_AI_NUMERICHOST | WS_AI_CANONNAME;
    WideList list;
    ASSERT_EQ(GetAddrInfoW(L"::1", L"443", &hints, &list.head), 0);
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(list.head->ai_family, WS_AF_INET6);
    EXPECT_EQ(list.head->ai_addr->sa_family, WS_AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(list.head->ai_addr)->sin6_port), 443);
    ASSERT_NE(list.head->ai_canonname, nullptr);
    EXPECT_EQ(std::wstring(list.head->ai_canonname), L"::1");

    // 0xD800 is one half of a surrogate pair and no character by itself, so it has no UTF-8 form
    // to look up.
    const wchar_t lone[] = {0xD800, 0};
    ADDRINFOW* result = nullptr;
    EXPECT_EQ(GetAddrInfoW(lone, nullptr, nullptr, &result), static_cast<int>(WSANO_RECOVERY));
    EXPECT_EQ(result, nullptr);
    // Numeric-only, so the name fails as text instead of being sent to a name server.
    hints.ai_flags = WS_AI_NUMERICHOST;
    EXPECT_EQ(GetAddrInfoW(L"no-such-host", nullptr, &hints, &result),
              static_cast<int>(WSAHOST_NOT_FOUND));
    FreeAddrInfoW(nullptr);
}

TEST(PlatformWide, ConvertsAllPlanesAndRefusesInvalidText) {
    std::string utf8;
    // ASCII alone and after other characters, into a buffer that held a longer text.
    ASSERT_TRUE(wideToUtf8(L"a longer text before the others", utf8));
    ASSERT_TRUE(wideToUtf8(L"plain", utf8));
    EXPECT_EQ(utf8, "plain");
    ASSERT_TRUE(wideToUtf8(L"\u00e9t\u00e9 a", utf8));
    EXPECT_EQ(utf8, "\xC3\xA9t\xC3\xA9 a");
    // One character each of the one, two, three and four byte forms, ten bytes in all. wchar_t has
    // 32 bits here, so the last one is a single unit and not a surrogate pair.
    ASSERT_TRUE(wideToUtf8(L"a\u00e9\u20ac\U0001F600", utf8));
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::wstring wide;
    ASSERT_TRUE(utf8ToWide(utf8.c_str(), wide));
    EXPECT_EQ(wide, L"a\u00e9\u20ac\U0001F600");

    // A surrogate is refused even though it fits a 32-bit unit, and 0x110000 is one past the last
    // code point, 0x10FFFF.
    const wchar_t surrogate[] = {L'a', 0xDC00, 0};
    const wchar_t tooLarge[] = {0x110000, 0};
    EXPECT_FALSE(wideToUtf8(surrogate, utf8));
    EXPECT_FALSE(wideToUtf8(tooLarge, utf8));
    // Appending keeps what was there, and a refused text leaves it as it was.
    std::string joined = "dir/";
    ASSERT_TRUE(appendWideAsUtf8(std::wstring_view(L"\u00e9x.txt"), joined));
    EXPECT_EQ(joined, "dir/\xC3\xA9x.txt");
    // A view ends where it ends, not at a terminator.
    ASSERT_TRUE(appendWideAsUtf8(std::wstring_view(L"\u00e9\u00e9").substr(0, 1), joined));
    EXPECT_EQ(joined, "dir/\xC3\xA9x.txt\xC3\xA9");
    // This text begins with a valid 'a', so a refusal must also leave no converted part behind.
    EXPECT_FALSE(appendWideAsUtf8(surrogate, joined));
    EXPECT_FALSE(appendWideAsUtf8(tooLarge, joined));
    EXPECT_EQ(joined, "dir/\xC3\xA9x.txt\xC3\xA9");
    // In order: an overlong form of '/', an encoded surrogate, a sequence cut short, a value above
    // 0x10FFFF, and a byte that UTF-8 does not use.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_FALSE(utf8ToWide(bad, wide)) << bad;
    }
}

}  // namespace
