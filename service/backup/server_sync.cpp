/*
 * Brings the machine's stored settings and encryption type in line with the account service, then
 * builds the one key schedule a job needs. The configuration comes first: it arrives in a
 * temporary file and is applied, and account details are saved to the settings. Then the service's
 * encryption type is weighed against the local one, and the outcome in JobKeys drives the key
 * building. A machine the service doesn't know takes the encryption part first and then asks for
 * its configuration a second time, so the loop runs at most twice.
 */
#include "service/backup/server_sync.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "cobrin/account/qvl.h"
#include "service/db/server_configuration.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/settings/cachesettings.h"
#include "service/settings/machineidentity.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "veltan/streams/temp.h"

namespace {

// Result codes travel as int, so these high-bit values are negative: 0x8000001A is -2147483622.
// The casts let them compare equal to the results below.
constexpr int kPasswordChangeRequired = static_cast<int>(0x8000001Au);
constexpr int kMismatchedKey = static_cast<int>(0x80000018u);
constexpr int kNoService = static_cast<int>(0x80000006u);

// Tells failures to reach the service from answers it gave. A code listed here lets the sync go on
// with the locally stored encryption type, whereas other errors from machineGetInfo end it, so
// adding a code here widens what a job tolerates.
bool IsConnectionFailure(int code) {
    // Cast back to unsigned because the hex labels don't fit in an int; the two small negative
    // codes are compared as they are.
    switch (static_cast<std::uint32_t>(code)) {
        case 0x80000002u:
        case 0x80000003u:
        case 0x80000007u:
        case 0x80000008u:
        case 0x80000009u:
        case 0x80000016u:
            return true;
        default:
            return code == -253 || code == -252;
    }
}

wxString Version(std::uint64_t v) {
    return wxString::Format("%u.%u.%u.%u", static_cast<unsigned>((v >> 48) & 0xFFFF),
                            static_cast<unsigned>((v >> 32) & 0xFFFF),
                            static_cast<unsigned>((v >> 16) & 0xFFFF),
                            static_cast<unsigned>(v & 0xFFFF));
}

// Turns keys.encryptionType, which must be settled by now, into a key schedule. Both pointers are
// cleared first, so success leaves exactly one set and failure leaves none, even if the caller
// reuses the object.
int MakeKeys(JobKeys& keys) {
    keys.blowfish.reset();
    keys.aes.reset();
    switch (keys.encryptionType) {
        case kEncryptionTypeDefault:
            keys.blowfish = std::make_unique<BlowfishKeySchedule>();
            MakeBuiltInBlowfishKey(*keys.blowfish);
            return 0;
        case kEncryptionTypeBlowfish:
            keys.blowfish = std::make_unique<BlowfishKeySchedule>();
            if (!LoadUserKey(true, keys.blowfish.get(), nullptr, nullptr)) {
                // The schedule was allocated before loading; dropping it keeps a caller from
                // finding a pointer to a key that was not loaded.
                keys.blowfish.reset();
                wxLogError("User encryption set, but no key available");
                return EC_USER_KEY_UNAVAILABLE;
            }
            return 0;
        case kEncryptionTypeAes:
            keys.aes = std::make_unique<AesKeySchedule>();
            if (!LoadUserKey(true, nullptr, keys.aes.get(), nullptr)) {
                keys.aes.reset();
                wxLogError("User encryption set, but no key available");
                return EC_USER_KEY_UNAVAILABLE;
            }
            return 0;
        // An unset type ends here too, so a job can't go on without a key.
        default:
            wxLogError("No encryption type set: %d", static_cast<int>(keys.encryptionType));
            return EC_NO_ENCRYPTION_KEY;
    }
}

}  // namespace

