/*
 * Lets the user choose between all backed-up versions and one backup time, and keeps the choice in
 * m_time. The constructor builds the controls, sets them from the given time and only then binds
 * the handlers. From there a date change refills the list, marks the month's backup days and lays
 * the dialog out again. m_listTimes runs parallel to the list's entries, which is how OnOk turns a
 * selected index back into a time.
 */
#include "conf/shelldialogs/point_in_time_dialog.h"

#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "service/branding/branding.h"
#include "shell/local_time.h"

namespace brelloc::conf {
namespace {

// LocalCalendarTime counts months from 1 and wxDateTime::Month from 0, so March goes in as 3 and
// comes out as 2, wxDateTime::Mar.
wxDateTime calendarDate(const Shell::LocalCalendarTime& t) {
    return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(t.day),
                      static_cast<wxDateTime::Month>(t.month - 1), t.year);
}

}  // namespace

PointInTimeDialog::PointInTimeDialog(wxWindow* parent, std::vector<std::int64_t> times,
                                     std::int64_t time)
    : wxDialog(parent, wxID_ANY, Branding::GetText(1731)), m_times(std::move(times)), m_time(time) {
    SetName("point-in-time");
    auto* top = new wxBoxSizer(wxVERTICAL);
    m_all = new wxRadioButton(this, wxID_ANY, Branding::GetText(1732), wxDefaultPosition,
                              wxDefaultSize, wxRB_GROUP);
    m_atTime = new wxRadioButton(this, wxID_ANY, Branding::GetText(1733));
    top->Add(m_all, 0, wxALL, 8);
    top->Add(m_atTime, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    m_calendar = new wxCalendarCtrl(this, wxID_ANY, wxDefaultDateTime, wxDefaultPosition,
                                    wxDefaultSize, wxCAL_SHOW_HOLIDAYS);
    m_listLabel = new wxStaticText(this, wxID_ANY, Branding::GetText(1734));
    m_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 110));
    top->Add(m_calendar, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_HORIZONTAL, 24);
    top->Add(m_listLabel, 0, wxLEFT | wxRIGHT | wxTOP, 24);
    top->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 24);
    auto* buttons = new wxStdDialogButtonSizer();
    m_ok = new wxButton(this, wxID_OK);
    buttons->AddButton(m_ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();
    top->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);
    SetSizer(top);

    // An empty vector has no front or back to read, so the calendar then keeps its unlimited
    // range.
    if (!m_times.empty()) {
        // From the first day of the first backup's month to the last backup's day.
        Shell::LocalCalendarTime first = Shell::LocalTimeOf(m_times.front());
        first.day = 1;
        m_calendar->SetDateRange(calendarDate(first),
                                 calendarDate(Shell::LocalTimeOf(m_times.back())));
    }
    if (m_time == -1) {
        m_all->SetValue(true);
        if (!m_times.empty()) {
            // Opens on the day of the latest backup, so that the list has entries as soon as the
            // user picks the second choice.
            m_calendar->SetDate(calendarDate(Shell::LocalTimeOf(m_times.back())));
        }
        FillTimes();
    } else {
        m_atTime->SetValue(true);
        m_calendar->SetDate(calendarDate(Shell::LocalTimeOf(m_time)));
        FillTimes();
        // If no listed time equals m_time, nothing is selected and OnOk keeps the dialog open
        // until the user picks one.
        for (std::size_t i = 0; i < m_listTimes.size(); ++i) {
            if (m_listTimes[i] == m_time) {
                m_list->SetSelection(static_cast<int>(i));
            }
        }
    }
    MarkDays();

    m_all->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateLayout(); });
    m_atTime->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateLayout(); });
    m_list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { UpdateLayout(); });
    m_calendar->Bind(wxEVT_CALENDAR_SEL_CHANGED, &PointInTimeDialog::OnDateChanged, this);
    m_calendar->Bind(wxEVT_CALENDAR_PAGE_CHANGED, &PointInTimeDialog::OnDateChanged, this);
    m_ok->Bind(wxEVT_BUTTON, &PointInTimeDialog::OnOk, this);
    UpdateLayout();
    CentreOnScreen();
}

