#include "conf/controls/skinned_button.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

#include "gui/widgets/skinfonts.h"

namespace brelloc::conf {

SkinnedButton::SkinnedButton(wxWindow* parent, wxWindowID id, const wxString& label,
                             const wxSize& minimum)
    : wxControl(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), m_minimum(minimum) {
    SetLabel(label);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    InitSkinFonts();
    SetFont(GetSkinFont(1));
    Bind(wxEVT_PAINT, &SkinnedButton::OnPaint, this);
    for (auto type : {wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
        Bind(type, &SkinnedButton::OnMouse, this);
    }
    SetInitialSize();
}

wxSize SkinnedButton::DoGetBestClientSize() const {
    wxClientDC dc(const_cast<SkinnedButton*>(this));
    dc.SetFont(GetFont());
    const wxSize text = dc.GetTextExtent(GetLabel());
    return wxSize(std::max(text.x + 24, m_minimum.x), std::max(text.y + 12, m_minimum.y));
}

void SkinnedButton::SetSelected(bool selected) {
    if (selected != m_selected) {
        m_selected = selected;
        Refresh(false);
    }
}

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

void SkinnedButton::Click() {
    wxCommandEvent event(wxEVT_BUTTON, GetId());
    event.SetEventObject(this);
    GetEventHandler()->ProcessEvent(event);
}

void SkinnedButton::OnMouse(wxMouseEvent& event) {
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_ENTER_WINDOW) {
        m_hover = true;
    } else if (type == wxEVT_LEAVE_WINDOW) {
        m_hover = false;
        m_pressed = false;
    } else if (type == wxEVT_LEFT_DOWN) {
        m_pressed = true;
    } else if (type == wxEVT_LEFT_UP) {
        const bool wasPressed = m_pressed;
        m_pressed = false;
        if (wasPressed && IsEnabled()) {
            Click();
        }
    }
    Refresh(false);
    event.Skip();
}

void SkinnedButton::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxRect area(GetClientSize());
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    wxColour top(250, 250, 250), bottom(222, 222, 222), text(40, 40, 40);
    switch (CurrentLook()) {
        case Look::Hover:
            top = wxColour(255, 255, 255);
            bottom = wxColour(232, 236, 242);
            break;
        case Look::Pressed:
            top = wxColour(205, 205, 205);
            bottom = wxColour(230, 230, 230);
            break;
        case Look::Disabled:
            text = wxColour(160, 160, 160);
            break;
        case Look::Selected:
            top = wxColour(31, 95, 168);
            bottom = wxColour(20, 64, 120);
            text = *wxWHITE;
            break;
        case Look::Normal:
            break;
    }
    dc.GradientFillLinear(wxRect(area).Deflate(1), top, bottom, wxDOWN);
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(wxColour(160, 160, 160)));
    dc.DrawRoundedRectangle(area, 3);
    dc.SetFont(GetFont());
    dc.SetTextForeground(text);
    dc.DrawLabel(GetLabel(), area, wxALIGN_CENTER);
}

}  // namespace brelloc::conf
