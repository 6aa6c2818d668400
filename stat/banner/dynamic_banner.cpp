/*
 * Turns a banner file into campaigns and picks the message to show from them. LoadBannerFile finds
 * the file for the time the service recorded, LoadBannerFileAt reads it within the size limit, and
 * ParseBannerFile fills the record or throws, which the loader ends in a warning. Afterwards
 * SelectNextMessage walks the campaigns from the one after the last, dropping those IsIgnored
 * rejects and asking FindMessage for a message in the user's languages. IsIgnored asks for keys
 * through the environment's keyExists, so a thread that must not wait for the settings store needs
 * an environment made by AnswerRuleKeys beforehand.
 */
#include "stat/banner/dynamic_banner.h"

#include <wx/log.h>

#include <algorithm>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <source_location>
#include <string_view>

#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/helpers/localetable.h"
#include "service/settings/cachesettings.h"
#include "service/settings/logsilence.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/wxregkey.h"
#include "veltan/json.h"

namespace brelloc::stat {

namespace {

namespace JSON = Veltan::JSON;

// The check that failed travels with the exception as the caller's function, file and line.
[[noreturn]] void Fail(const char* message,
                       const std::source_location where = std::source_location::current()) {
    // A default argument is evaluated where Fail is called, so `where` names the failing check;
    // calling current() inside this body would name Fail itself.
    throw BannerParsingException(message)
        << boost::throw_function(where.function_name()) << boost::throw_file(where.file_name())
        << boost::throw_line(static_cast<int>(where.line()));
}

// A value that is not a string makes boost::get throw boost::bad_get, which is how a wrong type
// leaves ParseBannerFile without a check at each field.
wxString Text(const JSON::Value& value) {
    return wxString::FromUTF8(boost::get<std::string>(value));
}

// The pointer leads into the object's own tree and is good only while that tree lives. Null means
// the key is absent, which for optional keys is no fault.
const JSON::Value* Member(const JSON::Object& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &found->second;
}

const JSON::Value& Required(const JSON::Object& object, const char* name, const char* missing) {
    const JSON::Value* value = Member(object, name);
    if (value == nullptr) {
        // The place recorded is this line whichever key was absent, so `missing` has to name the
        // key.
        Fail(missing);
    }
    return *value;
}

// Only a whole number is held as int64: 1.0 or "9" throws boost::bad_get.
std::int32_t Integer(const JSON::Value& value) {
    return static_cast<std::int32_t>(boost::get<std::int64_t>(value));
}

// After every backslash: one of "/\bfnrt, or u and four hexadecimal digits.
bool ContainsInvalidJsonEscape(const std::string& text) {
    // The scan covers the whole text, not just the strings in it, so a stray backslash after the
    // closing brace is refused as well.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            continue;
        }
        if (i + 1 >= text.size()) {
            return true;
        }
        const char next = text[i + 1];
        if (next == 'u') {
            if (i + 6 > text.size()) {
                return true;
            }
            for (std::size_t d = i + 2; d < i + 6; ++d) {
                // isxdigit is undefined for negative values, which bytes of 0x80 and above become
                // where char is signed.
                if (!std::isxdigit(static_cast<unsigned char>(text[d]))) {
                    return true;
                }
            }
            i += 1;  // the scan goes on at the first digit
        } else if (std::string_view("\"/\\bfnrt").find(next) != std::string_view::npos) {
            // Steps over the escaped character. Without this, the second backslash of "\\x" would
            // be taken for the start of a new escape and a valid text refused.
            i += 1;
        } else {
            return true;
        }
    }
    return false;
}

// "HKEY_LOCAL_MACHINE\x" as "HKLM\x" (the form the product's roots are named in).
wxString ShortRootName(const wxString& name) {
    static const std::pair<const char*, const char*> kRoots[] = {
        {"HKEY_LOCAL_MACHINE\\", "HKLM\\"},
        {"HKEY_CURRENT_USER\\", "HKCU\\"},
    };
    for (const auto& [longName, shortName] : kRoots) {
        wxString rest;
        // The long names are in upper case, so upper-casing the input makes the match ignore case.
        // What follows the root keeps its spelling: "hkey_current_user\Software\Brelloc" gives
        // "HKCU\Software\Brelloc".
        if (name.Upper().StartsWith(longName)) {
            return wxString(shortName) + name.Mid(std::strlen(longName));
        }
    }
    return name;
}

