/*
 * Seals and opens single values with an authenticated cipher. Both directions fetch the key of the
 * asked scope from its file on every call, use it for one OpenSSL run and wipe the copy; nothing
 * is cached, so a replaced key file takes effect at once. The key file is made on first need, by
 * whichever direction comes first. The scope is not stored in the sealed value but mixed into the
 * tag, so the reader has to name the same scope as the writer.
 */
#include "service/secrets/storedvaluecipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

#include <memory>

#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "platform/userfile.h"

namespace {

constexpr std::size_t kKeySize = 32;
// GCM's default nonce length in OpenSSL, so no call sets it; another size would need
// EVP_CTRL_GCM_SET_IVLEN in both directions.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The additional data binds the scope: a machine value copied into a user key does not open.
std::string associatedData(bool forMachine) {
    return forMachine ? "secret/machine" : "secret/user";
}

// None, with the reason in `result`, when the key file is missing or cannot be read.
std::optional<std::string> readKey(const std::filesystem::path& path, platform::DWORD& result) {
    std::string key;
    result = platform::readPrivateFile(path.string(), kKeySize, key);
    if (result == platform::ERROR_SUCCESS)
        return key;
    // Told apart from a missing file, which is normal on first use and stays unlogged here.
    if (result == platform::ERROR_ACCESS_DENIED)
        wxLogError("Secret key file %s is not a private key file of this account", path.string());
    return std::nullopt;
}

bool createKey(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string key(kKeySize, '\0');
    const bool made =
        RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) == 1;
    // Publishing fails when another process published its key first; that key is then read.
    const platform::DWORD result =
        made ? platform::publishPrivateFile(path.string(), key) : platform::ERROR_SUCCESS;
    OPENSSL_cleanse(key.data(), key.size());
    return made && (result == platform::ERROR_SUCCESS || result == platform::ERROR_FILE_EXISTS);
}

std::optional<std::string> installationKey(bool forMachine) {
    auto path = StoredValueCipher::KeyPath(forMachine);
    if (path.empty())
        return std::nullopt;
    platform::DWORD result = 0;
    if (auto key = readKey(path, result))
        return key;
    // Only an absent file may be created. Replacing one that is merely refused or of the wrong
    // size would make every value sealed under it unreadable.
    const bool missing =
        result == platform::ERROR_FILE_NOT_FOUND || result == platform::ERROR_PATH_NOT_FOUND;
    if (!missing || !createKey(path)) {
        wxLogError("No secret key available in %s", path.string());
        return std::nullopt;
    }
    // Read back rather than taken from createKey, since the file may hold another process's key.
    return readKey(path, result);
}

}  // namespace

std::filesystem::path StoredValueCipher::KeyPath(bool forMachine) {
    auto folder = forMachine ? platform::serviceConfigDir()
                             : platform::userConfigDir(platform::effectiveUserId());
    // An unknown folder stays an empty path, which installationKey refuses; joined, it would name
    // a file in the working directory.
    return folder.empty() ? folder : folder / "secrets.key";
}

std::optional<std::string> StoredValueCipher::Protect(const std::string& plain, bool forMachine) {
    auto key = installationKey(forMachine);
    if (!key)
        return std::nullopt;
    // GCM adds no padding, so the cipher text is as long as the plain text: 5 bytes are sealed
    // into 1 + 12 + 5 + 16 = 34.
    std::string sealed(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = kVersion;
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + kNonceSize;
    std::string aad = associatedData(forMachine);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order is fixed: nonce before init, scope (no output buffer) before the text, and the tag
    // only after the final step. The first failure skips the rest.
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
    // The shortest value is 29 bytes, an empty text. The test also keeps bodySize below from
    // wrapping around.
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
    // Copied because the control call takes a pointer to non-const.
    unsigned char tag[kTagSize];
    std::copy(body + bodySize, body + bodySize + kTagSize, tag);
    // The tag is compared in the final step only; until it passes, plain holds unverified text,
    // which is why a failure wipes it.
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
