/*
 * Reads and writes the cached account facts as named values of one "cache" section, and works out
 * the user's country from the locale environment. Every accessor fetches the section from a shared
 * slot and passes it on with the value's name and, for getters, the default. Init has to fill the
 * slot before the accessors can reach stored values, and Shutdown empties it again.
 */
#include "service/settings/cachesettings.h"

#include <clocale>
#include <cstdlib>
#include <memory>

#include "service/settings/settingsaccess.h"

namespace {

// Shared by all the static accessors, which keep no copy of the section pointer; a Shutdown
// followed by Init therefore takes effect at the next call.
SettingsAccess::SectionSlot sectionSlot;

SettingsSection* section() {
    return sectionSlot.Get();
}

}  // namespace

void CacheSettings::Init() {
    sectionSlot.Make("cache", true);
}

void CacheSettings::Shutdown() {
    sectionSlot.Reset();
}

SettingsSection* CacheSettings::Section() {
    return section();
}

std::int64_t CacheSettings::GetQuota() {
    return SettingsAccess::GetInt64(section(), "quota", 0);
}
bool CacheSettings::SetQuota(std::int64_t value) {
    return SettingsAccess::SetInt64(section(), "quota", value);
}
std::int64_t CacheSettings::GetQuotaUsed() {
    return SettingsAccess::GetInt64(section(), "quotaused", 0);
}
bool CacheSettings::SetQuotaUsed(std::int64_t value) {
    return SettingsAccess::SetInt64(section(), "quotaused", value);
}
std::int64_t CacheSettings::GetBandwidth() {
    return SettingsAccess::GetInt64(section(), "bandwidth", 1048576);
}
bool CacheSettings::SetBandwidth(std::int64_t value) {
    return SettingsAccess::SetInt64(section(), "bandwidth", value);
}
std::int32_t CacheSettings::GetDataRetentionDays() {
    return SettingsAccess::GetInt(section(), "dataretention_days", 30);
}
bool CacheSettings::SetDataRetentionDays(std::int32_t value) {
    return SettingsAccess::SetInt(section(), "dataretention_days", value);
}
bool CacheSettings::SetAccountExpiration(const wxDateTime& value) {
    return SettingsAccess::SetTime(section(), "accountexpiration", value, true);
}
bool CacheSettings::SetChangeAccountAfter(const wxDateTime& value) {
    return SettingsAccess::SetTime(section(), "changeaccountafter", value, true);
}
bool CacheSettings::SetChangeWarningDays(std::int32_t value) {
    return SettingsAccess::SetInt(section(), "changewarningdays", value);
}
bool CacheSettings::SetChangeInfoDays(std::int32_t value) {
    return SettingsAccess::SetInt(section(), "changeinfodays", value);
}
bool CacheSettings::SetAcountPlanPeriod(std::int32_t value) {
    return SettingsAccess::SetInt(section(), "acountplanperiod", value);
}
bool CacheSettings::SetRenewalType(std::int32_t value) {
    return SettingsAccess::SetInt(section(), "renewaltype", value);
}
wxString CacheSettings::GetCountry() {
    // The default is an argument, so the environment is looked up on each call, even when a
    // country is stored.
    return SettingsAccess::GetString(section(), "country", GetUserCountryCode());
}
bool CacheSettings::SetCountry(const wxString& value) {
    return SettingsAccess::SetString(section(), "country", value);
}
bool CacheSettings::ResetCountry() {
    // Stores the current country as a value instead of removing the entry, so a later change of
    // locale is not followed until the next reset.
    return SettingsAccess::SetString(section(), "country", GetUserCountryCode());
}

wxString CountryCodeOfLocale(const wxString& locale) {
    // "de_DE.UTF-8@euro" shrinks to "DE.UTF-8@euro", then to "DE". Without an underscore, as in
    // "C", AfterFirst gives empty text and the fallback below applies.
    wxString territory = locale.AfterFirst('_').BeforeFirst('.').BeforeFirst('@');
    // Only the length is tested: "es_419" has three characters after the underscore and so gives
    // "US".
    return territory.length() == 2 ? territory.Upper() : wxString("US");
}

wxString GetUserCountryCode() {
    // The locale the user chose, as the C library reads it: LC_ALL, LC_MESSAGES, LANG.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        // A variable set to empty text counts as unset. The first one with text decides alone:
        // LC_ALL=C gives "US" even when LANG is de_DE.UTF-8.
        if (value && *value)
            return CountryCodeOfLocale(value);
    }
    return "US";
}
