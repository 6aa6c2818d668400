// The options tab's model: every setting the tab edits, read from the settings store the service
// reads (the machine layer; the user's own layer for the user's preferences), with what an
// administrator locked (and, for a user outside the admin group, every setting of the machine),
// what the user changed, and the save. A save writes only values the user changed and may
// write; what the service must hear at once or must check (the automatic throttle factor, the
// proxy password, the local backup location) goes as its pipe request, and counts as saved only
// once the service answered it with success. Secrets are never read back, logged or kept after the
// service took them.
//
// Threads: the GUI thread (the store is read and written there; each read is one cached value).
// The settings families (OptionsSettings, SchedulingSettings, StateSettings, UserInfoSettings)
// must be initialised first.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "conf/options/option_conversions.h"
#include "conf/options/tracked_value.h"

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {

// Queues a message for the service; false when it could not be sent.
using PipeSender = std::function<bool(const pipe::PipeMessageBase&)>;

// What a save left undone: the settings whose write failed or whose request the service refused
// or could not get (names as the user reads them). Empty after a complete save.
struct SaveReport {
    std::vector<wxString> failed;
    // Requests sent whose answers are awaited (message ids).
    std::vector<std::uint32_t> pending;
    bool ok() const { return failed.empty(); }
};

class ScheduleOptions {
public:
    void Load();
    bool IsModified() const;
    void Save(SaveReport& report);
    void Revert();

    Tracked<bool> automatic;
    Tracked<std::int64_t> maxLoad;            // percent
    Tracked<std::int64_t> minIdle;            // minutes
    Tracked<std::int32_t> automaticInterval;  // minutes
    Tracked<std::int32_t> scheduledTime;      // seconds since midnight
    Tracked<std::int64_t> scheduledInterval;  // days
    Tracked<std::int32_t> scheduledDay;       // 0 Sunday
    Tracked<bool> suspend;
    Tracked<std::int32_t> suspendHours;
    Tracked<bool> scheduleFallback;
    Tracked<bool> ignoreNla;
    Tracked<bool> backupOnBattery;
    std::int32_t scheduledRangeMinutes = 15;

private:
    template <class F>
    void ForEach(F f);
    template <class F>
    void ForEach(F f) const;
};

class ThrottleOptions {
public:
    void Load();
    bool IsModified() const;
    // The schedule is written to the store; the factor goes to the service (QM_SET_AUTOTHROTTLE).
    void Save(const PipeSender& send, SaveReport& report);
    void OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report);
    void Revert();

    // A schedule the controls cannot show whole shows the days of its rule in force now.
    ThrottleControls Controls() const;
    // A change of the page's controls: the schedule becomes the text they stand for.
    void SetControls(const ThrottleControls& controls) {
        schedule.Set(BuildThrottleSchedule(controls));
    }

    // The stored schedule has rules the page cannot show: it is kept unless a control changes,
    // and then the page and the panel say that saving replaces it.
    bool StoredScheduleHidden() const { return !m_storedShownWhole; }
    bool ReplacesHiddenSchedule() const { return !m_storedShownWhole && schedule.Modified(); }

    Tracked<wxString> schedule;
    Tracked<std::int32_t> factor;  // percent of the bandwidth while the user is active
    bool factorPending = false;

private:
    bool m_storedShownWhole = true;
};

// Network shares with the logons the user gave for them in this run of the program, each
// checked by the service already. The logons reach the service (QM_SET_NETWORK_SHARE_PASSWORD,
// which keeps the user and seals the password) only with the save; a cancel leaves the logons
// the service keeps as they were. A password lives here until the service took it, then it is
// wiped. In local backup mode the service keeps one destination's logon: the last one sent.
class NetworkShareCredentialStore {
public:
    struct Logon {
        wxString share;  // "//server/share"
        wxString user;
        wxString password;
    };

