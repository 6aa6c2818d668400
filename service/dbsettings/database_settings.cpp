/*
 * Answers the local stores' settings calls by passing them on to the service's static settings
 * classes, holding no state of its own. Most getters and setters forward one call; text crosses
 * here between UTF-8 std::string and wxString. Settings addressed by name take another path:
 * sectionNamed turns a section name into a SettingsSection, through which values are written,
 * marked as forced, listed or unpinned. The history part combines the last successful backup, the
 * schedule and the suspend flag into one HistoryScheduleInfo.
 */
#include "service/dbsettings/database_settings.h"

#include <wx/thread.h>

#include <wx/datetime.h>
#include <wx/log.h>

#include "service/selection/volume_location.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/settings/wxregkey.h"

namespace brelloc::app {

int ServiceDatabaseSettings::GetManifestNumber() {
    return StateSettings::GetManifestNumber();
}

int ServiceDatabaseSettings::GetDataRetentionDays() {
    return CacheSettings::GetDataRetentionDays();
}

bool ServiceDatabaseSettings::GetDrpEnabled() {
    return OptionsSettings::GetDrpEnabled();
}

void ServiceDatabaseSettings::SetFileStatesDirty(bool dirty) {
    StateSettings::SetFileStatesDirty(dirty);
}

void ServiceDatabaseSettings::SetRecoverFileStates(bool recover) {
    StateSettings::SetRecoverFileStates(recover);
}

void ServiceDatabaseSettings::SetSetScan(bool scan) {
    StateSettings::SetSetScan(scan);
}

void ServiceDatabaseSettings::SetFsScan(bool scan) {
    StateSettings::SetFsScan(scan);
}

void ServiceDatabaseSettings::SetVssScan(bool scan) {
    StateSettings::SetVssScan(scan);
}

// The number itself is not stored: a non-zero value sets the marker and zero deletes it.
void ServiceDatabaseSettings::SetFileStatesInitialized(int value) {
    if (value) {
        StateSettings::SetFileStatesInitialized();
    } else {
        StateSettings::DeleteFileStatesInitialized();
    }
}

// Works in one direction: zero leaves a marker that was set earlier in place, unlike
// SetFileStatesInitialized, where zero removes it.
void ServiceDatabaseSettings::SetFilesystemTableFixed(int value) {
    if (value) {
        StateSettings::SetFilesystemTableFixed();
    }
}

std::string ServiceDatabaseSettings::GetMachineId() {
    return RootSettings::GetMachineId().ToStdString(wxConvUTF8);
}

bool ServiceDatabaseSettings::CurrentThreadAskedToEnd() {
    // This() is null on the main thread and on threads the toolkit did not start, so those read as
    // not asked to end.
    wxThread* thread = wxThread::This();
    return thread && thread->TestDestroy();
}

namespace {

// The sections a server configuration may write, by name.
SettingsSection* sectionNamed(const std::string& name) {
    if (name == "options") {
        return OptionsSettings::Section();
    }
    if (name == "scheduling") {
        return SchedulingSettings::Section();
    }
    if (name == "userinfo") {
        return UserInfoSettings::Section();
    }
    // The match is exact and case-sensitive. Callers must handle null, which is how a name outside
    // the three sections is refused.
    return nullptr;
}

// The length is passed along, so a zero byte inside the text does not cut it short. FromUTF8 gives
// an empty string when the bytes are not valid UTF-8.
wxString utf8(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

}  // namespace

int ServiceDatabaseSettings::GetEncryptionType() {
    return static_cast<int>(UserInfoSettings::GetEncryptionType());
}

std::string ServiceDatabaseSettings::GetScanLogPathOfInterest() {
    return OptionsSettings::GetScanPathOfInterest().utf8_string();
}

bool ServiceDatabaseSettings::GetShowInternalRestores() {
    return OptionsSettings::GetShowInternalRestores();
}

void ServiceDatabaseSettings::SetLocalConfigMTime(std::time_t when) {
    StateSettings::SetLocalConfigMTime(wxDateTime(when));
}

void ServiceDatabaseSettings::EmptyPinnedCaches() {
    // This list repeats the names sectionNamed knows, as does the one in ForcedNames. A section
    // added there must be added to both lists, or its pinned values stay and its forced names go
    // unlisted.
    for (const char* name : {"options", "scheduling", "userinfo"}) {
        if (SettingsSection* section = sectionNamed(name)) {
            section->ClearPinnedValues();
        }
    }
}

void ServiceDatabaseSettings::SetForced(const std::string& name, bool forced) {
    // The name is split at the first dot, so "options.a.b" means key "a.b" of section "options". A
    // name without a dot ends in the same logged error as an unknown section, and nothing is
    // changed.
    const std::size_t dot = name.find('.');
    SettingsSection* section =
        dot == std::string::npos ? nullptr : sectionNamed(name.substr(0, dot));
    if (section == nullptr) {
        wxLogError("Unknown forced setting %s", utf8(name));
        return;
    }
    section->SetForced(utf8(name.substr(dot + 1)), forced);
}

// Returns full "section.key" names, the form SetForced takes, grouped in the order of the section
// list.
std::vector<std::string> ServiceDatabaseSettings::ForcedNames() {
    std::vector<std::string> names;
    for (const char* sectionName : {"options", "scheduling", "userinfo"}) {
        SettingsSection* section = sectionNamed(sectionName);
        if (section == nullptr) {
            continue;
        }
        wxRegKey& forced = section->ForcedKey();
        const std::string prefix = std::string(sectionName) + ".";
        wxString name;
        long index = 0;
        // The index is the cursor of the enumeration: GetFirstValue sets it, GetNextValue advances
        // it, and both overwrite the name.
        for (bool more = forced.GetFirstValue(name, index); more;
             more = forced.GetNextValue(name, index)) {
            const std::string text = name.utf8_string();
            long flag = 0;
            // rfind with position 0 tests for a prefix, so entries of another section under the
            // same key are passed over. A value that cannot be read or holds 0 counts as not
            // forced.
            if (text.rfind(prefix, 0) == 0 && forced.QueryValue(name, &flag) && flag != 0) {
                names.push_back(text);
            }
        }
    }
    return names;
}

// Writes one value to the section's machine-wide settings in the form its kind asks for. An
// unknown section is logged and the value dropped, without telling the caller.
void ServiceDatabaseSettings::WriteSetting(const std::string& sectionName, const std::string& key,
                                           const SettingValue& value) {
    SettingsSection* section = sectionNamed(sectionName);
    if (section == nullptr) {
        wxLogError("Unknown setting %s.%s", utf8(sectionName), utf8(key));
        return;
    }
    // Decides how text and binary values of "userinfo" are stored: encrypted. Numbers take the
    // same plain path in each section.
    const bool secret = sectionName == "userinfo";
    const wxString name = utf8(key);
    switch (value.kind) {
        case SettingValue::dword:
            section->WriteInt(section->MachineKey(), name, value.number);
            break;
        case SettingValue::text:
            if (secret) {
                section->SetEncryptedString(name, utf8(value.bytes));
            } else {
                section->SetString(name, utf8(value.bytes));
            }
            break;
        case SettingValue::binary: {
            // Binary data travels in a std::string but must not pass through utf8(), which would
            // lose bytes that are not valid UTF-8. AppendData copies them unchanged.
            wxMemoryBuffer bytes;
            bytes.AppendData(value.bytes.data(), value.bytes.size());
            if (secret) {
                section->WriteEncryptedBinary(bytes, name);
            } else {
                section->WriteBinary(section->MachineKey(), name, bytes);
            }
            break;
        }
    }
}

bool ServiceDatabaseSettings::GetGraylist() {
    return OptionsSettings::GetGrayList();
}

bool ServiceDatabaseSettings::GetVssBackupSetSupport() {
    return OptionsSettings::GetVssBackupSetSupport();
}

std::string ServiceDatabaseSettings::GetLocalBackupPath() {
    return OptionsSettings::GetLocalBackupPath().utf8_string();
}

void ServiceDatabaseSettings::SetLocalBackupPath(const std::string& path) {
    const wxString text = utf8(path);
    OptionsSettings::SetLocalBackupPath(text);
    // The volume is derived from the path just stored. Both must change together, so a new path
    // should be set through this method and not through OptionsSettings alone.
    RootSettings::SetLocalBackupStoreVolume(VolumeLocationHelper::GetVolumeLocation(text).first);
}

void ServiceDatabaseSettings::SetLocalBackupShareCredentials(const std::string& user,
                                                             const std::string& password) {
    // Written directly because WriteSetting encrypts text for "userinfo" alone and would store
    // these two "options" values in plain form.
    SettingsSection* options = OptionsSettings::Section();
    options->SetEncryptedString("localb_network_user", utf8(user));
    options->SetEncryptedString("localb_network_auth", utf8(password));
}

HistoryScheduleInfo ServiceDatabaseSettings::GetHistoryScheduleInfo() {
    // The clock is read once here, so all the figures of one entry refer to the same moment.
    return HistoryScheduleInfoAt(wxDateTime::Now());
}

HistoryScheduleInfo HistoryScheduleInfoAt(const wxDateTime& now) {
    HistoryScheduleInfo info;
    const wxDateTime lastSuccess = StateSettings::GetLastSuccessfulBackupTime();
    std::int64_t elapsedMinutes = 0;
    // An invalid time or one at or before the epoch counts as no recorded backup. The elapsed time
    // then stays 0, and so does the skipped count in both branches below.
    if (lastSuccess.IsValid() && lastSuccess.GetTicks() > 0) {
        elapsedMinutes = (now - lastSuccess).GetSeconds().GetValue() / 60;
    }
    if (SchedulingSettings::GetAutomatic()) {
        info.scheduleType = 3;
        const std::int64_t interval = SchedulingSettings::GetAutomaticInterval();
        // The interval is measured in minutes: 150 minutes since the last success at an interval
        // of 60 gives 2. The test for a positive interval also prevents a division by zero.
        info.skippedBackup = interval > 0 ? static_cast<int>(elapsedMinutes / interval) : 0;
    } else {
        info.scheduleType = OptionsSettings::GetScheduleFallback() ? 14 : 2;
        const std::int64_t days = SchedulingSettings::GetScheduledInterval();
        // Here the interval is in days, and each division drops the remainder: 10080 minutes are 7
        // days, which at an interval of 3 gives 2.
        info.skippedBackup = days > 0 ? static_cast<int>(elapsedMinutes / 60 / 24 / days) : 0;
    }
    if (OptionsSettings::GetSuspend()) {
        // -1 is reserved for suspended backups, which is why the other branch never yields a
        // negative number.
        info.nextBackup = -1;
    } else {
        const wxDateTime next = SchedulingSettings::GetNextScheduledBackupTime(now);
        const std::int64_t hours = next.IsValid() ? (next - now).GetSeconds().GetValue() / 3600 : 0;
        // Whole hours, rounded down: 5400 seconds give 1 and anything under an hour gives 0. A
        // time already past, or no valid next time, also gives 0.
        info.nextBackup = hours > 0 ? static_cast<int>(hours) : 0;
    }
    info.stateSuspendedDate = StateSettings::GetSuspendedDate().GetTicks();
    return info;
}

}  // namespace brelloc::app
