/*
 * Keeps an editable copy of the backup program's settings for an options tab: each group loads
 * stored values with their locked state, tracks edits, and can save or revert them. Most saves
 * write straight to a settings section. Four values (the throttle factor, the local backup
 * location, share logons and the proxy password) go to the service as pipe requests instead, and
 * count as stored only when OnRequestResult() gets the answer 0. OptionsModel passes each call on
 * to its groups. The order is Load(), edits, Save(), then OnRequestResult() for each answer until
 * AwaitingResults() is false. Failures never stop a save: they are collected as texts in the
 * SaveReport, next to the ids of the requests still open.
 */
#include "conf/options/options_model.h"

#include <wx/datetime.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "conf/startup/elevation.h"
#include "service/helpers/shellnamespace.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/localcalendar.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "service/settings/storedshares.h"
#include "service/settings/throttle.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::conf {

namespace {

using pipe::PipeMessageId;

// What the machine shares is an administrator's to change, whatever the store's modes allow
// (the service refuses the requests of anyone else). A process keeps its ids and groups.
bool Unelevated() {
    // The static keeps the first answer for the life of the process, so the many lock checks of
    // one Load() cost a single query.
    static const bool unelevated = IsProcessUnelevated();
    return unelevated;
}

// Forced, in a machine layer this user cannot write, or this user is no administrator.
bool MachineLocked(SettingsSection* section, const char* name) {
    // Elevation is tested first: without it the section is not looked at, and every machine
    // setting shows as locked.
    return Unelevated() || SettingsAccess::IsReadOnly(section) ||
           SettingsAccess::IsForced(section, name);
}

// A preference that is the machine's where this user may write it, and the user's own in any
// case: true when either write succeeded.
bool WriteBothLayers(SettingsSection* options, const char* name, bool value) {
    if (options == nullptr) {
        return false;
    }
    // Two separate statements on purpose: the user's copy is written even when the machine's write
    // succeeded. Joining them with || would skip it.
    const bool machine = !MachineLocked(options, name) && options->SetBool(name, value);
    const bool user = options->WriteInt(options->UserKey(), name, value ? 1 : 0);
    return machine || user;
}

// Forced, or the machine's value is `lockingValue` and this user may not change it.
bool LockedByMachineValue(SettingsSection* options, const char* name, bool def, bool lockingValue) {
    // A missing section counts as locked, since nothing could be stored. Example: for "autologin"
    // the locking value is false, so a machine value of false locks the choice for a user who is
    // not elevated, while a machine value of true leaves that user free to choose.
    return options == nullptr || SettingsAccess::IsForced(options, name) ||
           (SettingsAccess::GetBool(options, name, def) == lockingValue &&
            MachineLocked(options, name));
}

// Writes a changed value; a failed write leaves it changed and is reported.
template <class T, class Write>
void WriteChanged(Tracked<T>& value, const wxString& what, Write write, SaveReport& report) {
    if (!value.Modified()) {
        return;
    }
    // The write's result is read as a bool, so lambdas and the static setters of the settings
    // classes both fit. As a failed value stays modified, the next Save() tries it again.
    if (write(value.Get())) {
        value.Saved();
    } else {
        report.failed.push_back(what);
    }
}

// Queues a request whose success the service's answer tells; false (reported) when not sent.
bool SendRequest(const PipeSender& send, const pipe::PipeMessageBase& message, const wxString& what,
                 SaveReport& report) {
    // An empty sender is treated like a failed send, so callers need not check for one.
    if (send && send(message)) {
        // This is the id that the answer carries and that the OnRequestResult() methods compare.
        // Callers keep the returned bool as their pending flag, so a request that was not sent
        // does not block the next attempt.
        report.pending.push_back(message.MessageId());
        return true;
    }
    report.failed.push_back(what + " (the backup service is not reachable)");
    return false;
}

// The service's result code is put into the text as a plain number, cast to match %u.
wxString RefusedText(const wxString& what, std::uint32_t result) {
    return wxString::Format("%s (the backup service refused it: %u)", what,
                            static_cast<unsigned>(result));
}

// The service's answer `result` to request `id`, when it is the `request` awaited (`pending`):
// on success `value` counts as stored, else the refusal is reported.
template <class T>
void TakeAnswer(PipeMessageId request, std::uint32_t id, std::uint32_t result, bool& pending,
                Tracked<T>& value, const wxString& what, SaveReport& report) {
    // An answer to another request, or a second answer to this one, is ignored without touching
    // the value.
    if (id != pipe::toU32(request) || !pending) {
        return;
    }
    // Cleared on a refusal too: the value then stays modified with nothing pending, so the next
    // Save() sends it again.
    pending = false;
    if (result == 0) {
        value.Saved();
    } else {
        report.failed.push_back(RefusedText(what, result));
    }
}

// The stored value wiped before it goes.
void Wipe(wxString& text) {
    // Each character is overwritten before clear(), because clear() by itself need not erase the
    // old characters from memory.
    for (auto it = text.begin(); it != text.end(); ++it) {
        *it = '\0';
    }
    text.clear();
}

}  // namespace

// ---- schedule ----

template <class F>
void ScheduleOptions::ForEach(F f) {
    // The one list of tracked schedule values, shared by IsModified() and Revert(). A new field
    // has to be added here, or its edits go unnoticed and cannot be undone; Load() and Save() each
    // need their own line for it as well.
    f(automatic);
    f(maxLoad);
    f(minIdle);
    f(automaticInterval);
    f(scheduledTime);
    f(scheduledInterval);
    f(scheduledDay);
    f(suspend);
    f(suspendHours);
    f(scheduleFallback);
    f(ignoreNla);
    f(backupOnBattery);
}