// Sends the selection event by hand after setting the date, so that OnDateChanged runs as it does
// for a click.
void PointInTimeDialog::ChooseDate(int year, int month, int day) {
    m_calendar->SetDate(calendarDate({year, month, day, 0, 0, 0}));
    wxCalendarEvent event(m_calendar, m_calendar->GetDate(), wxEVT_CALENDAR_SEL_CHANGED);
    m_calendar->ProcessWindowEvent(event);
}

void PointInTimeDialog::FillTimes() {
    m_list->Clear();
    m_listTimes.clear();
    const wxDateTime date = m_calendar->GetDate();
    if (!date.IsValid()) {
        return;
    }
    m_listTimes =
        Shell::TimesOnLocalDay(m_times, date.GetYear(), date.GetMonth() + 1, date.GetDay());
    // Entries are appended in the order of m_listTimes; sorting the list box would break the
    // shared index that OnOk relies on.
    for (const std::int64_t t : m_listTimes) {
        m_list->Append(wxDateTime(static_cast<time_t>(t)).FormatTime());  // the user's format
    }
}

// The calendar shows one month: its backup days are marked again whenever another is shown.
void PointInTimeDialog::MarkDays() {
    const wxDateTime date = m_calendar->GetDate();
    if (!date.IsValid()) {
        return;
    }
    const int year = date.GetYear();
    const int month = date.GetMonth() + 1;
    // The marked month starts at 0 and a real month is at least 1, so the first call always gets
    // past this test.
    if (year == m_markedYear && month == m_markedMonth) {
        return;
    }
    m_markedYear = year;
    m_markedMonth = month;
    m_marked = Shell::MonthDayStates(m_times, year, month);
    const int days = wxDateTime::GetNumberOfDays(date.GetMonth(), year);
    // Days without a backup are unmarked too, which clears what the month shown before left
    // behind. Backups on the 3rd and 5th set bits 2 and 4, so m_marked is 4 + 16 = 20.
    for (int day = 1; day <= days; ++day) {
        m_calendar->Mark(static_cast<size_t>(day), (m_marked & (1u << (day - 1))) != 0);
    }
}

// Refilling the list drops its selection, so after a change of date a time has to be chosen again
// before OK ends the dialog.
void PointInTimeDialog::OnDateChanged(wxCalendarEvent& event) {
    FillTimes();
    MarkDays();
    UpdateLayout();
    event.Skip();
}

void PointInTimeDialog::UpdateLayout() {
    const bool all = m_all->GetValue();
    for (wxWindow* control : {static_cast<wxWindow*>(m_calendar), static_cast<wxWindow*>(m_list),
                              static_cast<wxWindow*>(m_listLabel)}) {
        control->Show(!all);
        control->Enable(!all);
    }
    // The dialog shrinks to the choices alone while all versions are chosen.
    Layout();
    // Takes the minimum size from the controls now shown; a minimum left from the calendar view
    // would keep Fit from shrinking the dialog.
    GetSizer()->SetSizeHints(this);
    Fit();
}

// After construction m_time is written only here, so after Cancel it still holds the time the
// dialog was opened with.
void PointInTimeDialog::OnOk(wxCommandEvent& event) {
    if (m_all->GetValue()) {
        m_time = -1;
    } else {
        const int selected = m_list->GetSelection();
        if (selected == wxNOT_FOUND) {
            // Stays open until a time is chosen. OK is never disabled for it: GTK draws a button
            // enabled again as disabled.
            return;
        }
        m_time = m_listTimes.at(static_cast<std::size_t>(selected));
    }
    event.Skip();  // ends the dialog with wxID_OK
}

}  // namespace brelloc::conf
