#include "conf/options/time_of_day_ctrl.h"

#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

namespace brelloc::conf {

wxDEFINE_EVENT(wxEVT_TIME_OF_DAY, wxCommandEvent);

namespace {

// Two digits, as a clock shows them.
void ShowTwoDigits(wxSpinCtrl* spin) {
    spin->SetValue(wxString::Format("%02d", spin->GetValue()));
}

}  // namespace

TimeOfDayCtrl::TimeOfDayCtrl(wxWindow* parent, wxWindowID id, const wxString& name)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, name) {
    m_hours = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxSP_ARROW_KEYS | wxSP_WRAP | wxALIGN_RIGHT, 0, 23, 0, "hours");
    m_minutes = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxSP_ARROW_KEYS | wxSP_WRAP | wxALIGN_RIGHT, 0, 59, 0, "minutes");
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_hours, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, ":"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT,
               3);
    sizer->Add(m_minutes, 0, wxALIGN_CENTER_VERTICAL);
    SetSizer(sizer);
    for (wxSpinCtrl* spin : {m_hours, m_minutes}) {
        ShowTwoDigits(spin);
        spin->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) { OnSpin(); });
    }
}

std::int32_t TimeOfDayCtrl::GetSeconds() const {
    return m_seconds;
}

void TimeOfDayCtrl::SetSeconds(std::int32_t seconds) {
    m_seconds = ((seconds % 86400) + 86400) % 86400;
    m_hours->SetValue(m_seconds / 3600);
    m_minutes->SetValue(m_seconds / 60 % 60);
    ShowTwoDigits(m_hours);
    ShowTwoDigits(m_minutes);
}

bool TimeOfDayCtrl::Enable(bool enable) {
    m_hours->Enable(enable);
    m_minutes->Enable(enable);
    return wxPanel::Enable(enable);
}

void TimeOfDayCtrl::OnSpin() {
    m_seconds = m_hours->GetValue() * 3600 + m_minutes->GetValue() * 60;
    ShowTwoDigits(m_hours);
    ShowTwoDigits(m_minutes);
    wxCommandEvent event(wxEVT_TIME_OF_DAY, GetId());
    event.SetEventObject(this);
    event.SetInt(m_seconds);
    ProcessWindowEvent(event);
}

}  // namespace brelloc::conf
