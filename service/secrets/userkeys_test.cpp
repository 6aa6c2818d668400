/*
 * Checks key derivation, key files, the protected store and administrator key blobs against
 * digests and ciphertexts made by the openssl tool, so that the code isn't merely compared with
 * itself. The pure derivation tests need no fixture; UserKeysTest gives the others a temporary
 * settings root with a value cipher installed, and KeyDownloadTest serves a blob from an nginx
 * server. Output strings often start as "stale" or hold an earlier key, because a failed call must
 * leave them empty. The cipher is registered process-wide by pointer, so it has to be unregistered
 * before its fixture goes away.
 */
#include "service/secrets/userkeys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/secrets/openssl_helper.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/veltan_testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWhole;
using testing_support::writeWhole;

// The loop variable is unsigned so that bytes from 0x80 up index the digit table correctly: 0x9E
// gives 9 and 14, hence "9e". A signed char would shift to a negative index.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}

// Returns the 20 raw digest bytes, not hex, because they go into the blob as they are.
std::string sha1(const std::string& data) {
    unsigned char digest[20];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// An administrator key blob made by the openssl tool: IV, SHA-1 of the key, Blowfish-CBC of
// the key under the first 16 bytes of built-in key `number`.
std::string makeKeyBlob(const fs::path& dir, int number, const std::string& key,
                        const std::string& iv) {
    // Both files are overwritten by the next call with the same directory, so the sealed bytes are
    // read back before returning.
    fs::path plain = dir / "blob.plain", sealed = dir / "blob.enc";
    writeWhole(plain, key);
    // Blowfish lives in OpenSSL 3's legacy provider, and naming one provider stops the default one
    // from loading by itself, so both are named. The key is passed as 32 hex digits for 16 bytes,
    // and the tool adds PKCS#7 padding by default. The paths are not quoted, so the directory name
    // must hold no spaces or shell characters.
    std::string command = "openssl enc -provider legacy -provider default -bf-cbc -K " +
                          hex(LoadSsResource(number).substr(0, 16)) + " -iv " + hex(iv) + " -in " +
                          plain.string() + " -out " + sealed.string();
    // EXPECT is needed here: ASSERT returns without a value and does not compile in a function
    // that returns a string.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // IV at offset 0, digest at 8, ciphertext from 28.
    return iv + sha1(key) + readWhole(sealed);
}

class UserKeysTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // The section keeps a pointer to m_cipher, not an object of its own, so TearDown must
        // reset it while the fixture still exists.
        SettingsSection::SetSecretCodec(&m_cipher);
    }
    void TearDown() override {
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    std::string makeBlob(int number, const std::string& key, const std::string& iv) {
        return makeKeyBlob(m_root.path(), number, key, iv);
    }

    // Must outlive its registration; it does, since googletest destroys the fixture only after
    // TearDown.
    StoredValueCipher m_cipher;
};

