/*
 * Translates between numeric locale ids and locale names using three constant tables, and supplies
 * the system's locale to the lookup list. An id is turned into a name by rule: special ids first,
 * then the fixed names, then language plus country. The reverse direction has no rule of its own;
 * it runs the known ids through the forward one and keeps the results in a map, so a change to a
 * table shows in both directions. The special ids for the user's and the system's locale are
 * worked out at the call and are not in that map.
 */
#include "service/helpers/localetable.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/machineinfo.h"
#include "service/helpers/languagetag.h"
#include "service/settings/optionssettings.h"

namespace {

// The columns depend on the table: a full id with a full name in kFixedNames, a primary language
// with its code in kLanguages, a full id with only a country code in kCountries.
struct Entry {
    std::uint32_t lcid;
    const char* name;
};

// Names that differ from the language-country rule or carry a script.
constexpr Entry kFixedNames[] = {
    {1028, "zh-Hant-TW"}, {1044, "nb-NO"},      {1064, "tg-Cyrl-TJ"}, {1068, "az-Latn-AZ"},
    {1070, "wen-DE"},     {1091, "uz-Latn-UZ"}, {1104, "mn-Cyrl-MN"}, {1111, "kok-IN"},
    {1114, "syr-SY"},     {1117, "iu-Cans-CA"}, {1124, "fil-PH"},     {1128, "ha-Latn-NG"},
    {1131, "quz-BO"},     {1132, "nso-ZA"},     {1146, "arn-CL"},     {1148, "moh-CA"},
    {1156, "gsw-FR"},     {1157, "sah-RU"},     {1158, "qut-GT"},     {1164, "gbz-AF"},
    {2052, "zh-Hans-CN"}, {2074, "sr-Latn-CS"}, {2092, "az-Cyrl-AZ"}, {2094, "dsb-DE"},
    {2115, "uz-Cyrl-UZ"}, {2128, "mn-Mong-CN"}, {2141, "iu-Latn-CA"}, {2143, "tmz-Latn-DZ"},
    {2155, "quz-EC"},     {3076, "zh-Hant-HK"}, {3098, "sr-Cyrl-CS"}, {3179, "quz-PE"},
    {4100, "zh-Hans-SG"}, {4122, "hr-BA"},      {4155, "smj-NO"},     {5124, "zh-Hant-MO"},
    {5146, "bs-Latn-BA"}, {5179, "smj-SE"},     {6170, "sr-Latn-BA"}, {6203, "sma-NO"},
    {7194, "sr-Cyrl-BA"}, {7227, "sma-SE"},     {8218, "bs-Cyrl-BA"}, {8251, "sms-FI"},
    {9275, "smn-FI"},     {30746, "bs"},        {31748, "zh-Hant"},   {31770, "sr"},
};

// Primary languages (the low ten bits) with a two-letter name.
constexpr Entry kLanguages[] = {
    {0x01, "ar"}, {0x02, "bg"}, {0x03, "ca"}, {0x04, "zh"}, {0x05, "cs"}, {0x06, "da"},
    {0x07, "de"}, {0x08, "el"}, {0x09, "en"}, {0x0A, "es"}, {0x0B, "fi"}, {0x0C, "fr"},
    {0x0D, "he"}, {0x0E, "hu"}, {0x0F, "is"}, {0x10, "it"}, {0x11, "ja"}, {0x12, "ko"},
    {0x13, "nl"}, {0x14, "nb"}, {0x15, "pl"}, {0x16, "pt"}, {0x18, "ro"}, {0x19, "ru"},
    {0x1A, "hr"}, {0x1B, "sk"}, {0x1C, "sq"}, {0x1D, "sv"}, {0x1E, "th"}, {0x1F, "tr"},
    {0x21, "id"}, {0x22, "uk"}, {0x23, "be"}, {0x24, "sl"}, {0x25, "et"}, {0x26, "lv"},
    {0x27, "lt"}, {0x29, "fa"}, {0x2A, "vi"}, {0x2D, "eu"}, {0x36, "af"}, {0x38, "fo"},
    {0x39, "hi"}, {0x3E, "ms"}, {0x41, "sw"}, {0x56, "gl"},
};

// The country of each language-and-sub-language pair the table knows.
constexpr Entry kCountries[] = {
    {0x0401, "SA"}, {0x0402, "BG"}, {0x0403, "ES"}, {0x0405, "CZ"}, {0x0406, "DK"}, {0x0407, "DE"},
    {0x0408, "GR"}, {0x0409, "US"}, {0x040A, "ES"}, {0x040B, "FI"}, {0x040C, "FR"}, {0x040D, "IL"},
    {0x040E, "HU"}, {0x040F, "IS"}, {0x0410, "IT"}, {0x0411, "JP"}, {0x0412, "KR"}, {0x0413, "NL"},
    {0x0415, "PL"}, {0x0416, "BR"}, {0x0418, "RO"}, {0x0419, "RU"}, {0x041A, "HR"}, {0x041B, "SK"},
    {0x041C, "AL"}, {0x041D, "SE"}, {0x041E, "TH"}, {0x041F, "TR"}, {0x0421, "ID"}, {0x0422, "UA"},
    {0x0423, "BY"}, {0x0424, "SI"}, {0x0425, "EE"}, {0x0426, "LV"}, {0x0427, "LT"}, {0x0429, "IR"},
    {0x042A, "VN"}, {0x042D, "ES"}, {0x0436, "ZA"}, {0x0438, "FO"}, {0x0439, "IN"}, {0x043E, "MY"},
    {0x0441, "KE"}, {0x0456, "ES"}, {0x0801, "IQ"}, {0x0807, "CH"}, {0x0809, "GB"}, {0x080A, "MX"},
    {0x080C, "BE"}, {0x0810, "CH"}, {0x0813, "BE"}, {0x0816, "PT"}, {0x081D, "FI"}, {0x0C01, "EG"},
    {0x0C07, "AT"}, {0x0C09, "AU"}, {0x0C0A, "ES"}, {0x0C0C, "CA"}, {0x1007, "LU"}, {0x1009, "CA"},
    {0x100C, "CH"}, {0x1407, "LI"}, {0x1409, "NZ"}, {0x140C, "LU"}, {0x1809, "IE"}, {0x1C09, "ZA"},
    {0x2C0A, "AR"}, {0x4009, "IN"}, {0x4809, "SG"},
};

// Scans from the front, so the tables need no particular order; null means the id is absent.
template <size_t N>
const char* find(const Entry (&table)[N], std::uint32_t lcid) {
    for (const Entry& e : table) {
        if (e.lcid == lcid)
            return e.name;
    }
    return nullptr;
}

// Only the output argument matters here; the returned language list is dropped.
std::string userLocaleTag() {
    std::string locale;
    UserLanguagesFromEnvironment(locale);
    return locale;
}

std::string systemLocaleTag() {
    std::string name = platform::systemLocaleName();
    // The encoding and modifier must go before the comparison below, so that "C.UTF-8" also counts
    // as "C". "de_DE.UTF-8@euro" becomes "de_DE" and finally "de-DE"; a name with neither suffix
    // is kept whole, as substr accepts npos.
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return std::string();
    for (char& c : name) {
        if (c == '_')
            c = '-';
    }
    return name;
}

std::map<std::string, std::uint32_t> buildNameTable() {
    std::map<std::string, std::uint32_t> table;
    std::vector<std::uint32_t> lcids;
    for (const Entry& e : kFixedNames)
        lcids.push_back(e.lcid);
    for (const Entry& e : kCountries)
        lcids.push_back(e.lcid);
    // Several ids can claim one short name and the last write wins, so ascending order leaves the
    // highest id. "sr-CS" is written by 2074 (sr-Latn-CS) and then by 3098 (sr-Cyrl-CS), and stays
    // 3098.
    std::sort(lcids.begin(), lcids.end());
    for (std::uint32_t lcid : lcids) {
        const std::string name = LocaleTable::LcidToName(lcid);
        if (!name.empty()) {
            table[name] = lcid;
            LanguageTag tag;
            // A name with a script is also filed without its region and without its script:
            // "zh-Hans-CN" can be found as "zh-Hans" and "zh-CN" too.
            if (ParseLanguageTag(name, tag) && !tag.script.empty()) {
                table[tag.language + "-" + tag.script] = lcid;
                table[tag.language + "-" + tag.region] = lcid;
            }
        }
        // Files the bare language under its primary id, so 0x0407 also yields "de" as 0x07.
        // Repeating this for 0x0807 writes the same value again.
        const std::string primary = LocaleTable::LcidToName(lcid & 0x3FF);
        if (!primary.empty())
            table[primary] = lcid & 0x3FF;
    }
    // Must be applied after the loop, to replace short names that ended at a higher id: "zh-Hans"
    // would otherwise be 4100 (Singapore) instead of 2052, and "sr-Latn" 6170 instead of 2074. The
    // empty name gets its id only here, because the loop skips empty names.
    const Entry overrides[] = {
        {127, ""},
        {3098, "sr-Cyrl"},
        {2074, "sr-Latn"},
        {2052, "zh-Hans"},
        {31748, "zh-Hant"},
        {30746, "bs"},
        {31770, "sr"},
        {8218, "bs-Cyrl"},
        {8218, "bs-Cyrl-BA"},
        {2094, "dsb-DE"},
        {1070, "wen-DE"},
        {4122, "hr-BA"},
        {5146, "bs-Latn"},
        {5146, "bs-Latn-BA"},
        {7194, "sr-Cyrl-BA"},
        {6170, "sr-Latn-BA"},
    };
    for (const Entry& e : overrides)
        table[e.name] = e.lcid;
    return table;
}

}  // namespace

