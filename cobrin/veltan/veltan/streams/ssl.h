// TLS over any stream, and the errors of the streams built on OpenSSL.
//
// SSLStream  runs TLS (1.2 at least) over its parent with OpenSSL. OpenSSL never touches the
//            network: its connection object reads ciphertext that the stream has read from the
//            parent and writes records that the stream sends to the parent, so all waiting
//            happens in the parent's read and write, on the calling fiber. Client mode only
//            shakes hands (`connect`); a server-mode stream gets a context with a self-signed
//            certificate and goes no further.
//            Verification: a stream that makes its own client context verifies the peer's
//            chain against the system's trust store during the handshake (connect fails
//            with CertificateVerificationException). `serverNameIndication` also names the
//            host that the handshake's verification checks the certificate against, so with
//            such a context a wrong host fails the handshake too; with a caller's context that
//            does not verify, the result of both checks is still kept for
//            `verifyPeerCertificate`. A peer that ends the connection without a TLS
//            close_notify while the stream is read, written or shaking hands raises
//            UnexpectedEofException: a cut connection is never taken for a clean end. A write
//            after a read met such a cut (or any fatal error) raises it too.
//            Ownership: holds the parent by shared pointer; `close` shuts TLS down and closes
//            the parent whatever `own` says (a half close, the parent's half). A caller's context
//            is borrowed (it must outlive the stream); a context the stream made is its own.
//            Threads: one read and one write may run at once on two fibers (also on two
//            threads); every call into OpenSSL holds the stream's mutex, never across the
//            parent's I/O. Two reads or two writes at once are not allowed.
// OpenSSLException  the error of the TLS and cipher streams: a std::runtime_error whose text is
//            a given message or, by default, every entry of the calling thread's OpenSSL
//            error queue (taken off it), one per line. Thrown with VELTAN_THROW (throw site,
//            backtrace) and boost::errinfo_api_function where an OpenSSL call failed.
// CertificateVerificationException  an OpenSSLException with the X509 verification code
//            (`verifyResult`): OpenSSL's code and text for chain problems, code 50
//            (X509_V_ERR_APPLICATION_VERIFICATION) with a message for host-name problems.
//
// Throws (SSLStream): construction OpenSSLException ("SSL_CTX_new", "SSL_new", "BIO_new");
// I/O OpenSSLException with the failing call's name, UnexpectedEofException as above, and the
// parent's exceptions unchanged; the verifications CertificateVerificationException.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "veltan/streams/buffer.h"
#include "veltan/streams/filter.h"

namespace Veltan {

class OpenSSLException : public std::runtime_error {
public:
    // Text of the thread's error queue, which is emptied.
    OpenSSLException();
    explicit OpenSSLException(const std::string& message);
};

class CertificateVerificationException : public OpenSSLException {
public:
    // Text: OpenSSL's description of the code.
    explicit CertificateVerificationException(std::int32_t verifyResult);
    // verifyResult 50 (X509_V_ERR_APPLICATION_VERIFICATION).
    explicit CertificateVerificationException(const std::string& message);

    std::int32_t verifyResult() const { return m_verifyResult; }

private:
    std::int32_t m_verifyResult;
};

// Whether the thread's OpenSSL error queue holds an entry (left on the queue). An entry that
// reports an allocation failure throws std::bad_alloc, one that reports a null argument
// std::invalid_argument.
bool hasOpenSSLError();
// Every entry of the thread's error queue (taken off it), one per line.
std::string openSSLErrorText();

// A key and a self-signed certificate for a server-mode stream: RSA 2048, SHA-256, valid for
// 365 days from now, subject and issuer "C" "United States", "CN" "Veltan Default Self-signed
// Certificate", a CA certificate. Throws std::bad_alloc or OpenSSLException.
struct SelfSignedCertificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
};
SelfSignedCertificate createSelfSignedCertificate(long serialNumber);

class SSLStream : public MutatingFilterStream {
public:
    using ptr = std::shared_ptr<SSLStream>;

    // `ctx` null: the stream makes its own context (client: verifying against the system
    // trust store; server: with a self-signed certificate).
    SSLStream(Stream::ptr parent, bool client = true, bool own = true, SSL_CTX* ctx = nullptr);
    // No TLS shutdown.
    ~SSLStream() override;

    bool supportsHalfClose() override { return false; }
    bool supportsRead() override { return parent()->supportsRead(); }
    bool supportsWrite() override { return parent()->supportsWrite(); }

    // BOTH: sends close_notify, waits for the peer's, then closes the parent with BOTH.
    // WRITE: sends close_notify (once) and closes the parent's write side when it can; reads go
    // on up to the peer's close_notify. READ: sends nothing, so writes go on; closes the
    // parent's read side when it can. A stream that never finished its handshake sends nothing.
    void close(CloseType type = BOTH) override;
    using Stream::read;
    // Returns 0 when the peer closed TLS (close_notify).
    std::size_t read(void* buffer, std::size_t length) override;
    // At most one record's plaintext: a longer piece would only be reserved, never filled.
    std::size_t read(Buffer& buffer, std::size_t length) override;
    // The records made stay with the stream until the next write, flush or close.
    std::size_t write(const void* buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    // Sends the records made so far; flushes the parent only when there were some.
    void flush(bool flushParent = true) override;

    // Client handshake.
    void connect();
    // The name sent in the server-name extension, also the host the handshake verifies.
    void serverNameIndication(const std::string& host);
    // Throws CertificateVerificationException unless the peer presented a certificate whose
    // chain verified.
    void verifyPeerCertificate();
    // Throws CertificateVerificationException unless the peer's certificate names `host` (a
    // DNS name, matched without regard to ASCII case with one leading wildcard label, or an
    // IP address, matched against the certificate's IP addresses). An empty host passes.
    void verifyPeerCertificate(const std::string& host);

private:
    class BioGlue;
    enum class Failure { wantRead, zeroReturn, cutShort };

    // One call into `m_ssl` under the mutex; when `error` is given, earlier queue entries are
    // logged and dropped first, and a result <= 0 stores SSL_get_error there.
    template <class Call>
    int lockedCall(const Call& call, int* error = nullptr);
    // Logs and drops the thread's queued OpenSSL errors.
    void drainErrors();
    // Reads more ciphertext from the parent for OpenSSL.
    void wantRead();
    // For a result <= 0: throws, or tells what the operation must do.
    Failure failure(const char* api, int result, int error, std::size_t length, bool withLength);

    std::mutex m_sslMutex;
    std::shared_ptr<SSL_CTX> m_sslContext;
    std::shared_ptr<SSL> m_ssl;
    // Ciphertext read from the parent and not yet taken by OpenSSL (guarded by m_sslMutex).
    Buffer m_inbound;
    // The parent has ended (guarded by m_sslMutex).
    bool m_inboundEnded = false;
    // Records OpenSSL made (guarded by m_sslMutex), and those taken for sending (writer only).
    // The records are written into m_produced's write space, which outlives each flush: once
    // sent, the block is taken again for the next records instead of a new one per record.
    Buffer m_produced;
    Buffer m_outbound;
    // What the reader reads from the parent (reader only); its write space serves the next read.
    Buffer m_reading;
    // Small pieces of a Buffer gathered into one record (writer only), made at the first need.
    std::unique_ptr<char[]> m_gathered;
};

}  // namespace Veltan
