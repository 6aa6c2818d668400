/*
 * Builds the Help address by joining two of the brand's texts: the site's, then the page's, with
 * no separator added. The tab picks the page's text id; for Options the page id picks it in a
 * second switch.
 */
#include "conf/app/help_address.h"

#include <cstdint>

#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

constexpr std::uint32_t kHelpSite = 21140;
constexpr std::uint32_t kGeneralPage = 21144;

std::uint32_t OptionsPageText(int page) {
    switch (page) {
        case 100:
            return 21148;
        case 102:
            return 21149;
        case 103:
            return 21151;
        case 104:
            return 21150;
        case 106:
            return 21153;
        // Page ids without a case end here: 101, 105 or -1 give the Options tab's own text, 21147.
        default:
            return 21147;
    }
}

std::uint32_t PageText(TabId tab, int optionsPage) {
    switch (tab) {
        case TabId::Sets:
            return 21145;
        case TabId::Files:
            return 21146;
        case TabId::Options:
            return OptionsPageText(optionsPage);
        case TabId::History:
            return 21155;
        case TabId::Restore:
            return 21154;
        case TabId::Welcome:
            break;
    }
    return kGeneralPage;
}

}  // namespace

wxString HelpAddress(TabId tab, int optionsPage) {
    return Branding::GetText(kHelpSite) + Branding::GetText(PageText(tab, optionsPage));
}

bool HelpAvailable() {
    // Either text is enough: a brand with a site but no general page still has help.
    return !Branding::GetText(kHelpSite).empty() || !Branding::GetText(kGeneralPage).empty();
}

}  // namespace brelloc::conf