// A key at or below one of `roots`, without empty, "." or ".." components.
bool IsOwnKey(const wxString& name, const std::vector<wxString>& roots) {
    const wxString key = ShortRootName(name);
    // The '\0' turns off wxSplit's escape character, which is a backslash by default and would
    // clash with the separator used here.
    for (const wxString& component : wxSplit(key, '\\', '\0')) {
        // The test below only compares text, so "HKLM\Software\brelloc\..\other" would pass as a
        // key under the product's root if ".." were let through.
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
    }
    for (const wxString& root : roots) {
        // The backslash added to the root makes the match end at a whole component:
        // "HKLM\Software\brellocx" is not below "HKLM\Software\brelloc".
        if (!root.empty() &&
            (key.CmpNoCase(root) == 0 || key.Upper().StartsWith(root.Upper() + "\\"))) {
            return true;
        }
    }
    return false;
}

}  // namespace

BannerEnvironment BannerEnvironment::Current() {
    BannerEnvironment environment;
    environment.quota = CacheSettings::GetQuota();
    environment.productPrefix = Branding::GetText(1004);
    environment.ownRoots = {GetMachineRootKeyPath(), GetUserRootKeyPath()};
    environment.keyExists = [](const wxString& name) {
        ScopedLogSilence quiet;
        wxRegKey key(name);
        // Existing is not enough: a key this user may not read counts as absent.
        return key.Exists() && key.Open(wxRegKey::Read);
    };
    return environment;
}

BannerEnvironment AnswerRuleKeys(const BannerEnvironment& environment,
                                 const std::vector<BannerCampaign>& campaigns) {
    // The lambda below outlives this call and std::function may copy it; the shared pointer keeps
    // the list alive and lets the copies share it. Nothing changes the list after the return.
    auto found = std::make_shared<std::vector<wxString>>();
    for (const BannerCampaign& campaign : campaigns) {
        for (const auto& [kind, text] : campaign.ignoreRules) {
            // The tests run from cheap to costly, and IsOwnKey comes before keyExists so that a
            // foreign key is not asked for. A key already found is not asked again.
            if (kind == BannerRuleKind::RegistryKeyExists && !text.empty() &&
                IsOwnKey(text, environment.ownRoots) && environment.keyExists &&
                std::find(found->begin(), found->end(), text) == found->end() &&
                environment.keyExists(text)) {
                found->push_back(text);
            }
        }
    }
    // The copy keeps ownRoots, since IsIgnored repeats the IsOwnKey test on the answered
    // environment.
    BannerEnvironment answered = environment;
    answered.keyExists = [found](const wxString& name) {
        // Keys are compared exactly as the rule spells them. That suffices because IsIgnored
        // passes on the same rule text, and a key not in the list counts as absent.
        return std::find(found->begin(), found->end(), name) != found->end();
    };
    return answered;
}

bool BannerMessage::AddFlag(const wxString& word) {
    if (word.CmpNoCase("no_flag") == 0) {
        // Drops just the words before it: "auto_login", "no_flag", "auto_login" ends with the
        // auto-login flag set.
        flags = 0;
    } else if (word.CmpNoCase("auto_login") == 0) {
        flags |= kBannerAutoLogin;
    } else if (word.CmpNoCase("skip_locale") == 0) {
        flags |= kBannerSkipLocale;
    } else {
        return false;
    }
    return true;
}

bool BannerMessage::HasLocale(const wxString& tag) const {
    for (const wxString& locale : locales) {
        // Whole tags are compared, so a message for "en" does not serve "en-US".
        if (locale.CmpNoCase(tag) == 0) {
            return true;
        }
    }
    return false;
}

void BannerCampaign::AddIgnoreRule(BannerRuleKind kind, const wxString& text) {
    ignoreRules.emplace(kind, text);  // after those of its kind: insertion order kept
}

