/*
 * Draws a push button or tab itself and turns mouse and key events into wxEVT_BUTTON. Label, icon
 * and font feed Wrap, which stores the wrapped text and its extent; the best size and the painting
 * both rely on those two, so Wrap must run after any change to them. The input handlers only set
 * flags, CurrentLook ranks the flags into one look, and OnPaint draws that look. Tabs differ in
 * role, in focus display, in hover after a click and, where the brand has images, in their face.
 */
#include "conf/controls/skinned_button.h"

#include <gtk/gtk.h>

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/image.h>

#include "conf/controls/skin_images.h"
#include "conf/controls/wrap_label.h"
#include "gui/widgets/skinfonts.h"

namespace brelloc::conf {

namespace {

constexpr int kTextMargin = 20;  // left and right of the label, together
constexpr int kIconGap = 10;
constexpr int kFocusInset = 3;
constexpr int kWidenStep = 5;

wxBitmap BrandIcon(int id) {
    // A missing or broken picture leaves the button without its icon, unsaid.
    const wxImage image = id < 1 ? wxImage() : SkinImage(static_cast<std::uint32_t>(id));
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

}  // namespace

SkinnedButton::SkinnedButton(wxWindow* parent, wxWindowID id, const wxString& label,
                             const wxSize& minimum)
    : wxControl(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), m_minimum(minimum) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // The fonts are set up before one is fetched, and the font is set before SetLabel at the end,
    // because wrapping measures with it.
    InitSkinFonts();
    SetFont(GetSkinFont(1));
    Bind(wxEVT_PAINT, &SkinnedButton::OnPaint, this);
    for (auto type : {wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP,
                      wxEVT_LEFT_DCLICK}) {
        Bind(type, &SkinnedButton::OnMouse, this);
    }
    // Without this reset a later release would still count as the end of the lost press.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) {
        m_captured = m_pressed = false;
        Refresh(false);
    });
    Bind(wxEVT_KEY_DOWN, &SkinnedButton::OnKey, this);
    Bind(wxEVT_KEY_UP, &SkinnedButton::OnKey, this);
    for (auto type : {wxEVT_SET_FOCUS, wxEVT_KILL_FOCUS}) {
        Bind(type, [this](wxFocusEvent& event) {
            // Once the focus has gone, the release of Space is delivered elsewhere, so the press
            // is dropped without a click.
            if (event.GetEventType() == wxEVT_KILL_FOCUS && m_spaceDown) {
                m_spaceDown = m_pressed = false;
            }
            Refresh(false);
            event.Skip();
        });
    }
    SetLabel(label);
}

void SkinnedButton::SetLabel(const wxString& label) {
    SetLabelAndIcon(label, m_iconId);
}

void SkinnedButton::SetLabelAndIcon(const wxString& label, int iconId) {
    // The last condition lets the constructor's call through even for an empty label, which equals
    // the label the control starts with, so the first size is still computed.
    if (label == GetLabel() && iconId == m_iconId && !m_wrapped.empty()) {
        return;
    }
    wxControl::SetLabel(label);
    if (iconId != m_iconId) {
        m_iconId = iconId;
        m_icon = BrandIcon(iconId);
    }
    // Wrap comes first because the best size is computed from the extent it stores. The cached
    // best size must then be dropped before SetInitialSize, or the old size would be applied
    // again.
    Wrap();
    Announce();
    InvalidateBestSize();
    SetInitialSize();
    Refresh(false);
}

// Finds the narrowest wrapping, in steps of 5 pixels, whose lines fit the face's height. With a
// minimum of 120 by 40 and an icon 16 wide, the first try is 120 - 26 - 20 = 74 pixels. At 15
// pixels a line, three lines (45) exceed the 38 available and two (30) fit, so the width grows
// until two lines are enough. Without a minimum width the label is not wrapped.
void SkinnedButton::Wrap() {
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    // The text without its mnemonic ampersands, since that is what gets drawn and measured.
    const wxString label = GetLabelText();
    const int iconRoom = m_icon.IsOk() ? m_icon.GetWidth() + kIconGap : 0;
    const int lineHeight = dc.GetTextExtent("X").y;
    const int faceHeight = m_minimum.y > 0 ? m_minimum.y : lineHeight + 12;
    m_wrapped = label;
    if (m_minimum.x > 0 && !label.empty()) {
        // Wider until the lines fit the face's height; a face lower than one line takes the
        // label on one line.
        int width = std::max(1, m_minimum.x - iconRoom - kTextMargin);
        const int widest = dc.GetTextExtent(label).x;
        // The condition does not change inside the loop; it only keeps out faces too low for one
        // line. The loop ends through the break, at the latest when the width reaches that of the
        // whole label.
        while (lineHeight <= faceHeight - 2) {
            m_wrapped = WrapTextToWidth(this, label, width);
            if (dc.GetMultiLineTextExtent(m_wrapped).y <= faceHeight - 2 || width >= widest) {
                break;
            }
            width += kWidenStep;
        }
        if (lineHeight > faceHeight - 2) {
            m_wrapped = label;
        }
    }
    m_text = m_wrapped.empty() ? wxSize(0, 0) : dc.GetMultiLineTextExtent(m_wrapped);
}