template <class F>
void ScheduleOptions::ForEach(F f) const {
    // The cast lets the const version reuse the same list. It changes nothing, because the lambda
    // hands each value on as a const reference.
    const_cast<ScheduleOptions*>(this)->ForEach([&f](const auto& value) { f(value); });
}

// The values come from two sections, scheduling and general options, so each lock has to be asked
// of the section its value is read from.
void ScheduleOptions::Load() {
    SettingsSection* scheduling = SchedulingSettings::Section();
    SettingsSection* options = OptionsSettings::Section();
    // Read as stored: nothing here repairs a value out of a control's range.
    automatic.Load(SettingsAccess::GetBool(scheduling, "automatic", true),
                   MachineLocked(scheduling, "automatic"));
    maxLoad.Load(SettingsAccess::GetInt64(scheduling, "automatic_max_load", 60),
                 MachineLocked(scheduling, "automatic_max_load"));
    minIdle.Load(SettingsAccess::GetInt64(scheduling, "automatic_min_idle", 30),
                 MachineLocked(scheduling, "automatic_min_idle"));
    automaticInterval.Load(SettingsAccess::GetInt(scheduling, "automatic_interval", 1440),
                           MachineLocked(scheduling, "automatic_interval"));
    const std::int32_t time =
        ParseTimeOfDay(SettingsAccess::GetString(scheduling, "scheduled_time", "00:00:00"));
    // A negative parse result becomes 0, which is midnight, so the control and the arithmetic in
    // Save() always start from a count of seconds that is not below zero.
    scheduledTime.Load(std::max(time, 0), MachineLocked(scheduling, "scheduled_time"));
    scheduledInterval.Load(SettingsAccess::GetInt64(scheduling, "scheduled_interval", 1),
                           MachineLocked(scheduling, "scheduled_interval"));
    scheduledDay.Load(SettingsAccess::GetInt(scheduling, "scheduled_day", 0),
                      MachineLocked(scheduling, "scheduled_day"));
    // Both suspension values take the lock of "suspend": a length that could be edited without the
    // switch would be of no use.
    const bool suspendLocked = MachineLocked(options, "suspend");
    suspend.Load(SettingsAccess::GetBool(options, "suspend", false), suspendLocked);
    suspendHours.Load(SettingsAccess::GetInt(options, "suspend_hours", 6), suspendLocked);
    scheduleFallback.Load(SettingsAccess::GetBool(options, "schedule_fallback", true),
                          MachineLocked(options, "schedule_fallback"));
    ignoreNla.Load(SettingsAccess::GetBool(options, "ignorenla", false),
                   MachineLocked(options, "ignorenla"));
    backupOnBattery.Load(SettingsAccess::GetBool(options, "backuponbattery", true),
                         MachineLocked(options, "backuponbattery"));
    // Not a tracked value: it is refreshed on each load and Save() does not write it.
    scheduledRangeMinutes = SchedulingSettings::GetScheduledRange();
}

bool ScheduleOptions::IsModified() const {
    bool modified = false;
    // The flag only ever goes from false to true, so one changed value is enough whatever the
    // later ones report.
    ForEach([&modified](const auto& value) { modified = modified || value.Modified(); });
    return modified;
}

void ScheduleOptions::Revert() {
    ForEach([](auto& value) { value.Revert(); });
}

// Each value is written on its own, so one failure does not hold back the rest. The order matters
// only for the suspension near the end.
void ScheduleOptions::Save(SaveReport& report) {
    SettingsSection* options = OptionsSettings::Section();
    WriteChanged(
        ignoreNla, "ignore network awareness",
        [options](bool v) { return SettingsAccess::SetBool(options, "ignorenla", v); }, report);
    WriteChanged(
        backupOnBattery, "back up on battery",
        [options](bool v) { return SettingsAccess::SetBool(options, "backuponbattery", v); },
        report);
    WriteChanged(automatic, "backup mode", &SchedulingSettings::SetAutomatic, report);
    WriteChanged(
        scheduledTime, "time of the scheduled backup",
        [](std::int32_t seconds) {
            // The setter takes a date and time, so today's date serves as the carrier and the
            // seconds since midnight are split into its clock fields. Example: 45296 gives hour 12
            // (45296 / 3600), minute 34 (754 % 60) and second 56 (45296 % 60).
            wxDateTime at = wxDateTime::Today();
            at.SetHour(static_cast<wxDateTime::wxDateTime_t>(seconds / 3600));
            at.SetMinute(static_cast<wxDateTime::wxDateTime_t>(seconds / 60 % 60));
            at.SetSecond(static_cast<wxDateTime::wxDateTime_t>(seconds % 60));
            return SchedulingSettings::SetScheduledTime(at);
        },
        report);
    WriteChanged(scheduledInterval, "days between scheduled backups",
                 &SchedulingSettings::SetScheduledInterval, report);
    WriteChanged(scheduledDay, "day of the scheduled backup", &SchedulingSettings::SetScheduledDay,
                 report);
    WriteChanged(maxLoad, "maximum processor load", &SchedulingSettings::SetAutomaticMaxLoad,
                 report);
    WriteChanged(minIdle, "minimum idle time", &SchedulingSettings::SetAutomaticMinIdle, report);
    WriteChanged(automaticInterval, "backups per day", &SchedulingSettings::SetAutomaticInterval,
                 report);
    // A suspension counts from when it was set or changed.
    if (suspend.Get() && (suspend.Modified() || suspendHours.Modified()) &&
        !StateSettings::SetSuspendedDate(wxDateTime::Now())) {
        report.failed.push_back("time the suspension began");
    }
    // These two writes must follow the date above: a successful write clears Modified(), which the
    // condition reads. A failed date is reported, but the suspension itself is still written.
    WriteChanged(suspendHours, "suspension length", &OptionsSettings::SetSuspendHours, report);
    WriteChanged(suspend, "suspension", &OptionsSettings::SetSuspend, report);
    WriteChanged(
        scheduleFallback, "catching up on a missed backup",
        [options](bool v) { return SettingsAccess::SetBool(options, "schedule_fallback", v); },
        report);
}

