/*
 * Rates how full the backup space is, as a level from 0 to 4, and chooses the banner texts to go
 * with it. The texts come from the quota figures or from the campaigns that ReadNewer loads, and
 * Update puts a selected campaign message in place of the quota texts. A quota of -1 or 0 is
 * handled apart, before any percentage is worked out. Update remembers the last texts and
 * percentage, and returns texts only when there is something new to draw.
 */
#include "stat/banner/banner_strip.h"

#include <algorithm>

#include "service/branding/branding.h"
#include "service/settings/cachesettings.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

namespace {

// The campaign that stands for the quota texts among the file's campaigns, so that the rotation
// gives them their turn.
constexpr const char* kDefaultCampaign = "Pelk_Default";

// A brand value of 0 or less counts as not set, and the caller's default stays.
std::int64_t BrandPercent(std::uint32_t id, std::int64_t fallback) {
    const std::int32_t value = Branding::GetDword(id);
    return value > 0 ? value : fallback;
}

}  // namespace

BannerQuota BannerQuota::Current() {
    BannerQuota quota;
    quota.quota = CacheSettings::GetQuota();
    quota.used = CacheSettings::GetQuotaUsed();
    quota.level2 = BrandPercent(6020, quota.level2);
    quota.level3 = BrandPercent(6021, quota.level3);
    quota.level4 = BrandPercent(6022, quota.level4);
    return quota;
}

int BannerUsageLevel(std::int64_t bytes, const BannerQuota& quota) {
    // Tested before the division below, which a quota of 0 would break.
    if (quota.quota == 0) {
        return 4;
    }
    if (quota.quota == -1) {
        return 0;
    }
    // 128 bits keep the multiplication by 100 from overflowing. With a quota of 1000, 700 used and
    // 150 in `bytes`, the result is 85; fractions are cut off, so a level starts only once its
    // whole percentage is reached.
    const __int128 used = static_cast<__int128>(bytes) + quota.used;
    const __int128 percent = used * 100 / quota.quota;
    if (percent >= quota.level4) {
        return 4;
    }
    if (percent >= quota.level3) {
        return 3;
    }
    if (percent >= quota.level2) {
        return 2;
    }
    // Level 1 goes by the bytes left and not by the percentage, for usage below level2.
    return quota.quota - used < kFreeQuotaLimit ? 1 : 0;
}

// Only %d and %% are replaced and other text is copied, so a brand text with another conversion
// cannot make a formatter read an argument that is not there. "Only %d%% left" with 12 gives "Only
// 12% left".
wxString FormatPercentText(const wxString& format, std::int64_t value) {
    wxString out;
    for (std::size_t i = 0; i < format.length(); ++i) {
        if (format[i] == '%' && i + 1 < format.length()) {
            if (format[i + 1] == 'd') {
                out << wxString::Format("%lld", static_cast<long long>(value));
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out << '%';
                ++i;
                continue;
            }
        }
        out << format[i];
    }
    return out;
}

std::optional<DynamicBanner> BannerStrip::ReadNewer(bool enabled,
                                                    std::vector<std::string> languages,
                                                    const wxDateTime& held,
                                                    const wxDateTime& recorded) {
    // Any difference between the two times brings a read, even an older recorded one. Validity is
    // tested first because comparing invalid dates asserts.
    if (!enabled || !recorded.IsValid() || (held.IsValid() && recorded == held)) {
        return std::nullopt;
    }
    DynamicBanner fresh(std::move(languages));
    DynamicBannerHelper::LoadBannerFile(fresh);
    const BannerEnvironment environment = BannerEnvironment::Current();
    if (environment.quota != -1 && fresh.HasDisplayableMessage(environment)) {
        BannerCampaign quotaTexts(kDefaultCampaign);
        quotaTexts.searchSecondaryLanguages = true;
        // The message added here carries no texts: Update knows it by its campaign name and leaves
        // the quota texts standing at its turn.
        BannerMessage message;
        message.campaign = kDefaultCampaign;
        message.locales = {"en-US"};
        quotaTexts.messages.push_back(message);
        fresh.campaigns.push_back(quotaTexts);
    }
    fresh.modifiedTime = recorded;
    return fresh;
}

bool BannerStrip::Wanted(int level, const BannerEnvironment& environment) const {
    return (m_enabled && level > 0) || m_banner.HasDisplayableMessage(environment);
}

std::optional<BannerTexts> BannerStrip::Update(int level, std::int64_t lastSize,
                                               const BannerQuota& quota,
                                               const BannerEnvironment& environment,
                                               const wxDateTime& now) {
    const bool displayable = m_banner.HasDisplayableMessage(environment);
    if ((quota.quota == -1 && !displayable) || quota.quota == 0) {
        return std::nullopt;
    }
    const int before = m_percent;
    BannerTexts texts;
    if (quota.quota != -1) {
        const __int128 left = static_cast<__int128>(quota.quota) - lastSize - quota.used;
        // An overdrawn quota gives a negative share: 1100 used of 1000 leaves -100, or -10
        // percent, which is raised to 0.
        m_percent = static_cast<int>(std::clamp<__int128>(left * 100 / quota.quota, 0, 100));
        switch (level) {
            case 2:
                texts = {FormatPercentText(BrandText(20681,
                                                     "Only %d%% of your backup space is "
                                                     "left"),
                                           m_percent),
                         BrandText(20682, "Add space to keep every file backed up."),
                         BrandText(20683, "Add space"),
                         {}};
                break;
            case 3:
                texts = {FormatPercentText(BrandText(20684,
                                                     "Only %d%% of your backup space is "
                                                     "left"),
                                           m_percent),
                         BrandText(20685, "Your backup will soon stop."),
                         BrandText(20686, "Add space"),
                         {}};
                break;
            case 4:
                texts = {BrandText(20687, "Your backup space is full"),
                         BrandText(20688, "New files are no longer backed up."),
                         BrandText(20689, "Add space"),
                         {}};
                break;
            default:
                texts = {BrandText(20501, "Protect more of your files"),
                         FillText(BrandText(20502, "Upgrade to %1."),
                                  {BrandText(20339, "a larger plan")}),
                         BrandText(20503, "Upgrade"),
                         {}};
                break;
        }
    }
    bool selected = false;
    if (displayable) {
        m_banner.SelectNextMessage(m_current, true, environment, now);
        // At level 0 there is no quota warning to give a turn to, so the selection is asked once
        // more.
        if (m_current.campaign == kDefaultCampaign && level == 0) {
            m_banner.SelectNextMessage(m_current, false, environment, now);
        }
        if ((m_current.flags & kBannerSelected) != 0 && m_current.campaign != kDefaultCampaign) {
            selected = true;
            texts = {m_current.firstLine, m_current.secondLine, m_current.buttonText,
                     m_current.buttonUrl};
        }
    }
    // The first texts are always shown, whatever the percentage.
    const bool labelled = !m_texts.firstLine.empty() || !m_texts.button.empty();
    // Quota texts already on show are replaced only when the percentage has moved, say from 15 to
    // 14, while a selected campaign message replaces them at once. m_percent was overwritten
    // above, hence the copy in `before`.
    if (texts == m_texts || (labelled && m_percent == before && !selected)) {
        return std::nullopt;
    }
    m_texts = texts;
    return texts;
}

}  // namespace brelloc::stat
