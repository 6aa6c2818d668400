// Accessors of the "options" section: the behaviour switches and tuning values that an
// administrator may preset (machine values, optionally forced per value) and the configuration
// program edits; and the throttle schedule (throttle.h).
//
// Each row gives accessors named after the value in camel case: Get<Name>, Set<Name>,
// Is<Name>Forced (its forced flag) and Is<Name>ReadOnly (the machine layer cannot be written;
// decided by the section's first such query), e.g. "localbackuppath" ->
// OptionsSettings::GetLocalBackupPath. Reads use the machine layer unless a row says user-first.
// Getters never fail; setters return whether the registry write succeeded.
//
// OptionsSettings::Init creates the section (machine protection scope) and a second "userinfo"
// section object at start-up; Shutdown deletes both.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>

#include "service/settings/settingssection.h"

// X(Name, "value name", default, user-first)
#define OPTIONS_BOOL_GETTERS(X)                                           \
    X(GrayList, "graylist", false, false)                                 \
    X(ConfRestores, "confrestores", true, false)                          \
    X(ForceSets, "forcesets", false, false)                               \
    X(BackupAdss, "backupadss", false, false)                             \
    X(ScheduleFallback, "schedule_fallback", true, false)                 \
    X(IgnoreNla, "ignorenla", false, false)                               \
    X(EfsSupport, "efssupport", false, false)                             \
    X(NetworkShareSupport, "networksharesupport", true, false)            \
    X(BackupOnBattery, "backuponbattery", true, false)                    \
    X(SaveOldMans, "saveoldmans", false, false)                           \
    X(ServerSupport, "serversupport", false, false)                       \
    X(VssBackupSetSupport, "vssbackupsetsupport", false, false)           \
    X(SaveBackupTimeHashes, "savebackuptimehashes", false, false)         \
    X(ShowInternalRestores, "showinternalrestores", false, false)         \
    X(LocalNetworkBackup, "localnetworkbackup", false, false)             \
    X(ShowLocalBackup, "showlocalbackup", true, false)                    \
    X(OpenFile, "openfile", true, false)                                  \
    X(DisableShellContextMenu, "disableshellcontextmenu", false, true)    \
    X(DisableShellIconOverlays, "disableshelliconoverlays2", false, true) \
    X(DisplayUser, "displayuser", false, true)                            \
    X(ShowHiddenSets, "showhiddensets", false, true)                      \
    X(ShowAdvancedFeatures, "showadvancedfeatures", false, true)          \
    X(Tooltips, "tooltips", true, true)
#define OPTIONS_BOOL_VALUES(X)                                 \
    X(Rebase, "rebase", true)                                  \
    X(LocalBackupUserEnabled, "localbackupuserenabled", false) \
    X(LocalBackupValidate, "localbackupvalidate", true)
#define OPTIONS_WRITTEN_BOOL_VALUES(X)       \
    X(ResellerBranding, "reseller_branding") \
    X(IndegredientRequired, "indegredient_required")
#define OPTIONS_INT_GETTERS(X)                                                      \
    X(ProxyAuthType, "proxyauthtype", 0, false)                                     \
    X(CrashDumpType, "crashdumptype", 0, true)                                      \
    X(InterruptedRetryCount, "interruptedretrycount", 3, false)                     \
    X(VssTimeout, "vsstimeout", 240, false)                                         \
    X(VssTempStagingExpiryDays, "vsstempstagingexpirydays", 5, false)               \
    X(LocalBackupNumVersionsToArchive, "localbackupnumversionstoarchive", 5, false) \
    X(CrashRestart, "crashrestart", 1, false)                                       \
    X(DrpResumePointStackDepth, "drp_resume_point_stack_depth", 8193, false)
#define OPTIONS_INT_VALUES(X)           \
    X(SuspendHours, "suspend_hours", 6) \
    X(ProxyType, "proxytype", 0)