// ---- throttle ----

ThrottleControls ThrottleOptions::Controls() const {
    // Uses the edited text rather than the stored one, so the controls follow changes that are not
    // saved yet.
    const wxString text = schedule.Get();
    ThrottleControls controls = ParseThrottleSchedule(text);
    if (!ThrottleScheduleShownWhole(text)) {
        // The clock is read once, so that weekday and time of day belong to the same moment. Two
        // readings around midnight could pair the old day with the new time.
        const std::time_t now = std::time(nullptr);
        // For a schedule the controls cannot show in full, the days are those that apply right
        // now. The mask keeps bits 0 to 6, so nothing above them reaches the day controls.
        controls.days = ThrottleDaysAt(text, LocalCalendar::WeekDay(now),
                                       LocalCalendar::SecondsSinceMidnight(now)) &
                        0x7F;
    }
    return controls;
}

void ThrottleOptions::Load() {
    SettingsSection* options = OptionsSettings::Section();
    schedule.Load(SettingsAccess::GetString(options, "throttle", DefaultThrottleSchedule()),
                  MachineLocked(options, "throttle"));
    // Taken from the stored text, so editing the schedule does not change it; it is worked out
    // again after a save.
    m_storedShownWhole = ThrottleScheduleShownWhole(schedule.Stored());
    // The service writes the factor; a user who may not write the machine's settings is refused.
    factor.Load(OptionsSettings::GetPelkFactor(), MachineLocked(options, "pelkfactor"));
    // A request still open from before the load is forgotten: its answer then finds nothing
    // pending and leaves the freshly loaded factor alone.
    factorPending = false;
}

bool ThrottleOptions::IsModified() const {
    return schedule.Modified() || factor.Modified();
}

void ThrottleOptions::Revert() {
    schedule.Revert();
    factor.Revert();
}

void ThrottleOptions::Save(const PipeSender& send, SaveReport& report) {
    WriteChanged(schedule, "bandwidth schedule", &OptionsSettings::SetThrottle, report);
    // Worked out again because the write above may have replaced the stored text; after a failed
    // write the result is as before.
    m_storedShownWhole = ThrottleScheduleShownWhole(schedule.Stored());
    // While one request is unanswered no second one goes out, as the two answers would carry the
    // same id and could not be told apart.
    if (factor.Modified() && !factorPending) {
        // The factor crosses the pipe as an unsigned 64-bit number. Going through a signed 64-bit
        // type keeps the bit pattern of a negative one: -1 is sent as 0xFFFFFFFFFFFFFFFF.
        const pipe::PipeMessage message(
            PipeMessageId::QM_SET_AUTOTHROTTLE,
            static_cast<std::uint64_t>(static_cast<std::int64_t>(factor.Get())));
        factorPending = SendRequest(send, message, "automatic throttle", report);
    }
}

void ThrottleOptions::OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report) {
    TakeAnswer(PipeMessageId::QM_SET_AUTOTHROTTLE, id, result, factorPending, factor,
               "automatic throttle", report);
}

// ---- local backup ----

namespace {
constexpr const char* kEnabledWithoutLocation = "local backup (not turned on without its location)";
}  // namespace

// Location and switch belong together: Save() holds the switch back while a changed location is
// not yet accepted, so both have to be loaded before either is edited.
void LocalBackupOptions::Load() {
    SettingsSection* options = OptionsSettings::Section();
    location.Load(SettingsAccess::GetString(options, "localbackuppath", wxString()),
                  MachineLocked(options, "localbackuppath"));
    locationPending = false;
    enabled.Load(SettingsAccess::GetBool(options, "localbackupuserenabled", false),
                 MachineLocked(options, "localbackupuserenabled"));
    maxArchiveSize.Load(SettingsAccess::GetInt64(options, "localbackupmaxarchivesize", -1),
                        MachineLocked(options, "localbackupmaxarchivesize"));
    maxFileSizeToArchive.Load(
        SettingsAccess::GetInt64(options, "localbackupmaxfilesizetoarchive", -1),
        MachineLocked(options, "localbackupmaxfilesizetoarchive"));
}

// Share logons have no tracked value to compare, so logons entered but not yet sent count as a
// change by themselves.
bool LocalBackupOptions::IsModified() const {
    return location.Modified() || enabled.Modified() || maxArchiveSize.Modified() ||
           maxFileSizeToArchive.Modified() || shareLogons.HasPending();
}

void LocalBackupOptions::Revert() {
    location.Revert();
    enabled.Revert();
    maxArchiveSize.Revert();
    maxFileSizeToArchive.Revert();
    shareLogons.Clear();
}

