// The banner strip at the foot of the status window: how full the account is (when it has a
// quota) or a campaign's message from the banner file, in two lines and a button.
//
// The strip is wanted when the brand allows the banner (flag 5108) and the account's use
// reaches a level above 0, or when the banner file has a message to show. Its texts change only
// when the free percentage changed or a campaign message was picked (the rotation waits the
// file's frequency between two picks). The button opens the message's address, only when it
// is https.
//
// Threads: the GUI thread only, but for ReadNewer. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stat/banner/dynamic_banner.h"

namespace brelloc::stat {

struct BannerQuota {
    std::int64_t quota = 0;  // bytes; -1 unlimited, 0 unknown
    std::int64_t used = 0;   // bytes used by other machines of the account
    // The percentages of use at which levels 2, 3 and 4 start (branding integers 6020-6022).
    std::int64_t level2 = 80;
    std::int64_t level3 = 90;
    std::int64_t level4 = 100;

    // From the cache settings and the brand.
    static BannerQuota Current();
};

// 0 (nothing to say) to 4 (full) for `bytes` backed up from this machine: 4 when the quota is
// 0, 0 when unlimited; else by the percentage used, or 1 when less than 3 GiB are left.
int BannerUsageLevel(std::int64_t bytes, const BannerQuota& quota);

struct BannerTexts {
    wxString firstLine;
    wxString secondLine;
    wxString button;
    wxString url;  // the button's address; empty: the button does nothing

    bool operator==(const BannerTexts&) const = default;
};

// A branding text used as a format for one whole number: "%d" becomes `value`, "%%" a '%';
// anything else is kept as it is, so that a text from the bundle cannot ask for arguments that
// are not there.
wxString FormatPercentText(const wxString& format, std::int64_t value);

class BannerStrip {
public:
    explicit BannerStrip(bool enabled) : m_enabled(enabled) {}

    // The banner file the service recorded at `recorded`, read when the strip is `enabled` and
    // the file is newer than the one read at `held` (Banner().modifiedTime); none otherwise. It
    // reads the disk and the settings store, on any thread: the strip takes it with Take.
    static std::optional<DynamicBanner> ReadNewer(bool enabled, std::vector<std::string> languages,
                                                  const wxDateTime& held,
                                                  const wxDateTime& recorded);
    void Take(DynamicBanner banner) { m_banner = std::move(banner); }
    bool Enabled() const { return m_enabled; }
    // Whether the strip shows at use level `level`.
    bool Wanted(int level, const BannerEnvironment& environment) const;
    // New texts for the strip at `level`, or none when they stay as they are.
    std::optional<BannerTexts> Update(int level, std::int64_t lastSize, const BannerQuota& quota,
                                      const BannerEnvironment& environment, const wxDateTime& now);

    DynamicBanner& Banner() { return m_banner; }
    const BannerTexts& Texts() const { return m_texts; }
    int Percent() const { return m_percent; }

private:
    bool m_enabled;
    DynamicBanner m_banner;
    BannerMessage m_current;
    int m_percent = 0;
    BannerTexts m_texts;
};

}  // namespace brelloc::stat
