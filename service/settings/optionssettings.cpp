/*
 * Reads and writes the option values through SettingsAccess, on a section object that Init creates
 * and Shutdown deletes. Plain accessors are generated by macros from the row lists in the header;
 * the handwritten ones add what a row cannot express, such as clamping, repairing a bad text,
 * combining the machine and user layers, or taking the default from the branding bundle. The
 * accessors hold no values of their own, so a getter works out its answer anew on each call. The
 * two functions at the end look at the state settings instead.
 */
#include "service/settings/optionssettings.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "service/settings/brandeddefaults.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "service/settings/throttle.h"

namespace {

SettingsAccess::SectionSlot optionsSlot;
SettingsAccess::SectionSlot optionsUserInfoSlot;
// Asks the slot on each call, so no accessor keeps a section pointer beyond Shutdown.
SettingsSection* optionsSection() {
    return optionsSlot.Get();
}

// Reads "attempts:delay:factor"; "5:1000:1.5" gives 5 attempts, 1000 ms and 1.5. Any other number
// of parts, as in an unset text, gives the whole default, never a mix of both. A part that is not
// a number reads as 0.
RetryParams retryParams(const wxString& text, RetryParams def) {
    // The '\0' switches off wxSplit's escape character, which is a backslash by default, so every
    // colon separates.
    wxArrayString parts = wxSplit(text, ':', '\0');
    if (parts.size() != 3)
        return def;
    return {static_cast<std::int32_t>(std::strtol(parts[0].utf8_string().c_str(), nullptr, 10)),
            static_cast<std::int32_t>(std::strtol(parts[1].utf8_string().c_str(), nullptr, 10)),
            std::strtof(parts[2].utf8_string().c_str(), nullptr)};
}

}  // namespace

void OptionsSettings::Init() {
    optionsSlot.Make("options", true);
    optionsUserInfoSlot.Make("userinfo", true);
}

void OptionsSettings::Shutdown() {
    optionsSlot.Reset();
    optionsUserInfoSlot.Reset();
}

// The slot still owns the section: callers must not delete the pointer or use it after Shutdown.
SettingsSection* OptionsSettings::Section() {
    return optionsSection();
}

// Each macro below is passed to a row list of the header, which expands it once per row:
// X(Tooltips, "tooltips", true, true) becomes GetTooltips, reading "tooltips" with default true,
// user-first. The class declares its accessors from the same lists, so a new row gets both
// declaration and definition. A macro's parameters must match the columns of its list.
#define OPTIONS_DEFINE_BOOL_GETTER(Name, key, def, userFirst)                  \
    bool OptionsSettings::Get##Name() {                                        \
        return SettingsAccess::GetBool(optionsSection(), key, def, userFirst); \
    }
OPTIONS_BOOL_GETTERS(OPTIONS_DEFINE_BOOL_GETTER)
#undef OPTIONS_DEFINE_BOOL_GETTER

#define OPTIONS_DEFINE_BOOL(Name, key, def)                           \
    bool OptionsSettings::Get##Name() {                               \
        return SettingsAccess::GetBool(optionsSection(), key, def);   \
    }                                                                 \
    bool OptionsSettings::Set##Name(bool value) {                     \
        return SettingsAccess::SetBool(optionsSection(), key, value); \
    }
OPTIONS_BOOL_VALUES(OPTIONS_DEFINE_BOOL)
#undef OPTIONS_DEFINE_BOOL

#define OPTIONS_DEFINE_WRITTEN_BOOL(Name, key)                        \
    bool OptionsSettings::Set##Name(bool value) {                     \
        return SettingsAccess::SetBool(optionsSection(), key, value); \
    }
OPTIONS_WRITTEN_BOOL_VALUES(OPTIONS_DEFINE_WRITTEN_BOOL)
#undef OPTIONS_DEFINE_WRITTEN_BOOL

#define OPTIONS_DEFINE_INT_GETTER(Name, key, def, userFirst)                  \
    std::int32_t OptionsSettings::Get##Name() {                               \
        return SettingsAccess::GetInt(optionsSection(), key, def, userFirst); \
    }
OPTIONS_INT_GETTERS(OPTIONS_DEFINE_INT_GETTER)
#undef OPTIONS_DEFINE_INT_GETTER

#define OPTIONS_DEFINE_INT(Name, key, def)                           \
    std::int32_t OptionsSettings::Get##Name() {                      \
        return SettingsAccess::GetInt(optionsSection(), key, def);   \
    }                                                                \
    bool OptionsSettings::Set##Name(std::int32_t value) {            \
        return SettingsAccess::SetInt(optionsSection(), key, value); \
    }
OPTIONS_INT_VALUES(OPTIONS_DEFINE_INT)
#undef OPTIONS_DEFINE_INT

