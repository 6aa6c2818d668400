/*
 * Settles a machine's account state during set-up: encryption type and user key, quota, server
 * configuration and queued backup sets. The key-source policy is read from the configuration
 * database, and ChooseUserKey turns it into a stored key and a type. It hands that type back in
 * KeyChoice without saving it, while SettleServerEncryption reads the type and key from the
 * settings, so a caller has to store the type between the two. Settings and databases are the
 * shared state; remote calls go through AccountSetupCalls or a function the caller passes in.
 */
#include "service/setup/account_setup.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <boost/algorithm/string/predicate.hpp>

#include <filesystem>
#include <system_error>

#include "platform/errors.h"
#include "platform/filemove.h"
#include "platform/locations.h"
#include "platform/thread.h"
#include "service/db/changed_files.h"
#include "service/db/config_database.h"
#include "service/db/file_states.h"
#include "service/db/resume_database.h"
#include "service/db/server_configuration.h"
#include "service/helpers/privileges.h"
#include "service/log/newfile.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/selection/set_definition.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "veltan/string.h"

namespace brelloc::app {

namespace {

constexpr std::size_t kRandomKeyBytes = 32;
// Added only to the returned type, never to the stored one: a local type of 1 is answered as
// 0x80000001.
constexpr std::uint32_t kCustomKeyMissing = 0x80000000u;

// SHA-1 of the stored user key when the local type uses a personal key; else empty.
std::string StoredKeyDigest() {
    if ((UserInfoSettings::GetEncryptionType() & 1) == 0) {
        return std::string();
    }
    const std::string key = GetUserKeyText();
    if (key.empty()) {
        return std::string();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The result is 20 raw bytes, not hexadecimal. An empty result stands alike for no personal
    // key, a missing key and a failed hash.
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

void StoreQuota(const Cobrin::QVL::MachineInfo& info) {
    const auto quota = static_cast<std::int64_t>(info.quota);
    // -1 has to be caught before the scaling below, which would turn it into -1024.
    if (quota == -1) {
        CacheSettings::SetQuota(-1);
        CacheSettings::SetQuotaUsed(0);
    } else {
        // Only the quota is scaled: a reported 10 is stored as 10240, while the space used is
        // stored unscaled.
        CacheSettings::SetQuota(quota * 1024);
        CacheSettings::SetQuotaUsed(static_cast<std::int64_t>(info.spaceUsed));
    }
}

void ForgetPreviousAccount() {
    {
        ResumeDatabase resume;
        resume.RemoveAllBackupInfo();
    }
    ForgetLockedSets();
}

unsigned ConfiguredKeySources(const char* parameter) {
    ConfigDatabase config;
    wxString text;
    bool forced = false;
    // The mask 0 for an absent parameter reads as "no source allowed" in the callers' bit tests.
    return config.GetStringParam(parameter, text, forced) ? ParseEncryptionKeySources(text) : 0;
}

bool FetchSignInUrlKey(const std::function<bool(const wxString& location, std::string& key)>& fetch,
                       std::string& urlKey) {
    unsigned allowed = ConfiguredKeySources("userinfo.allowed_encryption_key_sources");
    if ((allowed & kKeySourceUrl) == 0) {
        // True does not promise a key: urlKey is left untouched here, and also when another source
        // remains allowed below.
        return true;
    }
    // The inner scope closes the configuration database before the fetch runs.
    wxString location;
    {
        ConfigDatabase config;
        bool forced = false;
        config.GetStringParam("userinfo.encryption_key_url", location, forced);
    }
    std::string key;
    if (!location.empty() && fetch(location, key) && !key.empty()) {
        urlKey = key;
        return true;
    }
    // With URL as the only source nothing remains and the sign-in fails; with URL and RANDOM the
    // RANDOM bit remains and it goes on.
    allowed &= ~static_cast<unsigned>(kKeySourceUrl);
    return allowed != 0;
}

std::uint32_t SettleSignInEncryption(std::uint32_t& serverType) {
    auto local = static_cast<std::uint32_t>(UserInfoSettings::GetEncryptionType());
    // Only bit 0, which marks a personal key, is compared. Types that differ in other bits alone
    // leave the local setting as it is.
    if (serverType != kEncryptionTypeNotSet && (local & 1) != (serverType & 1) &&
        !StateSettings::GetSetEncrypt()) {
        // This conversion belongs to the mismatch case; when bit 0 already agrees, serverType goes
        // back to the caller unchanged.
        if (serverType == kEncryptionTypeBlowfish) {
            serverType = kEncryptionTypeAes;
        }
        wxLogMessage("Server encryption %d does not match local encryption %d; setting to match.",
                     static_cast<int>(serverType), static_cast<int>(local));
        UserInfoSettings::SetEncryptionType(serverType);
        // The key check below must judge the type just adopted, not the one read at the start.
        local = serverType;
    }
    if ((local & 1) != 0) {
        if (GetUserKeyText().empty()) {
            wxLogWarning("User encryption set, but key is missing.");
            // Without the key every file must go up anew.
            FileStates states;
            states.ResetStates();
            // A database error here is logged and goes no further, so the caller still gets the
            // answer that the key is missing.
            try {
                ChangedFilesDatabase changes;
                changes.ClearMirror();
            } catch (const wxSQLite3Exception& e) {
                wxLogError("%s", e.GetMessage());
            }
            return local | kCustomKeyMissing;
        }
    } else if (local == kEncryptionTypeDefault && serverType == kEncryptionTypeDefault) {
        DeleteUserKey();
    }
    return local;
}

int ChooseUserKey(AccountSetupCalls& calls, unsigned allowed, unsigned escrow, bool firstDecides,
                  KeyChoice& choice) {
    // The code to return if no source settles a type; the steps below replace it as they fail.
    int pending = firstDecides ? EC_CLIENT_19 : EC_CLIENT_5;
    if (allowed & kKeySourceUrl) {
        wxString location;
        bool forced = false;
        ConfigDatabase config;
        const bool present = config.GetStringParam("userinfo.encryption_key_url", location, forced);
        std::string key;
        // The fetch may fill choice.keyFile even when it yields no key, so the caller should look
        // at that field whatever the result.
        if (present && calls.FetchUrlKey(location, key, choice.keyFile) && !key.empty()) {
            // Cut before it is saved, so that the stored key, urlKey and the escrow copy are the
            // same bytes.
            if (key.size() > kMaxUserKeyBytes) {
                key.resize(kMaxUserKeyBytes);
            }
            SaveUserKey(key);
            choice.type = kEncryptionTypeAes;
            choice.urlKey = key;
            if (escrow & kKeySourceUrl) {
                choice.escrowKey = key;
            }
        } else if (firstDecides) {
            return EC_CLIENT_19;
        } else {
            pending = EC_CLIENT_19;
        }
    }
    // Each later source runs only while no type is chosen, so a key from the URL is never
    // overwritten by a random one.
    if (choice.type == kEncryptionTypeNotSet && (allowed & kKeySourceRandom)) {
        wxMemoryBuffer buffer;
        const BrellocErrorCode code = GenerateRandomBytes(0, kRandomKeyBytes, buffer);
        if (code == EC_SUCCESS && buffer.GetDataLen() == kRandomKeyBytes) {
            const std::string key(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
            SaveUserKey(key);
            choice.type = kEncryptionTypeAes;
            pending = EC_SUCCESS;
            if (escrow & kKeySourceRandom) {
                choice.escrowKey = key;
            }
        } else if (!firstDecides) {
            // A success code with a buffer of the wrong length becomes a failure; otherwise 0
            // could be returned with nothing chosen.
            pending = code == EC_SUCCESS ? EC_CRYPTO_FAILURE : code;
        }
    }
    // Choosing the default key only sets the type; a user key already stored is not touched here.
    if (choice.type == kEncryptionTypeNotSet && (allowed & kKeySourceDefault)) {
        choice.type = kEncryptionTypeDefault;
    }
    if (choice.type == kEncryptionTypeNotSet) {
        wxLogError("Server configuration did not specify encryption settings.");
        return pending;
    }
    return EC_SUCCESS;
}

void SettleServerEncryption(AccountSetupCalls& calls, unsigned allowed,
                            const std::string& serverKeyHash, const std::string& escrowKey,
                            EscrowedKeyMap& escrowed) {
    calls.DropIdleConnections();
    escrowed.clear();
    if (allowed & kKeySourceEscrowSelf) {
        const int code = calls.GetEncryptionKeys(escrowed);
        if (code != 0) {
            wxLogWarning("Unable to get encryption key from servers: 0x%08x",
                         static_cast<unsigned>(code));
            // Drops anything a failed call may have filled in, so the lookup below finds nothing
            // and the server is told the encryption instead.
            escrowed.clear();
        }
    }
    const wxString machineId = RootSettings::GetMachineId();
    const auto own = escrowed.find(machineId);
    // The escrowed key replaces the stored one, and the server is not told anything, since the key
    // came from there.
    if (own != escrowed.end()) {
        SaveUserKey(own->second.second);
        return;
    }
    const std::string digest = StoredKeyDigest();
    // The server reports the hash in hexadecimal.
    if (!digest.empty() &&
        boost::algorithm::iequals(Veltan::hexstringFromData(digest), serverKeyHash)) {
        return;
    }
    // The digest is sent as raw bytes, unlike the hexadecimal form compared above. A failure is
    // only logged; the caller gets no sign of it.
    const int code =
        calls.SetEncryption(machineId, UserInfoSettings::GetEncryptionType(), digest, escrowKey);
    if (code != 0) {
        wxLogError("Unable to set encryption type on servers: 0x%08x", static_cast<unsigned>(code));
    }
}

int DownloadServerConfiguration(AccountSetupCalls& calls, bool announce,
                                ServerConfigurationOutcome& outcome) {
    // Cleared before anything can fail, so an unsuccessful download leaves no old time behind.
    StateSettings::SetConfigMTime(wxDateTime());
    const wxString storedSite = StateSettings::GetSite();
    NewPrivateFile file;  // deleted when it goes out of scope
    // The file is finished before the download, which then writes to it by its path.
    if (!file.Create(platform::serviceDataDir().string(), "serverconf.") || !file.Finish()) {
        wxLogError("Unable to create a file for the server configuration (error %u)",
                   static_cast<unsigned>(file.Error()));
        return EC_UNEXPECTED_RESPONSE;
    }
    if (announce) {
        wxLogMessage("Getting config file");
    }
    wxString site;
    wxString storageHost;
    const int code = calls.GetConfig(file.Path(), site, storageHost, &outcome.seeding);
    if (code != 0) {
        wxLogError("Unable to retrieve server configuration: 0x%08x", static_cast<unsigned>(code));
        return code;
    }
    if (announce) {
        wxLogMessage("Finished getting config file");
    }
    // Site and host are stored before the configuration is applied, so they stay even if applying
    // it fails.
    if (!site.empty() && site != storedSite) {
        if (announce) {
            wxLogMessage("Received redirect from site '%s' to site '%s'", storedSite, site);
        }
        StateSettings::SetSite(site);
    }
    if (!storageHost.empty() && storageHost != StateSettings::GetThost()) {
        StateSettings::SetThost(storageHost);
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(file.Path(), error);
    // A size that can't be read counts as empty. The error needs its own test, because file_size
    // then returns the largest value and not 0.
    outcome.empty = error || size == 0;
    if (!outcome.empty) {
        outcome.applyCode =
            ApplyServerConfiguration(wxString::FromUTF8(file.Path()), wxString(), true);
        if (outcome.applyCode != 0) {
            wxLogError("Unable to apply server configuration: 0x%08x",
                       static_cast<unsigned>(outcome.applyCode));
        }
    }
    // 0 speaks for the download only; a failure to apply is found in outcome.applyCode, which the
    // caller must check as well.
    return 0;
}

void DeleteKeyFile(const wxString& path) {
    if (path.empty()) {
        return;
    }
    if (!platform::DeleteFileW(path.wc_str())) {
        wxLogWarning("Unable to delete CKey*: %s, %d", path,
                     static_cast<int>(platform::GetLastError()));
    }
}

void MarkConfigured(int activationType) {
    StateSettings::SetConfigured(true);
    StateSettings::Section()->SetInt("activationtype", activationType);
}

void ImportQueuedBackupSets() {
    if (!OptionsSettings::GetForceSets()) {
        ImportEnqueuedBackupSets();
    }
    // Runs in both cases, so with forced sets the queued ones are discarded without being
    // imported.
    ClearEnqueuedBackupSets();
}

void BuildVssListAndWait(const char* logLine, const std::function<void()>& startVssList,
                         const std::function<bool()>& stopping) {
    if (!OptionsSettings::GetOpenFile() || !OptionsSettings::GetVssBackupSetSupport() ||
        !StateSettings::GetVssScan()) {
        return;
    }
    wxLogMessage("%s", logLine);
    startVssList();
    // Polls every 50 ms with no time limit of its own; only the state or `stopping` ends it. A
    // state still at 0 or 2 right after the start ends the wait at once, so startVssList must have
    // changed it before returning.
    while (!stopping()) {
        const std::int32_t scanning = StateSettings::GetVssScanning();
        if (scanning == 0 || scanning == 2) {
            break;
        }
        platform::Sleep(50);
    }
}

}  // namespace brelloc::app
