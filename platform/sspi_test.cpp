/*
 * Drives the platform layer's SSPI calls as a client against a GSSAPI acceptor in the same
 * process, and checks the statuses, tokens and handles that come back. An Identity feeds acquire,
 * which yields a credentials handle; clientStep makes one call with it, and exchange passes tokens
 * between clientStep and Acceptor until a side finishes or fails. The Kerberos tests share one
 * realm, started once for the suite, and each begins without a credential cache. The NTLM exchange
 * runs in a child process, while the target and argument tests need no realm.
 */
#include "platform/sspi.h"

#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#if defined(BRELLOC_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/modules.h"
#include "testing/support/kerberos_realm.h"
#include "testing/support/testing.h"

namespace {

using namespace platform;
using testing_support::KerberosRealm;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";
constexpr const char16_t* kTarget = u"http://localhost:8080/client/login?x=1";
constexpr ULONG kTokenSize = 4096;

// Widens byte by byte, so it fits ASCII text only: each byte of a longer UTF-8 sequence would
// become a code unit of its own.
std::u16string u16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// An identity whose texts stay alive as long as the object.
struct Identity {
    // In the body the plain names mean the parameters, so this-> is needed to point id at the
    // members, which outlive the constructor. Do not copy an Identity: the copy's id would still
    // point into the source's strings.
    Identity(const std::string& user, const std::string& domain, const std::string& password)
        : user(u16(user)), domain(u16(domain)), password(u16(password)) {
        id.User = this->user.data();
        // Lengths count UTF-16 code units without a terminator: "alice" gives 5.
        id.UserLength = static_cast<ULONG>(this->user.size());
        id.Domain = this->domain.data();
        id.DomainLength = static_cast<ULONG>(this->domain.size());
        id.Password = this->password.data();
        id.PasswordLength = static_cast<ULONG>(this->password.size());
        id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    }
    std::u16string user, domain, password;
    SEC_WINNT_AUTH_IDENTITY_W id{};
};

// Asks for client credentials only. A null identity means the signed-in user's credential cache
// instead of a password logon.
SECURITY_STATUS acquire(const char16_t* package, SEC_WINNT_AUTH_IDENTITY_W* identity,
                        CredHandle& cred) {
    TimeStamp expiry;
    return AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, identity,
                                     nullptr, nullptr, &cred, &expiry);
}

// One client step as the library makes it: the server's token in (none on the first step), a
// fixed-size token buffer out.
struct Step {
    SECURITY_STATUS status;
    std::string token;
};