#define OPTIONS_DEFINE_INT64_GETTER(Name, key, def, userFirst)                  \
    std::int64_t OptionsSettings::Get##Name() {                                 \
        return SettingsAccess::GetInt64(optionsSection(), key, def, userFirst); \
    }
OPTIONS_INT64_GETTERS(OPTIONS_DEFINE_INT64_GETTER)
#undef OPTIONS_DEFINE_INT64_GETTER

#define OPTIONS_DEFINE_TEXT_GETTER(Name, key, userFirst)                                \
    wxString OptionsSettings::Get##Name() {                                             \
        return SettingsAccess::GetString(optionsSection(), key, wxString(), userFirst); \
    }
OPTIONS_TEXT_GETTERS(OPTIONS_DEFINE_TEXT_GETTER)
#undef OPTIONS_DEFINE_TEXT_GETTER

#define OPTIONS_DEFINE_TEXT(Name, key)                                       \
    wxString OptionsSettings::Get##Name() {                                  \
        return SettingsAccess::GetString(optionsSection(), key, wxString()); \
    }                                                                        \
    bool OptionsSettings::Set##Name(const wxString& value) {                 \
        return SettingsAccess::SetString(optionsSection(), key, value);      \
    }
OPTIONS_TEXT_VALUES(OPTIONS_DEFINE_TEXT)
OPTIONS_FORCED_TEXT_VALUES(OPTIONS_DEFINE_TEXT)
#undef OPTIONS_DEFINE_TEXT

#define OPTIONS_DEFINE_FORCED_QUERIES(Name, key)                \
    bool OptionsSettings::Is##Name##Forced() {                  \
        return SettingsAccess::IsForced(optionsSection(), key); \
    }                                                           \
    bool OptionsSettings::Is##Name##ReadOnly() {                \
        return SettingsAccess::IsReadOnly(optionsSection());    \
    }
OPTIONS_FORCED_TEXT_VALUES(OPTIONS_DEFINE_FORCED_QUERIES)
OPTIONS_DEFINE_FORCED_QUERIES(LocalBackupPath, "localbackuppath")
OPTIONS_DEFINE_FORCED_QUERIES(Suspend, "suspend")
OPTIONS_DEFINE_FORCED_QUERIES(PelkFactor, "pelkfactor")
OPTIONS_DEFINE_FORCED_QUERIES(LogLevel, "loglevel")
OPTIONS_DEFINE_FORCED_QUERIES(Throttle, "throttle")
#undef OPTIONS_DEFINE_FORCED_QUERIES

wxString OptionsSettings::GetLocalBackupPath() {
    // Must come before the read: an old root-level value may still hold the path, and reading
    // first would miss it on this call.
    MigrateLocalBackupPath();
    return SettingsAccess::GetString(optionsSection(), "localbackuppath", wxString());
}
bool OptionsSettings::SetLocalBackupPath(const wxString& value) {
    return SettingsAccess::SetString(optionsSection(), "localbackuppath", value);
}

bool OptionsSettings::GetSuspend() {
    return SettingsAccess::GetBool(optionsSection(), "suspend", false);
}
bool OptionsSettings::SetSuspend(bool value) {
    return SettingsAccess::SetBool(optionsSection(), "suspend", value);
}

std::int32_t OptionsSettings::GetPelkFactor() {
    // An unset value reads as 100, no reduction. Clamping here too covers values that did not pass
    // through the setter, such as a preset: 250 reads as 100 and -5 as 0.
    return std::clamp(SettingsAccess::GetInt(optionsSection(), "pelkfactor", 100), 0, 100);
}
bool OptionsSettings::SetPelkFactor(std::int32_t value) {
    return SettingsAccess::SetInt(optionsSection(), "pelkfactor", std::clamp(value, 0, 100));
}

std::int32_t OptionsSettings::GetLogLevel(std::int32_t def) {
    std::int32_t level = SettingsAccess::GetInt(optionsSection(), "loglevel", def);
    // The unsigned cast checks both ends at once: -1 becomes 4294967295 and so fails like 8 does,
    // leaving 0 to 7. The caller's default is returned unchecked.
    return static_cast<std::uint32_t>(level) >= 8 ? def : level;
}
bool OptionsSettings::SetLogLevel(std::int32_t value) {
    // Stored as given; the range is applied when the value is read.
    return SettingsAccess::SetInt(optionsSection(), "loglevel", value);
}

wxString OptionsSettings::GetThrottle() {
    wxString stored =
        SettingsAccess::GetString(optionsSection(), "throttle", DefaultThrottleSchedule());
    // Validation corrects its argument in place, so it works on a copy and the original text
    // remains for the warning.
    wxString text = stored;
    if (ValidateThrottleSchedule(text))
        return text;
    wxLogWarning("Generic Options throttle schedule %s is invalid.  Changed to: %s", stored, text);
    // Storing the corrected text keeps the next read from finding the same bad one and warning
    // again. If the write fails, the caller still gets a valid schedule and the next read repeats
    // the repair.
    SetThrottle(text);
    return text;
}
bool OptionsSettings::SetThrottle(const wxString& value) {
    return SettingsAccess::SetString(optionsSection(), "throttle", value);
}

