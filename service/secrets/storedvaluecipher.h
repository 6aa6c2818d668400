// Protection of the secret values kept in the settings (passwords, tokens, keys): AES-256-GCM
// under a random key of this installation, with a fresh 96-bit nonce per value and the scope
// bound into the authentication, so a value sealed for one scope never opens in the other and
// any change to a stored value is detected.
//
// Keys: 32 random bytes in "secrets.key", machine scope in the service's configuration folder,
// user scope in the calling user's own configuration folder. A key file is created once
// (O_EXCL, mode 0600, published by link so that a racing process reads the winner's key) and
// is used only while it is a regular file of its owner's with no group or other access and the
// right size; otherwise sealing and opening fail and the store's write fails. There is no
// fallback to a built-in key.
//
// Sealed form: version byte 1, the 12-byte nonce, the cipher text, the 16-byte tag.
//
// Stateless apart from reading the key files; any thread. Failures are logged at error level
// without the value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "service/settings/settingssection.h"

class StoredValueCipher : public SettingsSecretCodec {
public:
    std::optional<std::string> Seal(const std::string& plain, bool forMachine) override {
        return Protect(plain, forMachine);
    }
    std::optional<std::string> Open(const std::string& sealed, bool forMachine) override {
        return Unprotect(sealed, forMachine);
    }

    // None when the key cannot be had or the cipher fails.
    static std::optional<std::string> Protect(const std::string& plain, bool forMachine);
    // None when the key cannot be had, or the value is not one sealed by this key and scope.
    static std::optional<std::string> Unprotect(const std::string& sealed, bool forMachine);

    // The key file of a scope.
    static std::filesystem::path KeyPath(bool forMachine);
};