// On the first step context is null and newContext receives the handle; later steps pass the same
// handle as both. The failure tests replace the default target and buffer size.
Step clientStep(CredHandle& cred, CtxtHandle* context, CtxtHandle& newContext,
                const std::string& serverToken, const char16_t* target = kTarget,
                ULONG outSize = kTokenSize) {
    std::vector<char> out(outSize);
    // The size goes in as the capacity and comes back as the length of the token written, which
    // the return statement relies on.
    SecBuffer outBuffer{outSize, SECBUFFER_TOKEN, out.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    // A copy, because SecBuffer wants a writable pointer and serverToken is const.
    std::string in = serverToken;
    SecBuffer inBuffer{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    // The input descriptor depends on the context, not on the token: an empty serverToken on a
    // later step is still passed, as a buffer of length 0.
    SECURITY_STATUS status = InitializeSecurityContextW(
        &cred, context, target, ISC_REQ_CONFIDENTIALITY, 0, SECURITY_NATIVE_DREP,
        context == nullptr ? nullptr : &inDesc, 0, &newContext, &outDesc, &attributes, &expiry);
    // Errors are negative; SEC_E_OK and SEC_I_CONTINUE_NEEDED are not. After an error cbBuffer may
    // still hold the capacity, which would turn 4096 unused bytes into a token, so the token is
    // left empty.
    return {status, std::string(out.data(), status >= 0 ? outBuffer.cbBuffer : 0)};
}

// The server's side, straight on GSSAPI with the realm's keytab (KRB5_KTNAME).
class Acceptor {
public:
    // An exchange can stop before either object exists, so each is tested before its release.
    ~Acceptor() {
        OM_uint32 minor;
        if (m_ctx != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &m_ctx, GSS_C_NO_BUFFER);
        }
        if (m_client != GSS_C_NO_NAME) {
            gss_release_name(&minor, &m_client);
        }
    }
    // Makes one accept call. m_ctx carries the half-built context to the next call, so an Acceptor
    // serves a single exchange.
    OM_uint32 step(const std::string& in, std::string& out) {
        OM_uint32 minor;
        gss_buffer_desc input{in.size(), const_cast<char*>(in.data())};
        gss_buffer_desc output{0, nullptr};
        OM_uint32 major = gss_accept_sec_context(&minor, &m_ctx, GSS_C_NO_CREDENTIAL, &input,
                                                 GSS_C_NO_CHANNEL_BINDINGS, &m_client, nullptr,
                                                 &output, nullptr, nullptr, nullptr);
        // Copied before the release, which frees output.value. out is replaced on every call, so
        // an earlier reply cannot be taken for a new one.
        out.assign(static_cast<const char*>(output.value), output.length);
        gss_release_buffer(&minor, &output);
        return major;
    }
    std::string clientName() const {
        OM_uint32 minor;
        gss_buffer_desc text{0, nullptr};
        // Without an established client there is no name to display; that is an error, and the
        // caller gets an empty string.
        if (GSS_ERROR(gss_display_name(&minor, m_client, &text, nullptr))) {
            return {};
        }
        std::string name(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        return name;
    }

private:
    gss_ctx_id_t m_ctx = GSS_C_NO_CONTEXT;
    gss_name_t m_client = GSS_C_NO_NAME;
};

// Runs a whole exchange; returns the client's last status and counts the tokens each way.
struct Exchange {
    // Both statuses start as failures, so a result that was never filled in cannot pass for
    // success.
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    OM_uint32 acceptorMajor = GSS_S_FAILURE;
    int clientTokens = 0;
    int serverTokens = 0;
    std::string clientName;
};

// Alternates the two sides and keeps the counts. In the NTLM test, round 0 sends the first client
// token and brings back the challenge, and round 1 sends the second, so clientTokens ends at 2.
Exchange exchange(CredHandle& cred) {
    Exchange result;
    Acceptor acceptor;
    CtxtHandle context{};
    Step step = clientStep(cred, nullptr, context, "");
    std::string reply;
    // The limit ends the loop even if both sides keep producing tokens.
    for (int round = 0; round < 5; ++round) {
        result.status = step.status;
        // An empty token after a successful step means that the client has nothing left to send. A
        // failed step has none either, since clientStep drops it.
        if (step.status < 0 || step.token.empty()) {
            break;
        }
        ++result.clientTokens;
        result.acceptorMajor = acceptor.step(step.token, reply);
        if (GSS_ERROR(result.acceptorMajor)) {
            break;
        }
        if (reply.empty()) {
            break;
        }
        ++result.serverTokens;
        // The client is already done, so this last reply is counted but not fed back into its
        // finished context.
        if (step.status == SEC_E_OK) {
            break;
        }
        // The context is both input and output here, so the exchange continues in place.
        step = clientStep(cred, &context, context, reply);
    }
    // When the round limit ends the loop, the last step was made after the assignment at the top,
    // so its status has to be taken here.
    result.status = step.status;
    result.clientName = acceptor.clientName();
    if (result.status >= 0) {
        EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
    }
    return result;
}

class SspiKerberos : public ::testing::Test {
protected:
    // Only records why there is no realm: s_skip for missing tools, s_startError for a failed
    // start. SetUp then reports it for each test.
    static void SetUpTestSuite() {
        std::string missing = KerberosRealm::missingTools();
        if (!missing.empty()) {
            s_skip = "Kerberos tools not installed: " + missing;
            return;
        }
        auto start = std::chrono::steady_clock::now();
        try {
            s_realm = new KerberosRealm();
            s_realm->addUser(kUser, kPassword);
            s_realm->addService("HTTP/localhost");
        } catch (const std::exception& e) {
            // If the constructor threw, s_realm is still null and the delete does nothing; if
            // adding a principal threw, a started realm has to be taken down.
            delete s_realm;
            s_realm = nullptr;
            s_startError = std::string("the Kerberos realm did not start: ") + e.what();
            return;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        std::cout << "Kerberos realm with KDC on port " << s_realm->port() << " ready in " << ms
                  << " ms\n";
    }
    static void TearDownTestSuite() {
        delete s_realm;
        s_realm = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER(s_skip.empty(), s_skip);
        ASSERT_NE(s_realm, nullptr) << s_startError;
        // A ticket from an earlier test's kinit would otherwise supply credentials where a test
        // expects none.
        std::filesystem::remove(s_realm->credentialCache());
    }
    // A fault that a test injected but did not use up would otherwise hit the next test.
    void TearDown() override { clearInjectedFaults(); }

    // Static because gtest builds a new fixture object for each test, while the realm has to last
    // for the whole suite.
    static inline KerberosRealm* s_realm = nullptr;
    static inline std::string s_skip;
    static inline std::string s_startError;
};

TEST_F(SspiKerberos, PasswordLogonCompletesTheExchangeWithoutTouchingTheUsersCache) {
    struct Case {
        const char16_t* package;
        const char* user;
        const char* domain;
    };
    const Case cases[] = {
        {u"Negotiate", kUser, ""},                     // default realm
        {u"Negotiate", kUser, "veltan.test"},          // the domain names the realm, in any case
        {u"negotiate", "alice@VELTAN.TEST", "OTHER"},  // a full principal wins over the domain
        {u"Kerberos", kUser, "VELTAN.TEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.domain);
        Identity identity(c.user, c.domain, kPassword);
        CredHandle cred{};
        ASSERT_EQ(acquire(c.package, &identity.id, cred), SEC_E_OK);
        Exchange result = exchange(cred);
        EXPECT_EQ(result.status, SEC_E_OK);
        EXPECT_EQ(result.acceptorMajor, GSS_S_COMPLETE);
        EXPECT_EQ(result.clientName, "alice@VELTAN.TEST");
        EXPECT_GE(result.clientTokens, 1);
        // Package names match in any case, so both first letters select the Negotiate cases. The
        // plain Kerberos case is not required to bring a server token.
        if (c.package[0] == u'N' || c.package[0] == u'n') {
            // SPNEGO ends on the server's answer, which the client checks.
            EXPECT_GE(result.serverTokens, 1);
        }
        EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
    }
    // SetUp removed the cache file, so its absence now shows that no password logon stored tickets
    // there.
    EXPECT_FALSE(std::filesystem::exists(s_realm->credentialCache()));
}

TEST_F(SspiKerberos, WithoutIdentityTheSignedInUsersCacheIsUsed) {
    CredHandle cred{};
    // The cache is gone, so the call must refuse. The same call succeeds after kinit, which shows
    // that the earlier failure is not remembered.
    EXPECT_EQ(acquire(u"Negotiate", nullptr, cred), SEC_E_NO_CREDENTIALS);

    s_realm->kinit(kUser, kPassword);
    ASSERT_EQ(acquire(u"Negotiate", nullptr, cred), SEC_E_OK);
    Exchange result = exchange(cred);
    EXPECT_EQ(result.status, SEC_E_OK);
    EXPECT_EQ(result.clientName, "alice@VELTAN.TEST");
    EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
}

TEST_F(SspiKerberos, RefusedLogonsAndUnknownTargetsFail) {
    struct Case {
        const char16_t* package;
        const char* user;
        const char* password;
        SECURITY_STATUS status;
    };
    const Case logons[] = {
        {u"Negotiate", kUser, "wrong", SEC_E_LOGON_DENIED},
        {u"Kerberos", kUser, "", SEC_E_LOGON_DENIED},
        {u"Negotiate", "mallory", kPassword, SEC_E_LOGON_DENIED},
        {u"Kerberos", "alice@NO.SUCH.REALM", kPassword, SEC_E_NO_AUTHENTICATING_AUTHORITY},
        {u"Digest", kUser, kPassword, SEC_E_SECPKG_NOT_FOUND},
        // No NTLM plugin is registered in the test realm's mechanism list.
        {u"NTLM", kUser, kPassword, SEC_E_SECPKG_NOT_FOUND},
    };
    for (const Case& c : logons) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        Identity identity(c.user, "", c.password);
        // All bits set serves as a mark: if dwLower still holds it after the refusal, the failed
        // call left the caller's handle alone.
        CredHandle cred{~ULONG_PTR{0}, ~ULONG_PTR{0}};
        EXPECT_EQ(acquire(c.package, &identity.id, cred), c.status);
        EXPECT_EQ(cred.dwLower, ~ULONG_PTR{0});
    }

    // The first two name hosts for which the realm has no service, the last two name no host at
    // all. All must give the same status.
    const char16_t* targets[] = {u"http://nowhere.invalid/", u"https://user@unknown.veltan.test:1/",
                                 u"http:///path", u""};
    for (const char16_t* package : {u"Negotiate", u"Kerberos"}) {
        Identity identity(kUser, "", kPassword);
        CredHandle cred{};
        ASSERT_EQ(acquire(package, &identity.id, cred), SEC_E_OK);
        // One credentials handle serves all four targets, so a refused target must leave it usable
        // for the next.
        for (const char16_t* target : targets) {
            CtxtHandle context{~ULONG_PTR{0}, ~ULONG_PTR{0}};
            Step step = clientStep(cred, nullptr, context, "", target);
            EXPECT_EQ(step.status, SEC_E_TARGET_UNKNOWN);
            EXPECT_EQ(context.dwLower, ~ULONG_PTR{0});
        }
        EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
    }
}

TEST_F(SspiKerberos, BadServerTokensAndSmallBuffersFail) {
    Identity identity(kUser, "", kPassword);
    CredHandle cred{};
    ASSERT_EQ(acquire(u"Negotiate", &identity.id, cred), SEC_E_OK);

    // A token that is not GSSAPI at all, a token that decoded to nothing (bad base64), and a
    // truncated answer of the real server.
    std::string realReply;
    {
        CtxtHandle context{};
        Step first = clientStep(cred, nullptr, context, "");
        ASSERT_EQ(first.status, SEC_I_CONTINUE_NEEDED);
        Acceptor acceptor;
        // The acceptor's status is ignored, since only the bytes of its reply are needed.
        acceptor.step(first.token, realReply);
        ASSERT_FALSE(realReply.empty());
        EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
    }
    for (const std::string& bad :
         {std::string("garbage that is no token"), std::string(), realReply.substr(0, 5)}) {
        // Every bad token gets a context of its own, so one failure cannot cause the next.
        CtxtHandle context{};
        Step first = clientStep(cred, nullptr, context, "");
        ASSERT_EQ(first.status, SEC_I_CONTINUE_NEEDED);
        Step next = clientStep(cred, &context, context, bad);
        EXPECT_LT(next.status, 0) << bad.size();
        // A failed later step leaves the context alive, so it still has to be deleted, and exactly
        // that must succeed.
        EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
    }

    CtxtHandle context{~ULONG_PTR{0}, ~ULONG_PTR{0}};
    // 16 bytes cannot hold the first token. The handle stays unwritten, so there is no context to
    // delete afterwards.
    EXPECT_EQ(clientStep(cred, nullptr, context, "", kTarget, 16).status, SEC_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(context.dwLower, ~ULONG_PTR{0});
    EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
}

TEST_F(SspiKerberos, HandlesAreCheckedAndAContextOutlivesItsCredentials) {
    Identity identity(kUser, "", kPassword);
    CredHandle cred{};
    ASSERT_EQ(acquire(u"Negotiate", &identity.id, cred), SEC_E_OK);
    CtxtHandle context{};
    Step first = clientStep(cred, nullptr, context, "");
    ASSERT_EQ(first.status, SEC_I_CONTINUE_NEEDED);
    // The call accepts a live context with a null token even though the exchange is not finished.
    EXPECT_EQ(CompleteAuthToken(&context, nullptr), SEC_E_OK);

    // Freed credentials: the context that uses them still finishes.
    ASSERT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
    // cred still holds the old value, but a freed handle is refused.
    EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_INVALID_HANDLE);
    Acceptor acceptor;
    std::string reply;
    ASSERT_EQ(acceptor.step(first.token, reply), GSS_S_COMPLETE);
    // cred is stale here and still passed: a step on an existing context does not need valid
    // credentials. Starting a new context with the same cred fails below.
    EXPECT_EQ(clientStep(cred, &context, context, reply).status, SEC_E_OK);

    CtxtHandle other{};
    CredHandle never{~ULONG_PTR{0}, ~ULONG_PTR{0}};
    EXPECT_EQ(clientStep(cred, nullptr, other, "").status, SEC_E_INVALID_HANDLE);
    EXPECT_EQ(clientStep(never, nullptr, other, "").status, SEC_E_INVALID_HANDLE);
    // A context handle is no credentials handle, and the other way round.
    EXPECT_EQ(FreeCredentialsHandle(&context), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(clientStep(cred, &never, other, "x").status, SEC_E_INVALID_HANDLE);

    ASSERT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
    // From here on the deleted handle must be refused by every call that takes a context.
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(CompleteAuthToken(&context, nullptr), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(clientStep(cred, &context, context, reply).status, SEC_E_INVALID_HANDLE);
    EXPECT_EQ(DeleteSecurityContext(nullptr), SEC_E_INVALID_HANDLE);
}

TEST_F(SspiKerberos, InjectedFaultsAreReturnedAsStatus) {
    Identity identity(kUser, "", kPassword);
    CredHandle cred{};
    // A fault applies to one call: the first acquire returns it and the second succeeds. The cast
    // keeps the bits, so the same negative status comes back.
    injectFault("AcquireCredentialsHandleW", static_cast<DWORD>(SEC_E_INTERNAL_ERROR));
    EXPECT_EQ(acquire(u"Negotiate", &identity.id, cred), SEC_E_INTERNAL_ERROR);
    ASSERT_EQ(acquire(u"Negotiate", &identity.id, cred), SEC_E_OK);

    injectFault("InitializeSecurityContextW", static_cast<DWORD>(SEC_E_NO_CREDENTIALS));
    CtxtHandle context{};
    EXPECT_EQ(clientStep(cred, nullptr, context, "").status, SEC_E_NO_CREDENTIALS);
    // The injected failure left no context behind, so the same variable can start a new one.
    EXPECT_EQ(clientStep(cred, nullptr, context, "").status, SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
}

// NTLM through the gss-ntlmssp mechanism, registered for a process of its own, against its own
// acceptor, which checks the password against a user file: the right password completes the
// exchange, a wrong one is refused by the acceptor. The GSSAPI library reads its mechanism list
// once per process, so the exchange runs in a child: the Kerberos tests before it in the same
// program would otherwise have fixed the list without gss-ntlmssp.
TEST(SspiNtlm, ExchangeThroughGssNtlmssp) {
    const std::filesystem::path plugin = "/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so";
    SKIP_WITHOUT_PEER(std::filesystem::exists(plugin), "gss-ntlmssp is not installed");
    constexpr const char* kChild = "BRELLOC_NTLM_EXCHANGE_CHILD";
    // The body runs twice: the parent, without the variable, writes the files and starts this
    // program again; the child, with it set, goes on to the exchange.
    if (!std::getenv(kChild)) {
        testing_support::TempDir dir;
        testing_support::writeWhole(
            dir / "mech.conf", "gssntlmssp_v1 1.3.6.1.4.1.311.2.2.10 " + plugin.string() + "\n");
        // Gives the line VELTAN:alice:correct horse. The domain must match the one in the Identity
        // below.
        testing_support::writeWhole(dir / "users",
                                    std::string("VELTAN:") + kUser + ":" + kPassword + "\n");
        const std::vector<std::pair<const char*, std::string>> childEnvironment = {
            {kChild, "1"},
            {"GSS_MECH_CONFIG", (dir / "mech.conf").string()},
            {"NTLM_USER_FILE", (dir / "users").string()}};
        for (const auto& [name, value] : childEnvironment)
            ::setenv(name, value.c_str(), 1);
        testing_support::SpawnOptions options;
        options.output = testing_support::Redirection::file(dir / "out");
        options.error = testing_support::Redirection::sameAsOutput();
        // The link leads to the running test program, and the filter keeps every other test out of
        // the child, so none can load the mechanism list first.
        const pid_t child =
            testing_support::spawnProcess({std::filesystem::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=SspiNtlm.ExchangeThroughGssNtlmssp"},
                                          options);
        // The child got its own copy of the environment when it was spawned, so the variables can
        // go before it ends and later tests do not see them.
        for (const auto& [name, value] : childEnvironment)
            ::unsetenv(name);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit code 0 means that the child's checks passed. The exit code has a meaning only after
        // a normal exit, hence the order of the tests; the child's output is shown on failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << testing_support::readWhole(dir / "out");
        return;
    }

    struct Case {
        const char* password;
        bool accepted;
    } cases[] = {{kPassword, true}, {"wrong", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
#if defined(BRELLOC_ASAN)
        // The plugin fetches its digests from OpenSSL on every exchange and never releases
        // them; the leak checker cannot tell them from ours, whose paths the Kerberos tests
        // check.
        __lsan::ScopedDisabler pluginLeaks;
#endif
        Identity identity(kUser, "VELTAN", c.password);
        CredHandle cred{};
        // This succeeds for the wrong password too: unlike a Kerberos logon, nothing checks an
        // NTLM password until the acceptor sees the client's answer.
        ASSERT_EQ(acquire(u"NTLM", &identity.id, cred), SEC_E_OK);
        Exchange result = exchange(cred);
        if (c.accepted) {
            EXPECT_EQ(result.status, SEC_E_OK);
            EXPECT_EQ(result.acceptorMajor, GSS_S_COMPLETE);
            EXPECT_EQ(result.clientTokens, 2);  // negotiate, then authenticate
        } else {
            // The client's own status is not checked, because the refusal comes from the acceptor
            // after the client has sent its last token.
            EXPECT_TRUE(GSS_ERROR(result.acceptorMajor));
        }
        EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
    }
}

TEST(SspiTarget, TheHostOfTheRequestUriNamesTheService) {
    struct Case {
        const char* target;
        const char* service;
    };
    // Scheme, user info, port, path, query and fragment all drop out: the second case keeps only
    // Example.com, with its case unchanged. The last @ ends the user info, so a@b@host gives host.
    // IPv6 brackets are removed, and a missing closing bracket or an empty host gives an empty
    // name.
    const Case cases[] = {
        {"http://example.com/", "HTTP@example.com"},
        {"https://user:pw@Example.com:8443/a/b?c=d#e", "HTTP@Example.com"},
        {"http://[fe80::1]:8080/x", "HTTP@fe80::1"},
        {"http://host?query", "HTTP@host"},
        {"host.example:80", "HTTP@host.example"},
        {"http://a@b@host/", "HTTP@host"},
        {"http://", ""},
        {"http://[::1/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gssTargetServiceName(c.target), c.service) << c.target;
    }
}

TEST(SspiArguments, BadArgumentsFailWithoutTouchingGssapi) {
    CredHandle cred{};
    Identity identity(kUser, "", kPassword);
    identity.id.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
    EXPECT_EQ(acquire(u"Negotiate", &identity.id, cred), SEC_E_UNSUPPORTED_FUNCTION);
    // An empty user name is an error even with a domain and a password; it does not fall back to
    // the cache as a null identity does.
    Identity nobody("", "DOMAIN", kPassword);
    EXPECT_EQ(acquire(u"Negotiate", &nobody.id, cred), SEC_E_UNKNOWN_CREDENTIALS);
    // A high surrogate without its low half is not valid UTF-16. The array has no terminator, so
    // the length of 3 alone marks its end.
    char16_t lone[] = {u'a', char16_t(0xD800), u'b'};
    Identity broken(kUser, "", kPassword);
    broken.id.User = lone;
    broken.id.UserLength = 3;
    EXPECT_EQ(acquire(u"Negotiate", &broken.id, cred), SEC_E_INVALID_PARAMETER);
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_INBOUND, nullptr,
                                        nullptr, nullptr, nullptr, &cred, nullptr),
              SEC_E_UNSUPPORTED_FUNCTION);
    // A null package name gets the same status as an unknown one.
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                        nullptr, nullptr, &cred, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_OUTBOUND, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr),
              SEC_E_INVALID_PARAMETER);
}

TEST(SspiArguments, TheCallsAreBoundThroughTheirModule) {
    HMODULE secur32 = LoadLibraryW(L"Secur32.dll");
    ASSERT_NE(secur32, nullptr);
    auto bound = reinterpret_cast<decltype(&DeleteSecurityContext)>(
        GetProcAddress(secur32, "DeleteSecurityContext"));
    // The address found by name must be the linked function itself, so both ways of calling work
    // on the same handles.
    ASSERT_EQ(bound, &DeleteSecurityContext);
    CtxtHandle never{~ULONG_PTR{0}, ~ULONG_PTR{0}};
    EXPECT_EQ(bound(&never), SEC_E_INVALID_HANDLE);
    for (const char* name : {"AcquireCredentialsHandleW", "InitializeSecurityContextW",
                             "CompleteAuthToken", "FreeCredentialsHandle"}) {
        EXPECT_NE(GetProcAddress(secur32, name), nullptr) << name;
    }
}

}  // namespace
