// The namespace's point-in-time choice: all backed-up versions, or the files as they were at
// one backup time, picked on a calendar that marks the local days with backups and a list of
// the chosen day's backup times. The calendar runs from the first day of the first backup's
// month to the last backup's day; OK needs a time chosen when the calendar is used.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/calctrl.h>  // wxCalendarCtrl is the port's class by another name: not declarable
#include <wx/dialog.h>

class wxListBox;
class wxRadioButton;
class wxStaticText;
class wxButton;

namespace brelloc::conf {

class PointInTimeDialog : public wxDialog {
public:
    // `times`: backup times (seconds since 1970 UTC), ascending, at least one; `time` the
    // folder's current point in time, -1 for all versions.
    PointInTimeDialog(wxWindow* parent, std::vector<std::int64_t> times, std::int64_t time);

    // After OK: -1 for all versions, else the chosen backup time.
    std::int64_t Time() const { return m_time; }

    // For tests: the controls as a person uses them.
    wxRadioButton* AllVersionsChoice() const { return m_all; }
    wxRadioButton* AtTimeChoice() const { return m_atTime; }
    wxCalendarCtrl* Calendar() const { return m_calendar; }
    wxListBox* TimesList() const { return m_list; }
    // The backup time of each entry of the list.
    const std::vector<std::int64_t>& ListedTimes() const { return m_listTimes; }
    wxButton* OkButton() const { return m_ok; }
    // The days of the shown month that the calendar marks (bit d - 1 for day d).
    std::uint32_t MarkedDays() const { return m_marked; }
    // Chooses a local date, as a click on the calendar does.
    void ChooseDate(int year, int month, int day);

private:
    void FillTimes();
    void MarkDays();
    void UpdateLayout();
    void OnOk(wxCommandEvent& event);
    void OnDateChanged(wxCalendarEvent& event);

    std::vector<std::int64_t> m_times;
    std::vector<std::int64_t> m_listTimes;  // the list's entries
    std::int64_t m_time;
    wxRadioButton* m_all = nullptr;
    wxRadioButton* m_atTime = nullptr;
    wxCalendarCtrl* m_calendar = nullptr;
    wxStaticText* m_listLabel = nullptr;
    wxListBox* m_list = nullptr;
    wxButton* m_ok = nullptr;
    std::uint32_t m_marked = 0;
    int m_markedYear = 0;
    int m_markedMonth = 0;
};

}  // namespace brelloc::conf
