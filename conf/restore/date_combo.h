// The point-in-time picker's date: a combo control whose drop-down is a month calendar. It
// posts wxEVT_DATEPICKER_DROPDOWN when the calendar opens and wxEVT_DATEPICKER_CLOSEUP when it
// closes, and wxEVT_DATE_CHANGED when a day is picked. The range limits the days offered.
// GUI thread only.
#pragma once

#include <wx/combo.h>
#include <wx/datetime.h>

wxDECLARE_EVENT(wxEVT_DATEPICKER_DROPDOWN, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_DATEPICKER_CLOSEUP, wxCommandEvent);

namespace brelloc::conf {

class DateCombo : public wxComboCtrl {
public:
    DateCombo(wxWindow* parent, wxWindowID id);

    wxDateTime GetDate() const { return m_value; }
    // Shows `day` (its date only) without an event.
    void SetDate(const wxDateTime& day);
    void SetRange(const wxDateTime& first, const wxDateTime& last);
    // Picks `day` as the calendar would: the value changes and wxEVT_DATE_CHANGED follows.
    void Pick(const wxDateTime& day);

    wxDateTime RangeFirst() const { return m_first; }
    wxDateTime RangeLast() const { return m_last; }

private:
    class Popup;
    friend class Popup;
    void PostSimple(wxEventType type);

    wxDateTime m_value;
    wxDateTime m_first, m_last;
    Popup* m_popup;
};

}  // namespace brelloc::conf