bool BannerCampaign::IsIgnored(const BannerEnvironment& environment) const {
    // One matching rule is enough to ignore the campaign. The multimap goes by kind, so key rules
    // are tried first and the order in the file counts only within a kind.
    for (const auto& [kind, text] : ignoreRules) {
        switch (kind) {
            case BannerRuleKind::RegistryKeyExists:
                // keyExists is tested before the call because calling an empty std::function
                // throws.
                if (!text.empty() && IsOwnKey(text, environment.ownRoots) &&
                    environment.keyExists && environment.keyExists(text)) {
                    return true;
                }
                break;
            case BannerRuleKind::AccountType: {
                const std::int64_t quota = environment.quota;
                // Unlimited is stored as -1, which is below the free limit, so "free" must exclude
                // it by name. The limit itself is still free: with prefix "pelk", 3221225472 bytes
                // matches "free" and one byte more matches "capped".
                if ((text.CmpNoCase("free") == 0 && quota != -1 && quota <= kFreeQuotaLimit &&
                     environment.productPrefix.CmpNoCase("pelk") == 0) ||
                    (text.CmpNoCase("capped") == 0 && quota != -1 && quota > kFreeQuotaLimit) ||
                    (text.CmpNoCase("unlimited") == 0 && quota == -1)) {
                    return true;
                }
                break;
            }
            case BannerRuleKind::ProductName:
                // This kind works the other way round: it names the product the campaign is meant
                // for and matches on the others. Two such rules naming different products
                // therefore hide the campaign everywhere.
                if (!text.empty() && environment.productPrefix.CmpNoCase(text) != 0) {
                    return true;
                }
                break;
        }
    }
    return false;
}

bool BannerCampaign::FindMessage(const std::vector<std::string>& languages, bool searchSecondary,
                                 BannerMessage& out) const {
    // Languages form the outer loop, so the user's order of preference wins over the order of
    // messages in the file.
    for (std::size_t i = 0; i < languages.size(); ++i) {
        const wxString tag = wxString::FromUTF8(languages[i]);
        for (const BannerMessage& message : messages) {
            // A skip_locale message may have been read without any texts, so it must not be shown;
            // the search goes on to later messages for the same locale.
            if (message.HasLocale(tag) && (message.flags & kBannerSkipLocale) == 0) {
                // `out` is written only on a match, and then in all its fields, so no text of an
                // earlier message is left beside the new ones.
                out.locales = message.locales;
                out.campaign = message.campaign;
                out.firstLine = message.firstLine;
                out.secondLine = message.secondLine;
                out.buttonText = message.buttonText;
                out.buttonUrl = message.buttonUrl;
                out.flags = message.flags;
                return true;
            }
        }
        // Without secondary search only the first language counts: for "de-DE", "en-US" an English
        // campaign is not found.
        if (!searchSecondary) {
            return false;
        }
    }
    return false;
}

DynamicBanner::DynamicBanner() : DynamicBanner(GetPreferredUILanguages("")) {}

DynamicBanner::DynamicBanner(std::vector<std::string> preferredLanguages)
    : languages(std::move(preferredLanguages)) {}

void DynamicBanner::SelectNextMessage(BannerMessage& out, bool respectFrequency,
                                      const BannerEnvironment& environment, const wxDateTime& now) {
    // An invalid lastRotation means nothing was picked yet, so the first call does not wait. With
    // 14 seconds, a call after 13 returns and leaves `out` as it was, while one after exactly 14
    // rotates.
    if (respectFrequency && lastRotation.IsValid() &&
        now < lastRotation + wxTimeSpan::Seconds(frequency)) {
        return;
    }
    // Cleared before the search, so when no campaign fits, `out` keeps its old texts but no longer
    // counts as selected.
    out.flags &= ~static_cast<std::uint32_t>(kBannerSelected);
    // The initial value is the largest 64-bit number, so this wraps to 0 and the first pick starts
    // at the first campaign.
    ++lastCampaign;
    // One round at most, ending with the campaign shown last: of four with 2 shown, the order is
    // 3, 0, 1, 2. A sole showable campaign is thus picked again.
    for (std::size_t tries = 0; tries < campaigns.size(); ++tries) {
        // Also catches an index left over from a longer list after a new file was loaded.
        if (lastCampaign >= campaigns.size()) {
            lastCampaign = 0;
        }
        const BannerCampaign& campaign = campaigns[lastCampaign];
        if (!campaign.IsIgnored(environment) &&
            campaign.FindMessage(languages, campaign.searchSecondaryLanguages, out)) {
            out.flags |= kBannerSelected;
            break;
        }
        ++lastCampaign;
    }
    // Set even when nothing could be shown, so the next search waits the frequency as well.
    lastRotation = now;
}

