// A tip its owner places itself: shown at a screen point with a text, moved with the pointer,
// hidden on request. The owner decides when (after a delay of its own, over the part of it the
// tip is about); the toolkit's own tips cannot be told where to stand or when to go.
//
// GUI thread only, like every window.
#pragma once

#include <wx/string.h>

class wxPopupWindow;
class wxStaticText;
class wxWindow;

class TrackingToolTip {
public:
    // The delays of a tip, as the desktop's own tips keep them: shown once the pointer rested
    // this long, gone after being shown this long.
    static constexpr unsigned kInitialDelayMs = 500;
    static constexpr unsigned kAutoPopDelayMs = 10 * kInitialDelayMs;

    TrackingToolTip() = default;
    ~TrackingToolTip();
    TrackingToolTip(const TrackingToolTip&) = delete;
    TrackingToolTip& operator=(const TrackingToolTip&) = delete;

    // The tip window, owned by `owner` (made once; later calls do nothing).
    void Create(wxWindow* owner);
    // The tip with `text`, its top left corner at the screen point (x, y).
    void Show(int x, int y, const wxString& text);
    void Hide();
    bool IsShown() const { return m_shown; }
    // The text shown, empty while hidden.
    wxString Text() const;
    // The tip's window (null before Create), for what looks at it.
    wxPopupWindow* Window() const { return m_window; }

private:
    wxPopupWindow* m_window = nullptr;
    wxStaticText* m_label = nullptr;
    bool m_shown = false;
};
