/*
 * Backs each accessor with one value of the "state" section, held in a single file-local slot that
 * Init fills and Shutdown empties. Most definitions are generated: a macro written here is applied
 * to a row table from the header, so the same row yields both the declaration and the body. The
 * accessors written out by hand after the tables pair values, combine several of them or have side
 * effects on reading or writing. IsFullScanDue and SetContainer also reach into OptionsSettings,
 * so a state value can influence an option and the other way round. No accessor keeps a copy of a
 * value in this class; the slot is the only shared state.
 */
#include "service/settings/statesettings.h"

#include <memory>

#include "service/settings/machineidentity.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingsaccess.h"

namespace {

// The one section of the process. The slot owns it, so pointers handed out by stateSection() and
// Section() are borrowed and must not be deleted.
SettingsAccess::SectionSlot stateSectionSlot;

// Asks the slot again on each call instead of keeping the pointer, so accessors follow Init and
// Shutdown. The accessors that call the section directly test the result for null first.
SettingsSection* stateSection() {
    return stateSectionSlot.Get();
}

using SettingsAccess::TimeFallback;

wxString computerName() {
    return GetComputerNameCached();
}

}  // namespace

// Has to run before the first accessor that needs real values, because until then the slot has no
// section to give.
void StateSettings::Init() {
    stateSectionSlot.Make("state", true);
}

// A pointer obtained earlier from Section() must not be used after this call, since the slot gives
// up the section it owned.
void StateSettings::Shutdown() {
    stateSectionSlot.Reset();
}

// For callers that need the section itself; the pointer is only good until Shutdown.
SettingsSection* StateSettings::Section() {
    return stateSection();
}

// The row X(SetScan, "set_scan", true) becomes GetSetScan(), which falls back to true, and
// SetSetScan(bool). The default is pasted in as an expression, so a row such as PartnerId calls
// GetBrandedSettingsDefaults() on each read instead of once at start-up. The macros below follow
// the same pattern and differ in the value type and in which of the two accessors they produce.
#define STATE_DEFINE_GET_SET(Name, key, def)                        \
    bool StateSettings::Get##Name() {                               \
        return SettingsAccess::GetBool(stateSection(), key, def);   \
    }                                                               \
    bool StateSettings::Set##Name(bool value) {                     \
        return SettingsAccess::SetBool(stateSection(), key, value); \
    }
// A new row in the header table needs no edit here. A new table does: it needs a declaring macro
// in the class and a defining one here, with matching signatures, or the build fails at compile or
// link time.
STATE_BOOL_VALUES(STATE_DEFINE_GET_SET)
#undef STATE_DEFINE_GET_SET

#define STATE_DEFINE_CLEARED(Name, key, def)                        \
    bool StateSettings::Get##Name() {                               \
        return SettingsAccess::GetBool(stateSection(), key, def);   \
    }                                                               \
    bool StateSettings::Clear##Name() {                             \
        return SettingsAccess::SetBool(stateSection(), key, false); \
    }
STATE_CLEARED_BOOL_VALUES(STATE_DEFINE_CLEARED)
#undef STATE_DEFINE_CLEARED

#define STATE_DEFINE_MARKED(Name, key, def)                        \
    bool StateSettings::Get##Name() {                              \
        return SettingsAccess::GetBool(stateSection(), key, def);  \
    }                                                              \
    bool StateSettings::Set##Name() {                              \
        return SettingsAccess::SetBool(stateSection(), key, true); \
    }
STATE_MARKED_BOOL_VALUES(STATE_DEFINE_MARKED)
#undef STATE_DEFINE_MARKED

#define STATE_DEFINE_WRITTEN_BOOL(Name, key)                        \
    bool StateSettings::Set##Name(bool value) {                     \
        return SettingsAccess::SetBool(stateSection(), key, value); \
    }
STATE_WRITTEN_BOOL_VALUES(STATE_DEFINE_WRITTEN_BOOL)
#undef STATE_DEFINE_WRITTEN_BOOL

#define STATE_DEFINE_INT(Name, key, def)                           \
    std::int32_t StateSettings::Get##Name() {                      \
        return SettingsAccess::GetInt(stateSection(), key, def);   \
    }                                                              \
    bool StateSettings::Set##Name(std::int32_t value) {            \
        return SettingsAccess::SetInt(stateSection(), key, value); \
    }
STATE_INT_VALUES(STATE_DEFINE_INT)
#undef STATE_DEFINE_INT