#define OPTIONS_INT64_GETTERS(X)                                         \
    X(WarningDays, "warning_days", 7, true)                              \
    X(SpeedCap, "speedcap", 1048576, false)                              \
    X(TempExtra, "tempextra", 104857600, false)                          \
    X(LocalBackupMaxArchiveSize, "localbackupmaxarchivesize", -1, false) \
    X(LocalBackupMaxFileSizeToArchive, "localbackupmaxfilesizetoarchive", -1, false)
#define OPTIONS_TEXT_GETTERS(X)                                    \
    X(ProxyDomain, "proxydomain", false)                           \
    X(ProxyUser, "proxyuser", false)                               \
    X(ProxyPass, "proxypass", false)                               \
    X(Thost, "thost", false)                                       \
    X(Bhost, "bhost", false)                                       \
    X(Mui, "mui", true)                                            \
    X(SnapshotProvider, "snapshotprovider", false)                 \
    X(QdxCertFile, "qdx_cert_file", false)                         \
    X(ScanPathOfInterest, "scan.pathofinterest", false)            \
    X(InteractiveRetryParamsText, "interactiveretryparams", false) \
    X(NonInteractiveRetryParamsText, "noninteractiveretryparams", false)
#define OPTIONS_TEXT_VALUES(X)    \
    X(Proxy, "proxy")             \
    X(ProxyPacUrl, "proxypacurl") \
    X(LogDebugMask, "log.debugmask")
// Values with forced and read-only queries as well.
#define OPTIONS_FORCED_TEXT_VALUES(X) X(LogTraceMask, "log.tracemask")

// Retry parameters of connections: attempts, base delay in milliseconds, growth factor.
struct RetryParams {
    std::int32_t attempts;
    std::int32_t baseDelayMs;
    float factor;
};

class OptionsSettings {
public:
    static void Init();
    static void Shutdown();
    static SettingsSection* Section();

#define OPTIONS_DECLARE_BOOL_GETTER(Name, key, def, userFirst) static bool Get##Name();
    OPTIONS_BOOL_GETTERS(OPTIONS_DECLARE_BOOL_GETTER)
#undef OPTIONS_DECLARE_BOOL_GETTER
#define OPTIONS_DECLARE_BOOL(Name, key, def) \
    static bool Get##Name();                 \
    static bool Set##Name(bool value);
    OPTIONS_BOOL_VALUES(OPTIONS_DECLARE_BOOL)
#undef OPTIONS_DECLARE_BOOL
#define OPTIONS_DECLARE_WRITTEN_BOOL(Name, key) static bool Set##Name(bool value);
    OPTIONS_WRITTEN_BOOL_VALUES(OPTIONS_DECLARE_WRITTEN_BOOL)
#undef OPTIONS_DECLARE_WRITTEN_BOOL
#define OPTIONS_DECLARE_INT_GETTER(Name, key, def, userFirst) static std::int32_t Get##Name();
    OPTIONS_INT_GETTERS(OPTIONS_DECLARE_INT_GETTER)
#undef OPTIONS_DECLARE_INT_GETTER
#define OPTIONS_DECLARE_INT(Name, key, def) \
    static std::int32_t Get##Name();        \
    static bool Set##Name(std::int32_t value);
    OPTIONS_INT_VALUES(OPTIONS_DECLARE_INT)
#undef OPTIONS_DECLARE_INT
#define OPTIONS_DECLARE_INT64_GETTER(Name, key, def, userFirst) static std::int64_t Get##Name();
    OPTIONS_INT64_GETTERS(OPTIONS_DECLARE_INT64_GETTER)
#undef OPTIONS_DECLARE_INT64_GETTER
#define OPTIONS_DECLARE_TEXT_GETTER(Name, key, userFirst) static wxString Get##Name();
    OPTIONS_TEXT_GETTERS(OPTIONS_DECLARE_TEXT_GETTER)
#undef OPTIONS_DECLARE_TEXT_GETTER
#define OPTIONS_DECLARE_TEXT(Name, key) \
    static wxString Get##Name();        \
    static bool Set##Name(const wxString& value);
    OPTIONS_TEXT_VALUES(OPTIONS_DECLARE_TEXT)
#undef OPTIONS_DECLARE_TEXT
#define OPTIONS_DECLARE_FORCED_TEXT(Name, key)    \
    static wxString Get##Name();                  \
    static bool Set##Name(const wxString& value); \
    static bool Is##Name##Forced();               \
    static bool Is##Name##ReadOnly();
    OPTIONS_FORCED_TEXT_VALUES(OPTIONS_DECLARE_FORCED_TEXT)
#undef OPTIONS_DECLARE_FORCED_TEXT

