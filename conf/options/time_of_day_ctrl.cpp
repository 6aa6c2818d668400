#include "conf/options/time_of_day_ctrl.h"

#include <gtk/gtk.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace brelloc::conf {

wxDEFINE_EVENT(wxEVT_TIME_OF_DAY, wxCommandEvent);

namespace {

wxChoice* TwoDigitChoice(wxWindow* parent, int count, const char* name) {
    auto* choice = new wxChoice(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                                wxDefaultValidator, name);
    // GTK measures every entry of the list at each size request of the control; its width is
    // the toolkit's own (from the widest entry), so only the entry shown is measured.
    GtkWidget* shown = gtk_bin_get_child(GTK_BIN(choice->GetHandle()));
    if (GTK_IS_CELL_VIEW(shown)) {
        gtk_cell_view_set_fit_model(GTK_CELL_VIEW(shown), FALSE);
    }
    // One insertion of the whole list: the toolkit measures the control once, not per entry.
    wxArrayString entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        entries.push_back(wxString::Format("%02d", i));
    }
    choice->Append(entries);
    choice->SetSelection(0);
    return choice;
}

}  // namespace

TimeOfDayCtrl::TimeOfDayCtrl(wxWindow* parent, wxWindowID id, const wxString& name)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, name) {
    m_hours = TwoDigitChoice(this, 24, "hours");
    m_minutes = TwoDigitChoice(this, 60, "minutes");
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_hours, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, ":"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT,
               3);
    sizer->Add(m_minutes, 0, wxALIGN_CENTER_VERTICAL);
    SetSizer(sizer);
    for (wxChoice* choice : {m_hours, m_minutes}) {
        choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChoice(); });
    }
}

std::int32_t TimeOfDayCtrl::GetSeconds() const {
    return m_seconds;
}

void TimeOfDayCtrl::SetSeconds(std::int32_t seconds) {
    m_seconds = ((seconds % 86400) + 86400) % 86400;
    m_hours->SetSelection(m_seconds / 3600);
    m_minutes->SetSelection(m_seconds / 60 % 60);
}

bool TimeOfDayCtrl::Enable(bool enable) {
    m_hours->Enable(enable);
    m_minutes->Enable(enable);
    return wxPanel::Enable(enable);
}

void TimeOfDayCtrl::OnChoice() {
    m_seconds = m_hours->GetSelection() * 3600 + m_minutes->GetSelection() * 60;
    wxCommandEvent event(wxEVT_TIME_OF_DAY, GetId());
    event.SetEventObject(this);
    event.SetInt(m_seconds);
    ProcessWindowEvent(event);
}

}  // namespace brelloc::conf