#define STATE_DEFINE_INT64(Name, key, def)                           \
    std::int64_t StateSettings::Get##Name() {                        \
        return SettingsAccess::GetInt64(stateSection(), key, def);   \
    }                                                                \
    bool StateSettings::Set##Name(std::int64_t value) {              \
        return SettingsAccess::SetInt64(stateSection(), key, value); \
    }
STATE_INT64_VALUES(STATE_DEFINE_INT64)
#undef STATE_DEFINE_INT64

#define STATE_DEFINE_TEXT(Name, key, def)                             \
    wxString StateSettings::Get##Name() {                             \
        return SettingsAccess::GetString(stateSection(), key, def);   \
    }                                                                 \
    bool StateSettings::Set##Name(const wxString& value) {            \
        return SettingsAccess::SetString(stateSection(), key, value); \
    }
STATE_TEXT_VALUES(STATE_DEFINE_TEXT)
#undef STATE_DEFINE_TEXT

#define STATE_DEFINE_READ_TEXT(Name, key, def)                      \
    wxString StateSettings::Get##Name() {                           \
        return SettingsAccess::GetString(stateSection(), key, def); \
    }
STATE_READ_TEXT_VALUES(STATE_DEFINE_READ_TEXT)
#undef STATE_DEFINE_READ_TEXT

#define STATE_DEFINE_WRITTEN_TEXT(Name, key)                          \
    bool StateSettings::Set##Name(const wxString& value) {            \
        return SettingsAccess::SetString(stateSection(), key, value); \
    }
STATE_WRITTEN_TEXT_VALUES(STATE_DEFINE_WRITTEN_TEXT)
#undef STATE_DEFINE_WRITTEN_TEXT

#define STATE_DEFINE_LIST(Name, key, deleteWhenEmpty)                                \
    wxArrayString StateSettings::Get##Name() {                                       \
        return SettingsAccess::GetList(stateSection(), key, wxArrayString());        \
    }                                                                                \
    bool StateSettings::Set##Name(const wxArrayString& value) {                      \
        return SettingsAccess::SetList(stateSection(), key, value, deleteWhenEmpty); \
    }
STATE_LIST_VALUES(STATE_DEFINE_LIST)
#undef STATE_DEFINE_LIST

#define STATE_DEFINE_TIME(Name, key, fallback, silent)                                       \
    wxDateTime StateSettings::Get##Name() {                                                  \
        return SettingsAccess::GetTime(stateSection(), key, TimeFallback::fallback, silent); \
    }                                                                                        \
    bool StateSettings::Set##Name(const wxDateTime& value) {                                 \
        return SettingsAccess::SetTime(stateSection(), key, value, false);                   \
    }
STATE_TIME_VALUES(STATE_DEFINE_TIME)
#undef STATE_DEFINE_TIME

#define STATE_DEFINE_WRITTEN_TIME(Name, key, emptyWhenInvalid)                        \
    bool StateSettings::Set##Name(const wxDateTime& value) {                          \
        return SettingsAccess::SetTime(stateSection(), key, value, emptyWhenInvalid); \
    }
STATE_WRITTEN_TIME_VALUES(STATE_DEFINE_WRITTEN_TIME)
#undef STATE_DEFINE_WRITTEN_TIME

#define STATE_DEFINE_SECRET(Name, key)                                                            \
    wxString StateSettings::Get##Name() {                                                         \
        return stateSection() ? stateSection()->GetEncryptedString(key, wxString()) : wxString(); \
    }                                                                                             \
    bool StateSettings::Set##Name(const wxString& value) {                                        \
        return stateSection() && stateSection()->SetEncryptedString(key, value);                  \
    }
STATE_SECRET_TEXT_VALUES(STATE_DEFINE_SECRET)
#undef STATE_DEFINE_SECRET

#define STATE_DEFINE_WRITTEN_SECRET(Name, key)                                   \
    bool StateSettings::Set##Name(const wxString& value) {                       \
        return stateSection() && stateSection()->SetEncryptedString(key, value); \
    }
STATE_WRITTEN_SECRET_TEXT_VALUES(STATE_DEFINE_WRITTEN_SECRET)
#undef STATE_DEFINE_WRITTEN_SECRET

wxDateTime StateSettings::GetLastRebase() {
    return SettingsAccess::GetTime(stateSection(), "lastrebase", TimeFallback::Invalid);
}

