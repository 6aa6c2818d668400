// Where the main window was when it last closed, and where it opens: its position and size (the
// user's own settings, "configwindowlocation" and "configwindowsize" written "%d,%d"), whether
// it was maximised, its tab and the Options tab's page. A saved place that no monitor shows any
// more (a monitor unplugged, a smaller screen) is moved back onto the nearest one, and a size
// larger than that monitor's work area is cut to it.
//
// Threads: the GUI thread (the settings are cached reads; the writes happen once, at closing).
#pragma once

#include <optional>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/string.h>

class wxTopLevelWindow;

namespace brelloc::conf {

struct WindowPlace {
    std::optional<wxPoint> position;  // none: where the desktop puts a new window
    std::optional<wxSize> size;       // none: the window's own default
    bool maximized = false;
    int tab = -1;  // the main tab, -1 none
    int optionsPage = -1;
};

// "x,y" as written: two decimal integers, nothing else; none for anything else.
std::optional<std::pair<int, int>> ParseIntPair(const wxString& text);

// The user's saved place (settings user layer first); a position with a negative coordinate
// and a size that is not positive are not taken.
WindowPlace ReadWindowPlace();
// Writes the place into the user's own settings layer; false when a write failed.
bool StoreWindowPlace(const WindowPlace& place);

// The window's rectangle: `place`'s size (else `fallback`), no larger than the work area it
// lands on and no smaller than `minimum`; its position when enough of its title strip lies on
// one of `workAreas` to grab it, else the rectangle moved onto the work area nearest to the
// saved place (or the first one). Without a saved position the rectangle's position is
// wxDefaultPosition.
wxRect PlaceOnScreen(const WindowPlace& place, const wxSize& fallback, const wxSize& minimum,
                     const std::vector<wxRect>& workAreas);

// The work areas of the monitors attached now.
std::vector<wxRect> MonitorWorkAreas();

// Gives `window` its saved place (maximised when it was) before it is first shown.
void RestoreWindowPlace(wxTopLevelWindow& window, const WindowPlace& place, const wxSize& fallback,
                        const wxSize& minimum);
// The place of `window` now, with the tabs given.
WindowPlace CurrentWindowPlace(const wxTopLevelWindow& window, int tab, int optionsPage);

}  // namespace brelloc::conf
