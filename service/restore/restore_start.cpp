/*
 * Turns queued restore requests into ready-to-run jobs and supplies the sealing of the keys stored
 * with them. Creating a job pulls requests until one has a requester whose groups can be resolved,
 * then attaches that identity and a key set built from the request's key before handing everything
 * to the agent. The sealing half registers a pair of callbacks that convert between a clear key
 * and printable text, and the two must agree on that text format.
 */
#include "service/restore/restore_start.h"

#include <wx/log.h>

#include "platform/fsidentity.h"
#include "platform/privileges.h"
#include "platform/targetfolder.h"
#include "service/db/restore_queue.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/secrets/userkeys.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::restore {

namespace {

constexpr std::size_t kAesKeyBytes = 32;

}  // namespace

RestoreKeys BuildRestoreKeys(const std::string& requestKey) {
    RestoreKeys keys;
    std::string user = requestKey;
    if (user.empty()) {
        LoadUserKey(false, nullptr, nullptr, &user);
    }
    if (!user.empty()) {
        // The two ciphers cut the same key separately: a 40-byte key gives AES its first 32 bytes,
        // while a 31-byte key leaves the AES key empty and serves Blowfish alone.
        keys.blowfish.push_back(user.substr(0, kMaxUserKeyBytes));
        if (UserInfoSettings::GetEncryptionType() == kEncryptionTypeAes &&
            user.size() >= kAesKeyBytes) {
            keys.aes = user.substr(0, kAesKeyBytes);
        }
    }
    for (const BlowfishKeySchedule& legacy : LoadLegacyKeySchedules()) {
        keys.blowfish.push_back(legacy.key);
    }
    // Added even when no user key was found, so the Blowfish list is never empty.
    BlowfishKeySchedule builtIn;
    MakeBuiltInBlowfishKey(builtIn);
    keys.blowfish.push_back(builtIn.key);
    return keys;
}

std::unique_ptr<RestoreAgent> CreateNextRestoreJob(
    pipe::JobToken& token, pipe::ThreadSafePipeMessageQueue* queue,
    RestoreDownloadsFactory downloads, const std::string& adminGroup,
    const std::function<std::shared_ptr<LocalRestoreSource>()>& localSource) {
    RestoreQueue restores;
    RestoreRequest request;
    wxString machineId;
    std::string key;
    uid_t requester = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;
    // A refused request ends here and the next is taken: the requests behind it must not wait
    // for a start that may never come.
    for (;;) {
        // The request object is reused across rounds, so files of a refused request must not leak
        // into the next one.
        request.files.clear();
        if (!restores.GetNextRequest(request.files, machineId, key, request.restoreId,
                                     request.internalFlags)) {
            return nullptr;
        }
        groups.clear();
        // Uid 0 needs no group lookup; for anyone else a failed lookup counts as an unknown
        // requester.
        const bool known = restores.GetRequester(request.restoreId, requester) &&
                           (requester == 0 || platform::userGroupIds(requester, group, groups));
        if (known) {
            break;
        }
        key.assign(key.size(), '\0');
        wxLogError("Restore %lld was queued without a known requester; refused",
                   static_cast<long long>(request.restoreId));
        // If the refusal cannot be recorded, the same request might be fetched again, so give up
        // instead of looping on it.
        if (!restores.MarkRestoreComplete(request.restoreId, kRestoreAccessDenied)) {
            return nullptr;
        }
    }
    bool member = false;
    request.requester = requester;
    request.requesterGroup = group;
    request.requesterGroups = std::move(groups);
    // A failed membership lookup counts as not being an administrator.
    request.requesterIsAdmin =
        requester == 0 || (platform::isUserInGroup(requester, adminGroup, &member) && member);
    request.keys = BuildRestoreKeys(key);
    // The key set holds its own copies by now, so the local one can be overwritten.
    key.assign(key.size(), '\0');
    return std::make_unique<RestoreAgent>(std::move(request), token, queue, std::move(downloads),
                                          localSource ? localSource() : nullptr);
}

void InstallRestoreKeyProtection() {
    RestoreKeyProtection protection;
    protection.protect = [](const std::string& key) {
        if (key.empty()) {
            return std::string();
        }
        std::optional<std::string> sealed = StoredValueCipher::Protect(key, true);
        if (!sealed) {
            return std::string();
        }
        static const char kHex[] = "0123456789abcdef";
        std::string text = "sealed:";
        // Two digits per byte, high half first: 0x3c becomes "3c". The unsigned type keeps the
        // shifted index within 0 to 15.
        for (unsigned char c : *sealed) {
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
        return text;
    };
    protection.unprotect = [](const std::string& stored, std::string& key) {
        key.clear();
        const std::string prefix = "sealed:";
        // The prefix test comes first, so the subtraction cannot wrap on shorter text. "sealed:3c"
        // passes with 9 - 7 = 2 digits, "sealed:3" does not.
        if (stored.rfind(prefix, 0) != 0 || (stored.size() - prefix.size()) % 2 != 0) {
            return false;
        }
        std::string sealed;
        for (std::size_t i = prefix.size(); i < stored.size(); i += 2) {
            const std::string byte = stored.substr(i, 2);
            char* end = nullptr;
            const long value = std::strtol(byte.c_str(), &end, 16);
            // Both characters must be consumed: "3g" stops after one and fails the whole key,
            // which stays empty.
            if (end != byte.c_str() + 2) {
                return false;
            }
            sealed += static_cast<char>(value);
        }
        std::optional<std::string> opened = StoredValueCipher::Unprotect(sealed, true);
        if (!opened) {
            return false;
        }
        key = std::move(*opened);
        return true;
    };
    SetRestoreKeyProtection(std::move(protection));
}

}  // namespace brelloc::restore
