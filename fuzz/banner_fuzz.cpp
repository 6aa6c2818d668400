// Banner description files: any bytes either parse or raise the parser's own errors (or the
// JSON tree's type error); a parsed record only holds messages that name their campaign, and
// the rotation over it ends.
#include <boost/variant/get.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stat/banner/dynamic_banner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    brelloc::stat::DynamicBanner banner(std::vector<std::string>{"en-US", "fr-FR"});
    try {
        brelloc::stat::DynamicBannerHelper::ParseBannerFile(text, banner);
    } catch (const brelloc::stat::BannerParsingException&) {
        return 0;
    } catch (const boost::bad_get&) {
        return 0;
    }
    for (const auto& campaign : banner.campaigns) {
        for (const auto& message : campaign.messages) {
            if (message.campaign != campaign.name) {
                std::abort();
            }
        }
    }
    brelloc::stat::BannerEnvironment environment;
    brelloc::stat::BannerMessage shown;
    for (std::size_t i = 0; i <= banner.campaigns.size(); ++i) {
        banner.SelectNextMessage(shown, false, environment);
    }
    if (((shown.flags & brelloc::stat::kBannerSelected) != 0) !=
        banner.HasDisplayableMessage(environment)) {
        std::abort();
    }
    return 0;
}