bool DynamicBanner::HasDisplayableMessage(const BannerEnvironment& environment) const {
    // FindMessage needs somewhere to write; the result is dropped and the rotation does not move.
    // The tests are those of SelectNextMessage, so both agree for the same environment.
    BannerMessage scratch;
    for (const BannerCampaign& campaign : campaigns) {
        if (!campaign.IsIgnored(environment) &&
            campaign.FindMessage(languages, campaign.searchSecondaryLanguages, scratch)) {
            return true;
        }
    }
    return false;
}

namespace DynamicBannerHelper {

wxString BannerFileName(const wxDateTime& modified) {
    long long seconds = 0;
    if (modified.IsValid()) {
        // wxDateTime counts milliseconds, and the division drops the rest: 1700000000999 gives
        // 1700000000. An invalid time keeps the 0 set above.
        seconds = modified.GetValue().GetValue() / 1000;
        if (seconds < 0 || seconds >= 2147483647LL) {
            seconds = -1;
        }
    }
    return wxString::Format("banner.%lld.json", seconds);
}

wxString GetBannerFilePath(const wxDateTime& modified) {
    // The service's folder, not this user's: the service downloads the file.
    return wxString::FromUTF8(
        (platform::serviceConfigDir() / BannerFileName(modified).utf8_string()).string());
}

bool LoadBannerFile(DynamicBanner& banner) {
    // The time is fetched once and serves for both the name and the record, so the two agree even
    // if the service records a newer file meanwhile.
    const wxDateTime modified = StateSettings::GetDynamicBannerModifiedTime();
    return LoadBannerFileAt(banner, GetBannerFilePath(modified), modified);
}

bool LoadBannerFileAt(DynamicBanner& banner, const wxString& path, const wxDateTime& modified) {
    std::ifstream file(path.utf8_string(), std::ios::binary);
    if (!file) {
        banner.campaigns.clear();
        return false;
    }
    // One byte more than allowed is asked for: a file of exactly 1048576 bytes passes, and a
    // longer one shows itself by filling the buffer, without being read to its end.
    std::string text(kMaxBannerFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early; gcount tells how much of the buffer is
    // real.
    text.resize(static_cast<std::size_t>(file.gcount()));
    try {
        if (text.size() > kMaxBannerFileBytes) {
            Fail("Warning: the banner file is too large");
        }
        ParseBannerFile(text, banner);
        banner.modifiedTime = modified;
        return true;
    } catch (const BannerParsingException& error) {
        // Passed as an argument, not as the format, so a '%' in the message is printed as it is.
        wxLogWarning("%s", wxString::FromUTF8(error.message));
    } catch (...) {
        // Wrong value types arrive here, as boost::bad_get, and so does anything else thrown.
        wxLogWarning("Error parsing the banner file. Invalid format");
    }
    banner.modifiedTime = modified;
    // ParseBannerFile clears the list itself, but a file refused for its size did not get that
    // far.
    banner.campaigns.clear();
    return false;
}

void ParseBannerFile(const std::string& whole, DynamicBanner& banner) {
    // Campaigns are gathered in a local list and moved in at the very end, so a failure at any
    // point leaves none. The version numbers and the frequency are written as they are read and
    // stay even if a later check fails.
    banner.campaigns.clear();
    // Cutting at the first NUL still leaves a UTF-16 mark to be recognised: FF FE 7B 00 becomes FF
    // FE 7B. Without a NUL the whole text is kept.
    std::string text = whole.substr(0, whole.find('\0'));
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        Fail("Warning: banner file appears to be UTF-16; expected UTF-8");
    }
    // Done ahead of the parser so that a bad escape gets its own message instead of the general
    // one.
    if (ContainsInvalidJsonEscape(text)) {
        Fail("Warning: Banner file includes invalid scape characters");
    }
    JSON::Value rootValue;
    JSON::Parser parser(rootValue);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        Fail("Warning: Error parsing the banner file");
    }
    // This and the references below point into rootValue, which must outlive the loop; Text copies
    // what the campaigns keep.
    const auto& root = boost::get<JSON::Object>(rootValue);

    const auto& version = boost::get<JSON::Array>(
        Required(root, "file_format_version",
                 "Warning: Invalid banner file, missing 'file_format_version'"));
    if (version.empty()) {
        Fail("Warning: Invalid banner file, missing major file format version");
    }
    banner.majorVersion = Integer(version[0]);
    // Checked before the minor number is asked for, so [2] is refused for its major version, not
    // for its length. The minor number is only recorded, and further numbers are ignored.
    if (banner.majorVersion != 1) {
        Fail("Warning: cannot read different major file_format_version file");
    }
    if (version.size() < 2) {
        Fail("Warning: Invalid banner file, missing minor file format version");
    }
    banner.minorVersion = Integer(version[1]);
    if (const JSON::Value* frequency = Member(root, "frequency")) {
        banner.frequency = Integer(*frequency);
    }

