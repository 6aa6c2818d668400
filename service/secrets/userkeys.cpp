/*
 * Makes, keeps and fetches the keys that backed-up data is encrypted with. Pass phrases and key
 * files are turned into the present key and, on request, two older forms of it; the save functions
 * put keys into the encrypted user settings, from which LoadUserKey and LoadLegacyKeySchedules
 * read them back. ReadKeyFromLocation is a separate path: it fetches a blob by https or from a
 * file, opens it with one of ten built-in keys and hands the content to the caller without storing
 * it.
 */
#include "service/secrets/userkeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <wx/buffer.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "service/settings/optionssettings.h"
#include "service/settings/userinfosettings.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"
#include "veltan/streams/stream.h"
#include "veltan/uri.h"

namespace {

// Fixed for every build: data backed up with the default key by any build must stay readable.
// Not a secret.
constexpr char kBuiltInKeyHex[] =
    "b369b2753f14ef4006ea1ba6b57cfbedf07fde828807502a6bd7b067fb97d478983bb4d0631e27c3e2b453b219ca"
    "d337ff14d6cb16077aae";

// The blob keys that administrators' blobs are made with; not secrets either.
constexpr const char* kBlobKeysHex[10] = {
    "099b9cfbd54e990adfa482268f0f81babea6f9c16bf269917a451c04b6fff13724dcce65fa41cc5d65e64e5ac269"
    "b34115d6cc9fbd9227d1",
    "ea6f1e36a8a79125a8fd47884a69a9dcaa2f198d8310bcfcaa7bb1d700027a8cf638971412d72c30a5319bbc0009"
    "24227ad804f2acbde958",
    "8e2fab7f9295877d0a21bdec839ef9ed19e99bc25a6bf58f000bf303b53f9a4e7714aad98089004ae3b0dc96f829"
    "79e9d590cc8dcaccee53",
    "0016c7d3e13117365ce2fe73dc903eeaef9b2674247b821e038db95e8dd5b8773a5fe7f4c1e6d2a83560e4d337a5"
    "fff2b2ca9570b3568771",
    "de25dd628b4d11590822785b348712ff1f69b0f74e36124db918512f813d2c4bea06a07812a0dde0ffbe0528c7ff"
    "d82693cae1f2b9c0973d",
    "410d2e0c9a6e18465a56c525bd66ae48232bc18a2e801246c5534019dfac64d041a6c8a4b840e4e87254f472e211"
    "6a1216386fbc0d44df9a",
    "4c592b080e300cb715d84e4e332c4588e2298d4562188dc25892144776eef2ccdffb31af2970d5271fc85cad2d8d"
    "00ddf0dd95a0e16961ea",
    "95b027dabc7201bdc7b0c2290ec76c9a4685749430ee2f37e4b2610462e1456198eabc79dda7a95cea37fa5e4353"
    "9c12d839ab97164c61b7",
    "829622fed7501136bf77fdbafdeb1189a2f9fea988cf6cb253c95fdf58ff562f2521041c71eee45c3ab551994cd5"
    "c6e4172b295a2a2522d2",
    "700067e560e9c1ff4fbd0ebf71d8fe8ad9f12069f792cb8d2494efe16fc828432af70c9fd599d5634719ebe9273f"
    "dd8243e0e7865ca5be88",
};

// Marks a key file whose remaining bytes are the key itself; compared without the string's closing
// null.
constexpr char kKeyFileMagic[] = "PELKKEY3";
constexpr std::size_t kKeyFileMagicSize = 8;
// 8 bytes of IV, then 20 of digest; the cipher text starts at offset 28.
constexpr std::size_t kBlobHeaderSize = 28;  // IV and SHA-1
// What the store's reader used to get for an absent value; a stored value of these four bytes
// is still taken as no key.
constexpr unsigned char kAbsentMarker[4] = {0x87, 0x3B, 0xCA, 0x3E};

// Takes lower-case digits only, in pairs: "3f" gives 3 << 4 | 15 = 0x3F. A single digit left at
// the end is dropped.
std::string fromHex(const char* hex) {
    std::string bytes;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        bytes.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

wxString valueNameOr(const wxString& name) {
    return name.empty() ? wxString("userkey") : name;
}

std::string bytesOf(const wxMemoryBuffer& buffer) {
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

wxMemoryBuffer bufferOf(const std::string& bytes) {
    wxMemoryBuffer buffer;
    buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

std::string sha512(const std::string& input) {
    unsigned char digest[SHA512_DIGEST_LENGTH];
    EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The older derivation: short inputs are the key themselves, longer ones are folded into 56
// bytes as sums of 16-bit little-endian units.
std::string legacyKeyOf(const std::string& input) {
    const std::size_t n = input.size();
    if (n <= 113)
        return input.substr(0, std::min<std::size_t>(n, kMaxUserKeyBytes));
    const std::size_t units = n / 2;
    // Unit u is added into sum u % 56. For 114 bytes there are 57 units and 2 rounds, and in the
    // second only i = 0 passes the bound (56 < 57), so sums[0] is unit 0 plus unit 56. The bound
    // also stops the surplus round when units divide evenly by 56; an odd last byte is not used.
    const std::size_t rounds = units / 56 + 1;
    std::uint16_t sums[56] = {};
    for (std::size_t i = 0; i < 56; ++i) {
        for (std::size_t k = 0; k < rounds && i + 56 * k < units; ++k) {
            std::size_t at = 2 * (i + 56 * k);
            auto unit = static_cast<std::uint16_t>(static_cast<unsigned char>(input[at]) |
                                                   static_cast<unsigned char>(input[at + 1]) << 8);
            sums[i] = static_cast<std::uint16_t>(sums[i] + unit);
        }
    }
    std::string key(kMaxUserKeyBytes, '\0');
    for (std::size_t i = 0; i < 28; ++i) {
        key[2 * i] = static_cast<char>(sums[i] & 0xFF);
        key[2 * i + 1] = static_cast<char>(sums[i] >> 8);
    }
    return key;
}

// Keeps what stands before the first 0x1A byte. Without one, find gives npos and the whole key is
// returned, so the cut form equals the legacy form and replaceWithLegacyKeys adds it once.
std::string cutAtEndOfFileMark(const std::string& key) {
    return key.substr(0, key.find('\x1a'));
}

void deriveLegacy(const std::string& input, std::string* legacy, std::string* cutLegacy) {
    std::string derived = legacyKeyOf(input);
    // Cut first, because derived is moved away below.
    if (cutLegacy)
        *cutLegacy = cutAtEndOfFileMark(derived);
    if (legacy)
        *legacy = std::move(derived);
}

wxString withoutLineFeeds(const wxString& text) {
    wxString result = text;
    // Line feeds go wherever they stand, not just at the end; carriage returns stay and count as
    // part of the phrase.
    result.Replace("\n", "");
    return result;
}

std::string utf8Of(const wxString& text) {
    auto utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// Two bytes a UTF-16 code unit, surrogate pairs for characters beyond the basic plane.
std::string utf16leOf(const wxString& text) {
    std::string bytes;
    auto put = [&bytes](std::uint32_t unit) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    };
    for (wxUniChar c : text) {
        std::uint32_t cp = c.GetValue();
        // U+1F600 becomes 0xF600 after the subtraction, its upper ten bits 0x3D and lower ten
        // 0x200, so the units are 0xD83D and 0xDE00, stored as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return bytes;
}

SettingsSection* userInfo() {
    return UserInfoSettings::Section();
}

// The cipher is fetched once and kept for the life of the process. A failed fetch is kept as null
// as well, so DecryptKeyBlob goes on reporting Blowfish as missing until a restart.
const EVP_CIPHER* blowfishCbc() {
    // Blowfish lives in OpenSSL's legacy provider; loading it hides the default provider
    // unless that is loaded explicitly too.
    static const EVP_CIPHER* cipher = [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        return EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    }();
    return cipher;
}

// Keys derived from `input` the way key files and pass phrases give them.
void keysFromFileBytes(const std::string& bytes, std::string* key, std::string* legacy,
                       std::string* cutLegacy) {
    if (bytes.size() >= kKeyFileMagicSize &&
        std::memcmp(bytes.data(), kKeyFileMagic, kKeyFileMagicSize) == 0) {
        // With the mark the key is taken as it stands, only cut to the limit; without it the whole
        // file is hashed like a pass phrase. The older forms start from the bytes after the mark
        // too.
        std::string rest = bytes.substr(kKeyFileMagicSize);
        if (key)
            *key = rest.substr(0, std::min(rest.size(), kMaxUserKeyBytes));
        deriveLegacy(rest, legacy, cutLegacy);
        return;
    }
    DeriveUserKey(bytes, key, legacy, cutLegacy);
}

void replaceWithLegacyKeys(std::vector<std::string>& keys, const std::string& legacy,
                           const std::string& cut) {
    // The legacy form comes first; the cut one follows only when it differs, which saves a
    // duplicate entry.
    keys.clear();
    keys.push_back(legacy);
    if (cut != legacy)
        keys.push_back(cut);
}

bool isUrl(const std::string& location, const char* scheme) {
    std::size_t length = std::strlen(scheme);
    if (location.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(location[i])) != scheme[i])
            return false;
    }
    return true;
}

// The blob behind an https URL, at most kMaxKeyBlobBytes of the body; none for any status but
// 200 or a failure.
std::optional<std::string> downloadBlob(const std::string& location,
                                        const Veltan::HTTP::RequestBroker::ptr& broker) {
    if (!broker) {
        wxLogError("Unable to download CKey*: no connection");
        return std::nullopt;
    }
    try {
        Veltan::HTTP::Request head;
        head.requestLine.method = Veltan::HTTP::GET;
        head.requestLine.uri = Veltan::URI(location);
        auto request = broker->request(head);
        if (request->response().status.status != 200) {
            wxLogError("Unable to download CKey*: status %d",
                       static_cast<int>(request->response().status.status));
            request->cancel();
            return std::nullopt;
        }
        std::string blob;
        if (request->hasResponseBody()) {
            auto body = request->responseStream();
            // The buffer has its full size from the start, so no read can go past the limit. One
            // read may bring less than asked, hence the loop until 0 or a full buffer.
            blob.resize(kMaxKeyBlobBytes);
            std::size_t have = 0;
            while (have < blob.size()) {
                std::size_t got = body->read(blob.data() + have, blob.size() - have);
                if (got == 0)
                    break;
                have += got;
            }
            blob.resize(have);
            if (have == kMaxKeyBlobBytes)
                request->cancel();  // a blob is never longer; the rest is not read
            else
                request->finish();
        }
        // A 200 without a body returns an empty blob, not none; DecryptKeyBlob then refuses it as
        // too short.
        return blob;
    } catch (const std::exception& e) {
        wxLogError("Unable to download CKey*: %s", e.what());
    } catch (...) {
        wxLogError("Unable to download CKey*");
    }
    return std::nullopt;
}

bool keepKey(const std::string& decrypted, std::string& keyBytes) {
    keyBytes = decrypted.substr(0, std::min(decrypted.size(), kMaxUserKeyBytes));
    return true;
}

}  // namespace

void MakeBuiltInBlowfishKey(BlowfishKeySchedule& schedule) {
    static std::once_flag warned;
    // The warning is given once per process, the key on every call.
    std::call_once(warned, [] {
        wxLogWarning(
            "Encryption with the built-in default key: backed-up data is not confidential");
    });
    schedule.key = fromHex(kBuiltInKeyHex);
}

bool LoadUserKey(bool forEncryption, BlowfishKeySchedule* blowfish, AesKeySchedule* aes,
                 std::string* keyBytes) {
    std::string key = GetUserKeyText();
    if (key.empty())
        return false;
    // Both refusals come before any output is written, so on false the caller's schedules are
    // unchanged. AES takes the first 32 bytes, Blowfish the whole key: from 40 stored bytes AES
    // leaves out the last 8.
    if (aes && key.size() < 32)
        return false;
    if (blowfish)
        blowfish->key = key;
    if (aes) {
        aes->key = key.substr(0, 32);
        aes->forEncryption = forEncryption;
    }
    if (keyBytes)
        *keyBytes = key;
    OPENSSL_cleanse(key.data(), key.size());
    return true;
}

std::string GetUserKeyText() {
    SettingsSection* section = userInfo();
    if (!section)
        return {};
    // Absent, unreadable or undecryptable all read as empty: no key, never garbage.
    std::string key = bytesOf(section->ReadEncryptedBinary("userkey", wxMemoryBuffer()));
    if (key.size() == sizeof kAbsentMarker &&
        std::memcmp(key.data(), kAbsentMarker, sizeof kAbsentMarker) == 0)
        return {};
    if (key.size() > kMaxUserKeyBytes)
        key.resize(kMaxUserKeyBytes);
    return key;
}

bool SaveUserKey(const std::string& key, const wxString& valueName) {
    SettingsSection* section = userInfo();
    // Cut here as well, so the stored value is no longer than what GetUserKeyText gives back.
    std::string kept = key.substr(0, std::min(key.size(), kMaxUserKeyBytes));
    bool saved = section && section->WriteEncryptedBinary(bufferOf(kept), valueNameOr(valueName));
    OPENSSL_cleanse(kept.data(), kept.size());
    if (!saved)
        wxLogError("Unable to store the encryption key");
    return saved;
}

bool DeleteUserKey(const wxString& valueName) {
    SettingsSection* section = userInfo();
    return section && section->DeleteValue(section->MachineKey(), valueNameOr(valueName));
}

// The present key is SHA-512 over the raw SHA-512 digest, cut from 64 bytes to the limit. A null
// output is skipped, so callers ask just for the forms they need.
bool DeriveUserKey(const std::string& input, std::string* key, std::string* legacy,
                   std::string* cutLegacy) {
    if (key)
        *key = sha512(sha512(input)).substr(0, kMaxUserKeyBytes);
    deriveLegacy(input, legacy, cutLegacy);
    return true;
}

bool DeriveKeyFromText(std::string* key, const wxString& passPhrase, std::string* legacy,
                       std::string* cutLegacy) {
    wxString text = withoutLineFeeds(passPhrase);
    // Checked after the line feeds are gone, so a phrase of line feeds alone is refused and the
    // outputs stay untouched.
    if (text.empty())
        return false;
    // The two forms read the phrase differently: the present key hashes UTF-8, the older one
    // starts from UTF-16. "ab" is 61 62 to the first and 61 00 62 00 to the second, so changing
    // either encoding would give other keys for the same phrase.
    DeriveUserKey(utf8Of(text), key, nullptr, nullptr);
    deriveLegacy(utf16leOf(text), legacy, cutLegacy);
    return true;
}

bool LoadUserKeyFile(const std::string& path, std::string* key, std::string* legacy,
                     std::string* cutLegacy,
                     const std::optional<platform::FileRequester>& requester) {
    std::string bytes;
    if (platform::readFileAs(path, requester, kMaxKeyFileBytes, bytes) != 0)
        return false;
    keysFromFileBytes(bytes, key, legacy, cutLegacy);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

bool AddLegacyKeysFromText(std::vector<std::string>& keys, const wxString& passPhrase) {
    std::string legacy, cut;
    // Emptied before anything can fail, so a false result never leaves older keys in the list.
    keys.clear();
    if (!DeriveKeyFromText(nullptr, passPhrase, &legacy, &cut))
        return false;
    replaceWithLegacyKeys(keys, legacy, cut);
    return true;
}

bool AddLegacyKeysFromFile(std::vector<std::string>& keys, const std::string& path,
                           const std::optional<platform::FileRequester>& requester) {
    std::string legacy, cut;
    keys.clear();
    if (!LoadUserKeyFile(path, nullptr, &legacy, &cut, requester))
        return false;
    replaceWithLegacyKeys(keys, legacy, cut);
    return true;
}

// Writes the count, then each key as length and bytes, numbers being 32-bit little-endian. One key
// "abc" gives 01 00 00 00, 03 00 00 00, 61 62 63, 11 bytes in all. ParseLegacyKeys reads the same
// layout, so the two change together.
std::string FormatLegacyKeys(const std::vector<std::string>& keys) {
    std::string blob;
    auto put = [&blob](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    };
    put(static_cast<std::uint32_t>(keys.size()));
    for (const auto& key : keys) {
        put(static_cast<std::uint32_t>(key.size()));
        blob += key;
    }
    return blob;
}

bool SaveLegacyKeys(const std::vector<std::string>& keys) {
    // The same limits as in ParseLegacyKeys: one key outside them would make the whole stored list
    // unreadable.
    for (const auto& key : keys) {
        if (key.empty() || key.size() > kMaxLegacyKeyBytes) {
            wxLogError("Unable to store the legacy keys: a key of %zu bytes", key.size());
            return false;
        }
    }
    SettingsSection* section = userInfo();
    std::string blob = FormatLegacyKeys(keys);
    bool saved = section && section->WriteEncryptedBinary(bufferOf(blob), "legacy_keys");
    OPENSSL_cleanse(blob.data(), blob.size());
    if (!saved)
        wxLogError("Unable to store the legacy keys");
    return saved;
}

bool ParseLegacyKeys(const std::string& blob, std::vector<std::string>& keys) {
    keys.clear();
    std::size_t at = 0;
    auto take = [&](std::uint32_t& value) {
        // at never passes the end of blob, so this subtraction cannot wrap.
        if (blob.size() - at < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + i]))
                     << (8 * i);
        at += 4;
        return true;
    };
    std::uint32_t count;
    if (!take(count))
        return false;
    // Collected apart so that a bad entry midway leaves keys empty, not half filled. No room is
    // reserved from count, which is unchecked at this point: a huge count simply fails at the
    // first missing length.
    std::vector<std::string> parsed;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length;
        if (!take(length) || length == 0 || length > kMaxLegacyKeyBytes ||
            blob.size() - at < length)
            return false;
        parsed.push_back(blob.substr(at, length));
        at += length;
    }
    keys = std::move(parsed);
    return true;
}

std::vector<BlowfishKeySchedule> LoadLegacyKeySchedules() {
    std::vector<BlowfishKeySchedule> schedules;
    SettingsSection* section = userInfo();
    if (!section)
        return schedules;
    std::vector<std::string> keys;
    // An absent value reads as an empty buffer, too short for the count, and gives no schedules.
    if (!ParseLegacyKeys(bytesOf(section->ReadEncryptedBinary("legacy_keys", wxMemoryBuffer())),
                         keys))
        return schedules;
    for (auto& key : keys)
        schedules.push_back({std::move(key)});
    return schedules;
}

// Has to run before the new type and key are stored, since it compares with the stored ones. The
// rebase flag is set here but not cleared.
void CheckEncryptionKeyChange(const std::string& newKeyText, long newType) {
    if (newType == kEncryptionTypeNotSet)
        return;
    const long current = UserInfoSettings::GetEncryptionType();
    bool changed;
    if (newType != kEncryptionTypeDefault) {
        // Leaving the default counts as a change whatever the key text; between other types the
        // key text decides, and an empty one counts as unchanged.
        changed = current == kEncryptionTypeDefault ||
                  (!newKeyText.empty() && newKeyText != GetUserKeyText());
    } else {
        changed = current != kEncryptionTypeDefault;
    }
    if (!changed)
        return;
    wxLogMessage("encryption key has changed; setting rebase flag");
    OptionsSettings::SetRebase(true);
}

// Opens a blob of 8-byte IV, 20-byte SHA-1 of the plain text, and Blowfish-CBC cipher text from
// offset 28. A 36-byte blob thus holds one 8-byte block, which padding limits to 1 to 7 bytes of
// content. On false keyBytes is empty.
bool DecryptKeyBlob(const std::string& key, const std::string& blob, std::string& keyBytes) {
    keyBytes.clear();
    if (key.size() != kBuiltInKeyBytes || blob.size() <= kBlobHeaderSize)
        return false;
    const EVP_CIPHER* cipher = blowfishCbc();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!cipher || !ctx) {
        wxLogError("Blowfish is not available (legacy provider)");
        return false;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const int cipherLength = static_cast<int>(blob.size() - kBlobHeaderSize);
    std::string plain(blob.size() - kBlobHeaderSize + EVP_MAX_BLOCK_LENGTH, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int length = 0, last = 0;
    // The cipher's default key length: only the first 16 bytes of the key take effect.
    bool ok = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &length, in + kBlobHeaderSize, cipherLength) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + length, &last) == 1;
    if (!ok) {
        // Bad padding: a wrong key or damaged blob, never taken as a key.
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    }
    plain.resize(static_cast<std::size_t>(length + last));
    unsigned char digest[SHA_DIGEST_LENGTH];
    // Padding alone does not settle it: a wrong key ends in a valid pattern about once in 256
    // tries. The digest of the plain text does.
    EVP_Digest(plain.data(), plain.size(), digest, nullptr, EVP_sha1(), nullptr);
    if (plain.empty() || CRYPTO_memcmp(digest, in + 8, sizeof digest) != 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    }
    keyBytes = std::move(plain);
    return true;
}