std::int32_t OptionsSettings::GetScanFrequency() {
    // Read as 64 bits and clamped, so that a huge value stays huge: 4294967297 gives 2147483647,
    // where a bare cast would wrap it to 1.
    std::int64_t days = SettingsAccess::GetInt64(optionsSection(), "scan_frequency", 7, true);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(days, INT32_MIN, INT32_MAX));
}
bool OptionsSettings::SetLastRequiredVersion(std::int64_t value) {
    return SettingsAccess::SetInt64(optionsSection(), "lastrequiredversion", value);
}
bool OptionsSettings::DeleteProxyPass() {
    return SettingsAccess::DeleteValue(optionsSection(), "proxypass");
}
bool OptionsSettings::GetAutoLogin() {
    // Both reads must agree, so a user value can turn automatic login off but cannot turn it on
    // against a machine value of false. With nothing set both defaults are true.
    return SettingsAccess::GetBool(optionsSection(), "autologin", true) &&
           SettingsAccess::GetBool(optionsSection(), "autologin", true, true);
}
bool OptionsSettings::GetDisableShellNse() {
    // The mirror image of GetAutoLogin: either layer can disable the extension, and a user value
    // of false does not undo a machine value of true.
    return SettingsAccess::GetBool(optionsSection(), "disableshellnse", false) ||
           SettingsAccess::GetBool(optionsSection(), "disableshellnse", false, true);
}
std::int32_t OptionsSettings::GetPipelineDepth() {
    // The default is also the upper limit, so a setting can only lower the depth; 0 and negative
    // values read as 1.
    return std::clamp(SettingsAccess::GetInt(optionsSection(), "pipelinedepth", 500), 1, 500);
}
std::int32_t OptionsSettings::GetRestorePipelineDepth() {
    // Here the default lies below the limit, so a setting can raise the depth as well: 20 stays
    // 20, 64 reads as 32.
    return std::clamp(SettingsAccess::GetInt(optionsSection(), "restorepipelinedepth", 16), 1, 32);
}
std::int32_t OptionsSettings::GetScanListingThreads() {
    // A setting of 0 reads as 1, so it does not switch the additional thread off.
    return std::clamp(SettingsAccess::GetInt(optionsSection(), "scanlistingthreads", 1), 1, 3);
}
std::int64_t OptionsSettings::GetResellerBrandingModifiedTime() {
    return SettingsAccess::GetInt64(optionsSection(), "reseller_branding_modified_time", 0);
}
bool OptionsSettings::SetResellerBrandingModifiedTime(std::int64_t value) {
    return SettingsAccess::SetInt64(optionsSection(), "reseller_branding_modified_time", value);
}
bool OptionsSettings::GetCensorLog() {
    return true;
}

wxString OptionsSettings::GetOhost() {
    // The bundle only supplies the default, so a value set in the section wins over the branding.
    // The other branded getters below work the same way, except GetOAuth.
    return SettingsAccess::GetString(optionsSection(), "ohost",
                                     GetBrandedSettingsDefaults().oauthHost);
}
wxString OptionsSettings::GetAhost() {
    return SettingsAccess::GetString(optionsSection(), "ahost",
                                     GetBrandedSettingsDefaults().authHost);
}
bool OptionsSettings::GetOAuth() {
    // Without an OAuth host in the bundle the answer is false whatever "oauth" holds. The test is
    // on the bundle's host, not on GetOhost, so setting "ohost" alone does not turn this on.
    return !GetBrandedSettingsDefaults().oauthHost.empty() &&
           SettingsAccess::GetBool(optionsSection(), "oauth", true);
}
wxString OptionsSettings::GetBodHost() {
    return SettingsAccess::GetString(optionsSection(), "bodhost",
                                     GetBrandedSettingsDefaults().bodHost);
}
wxString OptionsSettings::GetBodService() {
    return SettingsAccess::GetString(optionsSection(), "bodservice",
                                     GetBrandedSettingsDefaults().bodService);
}
bool OptionsSettings::GetHalvexUseOauth1() {
    return SettingsAccess::GetBool(optionsSection(), "halvex_use_oauth1",
                                   GetBrandedSettingsDefaults().halvexUseOauth1);
}
wxString OptionsSettings::GetSolvaneAppName() {
    return SettingsAccess::GetString(optionsSection(), "solvane_app_name",
                                     GetBrandedSettingsDefaults().solvaneAppName);
}
wxString OptionsSettings::GetBannerUrl() {
    return SettingsAccess::GetString(optionsSection(), "banner_url",
                                     GetBrandedSettingsDefaults().bannerUrl);
}
bool OptionsSettings::GetDrpEnabled() {
    return SettingsAccess::GetBool(optionsSection(), "drp_enabled",
                                   GetBrandedSettingsDefaults().drpEnabled);
}
double OptionsSettings::GetDrpIncrement() {
    // The divisor is a double so that 25 gives 0.25; an integer division would give 0. The value
    // is not clamped: 150 gives 1.5.
    return SettingsAccess::GetInt(optionsSection(), "drp_increment", 25) / 100.0;
}
std::int64_t OptionsSettings::GetDrpMaxIncrement() {
    // Widened before multiplying: the default of 250 gives 262144000 bytes and would fit 32 bits,
    // but 2048 gives 2147483648, one more than they can hold.
    return static_cast<std::int64_t>(
               SettingsAccess::GetInt(optionsSection(), "drp_max_increment", 250)) *
           1048576;
}
bool OptionsSettings::IsDrpThresholdReached(std::int64_t sizeMiB) {
    const std::optional<std::int32_t> threshold = GetDrpThresholdMiB();
    // An absent threshold means never reached. The limit itself counts: with a threshold of 100, a
    // size of 100 is reached and 99 is not.
    return threshold && sizeMiB >= *threshold;
}
std::optional<std::int32_t> OptionsSettings::GetDrpThresholdMiB() {
    // Off has to be an absent value and not 0, because a threshold of 0 would be reached by every
    // file.
    if (!GetDrpEnabled())
        return std::nullopt;
    return SettingsAccess::GetInt(optionsSection(), "drp_threshold",
                                  GetBrandedSettingsDefaults().drpThreshold);
}

