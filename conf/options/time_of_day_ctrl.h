// A time of day as hours and minutes (the toolkit's generic picker shows seconds and takes no
// format): two drop-down lists, "HH" (00-23) and "MM" (00-59). A change by the user sends
// wxEVT_TIME_OF_DAY with the control's id. Seconds of a stored time are kept until the user changes
// the control.
#pragma once

#include <wx/event.h>
#include <wx/panel.h>

#include <cstdint>

class wxChoice;

namespace brelloc::conf {

wxDECLARE_EVENT(wxEVT_TIME_OF_DAY, wxCommandEvent);

class TimeOfDayCtrl : public wxPanel {
public:
    TimeOfDayCtrl(wxWindow* parent, wxWindowID id, const wxString& name);

    // Seconds since midnight.
    std::int32_t GetSeconds() const;
    // Sends no event.
    void SetSeconds(std::int32_t seconds);
    bool Enable(bool enable = true) override;

    wxChoice* Hours() const { return m_hours; }
    wxChoice* Minutes() const { return m_minutes; }

private:
    void OnChoice();

    wxChoice* m_hours;
    wxChoice* m_minutes;
    std::int32_t m_seconds = 0;
};

}  // namespace brelloc::conf
