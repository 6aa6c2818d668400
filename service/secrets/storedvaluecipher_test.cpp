/*
 * Checks sealing and opening against real key files below a test root: what comes back, what is
 * refused, and which key files are accepted. The last test also runs the cipher behind
 * SettingsSection, where a refused key must make the write fail.
 */
#include "service/secrets/storedvaluecipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"

namespace {

class StoredValueCipherTest : public SettingsTestRoot {};

TEST_F(StoredValueCipherTest, RoundTripsInBothScopesWithFreshNonces) {
    for (bool machine : {true, false}) {
        SCOPED_TRACE(machine);
        for (const std::string& plain : {std::string(), std::string("p"), std::string(1000, 'x')}) {
            auto a = StoredValueCipher::Protect(plain, machine);
            auto b = StoredValueCipher::Protect(plain, machine);
            ASSERT_TRUE(a && b);
            // Equal texts under one key must differ once sealed, which shows the nonce is fresh.
            EXPECT_NE(*a, *b);
            EXPECT_EQ((*a)[0], '\x01');
            // Only a long text: a short one may turn up in the random bytes by chance.
            if (plain.size() >= 16) {
                EXPECT_EQ(a->find(plain), std::string::npos);
            }
            EXPECT_EQ(StoredValueCipher::Unprotect(*a, machine), plain);
        }
        struct stat st;
        ASSERT_EQ(::stat(StoredValueCipher::KeyPath(machine).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(StoredValueCipherTest, AnyChangeOrTheOtherScopeIsRefused) {
    auto sealed = StoredValueCipher::Protect("secret password", true);
    ASSERT_TRUE(sealed);
    // Runs through version byte, nonce, cipher text and tag: byte 0 turns from 1 to 0 and fails
    // the version check, the rest fail the tag.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        std::string changed = *sealed;
        changed[i] ^= 0x01;
        EXPECT_FALSE(StoredValueCipher::Unprotect(changed, true)) << i;
    }
    // 43 of 44 bytes still pass the length check, so the shifted tag must refuse it.
    EXPECT_FALSE(StoredValueCipher::Unprotect(sealed->substr(0, sealed->size() - 1), true));
    EXPECT_FALSE(StoredValueCipher::Unprotect("", true));
    EXPECT_FALSE(StoredValueCipher::Unprotect(*sealed, false));
}

TEST_F(StoredValueCipherTest, UnsafeKeyFileIsNotUsedAndTheWriteFails) {
    auto path = StoredValueCipher::KeyPath(true);
    std::filesystem::create_directories(path.parent_path());
    testing_support::writeWhole(m_root / "elsewhere", std::string(32, 'k'));
    ::chmod((m_root / "elsewhere").c_str(), 0600);

    // The target has the right size and mode, so only the link itself can be the reason.
    std::filesystem::create_symlink(m_root / "elsewhere", path);
    EXPECT_FALSE(StoredValueCipher::Protect("x", true));
    std::filesystem::remove(path);

    testing_support::writeWhole(path, std::string(32, 'k'));
    ::chmod(path.c_str(), 0640);
    EXPECT_FALSE(StoredValueCipher::Protect("x", true));
    ::chmod(path.c_str(), 0600);
    EXPECT_TRUE(StoredValueCipher::Protect("x", true));
    // One byte short of the 32 that readKey asks for.
    testing_support::writeWhole(path, std::string(31, 'k'));
    EXPECT_FALSE(StoredValueCipher::Protect("x", true));

    StoredValueCipher cipher;
    SettingsSection::SetSecretCodec(&cipher);
    SettingsSection section("state", true);
    EXPECT_FALSE(section.SetEncryptedString("password", "hunter2"));
    // With the bad file gone, the next write makes a new key.
    std::filesystem::remove(path);
    EXPECT_TRUE(section.SetEncryptedString("password", "hunter2"));
    EXPECT_EQ(section.GetEncryptedString("password", ""), "hunter2");
    // The codec pointer is shared and cipher is local, so it is cleared before cipher dies.
    SettingsSection::SetSecretCodec(nullptr);
}

}  // namespace