void SkinnedButton::Announce() {
    // The toolkit has no accessibility of its own on GTK: the widget's accessible object is told
    // the label and the role.
    if (GtkWidget* widget = GetHandle()) {
        AtkObject* accessible = gtk_widget_get_accessible(widget);
        if (accessible != nullptr) {
            atk_object_set_name(accessible, GetLabelText().utf8_str());
            atk_object_set_role(accessible, m_tab ? ATK_ROLE_PAGE_TAB : ATK_ROLE_PUSH_BUTTON);
        }
    }
}

void SkinnedButton::SetTabRole() {
    m_tab = true;
    // The constructor has already announced a push button, so the role is sent again.
    Announce();
}

void SkinnedButton::SetTabImages(std::uint32_t normal) {
    // Only the normal face is tested. When it cannot be loaded the id becomes 0, which the other
    // methods take as having no images.
    m_tabImages = GetStretchedSkinBitmap(normal, -1).IsOk() ? normal : 0;
    InvalidateBestSize();
    SetInitialSize();
    Refresh(false);
}

void SkinnedButton::SetFocusFromKbd() {
    m_focusFromKeyboard = true;
    wxControl::SetFocusFromKbd();
}

bool SkinnedButton::FocusShown() const {
    return HasFocus() && (!m_tab || m_focusFromKeyboard);
}

// With no icon and a minimum width of 80, a 50 pixel text needs 74 and the button stays at 80; a
// 70 pixel text needs 94 and the button grows to that.
wxSize SkinnedButton::DoGetBestClientSize() const {
    const int iconRoom = m_icon.IsOk() ? m_icon.GetWidth() + kIconGap : 0;
    const int contentHeight = std::max(m_text.y, m_icon.IsOk() ? m_icon.GetHeight() : 0);
    // The face's height is the skin's; the width grows with a label that does not fit.
    const wxSize drawn(std::max(iconRoom + m_text.x + kTextMargin + 4, m_minimum.x),
                       m_minimum.y > 0 ? m_minimum.y : contentHeight + 12);
    if (m_tabImages == 0) {
        return drawn;
    }
    // A tab of the brand's images is as high as its image and at least as wide.
    const wxBitmap face = GetStretchedSkinBitmap(m_tabImages, -1);
    return wxSize(std::max(drawn.x, face.GetWidth()), face.GetHeight());
}

void SkinnedButton::SetSelected(bool selected) {
    if (selected != m_selected) {
        m_selected = selected;
        Refresh(false);
    }
}

// The order of the tests is the ranking: disabled hides every other state, and a selected button
// shows neither press nor hover.
SkinnedButton::Look SkinnedButton::CurrentLook() const {
    if (!IsEnabled()) {
        return Look::Disabled;
    }
    if (m_selected) {
        return Look::Selected;
    }
    if (m_pressed) {
        return Look::Pressed;
    }
    return m_hover ? Look::Hover : Look::Normal;
}

// The handlers run before this returns, and OnMouse goes on to repaint, so the button has to
// outlive them. The enabled state is not tested here but in the mouse and key handlers.
void SkinnedButton::Click() {
    wxCommandEvent event(wxEVT_BUTTON, GetId());
    event.SetEventObject(this);
    GetEventHandler()->ProcessEvent(event);
}

