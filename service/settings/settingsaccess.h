// The few typed operations that every accessor family is made of: one value name, one type,
// one default, on one section object. A null section (its family's Init has not run) reads as
// the default and refuses writes.
//
// Times are stored as REG_SZ "%Y-%m-%d %H:%M:%S" in local time and read with the toolkit's
// free-form parser; a time that is missing or does not parse gives the caller's fallback.
//
// Thread safety and errors: those of SettingsSection.
#pragma once

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "service/settings/settingssection.h"

namespace SettingsAccess {

// One process-wide section object of an accessor family: made by the family's Init (a second
// call does nothing), deleted by its Shutdown.
class SectionSlot {
public:
    void Make(const char* name, bool protectForMachine) {
        if (!m_section)
            m_section = std::make_unique<SettingsSection>(name, protectForMachine);
    }
    void Reset() { m_section.reset(); }
    SettingsSection* Get() const { return m_section.get(); }

private:
    std::unique_ptr<SettingsSection> m_section;
};

enum class TimeFallback { Invalid, Epoch, Now };

bool GetBool(SettingsSection* section, const char* name, bool def, bool userFirst = false);
bool SetBool(SettingsSection* section, const char* name, bool value);
std::int32_t GetInt(SettingsSection* section, const char* name, std::int32_t def,
                    bool userFirst = false);
bool SetInt(SettingsSection* section, const char* name, std::int32_t value);
std::int64_t GetInt64(SettingsSection* section, const char* name, std::int64_t def,
                      bool userFirst = false);
bool SetInt64(SettingsSection* section, const char* name, std::int64_t value);
wxString GetString(SettingsSection* section, const char* name, const wxString& def,
                   bool userFirst = false);
bool SetString(SettingsSection* section, const char* name, const wxString& value);
// The stored list, or `def` (then cached as the machine layer's value).
wxArrayString GetList(SettingsSection* section, const char* name, const wxArrayString& def);
// With `deleteWhenEmpty`, an empty list removes the value instead.
bool SetList(SettingsSection* section, const char* name, const wxArrayString& value,
             bool deleteWhenEmpty);
bool DeleteValue(SettingsSection* section, const char* name);
bool IsForced(SettingsSection* section, const char* name);
bool IsReadOnly(SettingsSection* section);

// With `silent`, a malformed value logs nothing while it is read.
wxDateTime GetTime(SettingsSection* section, const char* name, TimeFallback fallback,
                   bool silent = false);
// With `emptyWhenInvalid`, an invalid time is stored as an empty text.
bool SetTime(SettingsSection* section, const char* name, const wxDateTime& value,
             bool emptyWhenInvalid);

// A protected pair (key, secret) as UTF-8 byte strings; the setter writes the key first and
// fails when either write fails.
std::pair<std::string, std::string> GetSecretPair(SettingsSection* section, const char* keyName,
                                                  const char* secretName);
bool SetSecretPair(SettingsSection* section, const char* keyName, const char* secretName,
                   const std::string& key, const std::string& secret);

wxString FormatTime(const wxDateTime& value);
// Invalid when the text does not parse.
wxDateTime ParseTime(const wxString& text);

}  // namespace SettingsAccess