// Called from Save() when no logon is outstanding, and from OnRequestResult() once the last logon
// is answered. The location is read at the moment of sending, so an edit made during that wait is
// what goes out.
void LocalBackupOptions::SendLocation(const PipeSender& send, SaveReport& report) {
    locationPending = SendRequest(
        send, pipe::PipeMessage(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION, location.Get()),
        "local backup location", report);
}

void LocalBackupOptions::Save(const PipeSender& send, SaveReport& report) {
    // Decides about the logons first, because the location below depends on whether one is
    // awaited. With an answer still outstanding neither branch runs, and newly entered logons stay
    // until a later Save().
    if (!enabled.Get() && !shareLogons.Awaiting()) {
        // For a destination not in use: nothing to keep.
        shareLogons.Clear();
    } else if (enabled.Get() && shareLogons.HasPending() && !shareLogons.Awaiting()) {
        shareLogons.Save(send, report);
    }
    if (location.Modified() && !locationPending) {
        // True when the step above sent at least one logon, or when an earlier one is still
        // unanswered. If no logon could be sent, the location is tried at once.
        if (shareLogons.Awaiting()) {
            // Sent once the service keeps the logon it is checked with.
            m_send = send;
            m_locationWaits = true;
            // Raised although nothing has been sent yet: it keeps a second Save() from sending the
            // location early, and keeps AwaitingResults() true during the wait.
            locationPending = true;
        } else {
            SendLocation(send, report);
        }
    }
    // The two size limits do not depend on the location, so they are written at once even while it
    // is pending.
    SettingsSection* options = OptionsSettings::Section();
    WriteChanged(
        maxArchiveSize, "archive size limit",
        [options](std::int64_t v) {
            return SettingsAccess::SetInt64(options, "localbackupmaxarchivesize", v);
        },
        report);
    WriteChanged(
        maxFileSizeToArchive, "largest file archived",
        [options](std::int64_t v) {
            return SettingsAccess::SetInt64(options, "localbackupmaxfilesizetoarchive", v);
        },
        report);
    // Turned on, local backup waits for its new location: a location the service refuses
    // leaves it off rather than on with the old location or none.
    if (!enabled.Get() || !location.Modified()) {
        // Turning local backup off is therefore written at once, even with a new location pending.
        // Example: switching it on with a new folder skips this line; when the service answers 0,
        // the location becomes stored and OnRequestResult() writes the switch.
        WriteChanged(enabled, "local backup", &OptionsSettings::SetLocalBackupUserEnabled, report);
    } else if (!locationPending && enabled.Modified()) {
        // Here the location request could not be sent, so no answer will come to turn the switch
        // on later; it is reported now.
        report.failed.push_back(kEnabledWithoutLocation);
    }
}

void LocalBackupOptions::OnRequestResult(std::uint32_t id, std::uint32_t result,
                                         SaveReport& report) {
    // The logons are offered the answer first. True means one of them was answered, and the id
    // then has nothing to do with the location request.
    if (shareLogons.OnRequestResult(id, result, report)) {
        // Returns when no location is held back, or when more logons are unanswered: the location
        // goes out only after the last of them.
        if (!m_locationWaits || shareLogons.Awaiting()) {
            return;
        }
        // Both flags are cleared before the decision. SendLocation() sets locationPending again
        // from its own result, while after a refused logon it must stay false so that the next
        // Save() can try the location.
        m_locationWaits = false;
        locationPending = false;
        if (result == 0) {
            // This request is sent while an answer is being handled, so its id is added to the
            // pending list of the report given to this call.
            SendLocation(m_send, report);
        } else {
            report.failed.push_back("local backup location (its share's logon was not kept)");
        }
        // The sender was kept for this one delayed request and is dropped once the request is
        // dealt with.
        m_send = nullptr;
        // Still not pending means the logon was refused or the location could not be sent. Either
        // way no further answer will switch local backup on.
        if (!locationPending && enabled.Modified()) {
            report.failed.push_back(kEnabledWithoutLocation);
        }
        return;
    }
    // Worked out before TakeAnswer(), which clears locationPending. A location that is only
    // waiting for its logon is excluded, because no request has gone out for it and an answer with
    // this id cannot be its own.
    const bool answered = !m_locationWaits && locationPending &&
                          id == pipe::toU32(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION);
    if (!answered) {
        return;
    }
    TakeAnswer(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION, id, result, locationPending, location,
               "local backup location", report);
    if (result == 0) {
        // The location is stored by now, so the switch held back in Save() can follow. It is a
        // no-op if the switch was not changed.
        WriteChanged(enabled, "local backup", &OptionsSettings::SetLocalBackupUserEnabled, report);
    } else if (enabled.Modified()) {
        report.failed.push_back(kEnabledWithoutLocation);
    }
}

// ---- network share logons ----

namespace {

// Shares are compared in normalized form and without regard to case, so \\NAS\Data and \\nas\data
// count as one share.
bool SameShare(const wxString& a, const wxString& b) {
    return NormalizedSharePath(a).CmpNoCase(NormalizedSharePath(b)) == 0;
}

}  // namespace

void NetworkShareCredentialStore::Add(const Logon& logon) {
    // Removing first keeps at most one unsent logon per share: the latest entry replaces an
    // earlier one, whose password is wiped.
    Remove(logon.share);
    m_pending.push_back(logon);
}

