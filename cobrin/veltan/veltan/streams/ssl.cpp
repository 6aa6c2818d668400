#include "veltan/streams/ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:ssl");

constexpr std::size_t kMaxRead = 0x0FFFFFFF;
constexpr std::size_t kMaxWrite = 0x7FFFFFFF;
constexpr std::size_t kParentReadSize = 32768;
// What one SSL_read can return.
constexpr std::size_t kMaxRecordPlaintext = SSL3_RT_MAX_PLAIN_LENGTH;
// Writes from a fragmented Buffer are gathered up to one full record.
constexpr std::size_t kGatherSize = 16384;
constexpr std::int32_t kApplicationVerification = X509_V_ERR_APPLICATION_VERIFICATION;

#define THROW_OPENSSL_API(api) \
    VELTAN_THROW(OpenSSLException()) << ::boost::errinfo_api_function(api)

bool isUnexpectedEof(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

OpenSSLException::OpenSSLException() : std::runtime_error(openSSLErrorText()) {}

OpenSSLException::OpenSSLException(const std::string& message) : std::runtime_error(message) {}

CertificateVerificationException::CertificateVerificationException(std::int32_t verifyResult)
    : OpenSSLException(X509_verify_cert_error_string(verifyResult)), m_verifyResult(verifyResult) {}

CertificateVerificationException::CertificateVerificationException(const std::string& message)
    : OpenSSLException(message), m_verifyResult(kApplicationVerification) {}

bool hasOpenSSLError() {
    unsigned long code = ERR_peek_error();
    if (code == 0) {
        return false;
    }
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) {
        throw std::bad_alloc();
    }
    if (ERR_GET_REASON(code) == ERR_R_PASSED_NULL_PARAMETER) {
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        VELTAN_THROW(std::invalid_argument(line));
    }
    return true;
}

std::string openSSLErrorText() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        // ERR_error_string without a buffer uses a static one: not for threads.
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

SelfSignedCertificate createSelfSignedCertificate(long serialNumber) {
    SelfSignedCertificate result;
    result.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    result.certificate.reset(X509_new(), X509_free);
    if (!result.key || !result.certificate) {
        if (hasOpenSSLError()) {
            THROW_OPENSSL_API(result.key ? "X509_new" : "EVP_RSA_gen");
        }
        throw std::bad_alloc();
    }
    X509* cert = result.certificate.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serialNumber);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 31536000L);
    X509_set_pubkey(cert, result.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    // A plain ASCII type skips the two-letter size rule that the country field would get
    // through the multi-byte path.
    const std::string country = "United States";
    const std::string commonName = "Veltan Default Self-signed Certificate";
    X509_NAME_add_entry_by_txt(name, "C", V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>(country.data()),
                               static_cast<int>(country.size()), -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>(commonName.data()),
                               static_cast<int>(commonName.size()), -1, 0);
    X509_set_issuer_name(cert, name);
    struct Extension {
        int nid;
        const char* value;
    };
    for (Extension e : {Extension{NID_basic_constraints, "critical,CA:TRUE"},
                        Extension{NID_key_usage, "critical,keyCertSign,cRLSign"},
                        Extension{NID_subject_key_identifier, "hash"},
                        Extension{NID_netscape_cert_type, "sslCA"}}) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
        if (extension == nullptr) {
            THROW_OPENSSL_API("X509V3_EXT_conf_nid");
        }
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, result.key.get(), EVP_sha256()) <= 0) {
        THROW_OPENSSL_API("X509_sign");
    }
    return result;
}