    explicit NetworkShareCredentialStore(bool localBackup) : m_localBackup(localBackup) {}
    ~NetworkShareCredentialStore() { Clear(); }
    NetworkShareCredentialStore(const NetworkShareCredentialStore&) = delete;
    NetworkShareCredentialStore& operator=(const NetworkShareCredentialStore&) = delete;

    // Holds `logon`, in place of one held for the same share in any letter case.
    void Add(const Logon& logon);
    // Forgets the logon held for `share` (any letter case).
    void Remove(const wxString& share);
    // The shares whose logons are held, in the order given.
    std::vector<wxString> GetShares() const;
    bool HasPending() const { return !m_pending.empty(); }
    // Sends every logon held; each then awaits its answer.
    void Save(const PipeSender& send, SaveReport& report);
    // The service's answer to the first logon sent; false when none was awaited.
    bool OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report);
    bool Awaiting() const { return !m_sent.empty(); }
    // Every logon held and awaited forgotten, passwords wiped.
    void Clear();

private:
    bool m_localBackup;
    std::vector<Logon> m_pending;  // given, not sent
    std::vector<Logon> m_sent;     // sent (passwords wiped), answers awaited in this order
};

class LocalBackupOptions {
public:
    void Load();
    bool IsModified() const;
    // The limits and the switch are written to the store; a new location goes to the service
    // (QM_SET_LOCAL_BACKUP_LOCATION), which checks it and makes its store folder.
    void Save(const PipeSender& send, SaveReport& report);
    void OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report);
    void Revert();

    Tracked<wxString> location;  // "localbackuppath": a folder, or a share set on the command line
    bool locationPending = false;
    Tracked<bool> enabled;
    Tracked<std::int64_t> maxArchiveSize;  // bytes, -1 no limit
    Tracked<std::int64_t> maxFileSizeToArchive;
    // The destination share's logon, sent by the save while local backup is on, before the
    // location, whose check needs it: the location waits for the logon's answer.
    NetworkShareCredentialStore shareLogons{true};

private:
    void SendLocation(const PipeSender& send, SaveReport& report);

    PipeSender m_send;             // of the save whose location waits for a logon
    bool m_locationWaits = false;  // for the logon's answer
};

class ProxyOptions {
public:
    // The proxy types the service knows ("proxytype").
    enum Type { Direct = 0, Manual = 1, SystemDefault = 2, AutoDetect = 3, Script = 4 };
    // How the service signs in to the proxy ("proxyauthtype"): not at all, with Kerberos as
    // the machine, or with the user name, password and domain stored here.
    enum AuthType { NoAuth = 0, Kerberos = 1, UserAndPassword = 2 };
    // Whether the user name and password are the ones the service gives the proxy.
    bool SendsCredentials() const {
        return type.Get() != Direct && authType.Get() == UserAndPassword;
    }

    void Load();
    bool IsModified() const;
    // Why the values cannot be saved (empty when they can).
    wxString Problem() const;
    void Save(const PipeSender& send, SaveReport& report);
    void OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report);
    void Revert();

    // The password field: empty unless the user typed; a typed password is held until the
    // service took it, then wiped.
    void SetPassword(const wxString& password);
    bool PasswordEdited() const { return m_passwordEdited; }
    bool PasswordPending() const { return m_passwordPending; }
    bool passwordLocked = false;

    Tracked<std::int32_t> type;
    Tracked<wxString> proxy;   // "host:port" list for the manual type
    Tracked<wxString> pacUrl;  // the configuration script's address
    Tracked<std::int32_t> authType;
    Tracked<wxString> user;
    Tracked<wxString> domain;

private:
    void WipePassword();

    wxString m_password;
    bool m_passwordEdited = false;
    bool m_passwordPending = false;
};

// The user's preferences: switches of the programs, most of them the user's own.
class PreferenceOptions {
public:
    struct Row {
        const char* name;
        bool def;
        bool userLayer;  // the user's own value, else the machine's
        const char* label;
        bool notifications = false;  // shown on the notifications page, else on preferences
        // Previewed: the program's other readers see the box's value before it is saved.
        bool held = false;
    };
    static const std::vector<Row>& Rows();

