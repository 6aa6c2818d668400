/*
 * Reads and writes the window's last place in the settings and turns a saved place into a
 * rectangle that can be reached on the monitors attached now. At opening, ReadWindowPlace feeds
 * RestoreWindowPlace, which leaves the geometry to PlaceOnScreen; at closing, CurrentWindowPlace
 * feeds StoreWindowPlace. PlaceOnScreen takes the work areas as an argument, so it depends on no
 * real display.
 */
#include "conf/closing/window_place.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <wx/display.h>
#include <wx/toplevel.h>

#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"

namespace brelloc::conf {

namespace {

// Enough of the title strip to grab the window by it.
constexpr int kTitleStrip = 32;
constexpr int kGrabWidth = 100;

std::optional<int> ParseInt(const std::string& text) {
    // strtol would accept leading blanks and a "+", so the first character is checked here. A lone
    // "-" passes this test but fails below, where nothing is converted and `end` stays at the
    // start.
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The range test matters where long is wider than int; where they are equally wide, strtol
    // reports the overflow through errno, which is why errno is cleared first.
    if (errno != 0 || end != text.c_str() + text.size() || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Zero for a point inside the area. GetRight() and GetBottom() are the last pixels inside, so for
// an area 1920 wide at x = 0, a point at x = 2000 is 2000 - 1919 = 81 away.
long long DistanceSquared(const wxRect& area, const wxPoint& point) {
    const long long dx = point.x < area.x            ? area.x - point.x
                         : point.x > area.GetRight() ? point.x - area.GetRight()
                                                     : 0;
    const long long dy = point.y < area.y             ? area.y - point.y
                         : point.y > area.GetBottom() ? point.y - area.GetBottom()
                                                      : 0;
    return dx * dx + dy * dy;
}

bool Grabbable(const wxRect& window, const wxRect& area) {
    const wxRect strip(window.x, window.y, window.width, std::min(kTitleStrip, window.height));
    const wxRect on = strip.Intersect(area);
    // At least 100 pixels of the strip's width, or the whole width of a narrower window, and half
    // its height must lie on this one area. On an area 1920 wide, a window 800 wide passes at x =
    // 1820 and fails at x = 1850.
    return !on.IsEmpty() && on.width >= std::min(kGrabWidth, window.width) &&
           on.height >= strip.height / 2;
}

}  // namespace

std::optional<std::pair<int, int>> ParseIntPair(const wxString& text) {
    const std::string utf8 = text.utf8_string();
    const std::size_t comma = utf8.find(',');
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    const auto first = ParseInt(utf8.substr(0, comma));
    // A second comma ends up in this part and makes it unreadable, so "1,2,3" gives none.
    const auto second = ParseInt(utf8.substr(comma + 1));
    if (!first || !second) {
        return std::nullopt;
    }
    return std::make_pair(*first, *second);
}

WindowPlace ReadWindowPlace() {
    WindowPlace place;
    SettingsSection* options = OptionsSettings::Section();
    if (options == nullptr) {
        return place;
    }
    if (const auto at = ParseIntPair(options->GetString("configwindowlocation", "", true));
        at && at->first >= 0 && at->second >= 0) {
        place.position = wxPoint(at->first, at->second);
    }
    if (const auto size = ParseIntPair(options->GetString("configwindowsize", "", true));
        size && size->first > 0 && size->second > 0) {
        place.size = wxSize(size->first, size->second);
    }
    place.maximized = options->GetBool("configwindowismaximized", false, true);
    place.tab = options->GetInt("configwindowtab", -1, true);
    place.optionsPage = options->GetInt("optionspaneltab", -1, true);
    return place;
}

bool StoreWindowPlace(const WindowPlace& place) {
    SettingsSection* options = OptionsSettings::Section();
    if (options == nullptr) {
        return false;
    }
    // The user's own layer: a window's place is one desktop's, and a user outside the admin
    // group cannot write the machine's.
    wxRegKey& user = options->UserKey();
    bool stored = true;
    if (place.position) {
        // `&=` still makes each write after one has failed, so a single failure does not cost the
        // other values.
        stored &=
            options->WriteString(user, "configwindowlocation",
                                 wxString::Format("%d,%d", place.position->x, place.position->y));
    }
    if (place.size) {
        stored &= options->WriteString(
            user, "configwindowsize",
            wxString::Format("%d,%d", place.size->GetWidth(), place.size->GetHeight()));
    }
    stored &= options->WriteInt(user, "configwindowismaximized", place.maximized ? 1 : 0);
    stored &= options->WriteInt(user, "configwindowtab", place.tab);
    stored &= options->WriteInt(user, "optionspaneltab", place.optionsPage);
    return stored;
}

wxRect PlaceOnScreen(const WindowPlace& place, const wxSize& fallback, const wxSize& minimum,
                     const std::vector<wxRect>& workAreas) {
    wxSize size = place.size.value_or(fallback);
    const wxPoint anchor = place.position.value_or(wxPoint(0, 0));
    const wxRect* home = nullptr;
    for (const wxRect& area : workAreas) {
        // The strict comparison keeps the earlier area on a tie. Without a saved position the
        // anchor is (0, 0).
        if (home == nullptr || DistanceSquared(area, anchor) < DistanceSquared(*home, anchor)) {
            home = &area;
        }
    }
    if (home != nullptr) {
        size.x = std::min(size.x, home->width);
        size.y = std::min(size.y, home->height);
    }
    // Applied after the cut to the work area, so the minimum wins on a screen smaller than it.
    size.x = std::max(size.x, minimum.x);
    size.y = std::max(size.y, minimum.y);
    if (!place.position) {
        return wxRect(wxDefaultPosition, size);
    }
    wxRect window(*place.position, size);
    // A window that can be grabbed keeps its place even if it is partly off the screen. With no
    // work areas there is nothing to move it onto.
    if (home == nullptr || std::any_of(workAreas.begin(), workAreas.end(),
                                       [&](const wxRect& a) { return Grabbable(window, a); })) {
        return window;
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires, when the window is larger than the area. Otherwise a window 800 wide saved at x =
    // 2500 lands at 1920 - 800 = 1120 on an area 1920 wide at x = 0.
    window.x = std::clamp(window.x, home->x, std::max(home->x, home->GetRight() + 1 - size.x));
    window.y = std::clamp(window.y, home->y, std::max(home->y, home->GetBottom() + 1 - size.y));
    return window;
}

std::vector<wxRect> MonitorWorkAreas() {
    std::vector<wxRect> areas;
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
        const wxRect area = wxDisplay(i).GetClientArea();
        if (!area.IsEmpty()) {
            areas.push_back(area);
        }
    }
    return areas;
}

void RestoreWindowPlace(wxTopLevelWindow& window, const WindowPlace& place, const wxSize& fallback,
                        const wxSize& minimum) {
    window.SetMinSize(minimum);
    const wxRect rect = PlaceOnScreen(place, fallback, minimum, MonitorWorkAreas());
    window.SetSize(rect.GetSize());
    if (rect.GetPosition() != wxDefaultPosition) {
        window.Move(rect.GetPosition());
    }
    // Comes last, so that the window already has its normal size and position to return to when it
    // is restored.
    if (place.maximized) {
        window.Maximize();
    }
}

WindowPlace CurrentWindowPlace(const wxTopLevelWindow& window, int tab, int optionsPage) {
    WindowPlace place;
    place.maximized = window.IsMaximized();
    // A maximised window keeps the place it returns to; the toolkit reports the maximised one.
    if (!place.maximized) {
        // Left empty for a maximised window, both are skipped by StoreWindowPlace, and the values
        // stored earlier stay in the settings.
        place.position = window.GetPosition();
        place.size = window.GetSize();
    }
    place.tab = tab;
    place.optionsPage = optionsPage;
    return place;
}

}  // namespace brelloc::conf