std::string LocaleTable::LcidToName(std::uint32_t lcid) {
    lcid &= 0xFFFF;  // the sort bits do not change the name
    if (lcid == 0x7F)
        return std::string();
    if (lcid == 0x400)
        return userLocaleTag();
    if (lcid == 0x800)
        return systemLocaleTag();
    // Has to precede the split into language and country: 31770 has the low bits 0x1A, which
    // kLanguages calls "hr", but its name is "sr".
    if (const char* fixed = find(kFixedNames, lcid))
        return fixed;
    const char* language = find(kLanguages, lcid & 0x3FF);
    if (language == nullptr)
        return std::string();
    // The bits above the low ten. 0x0409 gives 1 and goes on to the country; 0x07 gives 0 and
    // 0x7C09 gives 31, and both return the bare language.
    const std::uint32_t subLanguage = lcid >> 10;
    if (subLanguage < 1 || subLanguage > 29)
        return language;
    const char* country = find(kCountries, lcid);
    // A sub-language in range but without a known country gives an empty name, not the bare
    // language: 0x3409 is empty although 0x09 is "en".
    return country ? std::string(language) + "-" + country : std::string();
}

std::uint32_t LocaleTable::NameToLcid(const std::string& name) {
    static std::once_flag once;
    static std::map<std::string, std::uint32_t> table;
    // If building throws, the flag stays unset and the next call tries again. Once built, the map
    // is only read, so the lookup below takes no lock.
    std::call_once(once, [] { table = buildNameTable(); });
    auto found = table.find(name);
    return found == table.end() ? 0x1000 : found->second;
}

std::vector<std::string> GetPreferredUILanguages(const std::string& overrideName) {
    return BuildPreferredUILanguages(overrideName, OptionsSettings::GetMui().utf8_string(),
                                     systemLocaleTag());
}
