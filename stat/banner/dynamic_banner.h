// The status window's promotional banner: campaigns read from the banner description file the
// service downloads into the configuration folder ("banner.<seconds>.json", JSON in UTF-8), and
// the rotation that picks the message shown.
//
// The file is outside input: ParseBannerFile checks it key by key and throws
// BannerParsingException (or the JSON tree's boost::bad_get for a value of the wrong type);
// LoadBannerFile turns every failure into a logged warning and an empty record. The parser is
// bounded by the JSON parser's limits, and the whole file by kMaxBannerFileBytes.
//
// What the rules depend on outside the file (the account's quota, the product's prefix, whether
// a settings key exists) comes through BannerEnvironment, so that tests give their own. A
// "reg_key_exists" rule may only name a key of the product's own (machine or user) root: any
// other key never matches.
//
// Threads: an object on one thread at a time, no locking: the status program reads the file and
// asks the rules' keys on its store worker (AnswerRuleKeys), and rotates on its GUI thread.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <boost/exception/exception.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brelloc::stat {

inline constexpr std::size_t kMaxBannerFileBytes = 1024 * 1024;
inline constexpr std::int64_t kFreeQuotaLimit = 3221225472;  // 3 GiB

enum class BannerRuleKind { RegistryKeyExists = 1, AccountType = 2, ProductName = 3 };

enum BannerMessageFlag : std::uint32_t {
    kBannerAutoLogin = 1,
    kBannerSkipLocale = 2,
    kBannerSelected = 0x10,
};

// Thrown by the parser; not a std::exception. `message` is UTF-8.
struct BannerParsingException : virtual boost::exception {
    explicit BannerParsingException(std::string text) : message(std::move(text)) {}
    std::string message;
};

// What the ignore rules ask of the machine.
struct BannerEnvironment {
    std::int64_t quota = -1;  // the account's quota in bytes; -1 unlimited
    wxString productPrefix;   // branding text 1004
    // Whether the settings key of this full name ("HKLM\Software\...") exists and opens for
    // reading; only asked for keys below the product's own roots.
    std::function<bool(const wxString&)> keyExists;
    std::vector<wxString> ownRoots;  // "HKLM\Software\<name>", "HKCU\Software\<name>"

    // The running program's: cache "quota", branding text 1004, the settings registry.
    static BannerEnvironment Current();
};

class BannerMessage {
public:
    // False (flags unchanged) for a word that is none of "no_flag", "auto_login", "skip_locale".
    bool AddFlag(const wxString& word);
    bool HasLocale(const wxString& tag) const;

    std::vector<wxString> locales;
    wxString campaign;
    wxString firstLine;
    wxString secondLine;
    wxString buttonText;
    wxString buttonUrl;
    std::uint32_t flags = 0;
};

class BannerCampaign {
public:
    explicit BannerCampaign(const wxString& campaignName) : name(campaignName) {}

    void AddIgnoreRule(BannerRuleKind kind, const wxString& text);
    bool IsIgnored(const BannerEnvironment& environment) const;
    bool FindMessage(const std::vector<std::string>& languages, bool searchSecondary,
                     BannerMessage& out) const;

    wxString name;
    std::multimap<BannerRuleKind, wxString> ignoreRules;
    std::vector<BannerMessage> messages;
    bool searchSecondaryLanguages = false;
};

class DynamicBanner {
public:
    // Languages from the user's preferred UI languages.
    DynamicBanner();
    explicit DynamicBanner(std::vector<std::string> preferredLanguages);

    // Rotates to the next showable campaign and copies its message to `out` (its selected flag
    // set, or cleared when none is showable). With `respectFrequency`, does nothing until
    // `frequency` seconds have passed since the last rotation.
    void SelectNextMessage(BannerMessage& out, bool respectFrequency,
                           const BannerEnvironment& environment,
                           const wxDateTime& now = wxDateTime::UNow());
    bool HasDisplayableMessage(const BannerEnvironment& environment) const;

    std::int32_t majorVersion = 1;
    std::int32_t minorVersion = 0;
    std::int32_t frequency = 14;
    std::vector<BannerCampaign> campaigns;
    std::uint64_t lastCampaign = ~std::uint64_t{0};  // one before the first
    wxDateTime lastRotation;
    std::vector<std::string> languages;
    wxDateTime modifiedTime;
};

// `environment` with its keys asked now, once each: those the campaigns' "reg_key_exists" rules
// name (below the product's roots); the copy answers from what was found and asks the settings
// store nothing more, so that a thread that may wait for the store (the program's store worker)
// prepares what the GUI thread evaluates.
BannerEnvironment AnswerRuleKeys(const BannerEnvironment& environment,
                                 const std::vector<BannerCampaign>& campaigns);

namespace DynamicBannerHelper {

// "<configuration folder>/banner.<S>.json", S the whole seconds of `modified` since 1970 (-1
// when negative or 2^31-1 and beyond).
wxString GetBannerFilePath(const wxDateTime& modified);
// The file name part alone, for `modified`.
wxString BannerFileName(const wxDateTime& modified);
// Reads the file the service last recorded into `banner`; false (no campaigns) when it is
// absent or malformed. A malformed file's time is recorded, so it is not read again until the
// service records a newer one; an absent file's is not.
bool LoadBannerFile(DynamicBanner& banner);
// The same from a named file and its recorded time (tests, and LoadBannerFile).
bool LoadBannerFileAt(DynamicBanner& banner, const wxString& path, const wxDateTime& modified);
// Parses `text` (UTF-8, up to its first NUL or its end) into `banner`. Throws
// BannerParsingException or boost::bad_get; the campaigns are cleared first in any case.
void ParseBannerFile(const std::string& text, DynamicBanner& banner);

}  // namespace DynamicBannerHelper

}  // namespace brelloc::stat