TEST(UserKeyDerivation, PassPhrasesGiveTheDoubleDigestAndTheLegacyForms) {
    struct Case {
        const wchar_t* text;
        const char* keyHex;  // openssl dgst -sha512 twice, first 56 bytes
        const char* legacyHex;
    } cases[] = {
        {L"abc",
         "373a9f3a902cf561003b513c94c5164ba4af135cbc4eb4d856b89ea5609523f130bbe5e453e6c645b2765a26"
         "5aaeb1390c82c91313087063",
         "610062006300"},
        // A line feed is dropped, a carriage return is kept.
        {L"ab\r\nc",
         "bc0d90450f10d55b5eb4ab061e3cab613cd8a258280363f7be9974f0f8113a4273c63f5167781c71dd4f3d05"
         "1528a1603436d4760bc4e709",
         "610062000d006300"},
        // UTF-8 for the key, UTF-16LE (iconv) for the legacy key.
        {L"Gr\u00fc\u00dfe",
         "8a84b19db8ee1e2540821b7c4ec7c89293d7853e75d4d000644131ace64cb79507fc9e386d4a7530d7a485c7"
         "156dbdc4a7c2c476e6bcfe57",
         "47007200fc00df006500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wxString(c.text));
        std::string key, legacy, cut;
        ASSERT_TRUE(DeriveKeyFromText(&key, c.text, &legacy, &cut));
        EXPECT_EQ(hex(key), c.keyHex);
        EXPECT_EQ(hex(legacy), c.legacyHex);
        // None of these phrases contains a 0x1A byte, so nothing is cut and both legacy forms
        // agree.
        EXPECT_EQ(cut, legacy);
    }
    std::string key;
    EXPECT_FALSE(DeriveKeyFromText(&key, "", nullptr, nullptr));
    // Nothing is left once the line feeds are removed, so this counts as an empty pass phrase.
    EXPECT_FALSE(DeriveKeyFromText(&key, "\n\n", nullptr, nullptr));
}

TEST(UserKeyDerivation, LongInputsFoldIntoFiftySixBytes) {
    // Reads the 16-bit little-endian unit number i; bytes 4E 00 give 0x004E.
    auto unit = [](const std::string& s, std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(s[2 * i]) |
                                     static_cast<unsigned char>(s[2 * i + 1]) << 8);
    };
    std::wstring text;
    for (int i = 0; i < 60; ++i)
        text += static_cast<wchar_t>(0x4E00 + i * 37);  // two non-zero bytes a character
    std::string utf16;
    // The characters run from 0x4E00 to 0x5687, below the surrogates, so one wchar_t is exactly
    // one UTF-16 unit, written low byte first.
    for (wchar_t c : text) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    std::string legacy;
    // 60 characters: H = 60, R = 2.
    ASSERT_TRUE(DeriveKeyFromText(nullptr, text, &legacy, nullptr));
    ASSERT_EQ(legacy.size(), 56u);
    // Units 56 to 59 are added onto units 0 to 3, modulo 65536. Here 0x4E00 + 0x5618 gives 0xA418.
    EXPECT_EQ(unit(legacy, 0), (unit(utf16, 0) + unit(utf16, 56)) & 0xFFFF);
    EXPECT_EQ(unit(legacy, 3), (unit(utf16, 3) + unit(utf16, 59)) & 0xFFFF);
    // Past the four folded units the key is the plain text: unit 4 does not gain unit 32, so the
    // middle units 28 to 55 are not added in.
    EXPECT_EQ(unit(legacy, 4), unit(utf16, 4));
    EXPECT_EQ(unit(legacy, 27), unit(utf16, 27));

    // 56 characters (112 bytes) keep their first 56 bytes; 57 (114 bytes) fold.
    ASSERT_TRUE(DeriveKeyFromText(nullptr, text.substr(0, 56), &legacy, nullptr));
    EXPECT_EQ(legacy, utf16.substr(0, 56));
    ASSERT_TRUE(DeriveKeyFromText(nullptr, text.substr(0, 57), &legacy, nullptr));
    // With 57 characters only unit 56 is left over, so unit 0 changes and unit 1 stays.
    EXPECT_EQ(unit(legacy, 0), (unit(utf16, 0) + unit(utf16, 56)) & 0xFFFF);
    EXPECT_EQ(unit(legacy, 1), unit(utf16, 1));

    // The cut legacy key ends before the first 0x1A byte.
    std::string cut;
    // The literal is split because c and d are hex digits and would otherwise be read as part of
    // the \x1a escape.
    ASSERT_TRUE(DeriveUserKey(std::string("ab\x1a"
                                          "cd"),
                              nullptr, &legacy, &cut));
    EXPECT_EQ(legacy,
              "ab\x1a"
              "cd");
    EXPECT_EQ(cut, "ab");
    std::vector<std::string> keys;
    ASSERT_TRUE(AddLegacyKeysFromText(keys, wxString::FromUTF8("x\x1a")));
    // As UTF-16LE the phrase is 78 00 1A 00. The cut is made at the 0x1A byte, offset 2, and
    // leaves 78 00. The explicit lengths keep the embedded zero bytes.
    EXPECT_EQ(keys, (std::vector<std::string>{std::string("x\0\x1a\0", 4), std::string("x\0", 2)}));
    ASSERT_TRUE(AddLegacyKeysFromText(keys, "xy"));
    // The two forms are equal for "xy", so one entry is stored; a count of 1 also shows that the
    // two earlier keys were replaced, not added to.
    EXPECT_EQ(keys.size(), 1u);
}

