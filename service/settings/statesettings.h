// Accessors of the "state" section: what the service remembers of its own progress between
// runs (scan and seeding progress, manifest number, times of the last backup and scan, account
// flags), plus the account identity values that this section holds.
//
// Each row of the tables below gives accessors named after the value in camel case:
// Get<Name>() and Set<Name>(value), e.g. "set_scan" -> StateSettings::GetSetScan and
// StateSettings::SetSetScan. All values live in the machine layer; none is read user-first or
// tested for a forced flag. Getters never fail (a missing or malformed value gives the
// default); setters return whether the registry write succeeded.
//
// StateSettings::Init creates the process-wide section (machine protection scope) at start-up,
// before other threads run; Shutdown deletes it near the end of the orderly stop.
#pragma once

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

#include "service/settings/brandeddefaults.h"
#include "service/settings/settingssection.h"

// X(Name, "value name", default)
#define STATE_BOOL_VALUES(X)                           \
    X(Configured, "configured", false)                 \
    X(SetScan, "set_scan", true)                       \
    X(FsScan, "fs_scan", true)                         \
    X(VssScan, "vss_scan", true)                       \
    X(RecoverFileStates, "recoverfilestates", false)   \
    X(SeedFull, "seedfull", false)                     \
    X(SetEncrypt, "setencrypt", false)                 \
    X(Escrow, "escrow", false)                         \
    X(RedownloadManifest, "redownloadmanifest", false) \
    X(CredExpired, "cred_expired", false)              \
    X(PasswordChangeRequired, "password_change_required", false)
// Get<Name>() and Clear<Name>() (writes 0).
#define STATE_CLEARED_BOOL_VALUES(X)                             \
    X(Dpapi, "dpapi", true)                                      \
    X(FixFilterCase, "fixfiltercase", true)                      \
    X(GrabUserIeProxySettings, "grabuserieproxysettings", false) \
    X(OobeSealed, "oobesealed", false)
// Get<Name>() and Set<Name>() (writes 1).
#define STATE_MARKED_BOOL_VALUES(X)                       \
    X(FirstBackupSlaSent, "first_backup_sla_sent", false) \
    X(NeedScancache, "need_scancache", true)
// Set<Name>(bool) only.
#define STATE_WRITTEN_BOOL_VALUES(X)          \
    X(ShipSeedAlert, "shipseedalert")         \
    X(CreditCardFailure, "creditCardFailure") \
    X(FileStatesDirty, "file_states_dirty")
#define STATE_INT_VALUES(X)                                         \
    X(VssScanning, "vss_scanning", 0)                               \
    X(ManifestNumber, "manifestnumber", 0)                          \
    X(InterruptedRetries, "interruptedretries", 0)                  \
    X(OobeRebootCount, "ooberebootcount", 0)                        \
    X(NumFilesInLocalBackupStore, "numfilesinlocalbackupstore", -1) \
    X(PartnerId, "partnerid", GetBrandedSettingsDefaults().partnerId)
#define STATE_INT64_VALUES(X)                 \
    X(InterruptedSize, "interruptedsize", -1) \
    X(LastSuccessfulBackupSize, "last_successful_backup_size", 0)
#define STATE_TEXT_VALUES(X)          \
    X(Site, "site", "")               \
    X(Thost, "thost", "")             \
    X(BaseFolders, "basefolders", "") \
    X(AuthType, "auth_type", "")      \
    X(Subdomain, "subdomain", GetBrandedSettingsDefaults().subdomain)
#define STATE_READ_TEXT_VALUES(X) \
    X(Carrier, "carrier", "")     \
    X(Bearer, "bearer", "")
#define STATE_WRITTEN_TEXT_VALUES(X)     \
    X(SeedErrorAlert, "seederroralert")  \
    X(ExtidPartner, "extid_partner")     \
    X(ExtidUsergroup, "extid_usergroup") \
    X(ExtidUser, "extid_user")           \
    X(ExtidMachine, "extid_machine")     \
    X(WebsharingUrl, "websharing_url")   \
    X(UninstallUrl, "uninstall_url")
