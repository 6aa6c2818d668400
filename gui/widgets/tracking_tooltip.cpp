/*
 * Shows one text label in a simple-bordered popup window that is built once and then moved,
 * refitted and hidden as its owner asks. Create must come first, since Show does nothing without a
 * window. Hide keeps window and label for the next Show, and m_shown decides whether Text reads
 * the label or answers with an empty string.
 */
#include "gui/widgets/tracking_tooltip.h"

#include <wx/popupwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

TrackingToolTip::~TrackingToolTip() {
    if (m_window != nullptr) {
        m_window->Destroy();
    }
}

void TrackingToolTip::Create(wxWindow* owner) {
    if (m_window != nullptr) {
        return;
    }
    m_window = new wxPopupWindow(owner, wxBORDER_SIMPLE);
    m_window->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
    m_label = new wxStaticText(m_window, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               0, "tip");
    m_label->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_label, 0, wxALL, 4);
    m_window->SetSizer(sizer);
}

void TrackingToolTip::Show(int x, int y, const wxString& text) {
    if (m_window == nullptr) {
        return;
    }
    if (text != m_label->GetLabel()) {
        // Plain text: an ampersand is not a mnemonic.
        m_label->SetLabelText(text);
        // Refits the window to the label and its 4 pixel margin, so the tip grows or shrinks with
        // its text.
        m_window->GetSizer()->SetSizeHints(m_window);
    }
    m_window->Move(x, y);
    if (!m_shown) {
        m_window->Show();
        m_shown = true;
    }
}

void TrackingToolTip::Hide() {
    if (m_shown) {
        m_window->Hide();
        m_shown = false;
    }
}

wxString TrackingToolTip::Text() const {
    return m_shown ? m_label->GetLabelText() : wxString();
}