// The final argument lets an invalid time clear the record, after which GetLastRebase gives an
// invalid time again.
bool StateSettings::SetLastRebase(const wxDateTime& value) {
    // The same value as "lastrebase": names match without regard to case.
    return SettingsAccess::SetTime(stateSection(), value.IsValid() ? "LastRebase" : "lastrebase",
                                   value, true);
}

// Reading can write: the first call without a usable date fixes the current time as the date, and
// later calls return that stored time. The result of the write is ignored, so if it fails the
// caller still gets a valid time, but the next call starts again from a later one.
wxDateTime StateSettings::GetSuspendedDate() {
    wxDateTime value =
        SettingsAccess::GetTime(stateSection(), "suspended_date", TimeFallback::Invalid);
    if (value.IsValid())
        return value;
    wxDateTime now = wxDateTime::Now();
    SetSuspendedDate(now);
    return now;
}

// Storing an invalid time works as a reset, because the next GetSuspendedDate finds nothing usable
// and stamps the current time.
bool StateSettings::SetSuspendedDate(const wxDateTime& value) {
    return SettingsAccess::SetTime(stateSection(), "suspended_date", value, true);
}

// The default 0 means 1970 to IsFullScanDue, far outside its ten-day window, so a machine without
// a recorded recovery keeps its configured scan frequency.
std::int64_t StateSettings::GetLastChangesRecovered() {
    return SettingsAccess::GetInt(stateSection(), "last_changes_recovered", 0);
}

bool StateSettings::SetLastChangesRecovered(std::int64_t seconds) {
    return SettingsAccess::SetInt64(stateSection(), "last_changes_recovered", seconds);
}

std::int32_t StateSettings::GetDataSeedMode() {
    return SettingsAccess::GetInt(stateSection(), "dataseedmode", 0);
}

bool StateSettings::SetDataSeedMode(std::int32_t value) {
    return SettingsAccess::SetInt(stateSection(), "dataseedmode", value);
}

bool StateSettings::SetLastSuccessfulBackupFiles(std::int64_t value) {
    return SettingsAccess::SetInt64(stateSection(), "last_successful_backup_files", value);
}

bool StateSettings::SetFileStatesInitialized() {
    return SettingsAccess::SetBool(stateSection(), "file_states_initialized", true);
}

// Removes the value instead of writing 0, so afterwards the mark is absent, not false.
bool StateSettings::DeleteFileStatesInitialized() {
    return SettingsAccess::DeleteValue(stateSection(), "file_states_initialized");
}

bool StateSettings::SetFilesystemTableFixed() {
    return SettingsAccess::SetBool(stateSection(), "filesystem_table_fixed", true);
}

// Without a section the && stops before the call, so nothing is written and the result is false.
bool StateSettings::SetCredExpiredShowForAllUsers() {
    return stateSection() && stateSection()->SetForAllUserStates("cred_expired_show");
}

// The number is turned into text because the protected store is written through a string call: 12
// is encrypted as "12".
bool StateSettings::SetAuthChannel(long value) {
    return stateSection() &&
           stateSection()->SetEncryptedString("auth_channel", wxString::Format("%ld", value));
}

// The UTF-8 temporary lives until the end of the full expression, which keeps the c_str() pointer
// valid during the call. Saving that pointer in a variable first would leave it dangling.
wxArrayString StateSettings::GetStringList(const wxString& name, const wxArrayString& def) {
    return SettingsAccess::GetList(stateSection(), name.utf8_string().c_str(), def);
}

// One non-empty list among target, pending and used network storage is enough. The seeding mode is
// not consulted, so work can remain even when "dataseedmode" is 0.
bool StateSettings::HasDataSeedWork() {
    return !GetDataSeedTarget().empty() || !GetDataSeedPending().empty() ||
           !GetDataSeedNasUsed().empty();
}

bool StateSettings::IsFullScanDue() {
    return IsFullScanDue(wxDateTime::Now());
}

// The allowed gap is one day short of the frequency, plus 59 minutes. With a frequency of 7 and no
// recent recovery, a scan is due 144 hours 59 minutes after the last one; with 1 it is due after
// 59 minutes. The moment itself counts as due.
bool StateSettings::IsFullScanDue(const wxDateTime& now) {
    std::int64_t days = OptionsSettings::GetScanFrequency();
    wxDateTime last = GetLastScan();
    std::int64_t recovered = GetLastChangesRecovered();
    wxDateTime tenDaysAgo = now - wxTimeSpan::Hours(240);
    // A recovery within the last ten days (240 hours) shortens longer frequencies to 2, giving a
    // gap of 24 hours 59 minutes, and never lengthens a shorter one. Otherwise 0 and negative
    // frequencies are raised to 1, which keeps the due time from falling before the last scan.
    if (wxDateTime(static_cast<time_t>(recovered)) > tenDaysAgo && days > 2)
        days = 2;
    else if (days < 2)
        days = 1;
    wxDateTime due = last + wxTimeSpan::Hours(24 * days - 24) + wxTimeSpan::Minutes(59);
    return now >= due;
}

