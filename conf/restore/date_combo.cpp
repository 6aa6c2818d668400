/*
 * Joins a read-only combo control to a calendar popup, with the chosen day and the range held by
 * the combo. A clicked day goes through Pick, whose change event is handled at once, before the
 * popup is dismissed. The opening and closing events are queued, so their handlers run later from
 * the event loop.
 */
#include "conf/restore/date_combo.h"

#include <wx/calctrl.h>
#include <wx/dateevt.h>

wxDEFINE_EVENT(wxEVT_DATEPICKER_DROPDOWN, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_DATEPICKER_CLOSEUP, wxCommandEvent);

namespace brelloc::conf {

class DateCombo::Popup : public wxCalendarCtrl, public wxComboPopup {
public:
    explicit Popup(DateCombo& owner) : m_owner(owner) {}

    bool Create(wxWindow* parent) override {
        if (!wxCalendarCtrl::Create(parent, wxID_ANY, wxDefaultDateTime, wxDefaultPosition,
                                    wxDefaultSize,
                                    wxCAL_SHOW_HOLIDAYS | wxCAL_SHOW_SURROUNDING_WEEKS)) {
            return false;
        }
        Bind(wxEVT_CALENDAR_SEL_CHANGED, [this](wxCalendarEvent& event) {
            m_owner.Pick(event.GetDate());
            Dismiss();
        });
        return true;
    }
    wxWindow* GetControl() override { return this; }
    wxString GetStringValue() const override {
        return m_owner.m_value.IsValid() ? m_owner.m_value.FormatISODate() : wxString();
    }
    wxSize GetAdjustedSize(int minWidth, int, int) override {
        const wxSize best = GetBestSize();
        return wxSize(std::max(minWidth, best.x), best.y);
    }
    void OnPopup() override {
        // The calendar takes the range and value only here, so changes made while it is open show
        // at the next opening. An invalid bound leaves that side unlimited.
        SetDateRange(m_owner.m_first, m_owner.m_last);
        if (m_owner.m_value.IsValid()) {
            SetDate(m_owner.m_value);
        }
        m_owner.PostSimple(wxEVT_DATEPICKER_DROPDOWN);
    }
    void OnDismiss() override { m_owner.PostSimple(wxEVT_DATEPICKER_CLOSEUP); }

private:
    DateCombo& m_owner;
};

DateCombo::DateCombo(wxWindow* parent, wxWindowID id)
    : wxComboCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxSize(130, -1), wxCB_READONLY,
                  wxDefaultValidator, "datectrl"),
      m_popup(new Popup(*this)) {
    // The combo control owns the popup from here on, so nothing in this class deletes it.
    SetPopupControl(m_popup);
}

void DateCombo::SetDate(const wxDateTime& day) {
    // An invalid day clears the value and the text; GetDateOnly must not be called on one.
    m_value = day.IsValid() ? day.GetDateOnly() : wxDateTime();
    SetText(m_value.IsValid() ? m_value.FormatISODate() : wxString());
}

void DateCombo::SetRange(const wxDateTime& first, const wxDateTime& last) {
    m_first = first.IsValid() ? first.GetDateOnly() : wxDateTime();
    m_last = last.IsValid() ? last.GetDateOnly() : wxDateTime();
}

void DateCombo::Pick(const wxDateTime& day) {
    SetDate(day);
    // The value is stored first, so a handler calling GetDate already sees the new day.
    wxDateEvent event(this, m_value, wxEVT_DATE_CHANGED);
    ProcessWindowEvent(event);
}

void DateCombo::PostSimple(wxEventType type) {
    // QueueEvent takes ownership, hence the heap allocation without a delete.
    auto* event = new wxCommandEvent(type, GetId());
    event->SetEventObject(this);
    QueueEvent(event);
}

}  // namespace brelloc::conf