// The BIO through which OpenSSL reads m_inbound and writes m_produced. Called only inside
// OpenSSL calls, which hold the stream's mutex.
class SSLStream::BioGlue {
public:
    static BIO* make(SSLStream* stream) {
        BIO* bio = BIO_new(method());
        if (bio != nullptr) {
            BIO_set_data(bio, stream);
            BIO_set_init(bio, 1);
        }
        return bio;
    }

private:
    static const BIO_METHOD* method() {
        // Made once and kept for the process.
        static BIO_METHOD* m = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltan ssl stream");
            if (made != nullptr) {
                BIO_meth_set_read(made, &BioGlue::read);
                BIO_meth_set_write(made, &BioGlue::write);
                BIO_meth_set_ctrl(made, &BioGlue::ctrl);
            }
            return made;
        }();
        return m;
    }

    static int read(BIO* bio, char* out, int length) {
        auto* stream = static_cast<SSLStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        std::size_t available = stream->m_inbound.readAvailable();
        if (available == 0) {
            if (stream->m_inboundEnded) {
                return 0;
            }
            // Not the end: the stream reads more from the parent and OpenSSL tries again.
            BIO_set_retry_read(bio);
            return -1;
        }
        std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(length));
        stream->m_inbound.copyOut(out, n);
        stream->m_inbound.consume(n);
        return static_cast<int>(n);
    }

    static int write(BIO* bio, const char* in, int length) {
        auto* stream = static_cast<SSLStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const auto n = static_cast<std::size_t>(length);
        // Write space, not a block of the record's exact size: the space comes back once sent.
        stream->m_produced.reserve(n);
        stream->m_produced.copyIn(in, n);
        return length;
    }

    static long ctrl(BIO* bio, int command, long, void*) {
        auto* stream = static_cast<SSLStream*>(BIO_get_data(bio));
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_PENDING:
                return static_cast<long>(
                    std::min<std::size_t>(stream->m_inbound.readAvailable(), 0x7FFFFFFF));
            case BIO_CTRL_WPENDING:
                return 0;
            case BIO_CTRL_EOF:
                return stream->m_inboundEnded && stream->m_inbound.readAvailable() == 0;
            default:
                return 0;
        }
    }
};

SSLStream::SSLStream(Stream::ptr parent, bool client, bool own, SSL_CTX* ctx)
    : MutatingFilterStream(std::move(parent), own) {
    drainErrors();
    if (ctx != nullptr) {
        m_sslContext.reset(ctx, [](SSL_CTX*) {});
    } else {
        m_sslContext.reset(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()),
                           SSL_CTX_free);
        if (!m_sslContext) {
            THROW_OPENSSL_API("SSL_CTX_new");
        }
        SSL_CTX_set_min_proto_version(m_sslContext.get(), TLS1_2_VERSION);
        if (client) {
            // Peers are verified unless the caller brings a context that says otherwise.
            if (SSL_CTX_set_default_verify_paths(m_sslContext.get()) != 1) {
                THROW_OPENSSL_API("SSL_CTX_set_default_verify_paths");
            }
            SSL_CTX_set_verify(m_sslContext.get(), SSL_VERIFY_PEER, nullptr);
        } else {
            SelfSignedCertificate own = createSelfSignedCertificate(std::rand());
            SSL_CTX_use_certificate(m_sslContext.get(), own.certificate.get());
            SSL_CTX_use_PrivateKey(m_sslContext.get(), own.key.get());
        }
    }
    m_ssl.reset(SSL_new(m_sslContext.get()), SSL_free);
    if (!m_ssl) {
        THROW_OPENSSL_API("SSL_new");
    }
    SSL_set_min_proto_version(m_ssl.get(), TLS1_2_VERSION);
    BIO* bio = BioGlue::make(this);
    if (bio == nullptr) {
        THROW_OPENSSL_API("BIO_new");
    }
    // One BIO serves both directions; the connection object takes it over.
    SSL_set_bio(m_ssl.get(), bio, bio);
}

SSLStream::~SSLStream() {
    // OpenSSL may still write alerts into the BIO while the connection object goes.
    std::lock_guard lock(m_sslMutex);
    m_ssl.reset();
}

template <class Call>
int SSLStream::lockedCall(const Call& call, int* error) {
    std::lock_guard lock(m_sslMutex);
    if (error != nullptr) {
        drainErrors();
    }
    int result = call();
    if (error != nullptr && result <= 0) {
        *error = SSL_get_error(m_ssl.get(), result);
    }
    return result;
}

void SSLStream::drainErrors() {
    while (unsigned long code = ERR_get_error()) {
        std::string text;
        if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) {
            text = "bad alloc";
        } else if (ERR_GET_REASON(code) == ERR_R_PASSED_NULL_PARAMETER) {
            text = "invalid argument";
        } else {
            char line[256];
            ERR_error_string_n(code, line, sizeof(line));
            text = line;
        }
        VELTAN_LOG_ERROR(g_log) << this << " ssl: " << m_ssl.get() << " ignoring error: " << code
                                << " error msg: " << text;
    }
    ERR_clear_error();
}