std::string LoadSsResource(int number) {
    if (number < 1 || number > 10)
        return {};
    return fromHex(kBlobKeysHex[number - 1]);
}

bool TryBuiltInKeys(std::string& keyBytes, const std::string& blob) {
    for (int n = 1; n <= 10; ++n) {
        keyBytes.clear();
        // A wrong key is turned down by padding or digest, so the first one accepted ends the
        // search.
        if (DecryptKeyBlob(LoadSsResource(n), blob, keyBytes)) {
            wxLogWarning("The key blob is protected by a built-in key: it is not confidential");
            return true;
        }
    }
    return false;
}

bool ReadKeyFromLocation(const std::string& location, std::vector<std::string>* consumed,
                         std::string& keyBytes, const Veltan::HTTP::RequestBroker::ptr& broker,
                         const std::optional<platform::FileRequester>& requester,
                         const KeyLocationExpander& expand) {
    keyBytes.clear();
    // Tested ahead of the file branch, where the address would be taken for a file name.
    if (isUrl(location, "http://")) {
        wxLogError("Unable to download CKey*: only https locations are accepted");
        return false;
    }
    if (isUrl(location, "https://")) {
        auto blob = downloadBlob(location, broker);
        if (!blob)
            return false;
        std::string decrypted;
        bool found = TryBuiltInKeys(decrypted, *blob);
        OPENSSL_cleanse(blob->data(), blob->size());
        if (!found) {
            wxLogError("Unable to decrypt CKey*.");
            return false;
        }
        keepKey(decrypted, keyBytes);
        OPENSSL_cleanse(decrypted.data(), decrypted.size());
        return true;
    }
    const std::vector<std::string> candidates =
        expand ? expand(location) : std::vector<std::string>{location};
    for (const auto& candidate : candidates) {
        std::string blob;
        platform::DWORD error = platform::readFileAs(candidate, requester, kMaxKeyBlobBytes, blob);
        // Only a missing file moves on to the next candidate. Another read error, or a blob that
        // no built-in key opens, ends the search with false even if later candidates exist.
        if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
            continue;
        if (error != 0) {
            wxLogError("Unable to open CKey*: %d", static_cast<int>(error));
            return false;
        }
        std::string decrypted;
        if (!TryBuiltInKeys(decrypted, blob)) {
            wxLogError("Unable to decrypt CKey*.");
            return false;
        }
        // With a list the file stays and the caller learns its path; without one it is deleted
        // here, now that its key is in hand. A failed deletion only logs, and the key is still
        // returned.
        if (consumed) {
            consumed->push_back(candidate);
        } else if (platform::DWORD failed = platform::deleteFileAs(candidate, requester)) {
            wxLogWarning("Unable to delete CKey*: %s, %d", candidate, static_cast<int>(failed));
        }
        keepKey(decrypted, keyBytes);
        OPENSSL_cleanse(decrypted.data(), decrypted.size());
        return true;
    }
    // Reached when each candidate was missing or the expander gave none.
    wxLogError("Unable to find CKey*.");
    return false;
}