// Returns 0 once configuration and keys are both settled, otherwise the first code that stops the
// sync. Settings saved on the way are not rolled back. After a retry, the keys are already built
// when the second configuration request fails, so callers must go by the result and not by whether
// keys is filled.
int SyncServerConfiguration(QVL& qvl, const JobStop& stop, ServerConfigurationResults& out,
                            JobKeys& keys) {
    const wxString rememberedSite = StateSettings::GetSite();
    Veltan::TempStream::ptr temp;
    try {
        temp = std::make_shared<Veltan::TempStream>("", false);
    } catch (...) {
        return static_cast<int>(TranslateCurrentException("SyncServerConfiguration"));
    }
    wxString tempPath = wxString::FromUTF8(temp->path());
    bool retried = false;
    int result = 0;
    for (;;) {
        out = qvl.GetConfig(StateSettings::GetUsername(), RootSettings::GetMachineId(),
                            RootSettings::GetRegion(), CacheSettings::GetCountry(), temp);
        const ConfigAnswer& answer = out;
        const int r = answer.result;
        const int rootAdminId = answer.rootAdminId;
        const wxString& site = answer.site;
        const wxString& dataRedirect = answer.dataRedirect;
        // Any other answer clears the flag, failures included.
        if (r != kPasswordChangeRequired && StateSettings::GetPasswordChangeRequired()) {
            StateSettings::SetPasswordChangeRequired(false);
        }
        // For an unknown machine the answer is put aside and control drops to the encryption sync.
        // The flag makes a second "not found" an ordinary error that is returned below.
        if (r == EC_MACHINE_NOT_FOUND && !retried) {
            result = 0;
            retried = true;
        } else {
            // These two results return before anything from the answer is saved.
            if (r == kNoService || r == EC_CANCELLED) {
                try {
                    temp->close();
                } catch (...) {
                }
                wxRemoveFile(tempPath);
                return r;
            }
            result = r;
            // With a failed result, -1 means no ID was given and the stored one stays. With r == 0
            // even -1 is stored.
            if ((rootAdminId != -1 || r == 0) && rootAdminId != StateSettings::GetPartnerId()) {
                wxLogMessage("Root admin ID changed from %d to %d.",
                             static_cast<int>(StateSettings::GetPartnerId()), rootAdminId);
                StateSettings::SetPartnerId(rootAdminId);
            }
            // These two are saved even when the request failed; the four below need a successful
            // answer.
            CacheSettings::SetAccountExpiration(answer.accountExpiration);
            CacheSettings::SetChangeAccountAfter(answer.changeAccountAfter);
            if (r == 0) {
                CacheSettings::SetChangeWarningDays(answer.changeWarningDays);
                CacheSettings::SetChangeInfoDays(answer.changeInfoDays);
                CacheSettings::SetAcountPlanPeriod(answer.planPeriod);
                CacheSettings::SetRenewalType(answer.renewalType);
            }
            if (!site.empty() && site != rememberedSite) {
                wxLogInfo("Received site redirect from '%s' to '%s'", rememberedSite, site);
                StateSettings::SetSite(site);
            }
            if (!dataRedirect.empty() && dataRedirect != StateSettings::GetThost()) {
                StateSettings::SetThost(dataRedirect);
            }
            // The stream is closed before the file is read back through its path.
            try {
                temp->close();
            } catch (...) {
            }
            // An empty file means there is no configuration to apply, which is not an error.
            if (r == 0 && wxFileExists(tempPath) && wxFileName::GetSize(tempPath) != 0) {
                wxLogMessage("Updating local configuration with server configuration...");
                const int applied = ApplyServerConfiguration(tempPath, wxString(), false);
                if (applied != 0 && result == 0) {
                    result = applied;
                }
            }
            wxRemoveFile(tempPath);
            // Must follow the applied configuration, which could otherwise have the last word over
            // forced options. Both calls also run when the request failed.
            ReapplyForcedOptions();
            ClearStaleForcedFlags();
            if (!out.update.url.empty()) {
                wxLogMessage("Latest client version is %s", Version(out.update.version));
            }
            // Later checks win: a good answer with updateRequired set returns
            // EC_CLIENT_UPGRADE_REQUIRED, and a requested stop turns that into EC_CANCELLED.
            if (out.updateRequired) {
                result = EC_CLIENT_UPGRADE_REQUIRED;
            }
            if (stop.Requested()) {
                result = EC_CANCELLED;
            }
            if (result != 0) {
                return result;
            }
            // Second pass: encryption was settled and the keys built on the first one.
            if (retried) {
                return 0;
            }
        }

        // Encryption sync.
        const long local = UserInfoSettings::GetEncryptionType();
        // Odd types are the ones with a private key, so the low bit decides whether there is key
        // text to send.
        const std::string keyDigest = (local & 1) ? GetUserKeyText() : std::string();
        // While a local encryption change waits to be sent, the key is withheld from this query;
        // setEncryption below still gets it.
        const std::string keyArgument = StateSettings::GetSetEncrypt() ? std::string() : keyDigest;
        Cobrin::QVL::MachineInfo info;
        int code = 0;
        long service = keys.encryptionType;
        try {
            Cobrin::QVL::machineGetInfo(
                qvl.GetRequestBroker(), GetQVLBaseURI(), RootSettings::GetMachineId().utf8_string(),
                GetComputerNameCached().utf8_string(), GetMachineSidHash().utf8_string(),
                GetMacAddressHash().utf8_string(), RootSettings::GetRegion().utf8_string(),
                CacheSettings::GetCountry().utf8_string(), keyArgument, info);
            service = static_cast<long>(info.encryption);
        } catch (...) {
            code = static_cast<int>(TranslateCurrentException("Cobrin::QVL::machineGetInfo"));
        }
        CheckCredentialsExpired(code, "Cobrin::QVL::machineGetInfo");
        bool decide = true;
        // The local key is deleted and the job ends with this code, so no file is encrypted with a
        // key the service rejected.
        if (code == kMismatchedKey) {
            wxLogMessage(
                "Current encryption key does not match signature of previous encryption key; "
                "clearing.");
            DeleteUserKey();
            return kMismatchedKey;
        }
        if (IsConnectionFailure(code)) {
            decide = false;  // the type stored on this machine stands
            service = local;
        } else if (code != 0) {
            return code;
        }
        if (decide) {
            // All bits set marks no quota and is stored as -1; scaling it would give -1024. Other
            // quotas are multiplied by 1024, so 2048 becomes 2097152, while the used space is
            // stored unscaled.
            if (info.quota == static_cast<std::uint64_t>(-1)) {
                CacheSettings::SetQuota(-1);
                CacheSettings::SetQuotaUsed(0);
            } else {
                CacheSettings::SetQuota(static_cast<std::int64_t>(info.quota) * 1024);
                CacheSettings::SetQuotaUsed(static_cast<std::int64_t>(info.spaceUsed));
            }
            bool setOnServers = false;
            // A pending local change outranks whatever type the service reports.
            if (StateSettings::GetSetEncrypt()) {
                setOnServers = true;
            } else if (service == kEncryptionTypeNotSet) {
                // If neither side has a type, nothing is sent and MakeKeys fails with
                // EC_NO_ENCRYPTION_KEY.
                setOnServers = local != kEncryptionTypeNotSet;
                keys.encryptionType = service;
            } else if (local != kEncryptionTypeNotSet &&
                       (service == local || (local & 1) == service)) {
                // The service may name the machine's very type ("aes"): nothing to fetch.
                keys.encryptionType = local;
            } else if (service == kEncryptionTypeDefault && local != kEncryptionTypeNotSet &&
                       (local & 1)) {
                // The service says "default encryption" for a machine that uses a private key.
                // Taking that would send this machine's files under the built-in key.
                wxLogError(
                    "The account service reports default encryption for this machine, which uses "
                    "a private encryption key; the backup is refused rather than encrypted with "
                    "the built-in key");
                return kMismatchedKey;
            } else {
                // A machine already on Blowfish matched above and keeps it; one that takes the
                // type over from the service gets AES instead. The type is saved before the key is
                // loaded, so it stays stored even if MakeKeys then finds no user key.
                keys.encryptionType =
                    service == kEncryptionTypeBlowfish ? kEncryptionTypeAes : service;
                wxLogMessage("Fetched encryption type from servers, setting in registry");
                UserInfoSettings::SetEncryptionType(keys.encryptionType);
            }
            if (setOnServers) {
                wxLogMessage("Setting encryption type on servers...");
                keys.encryptionType = local;
                std::string escrow;
                if (StateSettings::GetEscrow()) {
                    LoadUserKey(true, nullptr, nullptr, &escrow);
                }
                int setCode = 0;
                try {
                    Cobrin::QVL::setEncryption(qvl.GetRequestBroker(), GetQVLBaseURI(),
                                               RootSettings::GetMachineId().utf8_string(),
                                               static_cast<Cobrin::QVL::EncryptionType>(local),
                                               keyDigest, escrow);
                } catch (...) {
                    setCode =
                        static_cast<int>(TranslateCurrentException("Cobrin::QVL::setEncryption"));
                }
                // Leaving here or on an error keeps both flags set, so the next sync sends the
                // type again, even if the service had already accepted it.
                if (stop.Requested()) {
                    return EC_CANCELLED;
                }
                if (setCode != 0) {
                    return setCode;
                }
                StateSettings::SetSetEncrypt(false);
                StateSettings::SetEscrow(false);
            }
        } else {
            // The service couldn't be reached: the stored type is used, and quota and pending
            // flags stay untouched.
            keys.encryptionType = local;
        }
        const int keyResult = MakeKeys(keys);
        if (keyResult != 0) {
            return keyResult;
        }
        if (!retried) {
            return 0;
        }
        // The machine was unknown: ask once more now that its encryption is settled.
        try {
            temp->close();
        } catch (...) {
        }
        wxRemoveFile(tempPath);
        try {
            temp = std::make_shared<Veltan::TempStream>("", false);
        } catch (...) {
            return static_cast<int>(TranslateCurrentException("SyncServerConfiguration"));
        }
        // The path must follow the new stream, since the next pass reads and removes the file by
        // this name.
        tempPath = wxString::FromUTF8(temp->path());
    }
}
