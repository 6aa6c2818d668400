/*
 * Exercises the shared context from outside: what its store holds, which protocol versions it
 * allows, how broken bundles are reported, and whether real HTTPS requests to a local TLS server
 * succeed or fail. The context and ssl.createmethod are process-wide, so the fixture drops the
 * context around each test, and a test that needs another one calls ShutdownSsl first. Log text
 * and the start of an outcome string tell which step failed.
 */
#include "service/secrets/openssl_helper.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "testing/support/beside_program.h"
#include "testing/support/certificates.h"
#include "testing/support/veltan_testing.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/http/client.h"
#include "veltan/streams/ssl.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWhole;
using testing_support::writeWhole;

std::string textOf(testing_support::WxLogCapture& log) {
    std::string text;
    for (const auto& [level, line] : log.messages())
        text += line + "\n";
    return text;
}

std::size_t certificatesIn(SSL_CTX* context) {
    // get0 lends the store's own list, so nothing is freed here. CRLs sit in the same list and are
    // left out by the type test.
    auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    std::size_t count = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
    return count;
}

class SslContextTest : public ::testing::Test {
protected:
    // InitSslContextFrom keeps an existing context, so one left by an earlier test would hide what
    // this one asks for.
    void SetUp() override { ShutdownSsl(); }
    void TearDown() override {
        ShutdownSsl();
        // The variable outlives the test; without this the next one would start from its last
        // value.
        SslCreateMethod()->val(kSslCreateMethodDefault);
    }

    // What a GET of "/" through the shared context gives: the status, or the exception's type.
    static std::string fetch(int port, const std::string& host = "localhost") {
        std::string outcome;
        testing_support::onIOManager([&](Veltan::IOManager& iom) {
            // Exceptions become text here so that the caller can compare one string, and the
            // certificate exception is caught ahead of std::exception to keep its own prefix.
            try {
                auto broker = testing_support::baseChain(iom, GetSslContext());
                Veltan::HTTP::Request head;
                head.requestLine.uri =
                    Veltan::URI("https://" + host + ":" + std::to_string(port) + "/");
                auto request = broker->request(head);
                outcome = std::to_string(request->response().status.status);
                request->cancel();
            } catch (const Veltan::CertificateVerificationException& e) {
                outcome = "certificate: " + std::string(e.what());
            } catch (const std::exception& e) {
                outcome = std::string("failed: ") + e.what();
            }
        });
        return outcome;
    }
};

TEST_F(SslContextTest, TheShippedBundleLoadsEveryCertificateBetweenItsComments) {
    ASSERT_TRUE(InitSslContextFrom(CACERTS_PEM, "/nonexistent"));
    // grep -c "BEGIN CERTIFICATE" cacerts.pem
    EXPECT_EQ(certificatesIn(GetSslContext()), 11u);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(GetSslContext()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(GetSslContext()), SSL_VERIFY_PEER);
    // A second call keeps the context.
    SSL_CTX* first = GetSslContext();
    // The bundle named here does not exist, so true can only come from the early return for an
    // existing context.
    EXPECT_TRUE(InitSslContextFrom("/nonexistent", "/nonexistent"));
    EXPECT_EQ(GetSslContext(), first);
}

TEST_F(SslContextTest, OldMethodsAreIgnoredAndAMissingBundleFailsTheLoad) {
    testing_support::WxLogCapture log;
    // 120 and 121 take the warning branch, the others do not; the protocol range must come out the
    // same for all five.
    for (unsigned int method : {0u, 119u, 120u, 121u, 122u}) {
        SCOPED_TRACE(method);
        ShutdownSsl();
        SslCreateMethod()->val(method);
        ASSERT_TRUE(InitSslContextFrom(CACERTS_PEM, "/etc/ssl/certs"));
        EXPECT_EQ(SSL_CTX_get_min_proto_version(GetSslContext()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(GetSslContext()), 0);
    }
    EXPECT_NE(textOf(log).find("ssl.createmethod 121"), std::string::npos);

    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* line;
    } cases[] = {
        {"missing", "", "phase 1"},
        {"comments only", "# nothing here\n", "phase 3"},
        {"damaged", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "phase 3"},
    };
    // An empty content leaves the file unwritten and fails on reading (phase 1). The other two are
    // read but give no certificate, one as an empty list and one as a parse error, so the lookup
    // fails (phase 3).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShutdownSsl();
        fs::path bundle = dir / c.name;
        if (!c.content.empty())
            writeWhole(bundle, c.content);
        testing_support::WxLogCapture failures;
        EXPECT_FALSE(InitSslContextFrom(bundle, "/etc/ssl/certs"));
        // The context stays, trusting nothing of ours.
        EXPECT_NE(GetSslContext(), nullptr);
        EXPECT_NE(textOf(failures).find(c.line), std::string::npos) << textOf(failures);
    }
}

