// The main window's Help: the brand's help site, at the page of the tab shown (the Options
// tab's page by its own page).
//
// Threads: any (reads the branding bundle only).
#pragma once

#include <wx/string.h>

#include "conf/startup/switches.h"

namespace brelloc::conf {

// The help site followed by the page's text; empty when the brand has neither. `optionsPage`
// is the Options tab's page id (100 to 106), read only for that tab.
wxString HelpAddress(TabId tab, int optionsPage);

// Help shows when the brand names a help site or a general help page.
bool HelpAvailable();

}  // namespace brelloc::conf