// Affects only logons not yet sent; one the service already has cannot be taken back here. An
// unknown share changes nothing.
void NetworkShareCredentialStore::Remove(const wxString& share) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (SameShare(it->share, share)) {
            Wipe(it->password);
            // erase() returns the next element, so the iterator is advanced only in the other
            // branch. Advancing after an erase would skip an entry.
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

// Lists the unsent logons in the order they were added, by share name alone, so no password leaves
// the store this way.
std::vector<wxString> NetworkShareCredentialStore::GetShares() const {
    std::vector<wxString> shares;
    for (const Logon& logon : m_pending) {
        shares.push_back(logon.share);
    }
    return shares;
}

void NetworkShareCredentialStore::Save(const PipeSender& send, SaveReport& report) {
    for (Logon& logon : m_pending) {
        const pipe::SetNetworkSharePasswordPipeMessage request(
            ShareWithBackslashes(logon.share), logon.user, logon.password, m_localBackup);
        // Wiped once the request has been built from it and before the entry moves to m_sent,
        // which needs only the share's name for a possible refusal text.
        Wipe(logon.password);
        // The order of m_sent has to match the order of sending, because OnRequestResult() pairs
        // answers with logons by position.
        if (SendRequest(send, request, "the logon of " + logon.share, report)) {
            m_sent.push_back(logon);
        }
    }
    // Logons that could not be sent are dropped too: their passwords are already wiped, so they
    // must be entered again.
    m_pending.clear();
}

bool NetworkShareCredentialStore::OnRequestResult(std::uint32_t id, std::uint32_t result,
                                                  SaveReport& report) {
    // Returning false tells the caller that the answer was not for a logon and may belong to
    // another request.
    if (m_sent.empty() || id != pipe::toU32(PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD)) {
        return false;
    }
    if (result != 0) {
        // All logon requests share one id, so the oldest unanswered one is taken as the one meant.
        // With shares A and B sent in that order, the first answer is for A and the second for B.
        report.failed.push_back(RefusedText("the logon of " + m_sent.front().share, result));
    }
    // Removed whether accepted or refused. Otherwise the next answer would be charged to the wrong
    // share.
    m_sent.erase(m_sent.begin());
    return true;
}

// Also forgets the logons already sent, so answers that arrive later find m_sent empty and are not
// taken.
void NetworkShareCredentialStore::Clear() {
    for (std::vector<Logon>* logons : {&m_pending, &m_sent}) {
        for (Logon& logon : *logons) {
            Wipe(logon.password);
        }
        logons->clear();
    }
}

// ---- proxy ----

void ProxyOptions::Load() {
    SettingsSection* options = OptionsSettings::Section();
    type.Load(SettingsAccess::GetInt(options, "proxytype", 0), MachineLocked(options, "proxytype"));
    proxy.Load(SettingsAccess::GetString(options, "proxy", wxString()),
               MachineLocked(options, "proxy"));
    pacUrl.Load(SettingsAccess::GetString(options, "proxypacurl", wxString()),
                MachineLocked(options, "proxypacurl"));
    authType.Load(SettingsAccess::GetInt(options, "proxyauthtype", 0),
                  MachineLocked(options, "proxyauthtype"));
    user.Load(SettingsAccess::GetString(options, "proxyuser", wxString()),
              MachineLocked(options, "proxyuser"));
    domain.Load(SettingsAccess::GetString(options, "proxydomain", wxString()),
                MachineLocked(options, "proxydomain"));
    // The service stores the password; a user who may not write the machine's settings is
    // refused it.
    passwordLocked = SettingsAccess::IsForced(UserInfoSettings::Section(), "proxypass") ||
                     Unelevated() || SettingsAccess::IsReadOnly(options);
    // The stored password is not read back, so the field starts out empty. m_passwordEdited is
    // what tells an untouched field from a password deliberately set to empty.
    WipePassword();
    m_passwordPending = false;
}

// The password has no stored value to compare with, so its edit flag stands in, and it counts only
// where the user may change it.
bool ProxyOptions::IsModified() const {
    return type.Modified() || proxy.Modified() || pacUrl.Modified() || authType.Modified() ||
           user.Modified() || domain.Modified() || (m_passwordEdited && !passwordLocked);
}

wxString ProxyOptions::Problem() const {
    // Unchanged options are not judged, so a stored value that fails these checks does not block
    // saving the other groups.
    if (!IsModified()) {
        return wxString();
    }
    // Trimmed on a copy, since Trim() alters the string it is called on. An address made only of
    // spaces counts as missing.
    if (type.Get() == Manual && wxString(proxy.Get()).Trim(true).Trim(false).empty()) {
        return "Enter the proxy server's address (host:port).";
    }
    if (SendsCredentials() && wxString(user.Get()).Trim(true).Trim(false).empty()) {
        return "Enter the user name the proxy asks for.";
    }
    if (type.Get() == Script && !pacUrl.Get().StartsWith("https://") &&
        !pacUrl.Get().StartsWith("file://")) {
        return "The configuration script's address must begin with https:// or file://.";
    }
    return wxString();
}

void ProxyOptions::SetPassword(const wxString& password) {
    if (passwordLocked) {
        return;
    }
    // Wipes the previous entry before it is replaced. This also clears m_passwordEdited, so the
    // flag has to be set afterwards.
    WipePassword();
    m_password = password;
    m_passwordEdited = true;
}

void ProxyOptions::WipePassword() {
    Wipe(m_password);
    m_passwordEdited = false;
}

void ProxyOptions::Revert() {
    type.Revert();
    proxy.Revert();
    pacUrl.Revert();
    authType.Revert();
    user.Revert();
    domain.Revert();
    // A password whose request is unanswered is kept: success wipes it in OnRequestResult(), and
    // after a refusal it is still there to be sent again.
    if (!m_passwordPending) {
        WipePassword();
    }
}

void ProxyOptions::Save(const PipeSender& send, SaveReport& report) {
    // One problem stops the whole group, so a half-valid proxy setup is never partly written. The
    // edits stay, and Save() can be called again once they are corrected.
    if (!Problem().empty()) {
        report.failed.push_back("proxy: " + Problem());
        return;
    }
    WriteChanged(proxy, "proxy server", &OptionsSettings::SetProxy, report);
    WriteChanged(pacUrl, "proxy configuration script", &OptionsSettings::SetProxyPacUrl, report);
    SettingsSection* options = OptionsSettings::Section();
    WriteChanged(
        authType, "proxy sign-in kind",
        [options](std::int32_t v) { return SettingsAccess::SetInt(options, "proxyauthtype", v); },
        report);
    WriteChanged(
        user, "proxy user",
        [options](const wxString& v) { return SettingsAccess::SetString(options, "proxyuser", v); },
        report);
    WriteChanged(
        domain, "proxy domain",
        [options](const wxString& v) {
            return SettingsAccess::SetString(options, "proxydomain", v);
        },
        report);
    // The type last: the service switches to a proxy once the values it needs are there.
    WriteChanged(type, "proxy type", &OptionsSettings::SetProxyType, report);
    // A password goes to the service only for the sign-in that uses it.
    if (m_passwordEdited && !SendsCredentials() && !m_passwordPending) {
        // With a sign-in that sends no credentials the typed password has no use, so it is
        // discarded rather than kept as an open change.
        WipePassword();
    }
    // The edit flag stays set while the request is out, so the group still counts as modified
    // until the service accepts the password.
    if (m_passwordEdited && !passwordLocked && !m_passwordPending) {
        m_passwordPending = SendRequest(send, pipe::SetProxyAuthInfoPipeMessage(m_password),
                                        "proxy password", report);
    }
}

void ProxyOptions::OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report) {
    if (id != pipe::toU32(PipeMessageId::QM_SET_PROXY_AUTH_INFO) || !m_passwordPending) {
        return;
    }
    m_passwordPending = false;
    if (result == 0) {
        // Only now is the password dropped. After a refusal both it and the edit flag remain, and
        // the next Save() sends it again.
        WipePassword();
    } else {
        report.failed.push_back(RefusedText("proxy password", result));
    }
}