TEST_F(SslContextTest, TheLookupLoadsPemAndDerFromMemory) {
    testing_support::LocalhostCertificates certs;
    ASSERT_TRUE(InitSslContextFrom(CACERTS_PEM, "/nonexistent"));
    X509_LOOKUP* lookup =
        X509_STORE_add_lookup(SSL_CTX_get_cert_store(GetSslContext()), BioLookupMethod());
    ASSERT_NE(lookup, nullptr);
    std::string pem = readWhole(certs.authority());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(ca);
    unsigned char* der = nullptr;
    int derLength = i2d_X509(ca.get(), &der);
    // The BIO reads der in place, so der is released only after the load.
    std::unique_ptr<BIO, decltype(&BIO_free)> derBio(BIO_new_mem_buf(der, derLength), BIO_free);
    EXPECT_EQ(X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, reinterpret_cast<char*>(derBio.get()),
                               X509_FILETYPE_ASN1, nullptr),
              1);
    OPENSSL_free(der);
    // 11 from the bundle and the test authority.
    EXPECT_EQ(certificatesIn(GetSslContext()), 12u);
    // Type 3 is neither PEM (1) nor ASN1 (2) and reaches the default branch of the switch.
    std::unique_ptr<BIO, decltype(&BIO_free)> other(BIO_new_mem_buf("x", 1), BIO_free);
    EXPECT_EQ(X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, reinterpret_cast<char*>(other.get()), 3,
                               nullptr),
              0);
    // Refused by its command alone; the path must never be cast to a BIO.
    EXPECT_EQ(X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, "/tmp", 1, nullptr), 0);
    ERR_clear_error();
}

TEST_F(SslContextTest, ServersAreTrustedOnlyWithAValidChainForTheirName) {
    testing_support::LocalhostCertificates certs;
    certs.makeAuthority("wrong", "/CN=Wrong\\ CA");
    certs.makeRequest("old", "/CN=localhost");
    // Name and authority are right, so only the dates can refuse this one; the certificate for
    // elsewhere.example comes from the right authority too, so there the name has to.
    certs.sign("expired", "old", "ca", "DNS:localhost,IP:127.0.0.1",
               "-startdate 20200101000000Z -enddate 20210101000000Z");
    certs.makeRequest("other", "/CN=elsewhere");
    certs.sign("elsewhere", "other", "ca", "DNS:elsewhere.example");

    struct Case {
        const char* name;
        const char* bundle;
        const char* served;
        const char* outcome;  // start of the outcome
    } cases[] = {
        {"trusted", "ca.pem", "server", "200"},
        {"wrong authority", "wrong.pem", "server", "certificate: "},
        {"expired", "ca.pem", "expired", "certificate: certificate has expired"},
        {"another host's certificate", "ca.pem", "elsewhere", "certificate: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShutdownSsl();
        ASSERT_TRUE(InitSslContextFrom(certs.path(c.bundle), "/etc/ssl/certs"));
        testing_support::TlsServer server(certs, c.served, {"-www"});
        std::string outcome = fetch(server.port());
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
    }

    // A server that cannot speak TLS 1.2 is refused.
    ShutdownSsl();
    ASSERT_TRUE(InitSslContextFrom(certs.authority(), "/etc/ssl/certs"));
    // The chain and the name are good here, so only the version, below the context's minimum of
    // TLS 1.2, is left to fail, and it shows as something other than a certificate error.
    testing_support::TlsServer old(certs, "server", {"-www", "-tls1_1"});
    EXPECT_EQ(fetch(old.port()).rfind("failed: ", 0), 0u);
}

}  // namespace
