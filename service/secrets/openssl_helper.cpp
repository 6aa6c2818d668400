/*
 * Builds one TLS client context, keeps it in g_context and hands that pointer out until
 * ShutdownSsl frees it. InitSslContextFrom makes the context, reads the bundle into a memory BIO
 * and passes the BIO through a lookup method to loadPem, which fills the context's certificate
 * store; the system folder is added last and may fail without failing the whole. Nothing here
 * locks g_context, so creation and shutdown must not overlap its use.
 */
#include "service/secrets/openssl_helper.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <wx/log.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/service.h"

namespace {

SSL_CTX* g_context = nullptr;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

std::filesystem::path programFolder() {
    return std::filesystem::path(platform::GetModuleFileNameW()).parent_path();
}

// OpenSSL's file lookup raises its errors with its own source name and line; ours name this
// helper the same way.
void raise(int reason) {
    // ERR_new must come first: it opens the queue entry that the next two calls fill in.
    ERR_new();
    ERR_set_debug("openssl_helper", __LINE__, "loadBio");
    ERR_set_error(ERR_LIB_X509, reason, nullptr);
}

int loadPem(X509_STORE* store, BIO* bio) {
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr));
    if (!infos) {
        raise(ERR_R_PEM_LIB);
        return 0;
    }
    // Certificates and CRLs both count. Text without any PEM block parses to an empty list, so the
    // count is what turns a bundle of comments only into a failure.
    int count = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509) {
            // The store takes its own reference, so the list can be freed afterwards; what was
            // added before a failure stays in the store.
            if (!X509_STORE_add_cert(store, info->x509))
                return 0;
            ++count;
        }
        if (info->crl) {
            if (!X509_STORE_add_crl(store, info->crl))
                return 0;
            ++count;
        }
    }
    return count != 0 ? 1 : 0;
}

int loadDer(X509_STORE* store, BIO* bio) {
    std::unique_ptr<X509, X509Free> certificate(d2i_X509_bio(bio, nullptr));
    if (!certificate) {
        raise(ERR_R_ASN1_LIB);
        return 0;
    }
    return X509_STORE_add_cert(store, certificate.get()) ? 1 : 0;
}

int bioLookupControl(X509_LOOKUP* lookup, int command, const char* argument, long type, char**) {
    // Other commands are refused before the cast below, since their argument is not a BIO.
    if (command != X509_L_FILE_LOAD)
        return 0;
    // The argument is the caller's BIO, not a file name.
    BIO* bio = reinterpret_cast<BIO*>(const_cast<char*>(argument));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (!bio || !store)
        return 0;
    switch (type) {
        case X509_FILETYPE_PEM:
            return loadPem(store, bio);
        case X509_FILETYPE_ASN1:
            return loadDer(store, bio);
        default:
            raise(X509_R_BAD_X509_FILETYPE);
            return 0;
    }
}

const SSL_METHOD* chosenMethod() {
    const unsigned int method = SslCreateMethod()->val();
    if (method == 120 || method == 121) {
        // SSL 3.0 and TLS 1.0 are broken; whatever the setting, TLS 1.2 or later is negotiated.
        wxLogWarning("ssl.createmethod %u asks for %s, which is no longer accepted; ignored",
                     method, method == 120 ? "SSL 3.0" : "TLS 1.0");
    }
    return TLS_client_method();
}

}  // namespace

Veltan::ConfigVar<unsigned int>::ptr SslCreateMethod() {
    static auto var = Veltan::Config::lookup<unsigned int>(
        "ssl.createmethod", kSslCreateMethodDefault, "OpenSSL Create Method");
    return var;
}

X509_LOOKUP_METHOD* BioLookupMethod() {
    // Made once and never freed, since stores keep pointing to it. A null from a failed allocation
    // is kept too, and InitSslContextFrom then reports phase 3.
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("Load bio into cache");
        if (made)
            X509_LOOKUP_meth_set_ctrl(made, bioLookupControl);
        return made;
    }();
    return method;
}

bool LoadTrustedCertificateResource(const std::filesystem::path& bundle, std::string& bytes) {
    std::ifstream in(bundle, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !bytes.empty();
}

bool AddSystemStoreCertificates(const std::filesystem::path& folder) {
    std::error_code ec;
    // OpenSSL accepts a folder name without looking at it, so the folder is checked first; the
    // error_code overload keeps that check from throwing.
    if (!g_context || !std::filesystem::is_directory(folder, ec) ||
        X509_STORE_load_path(SSL_CTX_get_cert_store(g_context), folder.c_str()) != 1) {
        ERR_clear_error();
        wxLogWarning("Failed to load machine's root certificates");
        return false;
    }
    return true;
}

bool InitSslContext() {
    auto folder = programFolder();
    // Joining an empty folder with the name would give a path relative to the working directory;
    // the empty path is passed on instead and fails in phase 1.
    return InitSslContextFrom(folder.empty() ? folder : folder / "cacerts.pem", "/etc/ssl/certs");
}

bool InitSslContextFrom(const std::filesystem::path& bundle,
                        const std::filesystem::path& systemCertificates) {
    if (g_context)
        return true;
    SSL_CTX* context = SSL_CTX_new(chosenMethod());
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(context);
        ERR_clear_error();
        wxLogError("Failed to allocate SSL context");
        return false;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Set before the bundle is read because AddSystemStoreCertificates works on g_context. A
    // failed phase leaves the context in place, still verifying peers.
    g_context = context;

    std::string pem;
    if (!LoadTrustedCertificateResource(bundle, pem)) {
        wxLogError("Failed trusted certificate load, phase 1");
        return false;
    }
    // The BIO reads pem's memory in place, so pem has to outlive it; the lookup uses the BIO only
    // during the load call below.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509_LOOKUP* lookup =
        bio && BioLookupMethod()
            ? X509_STORE_add_lookup(SSL_CTX_get_cert_store(context), BioLookupMethod())
            : nullptr;
    if (!lookup ||
        X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, reinterpret_cast<const char*>(bio.get()),
                         X509_FILETYPE_PEM, nullptr) != 1) {
        ERR_clear_error();
        wxLogError("Failed trusted certificate load, phase 3");
        return false;
    }
    AddSystemStoreCertificates(systemCertificates);
    return true;
}

SSL_CTX* GetSslContext() {
    return g_context;
}

bool ShutdownSsl() {
    // SSL_CTX_free accepts null, so a repeated call does nothing; clearing the pointer lets
    // InitSslContextFrom build anew.
    SSL_CTX_free(g_context);
    g_context = nullptr;
    return true;
}