    // "localbackuppath": the getter first moves an old root-level local-backup value into its
    // parts (MigrateLocalBackupPath, rootsettings.h).
    static wxString GetLocalBackupPath();
    static bool SetLocalBackupPath(const wxString& value);
    static bool IsLocalBackupPathForced();
    static bool IsLocalBackupPathReadOnly();
    // "suspend": backups suspended.
    static bool GetSuspend();
    static bool SetSuspend(bool value);
    static bool IsSuspendForced();
    static bool IsSuspendReadOnly();
    // "pelkfactor": percent of the bandwidth while the user is active; clamped to 0..100 on
    // both read and write.
    static std::int32_t GetPelkFactor();
    static bool SetPelkFactor(std::int32_t value);
    static bool IsPelkFactorForced();
    static bool IsPelkFactorReadOnly();
    // "loglevel": a stored value of 8 or more reads as `def`.
    static std::int32_t GetLogLevel(std::int32_t def);
    static bool SetLogLevel(std::int32_t value);
    static bool IsLogLevelForced();
    static bool IsLogLevelReadOnly();
    // "throttle": the schedule text, validated on every read (a bad one is rewritten).
    static wxString GetThrottle();
    static bool SetThrottle(const wxString& value);
    static bool IsThrottleForced();
    static bool IsThrottleReadOnly();

    // "scan_frequency" (days, user-first), as a 32-bit value.
    static std::int32_t GetScanFrequency();
    static bool SetLastRequiredVersion(std::int64_t value);
    static bool DeleteProxyPass();
    // True only when both the machine value and the user-first value are true.
    static bool GetAutoLogin();
    // True when the machine value is true, else the user-first value.
    static bool GetDisableShellNse();
    // Clamped to 1..500 and 1..32.
    static std::int32_t GetPipelineDepth();
    static std::int32_t GetRestorePipelineDepth();
    // Threads that list folders ahead of a walk besides the walk's own (1, clamped to 1..3):
    // on two processors each one more made a no-change walk slower (backup_bench.py).
    static std::int32_t GetScanListingThreads();
    static std::int64_t GetResellerBrandingModifiedTime();
    static bool SetResellerBrandingModifiedTime(std::int64_t value);
    // Secrets are always hidden in the request log, whatever "censor_log" holds.
    static bool GetCensorLog();

    // Defaults from the branding bundle (brandeddefaults.h).
    static wxString GetOhost();
    static wxString GetAhost();
    static bool GetOAuth();
    static wxString GetBodHost();
    static wxString GetBodService();
    static bool GetHalvexUseOauth1();
    static wxString GetSolvaneAppName();
    static wxString GetBannerUrl();
    static bool GetDrpEnabled();
    // "drp_increment" / 100, and "drp_max_increment" MiB in bytes.
    static double GetDrpIncrement();
    static std::int64_t GetDrpMaxIncrement();
    static bool IsDrpThresholdReached(std::int64_t sizeMiB);
    // The size in MiB from which files go through DRP; none while DRP is off.
    static std::optional<std::int32_t> GetDrpThresholdMiB();

    static bool IsNetConnFiltered(const wxString& connectionName);
    static bool IsNetIfTypeFiltered(std::int32_t interfaceType);
    static bool HasNetworkFilter();
    static bool NeedCleanupManifest();
    static bool SetManifestCleaned();
    static RetryParams GetInteractiveRetryParams();
    static RetryParams GetNonInteractiveRetryParams();
};

// "state" "auth_type" is "solvane" (IsSolvaneAuthType), or "solvane" or "ldap".
bool IsSolvaneAuthType();
bool IsDirectoryAuthType();