void SSLStream::wantRead() {
    VELTAN_LOG_TRACE(g_log) << this << " parent()->read(" << kParentReadSize << ")";
    std::size_t result = parent()->read(m_reading, kParentReadSize);
    VELTAN_LOG_TRACE(g_log) << this << " parent()->read(" << kParentReadSize << "): " << result;
    std::lock_guard lock(m_sslMutex);
    if (result == 0) {
        m_inboundEnded = true;
        return;
    }
    // Shared, not copied; the rest of the block stays write space for the next read.
    m_inbound.copyIn(m_reading);
    m_reading.consume(result);
    VELTAN_LOG_DEBUG(g_log) << this << " wantRead(): " << m_inbound.readAvailable();
}

SSLStream::Failure SSLStream::failure(const char* api, int result, int error, std::size_t length,
                                      bool withLength) {
    std::ostringstream head;
    head << this << " " << api << "(" << m_ssl.get();
    if (withLength) {
        head << ", " << length;
    }
    head << "): " << result;
    const std::string opening = head.str();
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return Failure::wantRead;
        case SSL_ERROR_ZERO_RETURN:
            return Failure::zeroReturn;
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
            break;
        default:
            // Other codes need a BIO that can block or a callback; this stream has neither.
            VELTAN_LOG_FATAL(g_log) << this << " " << api << ": unexpected SSL error " << error;
            std::terminate();
    }
    unsigned long first = ERR_peek_error();
    if (first != 0 && isUnexpectedEof(first)) {
        // The parent ended without a close_notify.
        VELTAN_LOG_WARN(g_log) << opening << " (" << error << ", unexpected end of stream)";
        ERR_clear_error();
        return Failure::cutShort;
    }
    if (error == SSL_ERROR_SSL || hasOpenSSLError()) {
        std::int32_t verify = X509_V_OK;
        if (std::string(api) == "SSL_connect") {
            verify = static_cast<std::int32_t>(SSL_get_verify_result(m_ssl.get()));
        }
        std::string text = openSSLErrorText();
        VELTAN_LOG_ERROR(g_log) << opening << " (" << error << ", " << text << ")";
        if (verify != X509_V_OK) {
            VELTAN_THROW(CertificateVerificationException(verify))
                << ::boost::errinfo_api_function(api);
        }
        VELTAN_THROW(OpenSSLException(text)) << ::boost::errinfo_api_function(api);
    }
    VELTAN_LOG_WARN(g_log) << opening << " (" << error << ")";
    // The BIO makes no system call, so a "syscall" failure with nothing queued is either the
    // parent's end (0) or a session that a failure seen by the other direction already ended
    // (OpenSSL answers every later call from its error state so): the connection is lost either
    // way, and a writer must hear that, not an error code of 0.
    return Failure::cutShort;
}

std::size_t SSLStream::read(void* buffer, std::size_t length) {
    const int n = static_cast<int>(std::min(length, kMaxRead));
    for (;;) {
        int error = SSL_ERROR_NONE;
        int result = lockedCall([&] { return SSL_read(m_ssl.get(), buffer, n); }, &error);
        if (result > 0) {
            return static_cast<std::size_t>(result);
        }
        VELTAN_LOG_DEBUG(g_log) << this << " SSL_read(" << m_ssl.get() << ", " << n
                                << "): " << result << " (" << error << ")";
        if (error == SSL_ERROR_NONE) {
            return 0;
        }
        switch (failure("SSL_read", result, error, n, true)) {
            case Failure::wantRead:
                wantRead();
                break;
            case Failure::zeroReturn:
                return 0;
            case Failure::cutShort:
                // Without the peer's close_notify the data may have been cut by anyone on the way.
                VELTAN_THROW(UnexpectedEofException()) << ::boost::errinfo_api_function("SSL_read");
        }
    }
}

std::size_t SSLStream::read(Buffer& buffer, std::size_t length) {
    return Stream::read(buffer, std::min(length, kMaxRecordPlaintext));
}

std::size_t SSLStream::write(const void* buffer, std::size_t length) {
    flush(false);
    if (length == 0) {
        return 0;
    }
    const int n = static_cast<int>(std::min(length, kMaxWrite));
    int error = SSL_ERROR_NONE;
    int result = lockedCall([&] { return SSL_write(m_ssl.get(), buffer, n); }, &error);
    if (result > 0) {
        return static_cast<std::size_t>(result);
    }
    VELTAN_LOG_DEBUG(g_log) << this << " SSL_write(" << m_ssl.get() << ", " << n << "): " << result
                            << " (" << error << ")";
    if (error == SSL_ERROR_NONE) {
        return 0;
    }
    switch (failure("SSL_write", result, error, n, true)) {
        case Failure::wantRead:
            VELTAN_THROW(OpenSSLException("SSL_write generated SSL_ERROR_WANT_READ"));
        case Failure::zeroReturn:
            return 0;
        case Failure::cutShort:
            break;
    }
    VELTAN_THROW(UnexpectedEofException()) << ::boost::errinfo_api_function("SSL_write");
}

