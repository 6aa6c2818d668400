// Locale ids (LCIDs) and locale names, and the list of locale names under which the programs
// look their texts up. (The user's country is GetUserCountryCode, settings/cachesettings.h.)
//
// The system has no locale ids of its own: a static table of the ids that old settings and
// peers carry stands in for the system's locale database. Any thread; the name table is built
// once on first use behind a lock. Nothing throws but bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LocaleTable {
public:
    // The locale name of `lcid` (sort bits ignored); empty when it has none. 0x7F is the
    // invariant (empty) name, 0x400 the user's locale, 0x800 the system's.
    static std::string LcidToName(std::uint32_t lcid);
    // 4096 (custom, unspecified) for a name the table does not hold; names match exactly.
    static std::uint32_t NameToLcid(const std::string& name);
};

// The lookup list: `overrideName`, options "mui", the user's languages (LANGUAGE, LC_MESSAGES or
// LANG) combined with the locale, the system's locale, then the empty name, "en" and "en-US".
std::vector<std::string> GetPreferredUILanguages(const std::string& overrideName);