void SkinnedButton::OnMouse(wxMouseEvent& event) {
    // The pointer stays the button's while the left button is down (the window system's grab):
    // leaving shows it released, coming back pressed again, and only a release inside clicks.
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_ENTER_WINDOW) {
        (m_captured ? m_pressed : m_hover) = true;
    } else if (type == wxEVT_LEAVE_WINDOW) {
        (m_captured ? m_pressed : m_hover) = false;
    } else if (type == wxEVT_LEFT_DOWN) {
        m_captured = m_pressed = true;
    } else if (type == wxEVT_LEFT_DCLICK) {
        // Drops the press, so the release that follows finds m_captured false and a double click
        // sends one event, that of its first release.
        m_captured = m_pressed = false;
    } else if (type == wxEVT_LEFT_UP && m_captured) {
        // Still pressed: the pointer is on the button (leaving released it).
        const bool inside = m_pressed;
        // Cleared before Click, so that handlers find the button released.
        m_captured = m_pressed = false;
        // A tab clicked shows as chosen, not as pointed at, until the pointer comes back.
        m_hover = inside && !m_tab;
        // The button may have been disabled while it was held down.
        if (inside && IsEnabled()) {
            Click();
        }
    }
    Refresh(false);
    event.Skip();
}

void SkinnedButton::OnKey(wxKeyEvent& event) {
    // Keys with a modifier are passed on, which leaves shortcuts to whoever handles them.
    if (!IsEnabled() || event.HasAnyModifiers()) {
        event.Skip();
        return;
    }
    const int key = event.GetKeyCode();
    const bool down = event.GetEventType() == wxEVT_KEY_DOWN;
    if (down && (key == WXK_RETURN || key == WXK_NUMPAD_ENTER)) {
        Click();
    } else if (key == WXK_SPACE && down) {
        m_spaceDown = m_pressed = true;
        Refresh(false);
    } else if (key == WXK_SPACE && m_spaceDown) {
        // Reached only when Space also went down here; a release whose press happened in another
        // control is passed on.
        m_spaceDown = m_pressed = false;
        Refresh(false);
        Click();
    } else {
        event.Skip();
    }
}

void SkinnedButton::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxRect area(GetClientSize());
    // The parent's colour shows around the rounded corners and through transparent parts of a
    // brand image.
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    wxColour top(250, 250, 250), bottom(222, 222, 222), text(99, 99, 99);
    switch (CurrentLook()) {
        case Look::Hover:
            top = wxColour(255, 255, 255);
            bottom = wxColour(232, 236, 242);
            text = wxColour(7, 111, 206);
            break;
        case Look::Pressed:
            top = wxColour(205, 205, 205);
            bottom = wxColour(230, 230, 230);
            break;
        case Look::Disabled:
            text = wxColour(192, 192, 192);
            break;
        case Look::Selected:
            top = wxColour(31, 95, 168);
            bottom = wxColour(20, 64, 120);
            text = *wxWHITE;
            break;
        case Look::Normal:
            break;
    }
    if (m_tabImages != 0) {
        // The brand's face: selected, else hovered, else normal; its label colours are the
        // skin's for tabs (the selected label as the normal one).
        const Look look = CurrentLook();
        // Pressed and disabled tabs use the normal face. With a normal id of 40, selected is 41
        // and hovered 42.
        const std::uint32_t face = look == Look::Selected ? m_tabImages + 1
                                   : look == Look::Hover  ? m_tabImages + 2
                                                          : m_tabImages;
        const wxBitmap image = GetStretchedSkinBitmap(face, area.width);
        if (image.IsOk()) {
            dc.DrawBitmap(image, 0, 0, true);
        }
        if (look == Look::Selected) {
            text = wxColour(99, 99, 99);
        }
    } else {
        dc.GradientFillLinear(wxRect(area).Deflate(1), top, bottom, wxDOWN);
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.SetPen(wxPen(wxColour(160, 160, 160)));
        dc.DrawRoundedRectangle(area, 3);
    }
    dc.SetFont(GetFont());
    dc.SetTextForeground(text);
    if (m_icon.IsOk()) {
        dc.DrawBitmap(m_icon, kIconGap, (area.height - m_icon.GetHeight()) / 2, true);
        // The 20 pixels are the gap before the icon plus the gap after it: an icon 16 wide starts
        // at 10 and its label at 36.
        const wxRect label(m_icon.GetWidth() + kTextMargin, (area.height - m_text.y) / 2, m_text.x,
                           m_text.y);
        dc.DrawLabel(m_wrapped, label, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);
    } else {
        dc.DrawLabel(m_wrapped, area, wxALIGN_CENTER);
    }
    if (FocusShown()) {
        // Only the drawn selected face is dark; a brand image gets the black rectangle in every
        // look.
        const bool onDark = CurrentLook() == Look::Selected && m_tabImages == 0;
        dc.SetPen(wxPen(onDark ? *wxWHITE : *wxBLACK, 1, wxPENSTYLE_DOT));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(wxRect(area).Deflate(kFocusInset));
    }
}

}  // namespace brelloc::conf