std::size_t SSLStream::write(const Buffer& buffer, std::size_t length) {
    std::vector<WsaBuffer> pieces = buffer.readBuffers(length);
    if (pieces.empty()) {
        return write(static_cast<const void*>(nullptr), 0);
    }
    if (pieces.front().len >= std::min(length, kGatherSize)) {
        return write(pieces.front().buf, std::min<std::size_t>(pieces.front().len, length));
    }
    // Small pieces would each become a record of their own: gather one record's worth. In the
    // stream, not on the stack: the write waits on the socket below it, and a fiber's stack
    // keeps every page it ever touched (hundreds of upload fibers, their stacks cached for
    // reuse); nor in a block of its own per record.
    const std::size_t n = std::min(length, kGatherSize);
    if (!m_gathered) {
        m_gathered.reset(new char[kGatherSize]);
    }
    buffer.copyOut(m_gathered.get(), n);
    return write(m_gathered.get(), n);
}

void SSLStream::flush(bool flushParent) {
    {
        std::lock_guard lock(m_sslMutex);
        m_outbound.copyIn(m_produced);
        // Keeps the write space: the next records go there.
        m_produced.consume(m_produced.readAvailable());
    }
    if (m_outbound.readAvailable() == 0) {
        return;
    }
    while (std::size_t count = m_outbound.readAvailable()) {
        VELTAN_LOG_TRACE(g_log) << this << " parent()->write(" << count << ")";
        std::size_t written = parent()->write(m_outbound, count);
        VELTAN_LOG_TRACE(g_log) << this << " parent()->write(" << count << "): " << written;
        m_outbound.consume(written);
    }
    // Lets go of the sent blocks, or m_produced could never take its block back.
    m_outbound.clear();
    if (flushParent) {
        parent()->flush(true);
    }
}

void SSLStream::connect() {
    for (;;) {
        int error = SSL_ERROR_NONE;
        int result = lockedCall([&] { return SSL_connect(m_ssl.get()); }, &error);
        VELTAN_LOG_DEBUG(g_log) << this << " SSL_connect(" << m_ssl.get() << "): " << result << " ("
                                << (result > 0 ? 0 : error) << ")";
        if (result > 0 || error == SSL_ERROR_NONE) {
            flush(false);
            return;
        }
        switch (failure("SSL_connect", result, error, 0, false)) {
            case Failure::wantRead:
                flush(true);
                wantRead();
                break;
            case Failure::zeroReturn:
                return;
            case Failure::cutShort:
                VELTAN_THROW(UnexpectedEofException())
                    << ::boost::errinfo_api_function("SSL_connect");
        }
    }
}

void SSLStream::close(CloseType type) {
    if (type == READ) {
        // Nothing goes to the peer: a close_notify would end the writing side too.
        if (parent()->supportsHalfClose()) {
            parent()->close(READ);
        }
        return;
    }
    bool established = lockedCall([&] { return SSL_is_init_finished(m_ssl.get()); }) == 1;
    if (established &&
        (lockedCall([&] { return SSL_get_shutdown(m_ssl.get()); }) & SSL_SENT_SHUTDOWN) == 0) {
        int error = SSL_ERROR_NONE;
        int result = lockedCall([&] { return SSL_shutdown(m_ssl.get()); }, &error);
        if (result <= 0) {
            VELTAN_LOG_DEBUG(g_log) << this << " SSL_shutdown(" << m_ssl.get() << "): " << result
                                    << " (" << error << ")";
            // 0 with "nothing queued" is the ordinary answer of a first shutdown.
            if (error != SSL_ERROR_NONE &&
                !(error == SSL_ERROR_SYSCALL && result == 0 && ERR_peek_error() == 0)) {
                failure("SSL_shutdown", result, error, 0, false);
            }
        }
        flush(type == WRITE);
    }
    if (type == WRITE) {
        // The peer's data and its close_notify stay readable.
        if (parent()->supportsHalfClose()) {
            parent()->close(WRITE);
        }
        return;
    }
    while (established && (lockedCall([&] { return SSL_get_shutdown(m_ssl.get()); }) &
                           SSL_RECEIVED_SHUTDOWN) == 0) {
        int error = SSL_ERROR_NONE;
        int result = lockedCall([&] { return SSL_shutdown(m_ssl.get()); }, &error);
        VELTAN_LOG_DEBUG(g_log) << this << " SSL_shutdown(" << m_ssl.get() << "): " << result
                                << " (" << (result > 0 ? 0 : error) << ")";
        if (result > 0 || error == SSL_ERROR_NONE || error == SSL_ERROR_ZERO_RETURN) {
            break;
        }
        Failure what = failure("SSL_shutdown", result, error, 0, false);
        if (what == Failure::wantRead) {
            flush(true);
            wantRead();
        } else {
            // Our close_notify is out and nothing more is read: a peer that just hangs up
            // loses nothing.
            break;
        }
    }
    parent()->close(BOTH);
}

