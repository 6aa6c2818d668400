// Which of the main window's tabs are there, and their labels, tooltips and images from the
// brand. Reads the options (user layer first where a user may choose); GUI thread.
#pragma once

#include <wx/string.h>

#include "conf/startup/switches.h"

namespace brelloc::conf {

struct TabsShown {
    bool welcome = true;  // "showWelcomeTab"
    // "confrestores", no seeding disk being prepared, and a file backed up already (the local
    // manifest copy holds one): before that there is nothing to restore.
    bool restore = true;
    // "forcesets", "forcefs": the administrator's selection is shown, never changed here.
    bool filesForced = false;
};
TabsShown ReadTabsShown();

struct TabBrand {
    wxString label;
    wxString tooltip;
    int image = 0;  // the brand's image id
};
// The brand's texts, or the program's own where the brand has none.
TabBrand BrandOfTab(TabId tab);

}  // namespace brelloc::conf
