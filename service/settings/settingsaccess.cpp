/*
 * Puts a null check in front of the section object's typed reads and writes, so accessor families
 * can call it at any time without testing their slot. Booleans, numbers and strings go through the
 * section's own getters, which can look at the user layer first; lists and deletions work on the
 * machine key alone. Times have no storage type of their own: they are formatted to text, stored
 * as strings and parsed again on reading.
 */
#include "service/settings/settingsaccess.h"

#include <wx/log.h>

#include "service/settings/logsilence.h"

namespace SettingsAccess {

bool GetBool(SettingsSection* section, const char* name, bool def, bool userFirst) {
    return section ? section->GetBool(name, def, userFirst) : def;
}

bool SetBool(SettingsSection* section, const char* name, bool value) {
    return section && section->SetBool(name, value);
}

std::int32_t GetInt(SettingsSection* section, const char* name, std::int32_t def, bool userFirst) {
    return section ? section->GetInt(name, def, userFirst) : def;
}

bool SetInt(SettingsSection* section, const char* name, std::int32_t value) {
    return section && section->SetInt(name, value);
}

std::int64_t GetInt64(SettingsSection* section, const char* name, std::int64_t def,
                      bool userFirst) {
    return section ? section->GetInt64(name, def, userFirst) : def;
}

bool SetInt64(SettingsSection* section, const char* name, std::int64_t value) {
    return section && section->SetInt64(name, value);
}

wxString GetString(SettingsSection* section, const char* name, const wxString& def,
                   bool userFirst) {
    return section ? section->GetString(name, def, userFirst) : def;
}

bool SetString(SettingsSection* section, const char* name, const wxString& value) {
    return section && section->SetString(name, value);
}

wxArrayString GetList(SettingsSection* section, const char* name, const wxArrayString& def) {
    if (!section)
        return def;
    wxArrayString value;
    // A stored empty list counts as found and is returned empty; the default stands in only for a
    // value that is missing or of another type.
    if (section->ReadList(section->MachineKey(), name, value))
        return value;
    return def;
}

bool SetList(SettingsSection* section, const char* name, const wxArrayString& value,
             bool deleteWhenEmpty) {
    if (!section)
        return false;
    // After the removal GetList gives its default again, whereas a stored empty list would read as
    // empty.
    if (deleteWhenEmpty && value.empty())
        return section->DeleteValue(section->MachineKey(), name);
    return section->WriteList(section->MachineKey(), name, value);
}

bool DeleteValue(SettingsSection* section, const char* name) {
    return section && section->DeleteValue(section->MachineKey(), name);
}

bool IsForced(SettingsSection* section, const char* name) {
    return section && section->IsForced(name);
}

bool IsReadOnly(SettingsSection* section) {
    // No section counts as read-only, in line with the setters, which fail without one. Otherwise
    // the answer is the section's remembered probe, not a fresh one.
    return !section || section->IsReadOnlyCached();
}

std::pair<std::string, std::string> GetSecretPair(SettingsSection* section, const char* keyName,
                                                  const char* secretName) {
    if (!section)
        return {};
    return {section->GetEncryptedString(keyName, wxString()).utf8_string(),
            section->GetEncryptedString(secretName, wxString()).utf8_string()};
}

bool SetSecretPair(SettingsSection* section, const char* keyName, const char* secretName,
                   const std::string& key, const std::string& secret) {
    if (!section)
        return false;
    // Both writes are tried before the results are combined, so after a false result one of the
    // two may still have been stored.
    bool keyWritten = section->SetEncryptedString(keyName, wxString::FromUTF8(key));
    bool secretWritten = section->SetEncryptedString(secretName, wxString::FromUTF8(secret));
    return keyWritten && secretWritten;
}

wxString FormatTime(const wxDateTime& value) {
    return value.Format("%Y-%m-%d %H:%M:%S");
}

wxDateTime ParseTime(const wxString& text) {
    wxDateTime value;
    wxString::const_iterator end;
    // The end position is not looked at, so text after a readable date and time does not make the
    // value invalid.
    if (text.empty() || !value.ParseDateTime(text, &end))
        return wxDateTime();
    return value;
}

wxDateTime GetTime(SettingsSection* section, const char* name, TimeFallback fallback, bool silent) {
    wxDateTime value;
    {
        // The optional lets the silence be conditional and still last until the end of this block,
        // past the parsing.
        std::optional<ScopedLogSilence> quiet;
        if (silent)
            quiet.emplace();
        value = ParseTime(GetString(section, name, wxString()));
    }
    if (value.IsValid())
        return value;
    // Reached alike for a null section and for a missing, empty or unreadable value; the caller
    // cannot tell these apart.
    switch (fallback) {
        case TimeFallback::Epoch:
            return wxDateTime(static_cast<time_t>(0));
        case TimeFallback::Now:
            return wxDateTime::Now();
        case TimeFallback::Invalid:
            break;
    }
    return wxDateTime();
}

bool SetTime(SettingsSection* section, const char* name, const wxDateTime& value,
             bool emptyWhenInvalid) {
    // Without emptyWhenInvalid, an invalid time returns false and the stored value stays.
    if (!value.IsValid())
        return emptyWhenInvalid && SetString(section, name, wxString());
    return SetString(section, name, FormatTime(value));
}

}  // namespace SettingsAccess