// ---- preferences ----

const std::vector<PreferenceOptions::Row>& PreferenceOptions::Rows() {
    // One row carries a check box through Load(), Set(), Revert() and Save(). The values map is
    // keyed by the row's name, so names must be unique and match the stored setting.
    static const std::vector<Row> rows = {
        {"disableshelliconoverlays2", false, true, "Leave the backup marks off files", true},
        {"quotawarn", true, true, "Warn me when my account is nearly full", true},
        {"notify", true, true, "Show a notice when a backup ends"},
        {"autoupdate", true, true, "Install new versions of the program automatically"},
        {"advancedview", false, true, "Show the advanced view of the backup sets"},
        {"showhiddensets", false, true, "Show hidden backup sets", false, true},
        {"showadvancedfeatures", false, true, "Show the advanced features of backup sets", false,
         true},
        {"disableshellcontextmenu", false, true, "Leave the backup commands out of file menus"},
        {"openfile", true, false, "Back up files that are open in other programs"},
        {"efssupport", false, false, "Back up encrypted files"},
        {"graylist", false, false, "Also back up files usually left out (caches, temporary files)",
         false, true},
    };
    return rows;
}

void PreferenceOptions::Load() {
    SettingsSection* options = OptionsSettings::Section();
    for (const Row& row : Rows()) {
        if (row.held && options != nullptr) {
            // A held value covers the stored one, so it is let go before the read. Otherwise a
            // choice that was only previewed would be loaded as if it had been saved.
            options->ReleaseHeldValue(row.name);
        }
        // A forced setting locks any row. A row kept in the user's layer needs no more than that,
        // while a machine-wide row also needs the right to change the machine's settings.
        const bool locked = SettingsAccess::IsForced(options, row.name) ||
                            (!row.userLayer && MachineLocked(options, row.name));
        values[row.name].Load(SettingsAccess::GetBool(options, row.name, row.def, row.userLayer),
                              locked || options == nullptr);
        if (row.held && options != nullptr) {
            // Held again at the loaded value, so that from here on the held value follows the box.
            options->HoldValue(row.name, values[row.name].Get() ? 1 : 0);
        }
    }
    graylistPreviewed = false;
    language.Load(SettingsAccess::GetString(options, "mui", wxString(), true),
                  options == nullptr || SettingsAccess::IsForced(options, "mui"));
    autoLogin.Load(OptionsSettings::GetAutoLogin(),
                   LockedByMachineValue(options, "autologin", true, false));
    disableNse.Load(OptionsSettings::GetDisableShellNse(), IsDisableShellNseLocked());
}

void PreferenceOptions::Set(const wxString& name, bool value) {
    // The name must be one from Rows(): for another, operator[] adds an entry that IsModified()
    // would count but Save() would not write.
    Tracked<bool>& flag = values[name];
    const bool before = flag.Get();
    flag.Set(value);
    SettingsSection* options = OptionsSettings::Section();
    const auto row = std::find_if(Rows().begin(), Rows().end(),
                                  [&name](const Row& r) { return name == r.name; });
    if (row == Rows().end() || !row->held || options == nullptr) {
        return;
    }
    // Reads the flag back rather than using the argument, so what is held is what the flag
    // actually took.
    options->HoldValue(name, flag.Get() ? 1 : 0);
    // Compares the values before and after, so setting the same choice again is no preview.
    // Ticking the box and clearing it leaves graylistPreviewed true until the next Load().
    if (name == "graylist" && flag.Get() != before) {
        graylistPreviewed = true;
    }
}

