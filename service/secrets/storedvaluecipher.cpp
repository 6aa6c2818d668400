#include "service/secrets/storedvaluecipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

#include <cerrno>
#include <memory>

#include "platform/locations.h"

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The additional data binds the scope: a machine value copied into a user key does not open.
std::string associatedData(bool forMachine) {
    return forMachine ? "secret/machine" : "secret/user";
}

std::optional<std::string> readKey(const std::filesystem::path& path) {
    FileCloser file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0)
        return std::nullopt;
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize)) {
        wxLogError("Secret key file %s is not a private key file of this account", path.string());
        return std::nullopt;
    }
    std::string key(kKeySize, '\0');
    std::size_t have = 0;
    while (have < key.size()) {
        ssize_t got = ::read(file.fd, key.data() + have, key.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return key;
}

bool createKey(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    FileCloser file{fd};
    unsigned char key[kKeySize];
    bool written = RAND_bytes(key, sizeof key) == 1 && ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                   ::fsync(fd) == 0;
    OPENSSL_cleanse(key, sizeof key);
    // link fails when another process published its key first; that key is then read.
    bool published = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    return published;
}

std::optional<std::string> installationKey(bool forMachine) {
    auto path = StoredValueCipher::KeyPath(forMachine);
    if (path.empty())
        return std::nullopt;
    if (auto key = readKey(path))
        return key;
    if (errno != ENOENT || !createKey(path)) {
        wxLogError("No secret key available in %s", path.string());
        return std::nullopt;
    }
    return readKey(path);
}

}  // namespace

std::filesystem::path StoredValueCipher::KeyPath(bool forMachine) {
    auto folder = forMachine ? platform::serviceConfigDir() : platform::userConfigDir(::geteuid());
    return folder.empty() ? folder : folder / "secrets.key";
}

std::optional<std::string> StoredValueCipher::Protect(const std::string& plain, bool forMachine) {
    auto key = installationKey(forMachine);
    if (!key)
        return std::nullopt;
    std::string sealed(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = kVersion;
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + kNonceSize;
    std::string aad = associatedData(forMachine);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    bool ok =
        ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        wxLogError("Failed to encrypt value");
        return std::nullopt;
    }
    return sealed;
}

std::optional<std::string> StoredValueCipher::Unprotect(const std::string& sealed,
                                                        bool forMachine) {
    if (sealed.size() < 1 + kNonceSize + kTagSize ||
        static_cast<unsigned char>(sealed[0]) != kVersion) {
        wxLogError("Failed to decrypt value: not a protected value");
        return std::nullopt;
    }
    auto key = installationKey(forMachine);
    if (!key)
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = in + 1;
    const unsigned char* body = nonce + kNonceSize;
    std::size_t bodySize = sealed.size() - 1 - kNonceSize - kTagSize;
    std::string plain(bodySize, '\0');
    std::string aad = associatedData(forMachine);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    unsigned char tag[kTagSize];
    std::copy(body + bodySize, body + bodySize + kTagSize, tag);
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                                reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                                body, static_cast<int>(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(
                  ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        wxLogError("Failed to decrypt value: it was changed or sealed under another key");
        return std::nullopt;
    }
    return plain;
}
