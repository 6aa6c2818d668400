// A push button painted by the program in the skin's colours and fonts: normal, hovered,
// pressed, disabled and (for tab buttons) selected looks. A click sends wxEVT_BUTTON with the
// button's id, as the toolkit's buttons do.
#pragma once

#include <wx/control.h>

namespace brelloc::conf {

class SkinnedButton : public wxControl {
public:
    enum class Look { Normal, Hover, Pressed, Disabled, Selected };

    SkinnedButton(wxWindow* parent, wxWindowID id, const wxString& label,
                  const wxSize& minimum = wxDefaultSize);

    void SetSelected(bool selected);
    bool IsSelected() const { return m_selected; }
    Look CurrentLook() const;
    // As a click does.
    void Click();

protected:
    wxSize DoGetBestClientSize() const override;

private:
    void OnPaint(wxPaintEvent& event);
    void OnMouse(wxMouseEvent& event);

    wxSize m_minimum;
    bool m_hover = false;
    bool m_pressed = false;
    bool m_selected = false;
};

}  // namespace brelloc::conf