bool OptionsSettings::IsNetConnFiltered(const wxString& connectionName) {
    // Splits at blanks, and the strtok mode skips runs of them without yielding empty names, so an
    // empty connection name matches nothing. Names are compared whole and with case: "eth0 wg0"
    // matches "wg0" but not "wg" or "WG0".
    wxArrayString names =
        wxStringTokenize(SettingsAccess::GetString(optionsSection(), "net_connfilter", wxString()),
                         " ", wxTOKEN_STRTOK);
    return std::find(names.begin(), names.end(), connectionName) != names.end();
}
bool OptionsSettings::IsNetIfTypeFiltered(std::int32_t interfaceType) {
    wxArrayString types =
        wxSplit(SettingsAccess::GetString(optionsSection(), "net_iftype", wxString()), ',', '\0');
    // Types are compared as numbers, and strtol skips leading blanks, so "6, 71" matches 71. An
    // entry that is not a number counts as type 0.
    return std::any_of(types.begin(), types.end(), [&](const wxString& type) {
        return std::strtol(type.utf8_string().c_str(), nullptr, 10) == interfaceType;
    });
}
bool OptionsSettings::HasNetworkFilter() {
    // Needs a copy because Trim changes the string itself. Trimming makes a list of nothing but
    // blanks count as no filter, in line with IsNetConnFiltered, which finds no names in it.
    wxString connections =
        SettingsAccess::GetString(optionsSection(), "net_connfilter", wxString());
    return !SettingsAccess::GetString(optionsSection(), "net_iftype", wxString()).empty() ||
           !connections.Trim(true).empty();
}
bool OptionsSettings::NeedCleanupManifest() {
    // The stored number is the last cleaning level done: unset (0) and 1 both ask for a cleaning,
    // 2 does not. It must match the number SetManifestCleaned writes; raising both makes each
    // machine clean once more.
    return SettingsAccess::GetInt(optionsSection(), "needcleanupmanifest", 0) < 2;
}
bool OptionsSettings::SetManifestCleaned() {
    // If this write fails, NeedCleanupManifest keeps answering true and the cleaning is asked for
    // again.
    return SettingsAccess::SetInt(optionsSection(), "needcleanupmanifest", 2);
}
RetryParams OptionsSettings::GetInteractiveRetryParams() {
    // A growth factor of 1 keeps the default delay at 2500 ms.
    return retryParams(GetInteractiveRetryParamsText(), {2, 2500, 1.0f});
}
RetryParams OptionsSettings::GetNonInteractiveRetryParams() {
    // With a factor of 2 the default delays grow from 500 ms to 1000, 2000 and so on.
    return retryParams(GetNonInteractiveRetryParamsText(), {10, 500, 2.0f});
}

bool IsSolvaneAuthType() {
    // An exact comparison with case, read from the state on each call, so a changed type shows at
    // once.
    return StateSettings::GetAuthType() == "solvane";
}

bool IsDirectoryAuthType() {
    // Read once, so that both comparisons see the same type even if it changes meanwhile.
    wxString type = StateSettings::GetAuthType();
    return type == "solvane" || type == "ldap";
}
