/*
 * Splits language tags into parts, joins them again, and derives from them an ordered list of
 * preferred languages without duplicates. BuildPreferredUILanguages drives the rest: it reads the
 * environment, adds scripts to certain Chinese and Mongolian tags, prefers the locale's tag where
 * the language agrees, and adds each choice with its shorter forms. Earlier entries win, so the
 * order of the calls is the order of preference.
 */
#include "service/helpers/languagetag.h"

#include <algorithm>
#include <cstdlib>

namespace {

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}

// A rest after the language or script must be empty or "-" and at least two more characters.
bool restMalformed(const std::string& rest) {
    // Passing this check also guarantees that rest[1] and rest[2] can be read, which
    // ParseLanguageTag relies on.
    return rest.size() <= 2 || rest[0] != '-';
}

void addOnce(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end())
        list.push_back(name);
}

std::string posixToTag(std::string name) {
    // Cuts the encoding and modifier: "de_DE.UTF-8@euro" becomes "de-DE", while "C.UTF-8" becomes
    // "C" and so gives no tag.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return {};
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// Cuts the text from both ends: "de-DE_phoneb" gives language "de", sort "phoneb" and region "DE".
// An underscore is looked for only after the first dash. On false, the language and any sort found
// are still set.
bool ParseLanguageTag(const std::string& text, LanguageTag& tag) {
    tag = LanguageTag{};
    const size_t dash = text.find('-');
    tag.language = text.substr(0, dash);
    std::string rest = dash == std::string::npos ? std::string() : text.substr(dash);
    const size_t underscore = rest.rfind('_');
    if (underscore != std::string::npos) {
        tag.sort = rest.substr(underscore + 1);
        rest.erase(underscore);
    }
    if (rest.empty())
        return true;
    if (restMalformed(rest))
        return false;
    // An upper-case letter followed by a lower-case one marks a script, so "Hant" is taken as one
    // and "TW" falls through to the region.
    if (isUpper(rest[1]) && isLower(rest[2])) {
        const size_t end = rest.find('-', 1);
        tag.script = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        if (rest.empty())
            return true;
        if (restMalformed(rest))
            return false;
    }
    const size_t next = rest.find('-', 1);
    tag.region = rest.substr(1, next == std::string::npos ? std::string::npos : next - 1);
    // Everything after the region is kept as one piece, further dashes included.
    if (next != std::string::npos)
        tag.extension = rest.substr(next + 1);
    return true;
}

std::string ComposeLanguageTag(const LanguageTag& tag) {
    std::string text = tag.language;
    if (!tag.script.empty())
        text += "-" + tag.script;
    if (!tag.region.empty()) {
        text += "-" + tag.region;
        // Written only after a region: without one, parsing the text again would take the
        // extension for the region.
        if (!tag.extension.empty())
            text += "-" + tag.extension;
    }
    if (!tag.sort.empty())
        text += "_" + tag.sort;
    return text;
}

// "zh-TW" becomes "zh-Hant-TW" and "zh-CN" becomes "zh-Hans-CN". Malformed tags, tags that already
// have a script and a plain "zh" come back unchanged.
std::string NormalizeLanguageTag(const std::string& text) {
    LanguageTag tag;
    if (!ParseLanguageTag(text, tag) || !tag.script.empty())
        return text;
    if (tag.language == "mn" && tag.region == "MN") {
        tag.script = "Cyrl";
    } else if (tag.language == "zh" && (tag.region == "CN" || tag.region == "SG")) {
        tag.script = "Hans";
    } else if (tag.language == "zh" &&
               (tag.region == "HK" || tag.region == "MO" || tag.region == "TW")) {
        tag.script = "Hant";
    } else {
        return text;
    }
    return ComposeLanguageTag(tag);
}

std::string CombineUiAndLocaleTag(const std::string& ui, const std::string& locale) {
    LanguageTag uiTag, localeTag;
    // The results can be ignored because the language part is set even for a malformed tag. With
    // locale "de-AT", "de" gives "de-AT" but "fr" stays "fr".
    ParseLanguageTag(ui, uiTag);
    ParseLanguageTag(locale, localeTag);
    return uiTag.language == localeTag.language ? locale : ui;
}

void AddLanguageWithFallbacks(std::vector<std::string>& list, const std::string& text) {
    LanguageTag tag;
    if (!ParseLanguageTag(text, tag))
        return;
    tag.sort.clear();
    addOnce(list, ComposeLanguageTag(tag));
    // Clears the narrowest part first, so "zh-Hant-TW" adds itself, then "zh-Hant", then "zh".
    for (std::string* part : {&tag.extension, &tag.region, &tag.script}) {
        if (part->empty())
            continue;
        part->clear();
        addOnce(list, ComposeLanguageTag(tag));
    }
}

std::vector<std::string> UserLanguagesFromEnvironment(std::string& locale) {
    // The first variable that is not empty decides: LC_ALL, then LC_MESSAGES, then LANG.
    std::string posixLocale = environment("LC_ALL");
    if (posixLocale.empty())
        posixLocale = environment("LC_MESSAGES");
    if (posixLocale.empty())
        posixLocale = environment("LANG");
    locale = posixToTag(posixLocale);

    std::vector<std::string> languages;
    // As gettext does, LANGUAGE is ignored while the locale is "C".
    if (!locale.empty()) {
        const std::string list = environment("LANGUAGE");
        size_t start = 0;
        while (start <= list.size()) {
            // With no further colon, find returns npos and min turns it into the list's end; the
            // step past `end` then finishes the loop. Empty entries, as in "de::fr", are dropped.
            const size_t end = std::min(list.find(':', start), list.size());
            const std::string tag = posixToTag(list.substr(start, end - start));
            if (!tag.empty())
                addOnce(languages, tag);
            start = end + 1;
        }
        // Reached when LANGUAGE is unset or names nothing usable.
        if (languages.empty())
            languages.push_back(locale);
    }
    return languages;
}

// Order of preference: override, `mui`, the user's languages, the system locale, then English.
std::vector<std::string> BuildPreferredUILanguages(const std::string& overrideName,
                                                   const std::string& mui,
                                                   const std::string& systemLocale) {
    std::vector<std::string> list;
    if (!overrideName.empty())
        AddLanguageWithFallbacks(list, overrideName);
    if (!mui.empty())
        AddLanguageWithFallbacks(list, mui);
    std::string localeTag;
    const std::vector<std::string> languages = UserLanguagesFromEnvironment(localeTag);
    const std::string locale = NormalizeLanguageTag(localeTag);
    for (const std::string& language : languages) {
        const std::string ui = NormalizeLanguageTag(language);
        const std::string chosen = CombineUiAndLocaleTag(ui, locale);
        AddLanguageWithFallbacks(list, chosen);
        // The language as the user gave it still follows when the locale's tag took its place.
        if (chosen != ui)
            AddLanguageWithFallbacks(list, ui);
    }
    // The system's language is its locale's: combining the two changes nothing.
    if (!systemLocale.empty())
        AddLanguageWithFallbacks(list, NormalizeLanguageTag(systemLocale));
    // Added without a duplicate check, so there is always an empty entry after the preferred
    // languages. English forms already listed before it are not repeated behind it.
    list.emplace_back();
    AddLanguageWithFallbacks(list, "en");
    AddLanguageWithFallbacks(list, "en-US");
    return list;
}