// Partner 12 with user "demo" gives "12 demo"; -1 stands for no partner. A missing partner id
// takes the branded default, so the prefix can appear without a stored id.
wxString StateSettings::GetLoginName() {
    std::int32_t partner = GetPartnerId();
    wxString user = GetUsername();
    return partner != -1 ? wxString::Format("%d %s", partner, user) : user;
}

std::pair<std::string, std::string> StateSettings::GetRestoreToken() {
    return SettingsAccess::GetSecretPair(stateSection(), "restoreTokenKey", "restoreTokenSecret");
}

// The two value names must stay the same as in GetRestoreToken, since the pair is only found again
// under them.
bool StateSettings::SetRestoreToken(const std::string& key, const std::string& secret) {
    return SettingsAccess::SetSecretPair(stateSection(), "restoreTokenKey", "restoreTokenSecret",
                                         key, secret);
}

std::pair<std::string, std::string> StateSettings::GetNetworkCredRestoreToken() {
    return SettingsAccess::GetSecretPair(stateSection(), "networkCredRestoreTokenKey",
                                         "networkCredRestoreTokenSecret");
}

// Uses its own pair of names, so storing this token leaves the one from SetRestoreToken untouched.
bool StateSettings::SetNetworkCredRestoreToken(const std::string& key, const std::string& secret) {
    return SettingsAccess::SetSecretPair(stateSection(), "networkCredRestoreTokenKey",
                                         "networkCredRestoreTokenSecret", key, secret);
}

// Callers should use the outputs only on true. Without a section none of them is touched; without
// a user only `user` is overwritten, with empty text; without a path all three are written and the
// result is still false. The path is stored as plain text, unlike the user and password.
bool StateSettings::GetEdsCredentials(wxString& user, wxString& path, wxString& password) {
    SettingsSection* s = stateSection();
    if (!s)
        return false;
    user = s->GetEncryptedString("eds_user", wxString());
    if (user.empty())
        return false;
    password = s->GetEncryptedString("eds_passwd", wxString());
    path = s->GetString("eds_uncpath", wxString());
    return !path.empty();
}

// The order here is path, user, password, while GetEdsCredentials takes user, path, password. All
// are wxString, so the compiler will not notice a swap.
bool StateSettings::SetEdsCredentials(const wxString& path, const wxString& user,
                                      const wxString& password) {
    SettingsSection* s = stateSection();
    // The chain stops at the first failed write and does not undo earlier ones. The path goes
    // last, so on a first store an interrupted write still reads as incomplete in
    // GetEdsCredentials.
    return s && s->SetEncryptedString("eds_user", user) &&
           s->SetEncryptedString("eds_passwd", password) && s->SetString("eds_uncpath", path);
}

std::int64_t StateSettings::GetContainer() {
    return SettingsAccess::GetInt64(stateSection(), "container", 0);
}

bool StateSettings::SetContainer(std::int64_t value) {
    // The old value must be read before the write, or the comparison below would see the new one.
    std::int64_t current = GetContainer();
    if (!SettingsAccess::SetInt64(stateSection(), "container", value))
        return false;
    // Going from 0 to 7 is a first assignment and 7 to 7 is no change, so both leave the seed work
    // alone. Going from 5 to 7 with pending entries continues below.
    if (current == 0 || current == value || GetDataSeedPending().empty())
        return true;
    // The rebase is requested only once the pending list is gone. The container is already stored
    // here, so a failed clear still reports success.
    if (!SetDataSeedPending(wxArrayString()))
        return true;
    return OptionsSettings::SetRebase(true);
}

// The computer name serves twice: as the default for a missing value and as the answer when there
// is no section.
wxString StateSettings::GetUserDisplayName() {
    return stateSection() ? stateSection()->GetEncryptedString("userdisplayname", computerName())
                          : computerName();
}

bool StateSettings::SetUserDisplayName(const wxString& value) {
    return stateSection() && stateSection()->SetEncryptedString("userdisplayname", value);
}