TEST_F(UserKeysTest, KeyFilesGiveTheKeyOrTheirPassPhrase) {
    std::string seventy;
    // Multiplying by 7 gives 70 different bytes modulo 256, so a key taken from the wrong offset
    // cannot match.
    for (int i = 0; i < 70; ++i)
        seventy.push_back(static_cast<char>(i * 7 + 1));
    std::string phraseKey;
    DeriveUserKey("my pass phrase", &phraseKey, nullptr, nullptr);
    // The 8-byte magic decides the reading. With it, the rest is the key itself, cut to 56 bytes
    // and possibly empty; without it, or in a file shorter than the magic, the content is hashed
    // as a pass phrase.
    struct Case {
        const char* name;
        std::string content;
        std::string key;
    } cases[] = {
        {"magic only", "PELKKEY3", ""},
        {"long key", "PELKKEY3" + seventy, seventy.substr(0, 56)},
        {"pass phrase", "my pass phrase", phraseKey},
        {"short", "PELK",
         [] {
             std::string k;
             DeriveUserKey("PELK", &k, nullptr, nullptr);
             return k;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = m_root / "key.file";
        writeWhole(file, c.content);
        // The old value makes the "magic only" case meaningful: success must overwrite it with an
        // empty key.
        std::string key = "stale", legacy, cut;
        ASSERT_TRUE(LoadUserKeyFile(file.string(), &key, &legacy, &cut));
        EXPECT_EQ(key, c.key);
    }
    EXPECT_FALSE(LoadUserKeyFile((m_root / "missing").string(), nullptr, nullptr, nullptr));
}

TEST_F(UserKeysTest, KeyFilesAreReadWithTheRequestersRightsAndNeverThroughALink) {
    fs::path file = m_root / "secret.key";
    writeWhole(file, "PELKKEY3private");
    ::chmod(file.c_str(), 0600);
    fs::create_symlink(file, m_root / "link.key");
    std::string key;
    // The target is readable and well formed, as the later direct read shows, so the link alone
    // causes the refusal.
    EXPECT_FALSE(LoadUserKeyFile((m_root / "link.key").string(), &key, nullptr, nullptr));
    fs::create_directory(m_root / "folder.key");
    EXPECT_FALSE(LoadUserKeyFile((m_root / "folder.key").string(), &key, nullptr, nullptr));
    ASSERT_TRUE(LoadUserKeyFile(file.string(), &key, nullptr, nullptr));
    EXPECT_EQ(key, "private");
    // Skipping leaves the checks above in force; only those that switch to another user are left
    // out.
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking another user's rights needs root";
    ::chmod(m_root.path().c_str(), 0755);
    // Root could read the 0600 file, so the refusal below shows that the requester's rights are
    // used. The directory was opened to 0755 so that the file's own mode decides the outcome.
    platform::FileRequester nobody{65534, 65534};
    EXPECT_FALSE(LoadUserKeyFile(file.string(), &key, nullptr, nullptr, nobody));
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(LoadUserKeyFile(file.string(), &key, nullptr, nullptr, nobody));
}

TEST_F(UserKeysTest, StoredUserKeyRoundTripsAndAnUnreadableOneIsNoKey) {
    BlowfishKeySchedule blowfish;
    AesKeySchedule aes;
    std::string bytes;
    EXPECT_FALSE(LoadUserKey(false, &blowfish, nullptr, &bytes));

    std::string twenty(20, 'k');
    ASSERT_TRUE(SaveUserKey(twenty));
    EXPECT_TRUE(LoadUserKey(false, &blowfish, nullptr, &bytes));
    EXPECT_EQ(blowfish.key, twenty);
    // 20 bytes are enough for Blowfish, but asking for an AES schedule as well needs 32, and the
    // whole call fails.
    EXPECT_FALSE(LoadUserKey(false, &blowfish, &aes, nullptr));

    std::string seventy(70, 'x');
    // Bytes 0 to 69 include a leading zero byte, so the key must be stored by length and not as a
    // C string.
    for (std::size_t i = 0; i < seventy.size(); ++i)
        seventy[i] = static_cast<char>(i);
    ASSERT_TRUE(SaveUserKey(seventy));
    ASSERT_TRUE(LoadUserKey(true, &blowfish, &aes, &bytes));
    EXPECT_EQ(bytes, seventy.substr(0, 56));
    EXPECT_EQ(aes.key, seventy.substr(0, 32));
    EXPECT_TRUE(aes.forEncryption);
    EXPECT_EQ(GetUserKeyText(), seventy.substr(0, 56));

    // The stored value is sealed: the key bytes never appear in the hive.
    SettingsSection* section = UserInfoSettings::Section();
    // Reads the stored value directly instead of through LoadUserKey, to see what is really kept.
    wxMemoryBuffer stored;
    ASSERT_TRUE(section->ReadBinary(section->MachineKey(), "userkey", stored));
    std::string raw(static_cast<const char*>(stored.GetData()), stored.GetDataLen());
    // Looks for the first 16 key bytes only, so that a partly exposed key is found too.
    EXPECT_EQ(raw.find(seventy.substr(0, 16)), std::string::npos);

    // Damaged, the marker value, or deleted: no key at all, never zero bytes or garbage.
    raw[raw.size() / 2] ^= 0x40;
    wxMemoryBuffer damaged;
    damaged.AppendData(raw.data(), raw.size());
    ASSERT_TRUE(section->WriteBinary(section->MachineKey(), "userkey", damaged));
    EXPECT_FALSE(LoadUserKey(false, &blowfish, nullptr, &bytes));
    EXPECT_EQ(GetUserKeyText(), "");
    // Saving these four bytes succeeds, but loading treats them as no key.
    ASSERT_TRUE(SaveUserKey("\x87\x3B\xCA\x3E"));
    EXPECT_FALSE(LoadUserKey(false, &blowfish, nullptr, nullptr));
    ASSERT_TRUE(SaveUserKey("other"));
    EXPECT_TRUE(DeleteUserKey());
    EXPECT_FALSE(LoadUserKey(false, &blowfish, nullptr, nullptr));

    // Without protection nothing is stored.
    SettingsSection::SetSecretCodec(nullptr);
    // The save has to fail here; falling back to unprotected storage would expose the key.
    EXPECT_FALSE(SaveUserKey("clear"));
}

TEST_F(UserKeysTest, LegacyKeyListsRoundTripAndAMalformedListGivesNoKeys) {
    // Lengths 1 and 1024 are the two permitted limits; 0 and 1025 are refused below.
    std::vector<std::string> keys = {"a", std::string(1024, 'b'), "ccc"};
    ASSERT_TRUE(SaveLegacyKeys(keys));
    auto schedules = LoadLegacyKeySchedules();
    ASSERT_EQ(schedules.size(), 3u);
    EXPECT_EQ(schedules[1].key, keys[1]);
    EXPECT_FALSE(SaveLegacyKeys({"a", std::string(1025, 'b')}));
    EXPECT_FALSE(SaveLegacyKeys({""}));

    // Copies the integer's bytes as they lie in memory, which is the stored order only on a
    // little-endian machine.
    auto le = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    // In "second length 2000" all 2000 bytes are present, so the 1024 limit refuses it, not a lack
    // of data. "ends early" announces 3 bytes with 2 left. One bad entry discards the good keys
    // before it, hence a count of 0.
    struct Case {
        const char* name;
        std::string blob;
        bool ok;
        std::size_t count;
    } cases[] = {
        {"empty list", le(0), true, 0},
        {"two keys", le(2) + le(1) + "a" + le(2) + "bc", true, 2},
        {"second length 2000", le(2) + le(1) + "a" + le(2000) + std::string(2000, 'x'), false, 0},
        {"zero length", le(1) + le(0), false, 0},
        {"ends early", le(2) + le(1) + "a" + le(3) + "bc", false, 0},
        {"no length", le(1), false, 0},
        {"shorter than a count", "abc", false, 0},
        {"count beyond the data", le(0xFFFFFFFF) + le(1) + "a", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> parsed = {"stale"};
        EXPECT_EQ(ParseLegacyKeys(c.blob, parsed), c.ok);
        EXPECT_EQ(parsed.size(), c.count);
    }
}

TEST_F(UserKeysTest, KeyChangesSetTheRebaseFlag) {
    // Going from type 17 to 1 with the same key needs no new upload, nor does an empty new key
    // under an unchanged type. A different key does, and so does a change between the built-in key
    // and a personal one. A new type of "not set" never raises the flag here, even with a
    // different key.
    struct Case {
        long currentType;  // kEncryptionTypeNotSet: nothing stored
        const char* storedKey;
        const char* newKey;
        long newType;
        bool rebase;
    } cases[] = {
        {17, "same", "same", 1, false},
        {17, "same", "", 17, false},
        {17, "old", "new", 17, true},
        {1, "key", "", 0, true},
        {0, "", "", 0, false},
        {0, "", "", 17, true},
        {kEncryptionTypeNotSet, "", "", 0, true},
        {1, "old", "new", kEncryptionTypeNotSet, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.currentType << " " << c.newType << " " << c.newKey);
        SettingsSection* section = UserInfoSettings::Section();
        // The cases share one settings root, so the type and key of the previous case are removed
        // first.
        section->DeleteValue(section->MachineKey(), "encryption_type");
        if (c.currentType != kEncryptionTypeNotSet) {
            ASSERT_TRUE(UserInfoSettings::SetEncryptionType(c.currentType));
        }
        DeleteUserKey();
        if (*c.storedKey) {
            ASSERT_TRUE(SaveUserKey(c.storedKey));
        }
        // Cleared before the call, since a flag left by the previous case would hide a missing
        // one.
        ASSERT_TRUE(OptionsSettings::SetRebase(false));
        // The new key and type are compared with the stored ones, so the old values must still be
        // in place at this point.
        CheckEncryptionKeyChange(c.newKey, c.newType);
        EXPECT_EQ(OptionsSettings::GetRebase(), c.rebase);
    }
}

TEST_F(UserKeysTest, KeyBlobsMadeByTheOpenSslToolDecryptAndAnyDamageIsRefused) {
    const std::string key = "administrator's key of some length, 1 to 56 bytes";
    const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08";
    for (int number : {1, 7, 10}) {
        SCOPED_TRACE(number);
        std::string blob = makeBlob(number, key, iv);
        std::string found;
        ASSERT_TRUE(TryBuiltInKeys(found, blob));
        EXPECT_EQ(found, key);
        EXPECT_TRUE(DecryptKeyBlob(LoadSsResource(number), blob, found));
        // Picks the next built-in key, wrapping round: 1 gives 2, 7 gives 8, 10 gives 1.
        EXPECT_FALSE(DecryptKeyBlob(LoadSsResource(number % 10 + 1), blob, found));
        // The successful call above had filled the string, so this shows that failure clears it.
        EXPECT_EQ(found, "");
    }
    std::string blob = makeBlob(4, key, iv);
    // One byte each from the IV, the digest and the ciphertext. A changed IV bit only flips the
    // same bit in the first key byte and leaves the padding valid, so the digest comparison has to
    // catch it.
    for (std::size_t at : {std::size_t{0}, std::size_t{10}, blob.size() - 1}) {
        std::string changed = blob;
        changed[at] ^= 0x01;
        std::string found = "stale";
        EXPECT_FALSE(TryBuiltInKeys(found, changed)) << at;
        EXPECT_EQ(found, "");
    }
    std::string found;
    // Removing 8 bytes drops one whole cipher block; the length is still a multiple of the block
    // size, so a length check alone would not notice.
    EXPECT_FALSE(TryBuiltInKeys(found, blob.substr(0, blob.size() - 8)));
    // 28 bytes are the IV and digest with no ciphertext behind them.
    EXPECT_FALSE(TryBuiltInKeys(found, blob.substr(0, 28)));
    // These 16 bytes are all that the cipher uses, yet the function insists on the full 56-byte
    // key.
    EXPECT_FALSE(DecryptKeyBlob(LoadSsResource(4).substr(0, 16), blob, found));
    EXPECT_EQ(LoadSsResource(0), "");
    EXPECT_EQ(LoadSsResource(11), "");
}

TEST_F(UserKeysTest, LocalKeyBlobsAreConsumedOnce) {
    const std::string key(60, 'K');
    std::string blob = makeBlob(2, key, "ivivivIV");
    fs::path file = m_root / "CKey1";
    std::string found;

    writeWhole(file, blob);
    ASSERT_TRUE(ReadKeyFromLocation(file.string(), nullptr, found, nullptr));
    // The digest in the blob covers all 60 bytes, so the key is verified whole and cut to 56
    // afterwards.
    EXPECT_EQ(found, key.substr(0, 56));
    EXPECT_FALSE(fs::exists(file));

    // With a list the caller deletes the file later; candidates are tried in order.
    writeWhole(file, blob);
    std::vector<std::string> consumed;
    // Ignores the location and returns fixed candidates; the first does not exist, so the search
    // must go on to the second.
    auto expand = [&](const std::string&) {
        return std::vector<std::string>{(m_root / "absent").string(), file.string()};
    };
    ASSERT_TRUE(
        ReadKeyFromLocation("%APPDATA%/CKey1", &consumed, found, nullptr, std::nullopt, expand));
    EXPECT_EQ(consumed, std::vector<std::string>{file.string()});
    EXPECT_TRUE(fs::exists(file));

    // A blob that does not decrypt fails and stays; a link is not followed; none found fails.
    writeWhole(file, blob.substr(0, 40));
    // 40 bytes leave 12 of ciphertext, not a whole number of 8-byte blocks. The file must survive,
    // because only a blob that gave a key counts as consumed.
    EXPECT_FALSE(ReadKeyFromLocation(file.string(), nullptr, found, nullptr));
    EXPECT_TRUE(fs::exists(file));
    writeWhole(m_root / "target", blob);
    fs::create_symlink(m_root / "target", m_root / "CKey2");
    // The target holds a valid blob, so the refusal comes from the link.
    EXPECT_FALSE(ReadKeyFromLocation((m_root / "CKey2").string(), nullptr, found, nullptr));
    EXPECT_TRUE(fs::exists(m_root / "target"));
    EXPECT_FALSE(ReadKeyFromLocation((m_root / "none").string(), nullptr, found, nullptr));
    EXPECT_EQ(found, "");
    // Plain http is refused before anything is sent.
    EXPECT_FALSE(ReadKeyFromLocation("http://127.0.0.1:1/CKey1", nullptr, found, nullptr));
}

class KeyDownloadTest : public testing_support::NginxSuite<KeyDownloadTest> {
public:
    // An empty location block makes nginx serve files straight from its document root, where the
    // test puts the blob; other paths give 404.
    static std::string serverBlock() { return "location / { }"; }
    static testing_support::NginxServer::Options options() { return {true, {}}; }
};

TEST_F(KeyDownloadTest, KeyBlobsComeOverVerifiedHttps) {
    // Any earlier TLS context is dropped first, so that the new one trusts the test server's
    // authority. This must precede the broker chain, which is built with that context.
    ShutdownSsl();
    ASSERT_TRUE(InitSslContextFrom(s_nginx->authority(), "/etc/ssl/certs"));
    const std::string key = "downloaded key";
    testing_support::TempDir dir;
    writeWhole(s_nginx->documentRoot() / "CKey", makeKeyBlob(dir.path(), 5, key, "01234567"));

    std::string found, after404 = "stale";
    // Both flags start with the wrong answer, so a call that never ran fails the test.
    bool ok = false, missing = true;
    // The download needs a fiber of the I/O manager, so the results go into outer variables and
    // are checked afterwards.
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        auto broker = testing_support::baseChain(iom, GetSslContext());
        ok = ReadKeyFromLocation(https("/CKey"), nullptr, found, broker);
        missing = ReadKeyFromLocation(https("/nothing"), nullptr, after404, broker);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, key);
    EXPECT_FALSE(missing);
    EXPECT_EQ(after404, "");
    // A downloaded blob is never a file of ours to delete.
    EXPECT_TRUE(fs::exists(s_nginx->documentRoot() / "CKey"));
    // Drops the context that trusts the test authority, so that later tests do not inherit it.
    ShutdownSsl();
}

}  // namespace