// X(Name, "value name", delete the value when the list is empty)
#define STATE_LIST_VALUES(X)                    \
    X(DataSeedTarget, "dataseedtarget", true)   \
    X(DataSeedNasUsed, "dataseednasused", true) \
    X(DataSeedPending, "dataseedpending", true) \
    X(EnqueuedSets, "enqueuedsets", false)      \
    X(SeedFileStats, "seedfilestats", false)
// X(Name, "value name", fallback, read silently)
#define STATE_TIME_VALUES(X)                                                   \
    X(LastSimpleMap, "lastsimplemap", Invalid, false)                          \
    X(LastScan, "lastscan", Epoch, false)                                      \
    X(LastSuccessfulBackupTime, "last_successful_backup_time", Epoch, true)    \
    X(LastSuccessfulSeedTime, "last_successful_seed_time", Epoch, true)        \
    X(DynamicBannerModifiedTime, "dynamic_banner_modified_time", Epoch, false) \
    X(NextPingLogtransferTime, "next_ping_logtransfer_time", Epoch, true)      \
    X(NextProgressLogtransferTime, "next_progress_logtransfer_time", Epoch, true)
// Set<Name>(time) only; X(Name, "value name", an invalid time is stored as empty text)
#define STATE_WRITTEN_TIME_VALUES(X)              \
    X(ConfigMTime, "configmtime", true)           \
    X(LocalConfigMTime, "localconfigmtime", true) \
    X(LastLogtransferTime, "last_logtransfer_time", false)
// Protected text values of this section (the account identity).
#define STATE_SECRET_TEXT_VALUES(X) \
    X(Username, "username")         \
    X(MauId, "mauid")               \
    X(MauName, "mauname")
#define STATE_WRITTEN_SECRET_TEXT_VALUES(X) \
    X(PartnerName, "partnername")           \
    X(AdminName, "adminname")               \
    X(AdminEmail, "adminemail")

class StateSettings {
public:
    static void Init();
    static void Shutdown();
    static SettingsSection* Section();

#define STATE_DECLARE_GET_SET(Name, key, def, ...) \
    static bool Get##Name();                       \
    static bool Set##Name(bool value);
    STATE_BOOL_VALUES(STATE_DECLARE_GET_SET)
#undef STATE_DECLARE_GET_SET
#define STATE_DECLARE_CLEARED(Name, key, def) \
    static bool Get##Name();                  \
    static bool Clear##Name();
    STATE_CLEARED_BOOL_VALUES(STATE_DECLARE_CLEARED)
#undef STATE_DECLARE_CLEARED
#define STATE_DECLARE_MARKED(Name, key, def) \
    static bool Get##Name();                 \
    static bool Set##Name();
    STATE_MARKED_BOOL_VALUES(STATE_DECLARE_MARKED)
#undef STATE_DECLARE_MARKED
#define STATE_DECLARE_WRITTEN_BOOL(Name, key) static bool Set##Name(bool value);
    STATE_WRITTEN_BOOL_VALUES(STATE_DECLARE_WRITTEN_BOOL)
#undef STATE_DECLARE_WRITTEN_BOOL
#define STATE_DECLARE_INT(Name, key, def) \
    static std::int32_t Get##Name();      \
    static bool Set##Name(std::int32_t value);
    STATE_INT_VALUES(STATE_DECLARE_INT)
#undef STATE_DECLARE_INT
#define STATE_DECLARE_INT64(Name, key, def) \
    static std::int64_t Get##Name();        \
    static bool Set##Name(std::int64_t value);
    STATE_INT64_VALUES(STATE_DECLARE_INT64)
#undef STATE_DECLARE_INT64
#define STATE_DECLARE_TEXT(Name, key, def) \
    static wxString Get##Name();           \
    static bool Set##Name(const wxString& value);
    STATE_TEXT_VALUES(STATE_DECLARE_TEXT)
#undef STATE_DECLARE_TEXT
#define STATE_DECLARE_READ_TEXT(Name, key, def) static wxString Get##Name();
    STATE_READ_TEXT_VALUES(STATE_DECLARE_READ_TEXT)
#undef STATE_DECLARE_READ_TEXT
#define STATE_DECLARE_WRITTEN_TEXT(Name, key) static bool Set##Name(const wxString& value);
    STATE_WRITTEN_TEXT_VALUES(STATE_DECLARE_WRITTEN_TEXT)
    STATE_WRITTEN_SECRET_TEXT_VALUES(STATE_DECLARE_WRITTEN_TEXT)
#undef STATE_DECLARE_WRITTEN_TEXT
#define STATE_DECLARE_LIST(Name, key, deleteWhenEmpty) \
    static wxArrayString Get##Name();                  \
    static bool Set##Name(const wxArrayString& value);
    STATE_LIST_VALUES(STATE_DECLARE_LIST)
#undef STATE_DECLARE_LIST
#define STATE_DECLARE_TIME(Name, key, fallback, silent) \
    static wxDateTime Get##Name();                      \
    static bool Set##Name(const wxDateTime& value);
    STATE_TIME_VALUES(STATE_DECLARE_TIME)
#undef STATE_DECLARE_TIME
#define STATE_DECLARE_WRITTEN_TIME(Name, key, emptyWhenInvalid) \
    static bool Set##Name(const wxDateTime& value);
    STATE_WRITTEN_TIME_VALUES(STATE_DECLARE_WRITTEN_TIME)
#undef STATE_DECLARE_WRITTEN_TIME
#define STATE_DECLARE_SECRET(Name, key) \
    static wxString Get##Name();        \
    static bool Set##Name(const wxString& value);
    STATE_SECRET_TEXT_VALUES(STATE_DECLARE_SECRET)
#undef STATE_DECLARE_SECRET