void PreferenceOptions::SetDisableNse(bool value) {
    disableNse.Set(value);
    // Works in one direction only: hiding the view also takes the commands out of the file menus,
    // but showing it again leaves that box as it is.
    if (disableNse.Get()) {
        Set("disableshellcontextmenu", true);
    }
}

bool PreferenceOptions::IsModified() const {
    return autoLogin.Modified() || language.Modified() || disableNse.Modified() ||
           std::any_of(values.begin(), values.end(),
                       [](const auto& entry) { return entry.second.Modified(); });
}

void PreferenceOptions::Revert() {
    autoLogin.Revert();
    language.Revert();
    disableNse.Revert();
    SettingsSection* options = OptionsSettings::Section();
    for (const Row& row : Rows()) {
        Tracked<bool>& flag = values[row.name];
        const bool before = flag.Get();
        flag.Revert();
        if (row.held && options != nullptr) {
            // The held value has to go back together with the box, or readers would still see the
            // discarded choice. Undoing a "graylist" edit is itself a change of what they see, so
            // it sets graylistPreviewed as well.
            options->HoldValue(row.name, flag.Get() ? 1 : 0);
            graylistPreviewed = graylistPreviewed ||
                                (row.name == std::string_view("graylist") && before != flag.Get());
        }
    }
}

void PreferenceOptions::Save(SaveReport& report) {
    SettingsSection* options = OptionsSettings::Section();
    languageChanged = language.Modified();
    WriteChanged(
        language, "the programs' language",
        [options](const wxString& v) { return options->WriteString(options->UserKey(), "mui", v); },
        report);
    // True only if the language was edited and its write succeeded: WriteChanged() returns
    // nothing, but it clears Modified() on success.
    languageChanged = languageChanged && !language.Modified();
    WriteChanged(
        autoLogin, "automatic sign-in to the account's pages",
        [options](bool v) { return WriteBothLayers(options, "autologin", v); }, report);
    const bool nseChanged = disableNse.Modified();
    WriteChanged(
        disableNse, "the versions view in the file manager",
        [options](bool v) { return WriteBothLayers(options, "disableshellnse", v); }, report);
    // The same before-and-after test: the namespace is registered again only once the new choice
    // is stored, not after a failed write.
    if (nseChanged && !disableNse.Modified()) {
        RegisterMyComputerNamespace();
    }
    for (const Row& row : Rows()) {
        // A held value takes the writes: it is let go for the save, then holds the box again.
        if (row.held && options != nullptr) {
            options->ReleaseHeldValue(row.name);
        }
        SaveRow(row, report);
        if (row.held && options != nullptr) {
            // Held again even if the write failed, so the held value keeps matching the box on
            // screen.
            options->HoldValue(row.name, values[row.name].Get() ? 1 : 0);
        }
    }
}

void PreferenceOptions::SaveRow(const Row& row, SaveReport& report) {
    SettingsSection* options = OptionsSettings::Section();
    // The name is wrapped in a string_view because comparing two character pointers with == would
    // compare addresses, not text.
    if (row.name == std::string_view("graylist") && values[row.name].Modified()) {
        // WriteChanged() returns nothing, so success is read from the length of the failure list:
        // 2 before and 2 after means stored, 3 means the write failed and no rescan is asked for.
        const std::size_t failed = report.failed.size();
        WriteChanged(
            values[row.name], row.label,
            [options](bool v) { return options->SetBool("graylist", v); }, report);
        if (report.failed.size() == failed) {
            // What is left out changed: the service looks at every file and set again.
            if (!StateSettings::SetFsScan(true) || !StateSettings::SetSetScan(true)) {
                report.failed.push_back("the rescan of your files for the new choice");
            }
        }
        return;
    }
    WriteChanged(
        values[row.name], row.label,
        [&row, options](bool v) {
            // A row of the user's layer is written as 1 or 0 under the user's key, the others
            // through the section's own setter.
            return row.userLayer ? options->WriteInt(options->UserKey(), row.name, v ? 1 : 0)
                                 : options->SetBool(row.name, v);
        },
        report);
}

// ---- notifications ----

wxString NotificationOptions::DebugMask() {
    // Load() recognizes the debug choice by this exact mask and Save() writes it, so both have to
    // use the same text.
    return ".*";
}

void NotificationOptions::Load() {
    SettingsSection* options = OptionsSettings::Section();
    warningDays.Load(SettingsAccess::GetInt64(options, "warning_days", 7, true),
                     options == nullptr || SettingsAccess::IsForced(options, "warning_days"));
    // Level and mask form one choice, so a lock on either of them locks both controls.
    const bool logLocked =
        MachineLocked(options, "loglevel") || MachineLocked(options, "log.debugmask");
    const std::int32_t level = OptionsSettings::GetLogLevel(kNormalLevel);
    const wxString mask = OptionsSettings::GetLogDebugMask();
    // What fits neither plain choice is the custom one, with its mask as stored.
    std::int32_t choice = CustomLog;
    // Example: the normal level with any mask set is the custom choice, and so is the debug level
    // with an empty mask.
    if (level == kNormalLevel && mask.empty()) {
        choice = NormalLog;
    } else if (level == kDebugLevel && mask == DebugMask()) {
        choice = DebugLog;
    }
    logChoice.Load(choice, logLocked);
    // The mask is kept only for the custom choice; for the two plain ones the field starts empty.
    logMask.Load(choice == CustomLog ? mask : wxString(), logLocked);
}

