// The process-wide TLS client context of the service's HTTPS requests: made once at start-up,
// shared read-only by every TLS stream, freed at shutdown.
//
// The context is TLS_client_method with TLS 1.2 at least, and verifies the server's chain
// (SSL_VERIFY_PEER) against the product's bundle of certificate authorities ("cacerts.pem"
// beside the program) and the system's trust store (/etc/ssl/certs, looked up by subject
// hash); the TLS streams check the host name. The configuration variable "ssl.createmethod"
// is kept for old configurations: 120 (SSL 3.0) and 121 (TLS 1.0) are logged and ignored.
//
// InitSslContext runs on the start-up thread before any connection, ShutdownSsl after every job
// has stopped; in between GetSslContext may be read from any thread. Nothing throws but
// std::bad_alloc; failures are logged at error level.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

#include "veltan/config.h"

inline constexpr unsigned int kSslCreateMethodDefault = 119;

// "ssl.createmethod", a 32-bit number (registered on first use, or the start-up registration).
Veltan::ConfigVar<unsigned int>::ptr SslCreateMethod();

// Creates and fills the shared context from the bundle beside the program and the system's
// store. True when the context exists afterwards with the bundle loaded (or existed already).
bool InitSslContext();
// The same with the bundle and the system's certificate folder named (tests, tools).
bool InitSslContextFrom(const std::filesystem::path& bundle,
                        const std::filesystem::path& systemCertificates);
// The shared context; null before InitSslContext or after ShutdownSsl.
SSL_CTX* GetSslContext();
// Frees the shared context. True.
bool ShutdownSsl();

// The bytes of the bundle file; false when it is missing or empty.
bool LoadTrustedCertificateResource(const std::filesystem::path& bundle, std::string& bytes);
// Adds the certificates of the system's store folder (hashed names, as c_rehash makes them) to
// the shared context's store, looked up when a chain needs them. False when the folder cannot be
// used (a warning is logged).
bool AddSystemStoreCertificates(const std::filesystem::path& folder);

// The lookup method "Load bio into cache": its load control (X509_L_FILE_LOAD, a BIO* passed
// as the argument, X509_FILETYPE_PEM or X509_FILETYPE_ASN1) adds the certificates (and, for
// PEM, the CRLs) of a memory BIO to the lookup's store. Non-zero on success.
X509_LOOKUP_METHOD* BioLookupMethod();