    // "lastrebase": invalid when missing; an invalid time is stored as empty text.
    static wxDateTime GetLastRebase();
    static bool SetLastRebase(const wxDateTime& value);
    // "suspended_date": a missing or unusable time stores and returns the current time.
    static wxDateTime GetSuspendedDate();
    static bool SetSuspendedDate(const wxDateTime& value);
    // "last_changes_recovered": seconds since 1970 UTC, written as decimal text and read back
    // through the 32-bit reader (a value past 2038 reads as 0).
    static std::int64_t GetLastChangesRecovered();
    static bool SetLastChangesRecovered(std::int64_t seconds);
    // "dataseedmode": 0 no seeding, 1 to attached disks, 2 to network shares.
    static std::int32_t GetDataSeedMode();
    static bool SetDataSeedMode(std::int32_t value);
    static bool SetLastSuccessfulBackupFiles(std::int64_t value);
    static bool SetFileStatesInitialized();  // writes 1
    static bool DeleteFileStatesInitialized();
    static bool SetFilesystemTableFixed();  // writes 1
    // Writes 1 under "cred_expired_show" into every user's own state key.
    static bool SetCredExpiredShowForAllUsers();
    // The storage container; changing it from one non-zero value to another while data-seed
    // work is pending drops that work and asks for a rebase.
    static std::int64_t GetContainer();
    static bool SetContainer(std::int64_t value);
    // Protected; the computer's name when missing.
    static wxString GetUserDisplayName();
    static bool SetUserDisplayName(const wxString& value);
    // A protected decimal number.
    static bool SetAuthChannel(long value);

    // Any list value of the section, read from the machine layer.
    static wxArrayString GetStringList(const wxString& name, const wxArrayString& def);

    static bool HasDataSeedWork();
    // Whether a full scan is due at `now` (local time), from "lastscan", the option
    // "scan_frequency" and "last_changes_recovered".
    static bool IsFullScanDue();
    static bool IsFullScanDue(const wxDateTime& now);

    // "%d %s" of the partner id and the user name, or the user name alone without a partner.
    static wxString GetLoginName();
    // Token pairs (key, secret) as UTF-8 byte strings; the setters write the key first.
    static std::pair<std::string, std::string> GetRestoreToken();
    static bool SetRestoreToken(const std::string& key, const std::string& secret);
    static std::pair<std::string, std::string> GetNetworkCredRestoreToken();
    static bool SetNetworkCredRestoreToken(const std::string& key, const std::string& secret);
    // False when no user is stored; else fills all three and tells whether a path is stored.
    static bool GetEdsCredentials(wxString& user, wxString& path, wxString& password);
    static bool SetEdsCredentials(const wxString& path, const wxString& user,
                                  const wxString& password);
};