void SSLStream::serverNameIndication(const std::string& host) {
    std::lock_guard lock(m_sslMutex);
    if (!SSL_set_tlsext_host_name(m_ssl.get(), host.c_str())) {
        if (hasOpenSSLError()) {
            std::string text = openSSLErrorText();
            VELTAN_LOG_ERROR(g_log) << this << " SSL_set_tlsext_host_name(" << m_ssl.get() << ", "
                                    << host << "): " << text;
            VELTAN_THROW(OpenSSLException(text))
                << ::boost::errinfo_api_function("SSL_set_tlsext_host_name");
        }
        return;
    }
    // The handshake's verification checks the certificate against the same name.
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl.get());
    if (host.find('\0') == std::string::npos && !host.empty() &&
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(m_ssl.get(), host.c_str()) != 1) {
            THROW_OPENSSL_API("SSL_set1_host");
        }
    }
    ERR_clear_error();
}

void SSLStream::verifyPeerCertificate() {
    long result = lockedCall([&] { return static_cast<int>(SSL_get_verify_result(m_ssl.get())); });
    VELTAN_LOG_LEVEL(g_log, result == X509_V_OK ? Log::DEBUG : Log::WARN)
        << this << " SSL_get_verify_result(" << m_ssl.get() << "): " << result;
    if (result != X509_V_OK) {
        VELTAN_THROW(CertificateVerificationException(static_cast<std::int32_t>(result)));
    }
    // A peer without a certificate also gets X509_V_OK.
    if (lockedCall([&] { return SSL_get0_peer_certificate(m_ssl.get()) != nullptr; }) == 0) {
        VELTAN_THROW(CertificateVerificationException("No Certificate Presented"));
    }
}

void SSLStream::verifyPeerCertificate(const std::string& host) {
    if (host.empty()) {
        return;
    }
    std::lock_guard lock(m_sslMutex);
    std::shared_ptr<X509> cert(SSL_get1_peer_certificate(m_ssl.get()), X509_free);
    if (!cert) {
        VELTAN_THROW(CertificateVerificationException("No Certificate Presented"));
    }
    // A bracketed IPv6 literal, as URIs write it.
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    int matched;
    if (name.find('\0') != std::string::npos) {
        matched = 0;  // no certificate names a host with an embedded NUL
    } else if (std::shared_ptr<ASN1_OCTET_STRING> ip(a2i_IPADDRESS(name.c_str()),
                                                     ASN1_OCTET_STRING_free);
               ip) {
        matched = X509_check_ip_asc(cert.get(), name.c_str(), 0);
    } else {
        ERR_clear_error();
        // A name with a '*' is no host: it would match a certificate's wildcard text as such.
        matched = name.find('*') == std::string::npos
                      ? X509_check_host(cert.get(), name.data(), name.size(),
                                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr)
                      : 0;
    }
    ERR_clear_error();
    if (matched == 1) {
        return;
    }
    // Which of the system's messages fits: the names the certificate has.
    std::shared_ptr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
                                             cert.get(), NID_subject_alt_name, nullptr, nullptr)),
                                         GENERAL_NAMES_free);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const char* message = "No Matching Common Name";
    if (!names && subject == nullptr) {
        message = "No Subject Name";
    } else if (!names && X509_NAME_get_index_by_NID(subject, NID_commonName, -1) < 0) {
        message = "No Common Name";
    }
    VELTAN_LOG_WARN(g_log) << this << " verifyPeerCertificate(" << m_ssl.get() << ", " << name
                           << "): " << message;
    VELTAN_THROW(CertificateVerificationException(message));
}

}  // namespace Veltan
