/*
 * Turns settings, backup state and brand texts into plain values that describe the tabs. The two
 * functions are independent and keep no results between calls, so a caller must ask again to see a
 * change.
 */
#include "conf/app/main_tabs.h"

#include "conf/restore/restore_catalog.h"
#include "service/branding/branding.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

TabsShown ReadTabsShown() {
    TabsShown shown;
    SettingsSection* options = OptionsSettings::Section();
    // Without an options section the struct's defaults stand: Welcome and Restore shown, files not
    // forced.
    if (options == nullptr) {
        return shown;
    }
    shown.welcome = options->GetBool("showWelcomeTab", true, true);
    // The catalog is built and asked last, only when the option allows restores and no seeding
    // work exists.
    shown.restore = OptionsSettings::GetConfRestores() && !StateSettings::HasDataSeedWork() &&
                    RestoreCatalog().HasBackups();
    shown.filesForced = options->GetBool("forcefs", false);
    return shown;
}

TabBrand BrandOfTab(TabId tab) {
    struct Row {
        TabId tab;
        std::uint32_t label;
        const char* fallback;
        int image;
        std::uint32_t tooltip;
    };
    // Sets, for example, takes label text 1613, or "Sets" if that is empty, image 3023 and tooltip
    // text 20234.
    static constexpr Row kRows[] = {
        {TabId::Welcome, 20142, "Welcome", 3022, 20233},
        {TabId::Sets, 1613, "Sets", 3023, 20234},
        {TabId::Files, 1614, "Files", 3024, 20235},
        {TabId::Options, 1616, "Options", 3025, 20237},
        {TabId::History, 1617, "History", 3026, 20238},
        {TabId::Restore, 1800, "Restore", 3027, 20239},
    };
    for (const Row& row : kRows) {
        if (row.tab != tab) {
            continue;
        }
        TabBrand brand;
        brand.label = Branding::GetText(row.label);
        if (brand.label.empty()) {
            brand.label = row.fallback;
        }
        brand.image = row.image;
        // The Welcome tab's tooltip names the product.
        brand.tooltip = tab == TabId::Welcome
                            ? Branding::FormatString(row.tooltip, {Branding::GetText(1002)})
                            : Branding::GetText(row.tooltip);
        return brand;
    }
    // A tab without a row gets empty texts and image 0.
    return {};
}

}  // namespace brelloc::conf