bool NotificationOptions::IsModified() const {
    return warningDays.Modified() || logChoice.Modified() || logMask.Modified();
}

void NotificationOptions::Revert() {
    warningDays.Revert();
    logChoice.Revert();
    logMask.Revert();
}

void NotificationOptions::Save(SaveReport& report) {
    SettingsSection* options = OptionsSettings::Section();
    WriteChanged(
        warningDays, "days of warning before the account ends",
        [options](std::int64_t v) {
            // Stored as text under the user's key. The cast makes the argument fit %lld on every
            // platform.
            return options != nullptr &&
                   options->WriteString(options->UserKey(), "warning_days",
                                        wxString::Format("%lld", static_cast<long long>(v)));
        },
        report);
    if (!logChoice.Modified() && !logMask.Modified()) {
        return;
    }
    // Level and mask go together: either alone is another choice.
    const std::int32_t choice = logChoice.Get();
    // A custom choice is written with the debug level. If its mask equals DebugMask(), the next
    // Load() shows it as the plain debug choice.
    const std::int32_t level = choice == NormalLog ? kNormalLevel : kDebugLevel;
    const wxString mask = choice == NormalLog  ? wxString()
                          : choice == DebugLog ? DebugMask()
                                               : logMask.Get();
    // If the level fails, the mask is not tried. If either fails, both values stay modified, so
    // the next Save() writes the pair again.
    if (OptionsSettings::SetLogLevel(level) && OptionsSettings::SetLogDebugMask(mask)) {
        logChoice.Saved();
        logMask.Saved();
    } else {
        report.failed.push_back("how much the service logs");
    }
}

// ---- the whole tab ----

void OptionsModel::Load() {
    schedule.Load();
    throttle.Load();
    localBackup.Load();
    proxy.Load();
    preferences.Load();
    notifications.Load();
}

bool OptionsModel::IsModified() const {
    return preferences.IsModified() || notifications.IsModified() || schedule.IsModified() ||
           throttle.IsModified() || localBackup.IsModified() || proxy.IsModified();
}

// The returned report may still list open requests, so no failures in it does not yet mean that
// everything is stored.
SaveReport OptionsModel::Save(const PipeSender& send) {
    SaveReport report;
    preferences.Save(report);
    notifications.Save(report);
    throttle.Save(send, report);
    schedule.Save(report);
    localBackup.Save(send, report);
    proxy.Save(send, report);
    return report;
}

// Each group is offered the answer and takes it only if the id and its own pending state match.
// The local backup group may send a further request in response, so AwaitingResults() has to be
// asked again afterwards.
void OptionsModel::OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report) {
    throttle.OnRequestResult(id, result, report);
    localBackup.OnRequestResult(id, result, report);
    proxy.OnRequestResult(id, result, report);
}

// A location waiting for its share's logon is covered too, because locationPending is already set
// during that wait.
bool OptionsModel::AwaitingResults() const {
    return throttle.factorPending || localBackup.locationPending ||
           localBackup.shareLogons.Awaiting() || proxy.PasswordPending();
}

void OptionsModel::Revert() {
    preferences.Revert();
    notifications.Revert();
    schedule.Revert();
    throttle.Revert();
    localBackup.Revert();
    proxy.Revert();
}

// ---- networks ----

wxString GetNetConnFilter() {
    return SettingsAccess::GetString(OptionsSettings::Section(), "net_connfilter", wxString());
}

bool IsNetConnFilterLocked() {
    return MachineLocked(OptionsSettings::Section(), "net_connfilter");
}

// Takes effect at once, outside the load and save cycle of the model.
bool SetNetConnFilterEntry(const wxString& name, bool filtered) {
    if (IsNetConnFilterLocked()) {
        return false;
    }
    const wxString now = GetNetConnFilter();
    const wxString next = WithNetConnFilterEntry(now, name, filtered);
    // An entry already in the wanted state counts as success without a write.
    return next == now ||
           SettingsAccess::SetString(OptionsSettings::Section(), "net_connfilter", next);
}

bool IsDisableShellNseLocked() {
    // Only a machine value of true locks this setting; with false the user may still turn the view
    // off for themselves.
    return LockedByMachineValue(OptionsSettings::Section(), "disableshellnse", false, true);
}

bool SetDisableShellNse(bool disable) {
    return WriteBothLayers(OptionsSettings::Section(), "disableshellnse", disable);
}

bool GetLockUserNetworkRules() {
    return SettingsAccess::GetBool(OptionsSettings::Section(), "lockusernetworkrules", false);
}

bool GetEnableMobileRulesTab() {
    return SettingsAccess::GetBool(OptionsSettings::Section(), "enablemobilerulestab", false);
}

bool GetMobileUpgradeWarn() {
    // The last argument has the user's own layer read as well, which is where
    // SetMobileUpgradeWarn() writes.
    return SettingsAccess::GetBool(OptionsSettings::Section(), "vmcupgradewarn", true, true);
}

bool SetMobileUpgradeWarn(bool warn) {
    SettingsSection* options = OptionsSettings::Section();
    // Written for the current user only, so it needs no elevation. Without a section it returns
    // false.
    return options != nullptr &&
           options->WriteInt(options->UserKey(), "vmcupgradewarn", warn ? 1 : 0);
}

}  // namespace brelloc::conf
