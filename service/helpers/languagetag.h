// Locale names (language tags such as "sr-Latn-CS" or "de-DE_phoneb") and the list of names, in
// order of preference, under which the user's texts are looked up.
//
// All comparisons are exact (case-sensitive). Any thread may call these.
#pragma once

#include <string>
#include <vector>

struct LanguageTag {
    std::string language, script, region, extension, sort;
};

// False for a malformed tag (the parts read so far are kept, the others empty).
bool ParseLanguageTag(const std::string& text, LanguageTag& tag);
std::string ComposeLanguageTag(const LanguageTag& tag);
// Adds the script that a region implies for Chinese and Mongolian ("zh-TW" -> "zh-Hant-TW").
std::string NormalizeLanguageTag(const std::string& text);
// The locale tag when it has the UI tag's language, otherwise the UI tag.
std::string CombineUiAndLocaleTag(const std::string& ui, const std::string& locale);
// Appends the tag without its sort, then ever shorter forms, each only once.
void AddLanguageWithFallbacks(std::vector<std::string>& list, const std::string& text);

// The user's languages from the environment: LANGUAGE's entries (unless the locale is "C" or
// "POSIX"), otherwise the locale of LC_ALL, LC_MESSAGES or LANG; POSIX names ("de_DE.UTF-8@euro")
// become tags ("de-DE"). `locale` receives the locale's tag (empty for none).
std::vector<std::string> UserLanguagesFromEnvironment(std::string& locale);

// The lookup list: the override and `mui` (the options value) with fallbacks, the user's
// languages combined with the locale, the system's locale (a tag), the empty name (the
// language-neutral table), then "en" and "en-US".
std::vector<std::string> BuildPreferredUILanguages(const std::string& overrideName,
                                                   const std::string& mui,
                                                   const std::string& systemLocale = {});