    // Holds the previewed settings at their stored values.
    void Load();
    bool IsModified() const;
    // Stores the previewed values too, and holds what the boxes show.
    void Save(SaveReport& report);
    // The previewed settings go back to their stored values.
    void Revert();
    // A box changed: a previewed setting reads as the box at once.
    void Set(const wxString& name, bool value);
    // Hiding the versions view also leaves the backup commands out of file menus, which lead to
    // it.
    void SetDisableNse(bool value);

    std::map<wxString, Tracked<bool>> values;
    // Signing in to the account's web pages without asking ("autologin"): on only while both
    // the machine's and the user's value are; the machine's off locks it unless this user may
    // write the machine's settings. Saved to both layers, as each allows.
    Tracked<bool> autoLogin;
    // The language of the programs ("mui", the user's own): a branding language code, empty for
    // the computer's language.
    Tracked<wxString> language;
    // The last save stored a new language: the programs show it when they next start.
    bool languageChanged = false;
    // The versions view of the file manager left out ("disableshellnse"): on while the
    // machine's value is, else the user's own; the machine's on locks it unless this user may
    // write the machine's settings. Saved to both layers, as each allows.
    Tracked<bool> disableNse;
    // The previewed "graylist" changed since the file selection last followed it.
    bool graylistPreviewed = false;

private:
    void SaveRow(const Row& row, SaveReport& report);
};

// The notifications page's values besides its switches: how many days ahead the account's end
// is announced (the user's own), and how much the service logs (the machine's, level and
// debug mask together).
class NotificationOptions {
public:
    enum LogChoice { NormalLog = 0, DebugLog = 1, CustomLog = 2 };
    static constexpr std::int32_t kNormalLevel = 3;
    static constexpr std::int32_t kDebugLevel = 5;
    // The mask of the debug choice: every logger.
    static wxString DebugMask();

    void Load();
    bool IsModified() const;
    void Save(SaveReport& report);
    void Revert();

    Tracked<std::int64_t> warningDays;
    Tracked<std::int32_t> logChoice;
    Tracked<wxString> logMask;  // the custom choice's; empty for the others
};

class OptionsModel {
public:
    void Load();
    bool IsModified() const;
    // Writes what changed and sends the requests; the report names what failed and the
    // requests still awaited.
    SaveReport Save(const PipeSender& send);
    // The service's answer to a request of the last save (QM_REQUEST_RESULT's value and int1);
    // a failure is added to `report`.
    void OnRequestResult(std::uint32_t id, std::uint32_t result, SaveReport& report);
    bool AwaitingResults() const;
    void Revert();

    ScheduleOptions schedule;
    ThrottleOptions throttle;
    LocalBackupOptions localBackup;
    ProxyOptions proxy;
    PreferenceOptions preferences;
    NotificationOptions notifications;
};

// The mobile network rules' options: the whole list locked ("lockusernetworkrules"), the page
// shown ("enablemobilerulestab"), and the warning of mobile connection software too old for the
// rules ("vmcupgradewarn", the user's own to turn off).
bool GetLockUserNetworkRules();
bool GetEnableMobileRulesTab();
bool GetMobileUpgradeWarn();
bool SetMobileUpgradeWarn(bool warn);

// Writes "net_connfilter" at once with `name` in or out of it; false when the write failed (the
// setting then keeps its value).
bool SetNetConnFilterEntry(const wxString& name, bool filtered);

// "disableshellnse": locked when forced, or when the machine's value is on and this user may not
// write the machine's settings. The setter writes both layers, each as it allows, and is true
// when either write succeeded.
bool IsDisableShellNseLocked();
bool SetDisableShellNse(bool disable);
bool IsNetConnFilterLocked();
wxString GetNetConnFilter();

}  // namespace brelloc::conf
