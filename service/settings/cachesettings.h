// Accessors of the "cache" section: account facts the service learns from the server (quota
// and use, bandwidth, plan dates, country, retention). Named as the other families:
// "dataretention_days" -> CacheSettings::GetDataRetentionDays. Machine layer only; getters
// never fail, setters return whether the registry write succeeded. Init creates the section
// (machine protection scope) at start-up; Shutdown deletes it.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

#include "service/settings/settingssection.h"

class CacheSettings {
public:
    static void Init();
    static void Shutdown();
    static SettingsSection* Section();

    static std::int64_t GetQuota();
    static bool SetQuota(std::int64_t value);
    static std::int64_t GetQuotaUsed();
    static bool SetQuotaUsed(std::int64_t value);
    static std::int64_t GetBandwidth();  // bits per second; 1048576 when unknown
    static bool SetBandwidth(std::int64_t value);
    static std::int32_t GetDataRetentionDays();  // 30 when unknown
    static bool SetDataRetentionDays(std::int32_t value);
    // An invalid time is stored as empty text.
    static bool SetAccountExpiration(const wxDateTime& value);
    static bool SetChangeAccountAfter(const wxDateTime& value);
    static bool SetChangeWarningDays(std::int32_t value);
    static bool SetChangeInfoDays(std::int32_t value);
    static bool SetAcountPlanPeriod(std::int32_t value);  // "acountplanperiod", so spelled
    static bool SetRenewalType(std::int32_t value);
    // Two-letter country code; the default and the reset value are the user's own country
    // (the locale's territory).
    static wxString GetCountry();
    static bool SetCountry(const wxString& value);
    static bool ResetCountry();
};

// The territory of a POSIX locale name ("DE" of "de_DE.UTF-8"), or "US" when it names none.
wxString CountryCodeOfLocale(const wxString& locale);
// The territory of the process's locale, or "US" when it names none.
wxString GetUserCountryCode();
