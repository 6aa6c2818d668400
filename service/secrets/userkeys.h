// The user's encryption keys: the built-in default key, the personal key and the older
// personal keys kept in the protected "userinfo" settings, keys derived from a pass phrase or a
// key file, and keys distributed by an administrator as encrypted key blobs.
//
// Encryption types ("encryption_type"): 0 the built-in default key (Blowfish), 1 the personal
// key with Blowfish, 17 the personal key with AES-256 (its first 32 bytes), 0x40000000 not set.
//
// Confidentiality: the built-in default key and the ten built-in blob keys are the same in
// every build, so anything protected by them is NOT confidential; they are kept only so that
// existing backups and distributed blobs can still be read, and their use is logged as such.
// The pass-phrase derivations of DeriveUserKey and DeriveKeyFromText are the unsalted forms that
// existing backups, exported key files and the account's other machines use.
//
// Key schedules are the key bytes the cipher streams take (they build OpenSSL's schedules).
// Stored keys: "userkey" (1 to 56 bytes) and "legacy_keys" (count, then length and bytes of each
// key, 32-bit little-endian integers, lengths 1 to 1024), both protected in the user scope. A
// value that cannot be read or decrypted is no key: never zero bytes or garbage.
//
// Files named by users are read and deleted with the requester's rights, never following a
// final symbolic link (platform/userfile.h). Key locations given as URLs are fetched over https
// only, through the caller's broker (whose TLS context verifies the server), and kept in memory.
//
// Any thread (the settings store locks itself); ReadKeyFromLocation runs on a fiber of the
// broker's I/O manager. Nothing throws but std::bad_alloc; failures are logged at error level
// without key bytes.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/userfile.h"
#include "veltan/http/broker.h"

inline constexpr long kEncryptionTypeDefault = 0;
inline constexpr long kEncryptionTypeBlowfish = 1;
inline constexpr long kEncryptionTypeAes = 17;
inline constexpr long kEncryptionTypeNotSet = 0x40000000;

inline constexpr std::size_t kMaxUserKeyBytes = 56;
inline constexpr std::size_t kMaxLegacyKeyBytes = 1024;
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr std::size_t kMaxKeyBlobBytes = 1024;
inline constexpr std::size_t kBuiltInKeyBytes = 56;

struct BlowfishKeySchedule {
    std::string key;
};
struct AesKeySchedule {
    std::string key;  // 32 bytes
    bool forEncryption = false;
};

// The built-in default key (type 0). Not confidential: logged as such on first use.
void MakeBuiltInBlowfishKey(BlowfishKeySchedule& schedule);

// The stored user key (at most 56 bytes). False when none is stored or it cannot be read, or
// when an AES schedule is asked for and the key is shorter than 32 bytes.
bool LoadUserKey(bool forEncryption, BlowfishKeySchedule* blowfish, AesKeySchedule* aes,
                 std::string* keyBytes);
// The stored user key, empty when none.
std::string GetUserKeyText();
// Stores at most 56 bytes protected under `valueName` (empty: "userkey"). False when the
// protection or the write failed; nothing is then stored in the clear.
bool SaveUserKey(const std::string& key, const wxString& valueName = wxString());
bool DeleteUserKey(const wxString& valueName = wxString());

// Key (double SHA-512, first 56 bytes), legacy key and cut legacy key of `input`. True.
bool DeriveUserKey(const std::string& input, std::string* key, std::string* legacy,
                   std::string* cutLegacy);
// The same from a pass phrase: line feeds removed, the key over its UTF-8 bytes, the legacy
// keys over its UTF-16LE bytes. False for an empty pass phrase.
bool DeriveKeyFromText(std::string* key, const wxString& passPhrase, std::string* legacy,
                       std::string* cutLegacy);

// Reads a key file (at most 4096 bytes): "PELKKEY3" and the key bytes, or else pass-phrase
// bytes. False when the file cannot be read.
bool LoadUserKeyFile(const std::string& path, std::string* key, std::string* legacy,
                     std::string* cutLegacy,
                     const std::optional<platform::FileRequester>& requester = std::nullopt);

// Replace `keys` with the legacy key and, when it differs, the cut legacy key. False (and an
// empty list) when nothing could be derived.
bool AddLegacyKeysFromText(std::vector<std::string>& keys, const wxString& passPhrase);
bool AddLegacyKeysFromFile(std::vector<std::string>& keys, const std::string& path,
                           const std::optional<platform::FileRequester>& requester = std::nullopt);
// Writes "legacy_keys". False for a key of 0 or more than 1024 bytes, or a failed write.
bool SaveLegacyKeys(const std::vector<std::string>& keys);
// One schedule per stored legacy key; empty when none or unreadable.
std::vector<BlowfishKeySchedule> LoadLegacyKeySchedules();
// The layout above; false (and an empty list) for a malformed blob.
bool ParseLegacyKeys(const std::string& blob, std::vector<std::string>& keys);
// The stored form of `keys` (no checks).
std::string FormatLegacyKeys(const std::vector<std::string>& keys);

// Sets options "rebase" when the new key or type means the data must be uploaded anew.
void CheckEncryptionKeyChange(const std::string& newKeyText, long newType);

// An administrator key blob: 8-byte IV, SHA-1 of the key, Blowfish-CBC (PKCS#7) of the key
// under the first 16 bytes of `key` (56 bytes). True when it decrypts and the digest matches.
bool DecryptKeyBlob(const std::string& key, const std::string& blob, std::string& keyBytes);
// Tries the ten built-in blob keys in order.
bool TryBuiltInKeys(std::string& keyBytes, const std::string& blob);
// Built-in blob key `number` (1 to 10), empty for any other number.
std::string LoadSsResource(int number);

// The candidate files of a local location (special-folder tokens replaced), in order.
using KeyLocationExpander = std::function<std::vector<std::string>(const std::string&)>;

// A key from an administrator key blob at `location`: an https URL (fetched through `broker`,
// status 200 only; http is refused) or a local path whose candidates `expand` gives (default:
// the path itself), read with `requester`'s rights. A consumed local file is deleted, unless
// `consumed` is given: its name is then added there for the caller to delete later.
bool ReadKeyFromLocation(const std::string& location, std::vector<std::string>* consumed,
                         std::string& keyBytes, const Veltan::HTTP::RequestBroker::ptr& broker,
                         const std::optional<platform::FileRequester>& requester = std::nullopt,
                         const KeyLocationExpander& expand = {});
