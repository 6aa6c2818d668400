// A push button painted by the program in the skin's colours and fonts: normal, hovered,
// pressed, disabled and (for tab buttons) selected looks, an optional icon at the label's left,
// and a label wrapped within the button's width (a label that cannot fit the height even on one
// line stays on one line and the button grows wider). It behaves as a push button for the mouse
// (a press released outside sends nothing) and the keyboard (Enter clicks on key down, Space on
// key up), draws a dotted focus rectangle while it has the focus, and sends wxEVT_BUTTON with
// the button's id, as the toolkit's buttons do. Assistive technologies read its label and role.
#pragma once

#include <cstdint>

#include <wx/bitmap.h>
#include <wx/control.h>

namespace brelloc::conf {

class SkinnedButton : public wxControl {
public:
    enum class Look { Normal, Hover, Pressed, Disabled, Selected };

    // `minimum`: the face's size; a label is wrapped within its width (less the icon's room).
    SkinnedButton(wxWindow* parent, wxWindowID id, const wxString& label,
                  const wxSize& minimum = wxDefaultSize);

    void SetSelected(bool selected);
    bool IsSelected() const { return m_selected; }
    Look CurrentLook() const;
    // As a click does.
    void Click();
    // The label and the brand's icon (an id below 1: none); nothing when both are unchanged.
    void SetLabelAndIcon(const wxString& label, int iconId);
    void SetLabel(const wxString& label) override;
    // The label as drawn, with the line feeds of its wrapping.
    const wxString& WrappedLabel() const { return m_wrapped; }
    bool HasIcon() const { return m_icon.IsOk(); }
    // Announced as a tab of a tab strip rather than as a push button. A tab shows its focus
    // rectangle only once the focus has come to it from the keyboard.
    void SetTabRole();
    // A tab's faces from the brand's images: `normal`, then the selected and the hovered faces
    // (the next two ids), stretched to the tab's width. Without the brand's image the face is
    // drawn.
    void SetTabImages(std::uint32_t normal);
    bool HasTabImages() const { return m_tabImages != 0; }
    bool FocusShown() const;
    void SetFocusFromKbd() override;

    bool AcceptsFocusFromKeyboard() const override { return IsEnabled(); }

protected:
    wxSize DoGetBestClientSize() const override;

private:
    void OnPaint(wxPaintEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnKey(wxKeyEvent& event);
    void Wrap();
    void Announce();

    wxSize m_minimum;
    wxBitmap m_icon;
    int m_iconId = 0;
    wxString m_wrapped;
    wxSize m_text;  // the wrapped label's extent
    bool m_hover = false;
    bool m_pressed = false;
    bool m_captured = false;  // the left button went down on it and is still down
    bool m_spaceDown = false;
    bool m_selected = false;
    bool m_tab = false;
    bool m_focusFromKeyboard = false;  // set once, never cleared
    std::uint32_t m_tabImages = 0;
};

}  // namespace brelloc::conf
