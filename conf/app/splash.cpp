#include "conf/app/splash.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/controls/background_panel.h"
#include "conf/controls/busy_animation.h"
#include "gui/widgets/skinfonts.h"

namespace brelloc::conf {

SplashScreen::SplashScreen(const wxString& product)
    : wxFrame(nullptr, wxID_ANY, product, wxDefaultPosition, wxSize(420, 220),
              wxFRAME_NO_TASKBAR | wxBORDER_SIMPLE | wxSTAY_ON_TOP) {
    InitSkinFonts();
    SetName("splash");
    auto* panel = new GradientPanel(this, "splashpanel");
    panel->SetGradient({0, 100}, {wxColour(52, 110, 178), wxColour(18, 52, 100)});
    auto* name = new wxStaticText(panel, wxID_ANY, product);
    name->SetFont(GetSkinFont(5));
    name->SetForegroundColour(*wxWHITE);
    m_message = new wxStaticText(panel, wxID_ANY, "Starting");
    m_message->SetFont(GetSkinFont(2));
    m_message->SetForegroundColour(wxColour(225, 232, 242));
    m_busy = new BusyAnimation(panel);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddStretchSpacer(1);
    sizer->Add(name, 0, wxLEFT | wxRIGHT, 24);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(m_busy, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    row->Add(m_message, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(row, 0, wxALL | wxEXPAND, 24);
    panel->SetSizer(sizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizer(frameSizer);
    Centre();
    m_busy->Start();
}

void SplashScreen::SetMessage(const wxString& message) {
    m_message->SetLabel(message);
    Layout();
}

wxString SplashScreen::Message() const {
    return m_message->GetLabel();
}

}  // namespace brelloc::conf
