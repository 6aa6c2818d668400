#include "veltan/http/negotiate.h"

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "testing/support/kerberos_realm.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::KerberosRealm;

TEST(NegotiateAuth, SplitsDomainAtTheFirstBackslash) {
    struct Case {
        const char* given;
        const char16_t* domain;
        const char16_t* user;
    } cases[] = {
        {"EXAMPLE\\alice", u"EXAMPLE", u"alice"},
        {"alice", u"", u"alice"},
        {"A\\B\\c", u"A", u"B\\c"},
        {"", u"", u""},
    };
    for (const auto& c : cases) {
        NegotiateAuth auth(c.given, "pw");
        EXPECT_EQ(toUtf8(auth.domain()), toUtf8(c.domain)) << c.given;
        EXPECT_EQ(toUtf8(auth.username()), toUtf8(c.user)) << c.given;
    }
}

AuthParams bare(const char* scheme) {
    AuthParams challenge;
    challenge.scheme = scheme;
    return challenge;
}

// The provider's failures become the mapped exception with the status and the call's name.
void expectFailure(const std::function<void()>& call, std::int32_t status, const char* api) {
    try {
        call();
        ADD_FAILURE() << "no exception for " << api;
    } catch (const ::Veltan::Exception& e) {
        const std::uint32_t* code = boost::get_error_info<errinfo_lasterror>(e);
        const char* const* function = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(code, nullptr);
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(*code, static_cast<std::uint32_t>(status));
        EXPECT_STREQ(*function, api);
    }
}

TEST(NegotiateAuth, ProviderFailuresAreRaised) {
    NegotiateAuth auth("alice", "pw");
    AuthParams authorization;
    authorization.scheme = "Basic";
    platform::injectFault("AcquireCredentialsHandleW",
                          static_cast<platform::DWORD>(platform::SEC_E_LOGON_DENIED));
    expectFailure([&] { auth.authorize(bare("Negotiate"), authorization, URI("http://h/")); },
                  platform::SEC_E_LOGON_DENIED, "AcquireCredentialsHandleW");
    platform::clearInjectedFaults();
    EXPECT_EQ(authorization.scheme, "Basic");
}

TEST(NegotiateAuth, FirstTokenFromARealRealm) {
    std::string missing = KerberosRealm::missingTools();
    if (!missing.empty()) {
        GTEST_SKIP() << "Kerberos tools missing: " << missing;
    }
    KerberosRealm realm;
    realm.addUser("alice", "secret pw");
    realm.addService("HTTP/localhost");

    {
        NegotiateAuth auth("alice", "secret pw");
        AuthParams authorization;
        authorization.parameters["stale"] = "x";
        ASSERT_TRUE(
            auth.authorize(bare("Negotiate"), authorization, URI("http://localhost:8080/p")));
        EXPECT_EQ(authorization.scheme, "Negotiate");
        EXPECT_TRUE(authorization.parameters.empty());
        EXPECT_FALSE(base64decode(authorization.param).empty()) << authorization.param;
        // The server restarting the exchange means it refused the credentials.
        EXPECT_FALSE(auth.authorize(bare("Negotiate"), authorization, URI("http://localhost/")));
    }
    {
        NegotiateAuth auth(std::string(KerberosRealm::kRealm) + "\\alice", "wrong");
        AuthParams authorization;
        expectFailure(
            [&] { auth.authorize(bare("Negotiate"), authorization, URI("http://localhost/")); },
            platform::SEC_E_LOGON_DENIED, "AcquireCredentialsHandleW");
    }
    {
        NegotiateAuth auth("alice", "secret pw");
        AuthParams authorization;
        platform::injectFault("InitializeSecurityContextW",
                              static_cast<platform::DWORD>(platform::SEC_E_INTERNAL_ERROR));
        expectFailure(
            [&] { auth.authorize(bare("Negotiate"), authorization, URI("http://localhost/")); },
            platform::SEC_E_INTERNAL_ERROR, "InitializeSecurityContextW");
        platform::clearInjectedFaults();
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