    std::vector<BannerCampaign> campaigns;
    const auto& list = boost::get<JSON::Array>(
        Required(root, "campaign_list", "Warning: Invalid banner file, missing 'campaign_list'"));
    for (const JSON::Value& element : list) {
        const auto& object = boost::get<JSON::Object>(element);
        BannerCampaign campaign(
            Text(Required(object, "campaign", "Warning: Invalid banner file, missing 'campaign'")));
        if (const JSON::Value* rules = Member(object, "ignore_rules")) {
            for (const JSON::Value& ruleValue : boost::get<JSON::Array>(*rules)) {
                const auto& rule = boost::get<JSON::Object>(ruleValue);
                // An object yields one rule at most, by this order of keys and not by their order
                // in the file. One with none of the three keys is passed over without a warning.
                if (const JSON::Value* key = Member(rule, "reg_key_exists")) {
                    campaign.AddIgnoreRule(BannerRuleKind::RegistryKeyExists, Text(*key));
                } else if (const JSON::Value* type = Member(rule, "account_type")) {
                    const wxString account = Text(*type);
                    // Checked here because IsIgnored would simply not match an unknown word, and
                    // the campaign would be shown to everyone.
                    if (account.CmpNoCase("free") != 0 && account.CmpNoCase("capped") != 0 &&
                        account.CmpNoCase("unlimited") != 0) {
                        Fail(
                            "Warning: Invalid banner account_type, valid values are "
                            "'free','capped','unlimited'");
                    }
                    campaign.AddIgnoreRule(BannerRuleKind::AccountType, account);
                } else if (const JSON::Value* product = Member(rule, "product_name")) {
                    campaign.AddIgnoreRule(BannerRuleKind::ProductName, Text(*product));
                }
            }
        }
        if (const JSON::Value* secondary = Member(object, "search_secondary_languages")) {
            // The value is a string: a JSON true throws boost::bad_get, and a string other than
            // "true" in any case means false.
            campaign.searchSecondaryLanguages = Text(*secondary).CmpNoCase("true") == 0;
        }
        const auto& messages = boost::get<JSON::Array>(Required(
            object, "message_list", "Warning: Invalid banner file, missing 'message_list'"));
        for (const JSON::Value& messageValue : messages) {
            const auto& fields = boost::get<JSON::Object>(messageValue);
            BannerMessage message;
            for (const JSON::Value& locale : boost::get<JSON::Array>(
                     Required(fields, "locale_list",
                              "Warning: Invalid banner file, missing 'locale_list'"))) {
                message.locales.push_back(Text(locale));
            }
            if (const JSON::Value* flags = Member(fields, "flags")) {
                for (const JSON::Value& word : boost::get<JSON::Array>(*flags)) {
                    // An unknown word costs only a warning; the message and its other flags stay.
                    if (!message.AddFlag(Text(word))) {
                        wxLogWarning(
                            "Warning: Invalid flag value, valid values are "
                            "'no_flag','auto_login' or 'skip_locale'");
                    }
                }
            }
            // Asked after all flags are read, since a later "no_flag" takes skip_locale back and
            // makes the four texts required again.
            if ((message.flags & kBannerSkipLocale) == 0) {
                message.firstLine =
                    Text(Required(fields, "banner_first_line",
                                  "Warning: Invalid banner file, missing 'banner_first_line'"));
                message.secondLine =
                    Text(Required(fields, "banner_second_line",
                                  "Warning: Invalid banner file, missing 'banner_second_line'"));
                message.buttonText = Text(Required(
                    fields, "button_text", "Warning: Invalid banner file, missing 'button_text'"));
                message.buttonUrl = Text(Required(
                    fields, "button_url", "Warning: Invalid banner file, missing 'button_url'"));
            }
            // A message is copied out of its campaign when picked, so it carries the name along.
            message.campaign = campaign.name;
            campaign.messages.push_back(std::move(message));
        }
        campaigns.push_back(std::move(campaign));
    }
    banner.campaigns = std::move(campaigns);
}

}  // namespace DynamicBannerHelper

}  // namespace brelloc::stat
