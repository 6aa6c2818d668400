/*
 * Builds the pages of the options window and ties their controls to the settings. On the pages
 * backed by OptionsModel, a handler writes the control's value to the model and then calls the
 * change callback; ShowModel carries values the other way, and Enable derives what may be used
 * from the locks and the current choices. The networks page works without the model: its rows come
 * from NetworkConnections, which looks them up on a worker and answers on the program's main loop,
 * and a tick is saved at once through SetNetConnFilterEntry.
 */
#include "conf/options/option_pages.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "conf/options/options_model.h"
#include "conf/options/time_of_day_ctrl.h"
#include "gui/address/address.h"
#include "gui/icons/file_types.h"
#include "gui/icons/system_image_list.h"
#include "platform/adapters.h"
#include "platform/addrinfo.h"
#include "platform/errors.h"
#include "platform/netconnections.h"
#include "service/branding/branding.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/storelocation/store_location.h"

namespace brelloc::conf {

namespace {

constexpr int kGap = 6;

wxSizerFlags Padded() {
    return wxSizerFlags().Border(wxALL, kGap);
}

wxStaticText* Label(wxWindow* parent, const wxString& text) {
    return new wxStaticText(parent, wxID_ANY, text);
}

// `width` -1: as wide as the toolkit makes a control of that range.
wxSpinCtrl* Spin(wxWindow* parent, const char* name, int low, int high, int width = 150) {
    // The control opens at `low` until ShowModel fills it. It keeps entries within low..high, so
    // the handlers can store its value without checking it again.
    return new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1),
                          wxSP_ARROW_KEYS, low, high, low, name);
}

// A check box bound to a flag of the model.
wxCheckBox* FlagBox(wxWindow* parent, const wxString& label, const char* name, Tracked<bool>& flag,
                    const ChangeCallback& changed) {
    auto* box = new wxCheckBox(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, name);
    // The handler keeps a reference to the flag, so the model must outlive the box. The flag is
    // set before `changed` runs, so that the callback finds the new value in the model.
    box->Bind(wxEVT_CHECKBOX, [&flag, changed](wxCommandEvent& event) {
        flag.Set(event.IsChecked());
        changed();
    });
    return box;
}

// A locked flag still shows its value and is merely greyed. SetValue on a check box sends no
// event, so showing a flag does not count as a change by the user.
void ShowFlag(wxCheckBox* box, const Tracked<bool>& flag) {
    box->SetValue(flag.Get());
    box->Enable(!flag.Locked());
}

bool IsNetIfTypeRestricted(std::uint32_t type) {
    return OptionsSettings::IsNetIfTypeFiltered(static_cast<std::int32_t>(type));
}

// The divisions leave no remainder for the steps in use: 768000 reads "768 kbit/s" and 1000000
// reads "1 Mbit/s". A new step such as 1500000 would be cut to "1 Mbit/s" here.
wxString RateText(int position) {
    const std::int32_t rate = ThrottleRateForPosition(position);
    if (rate == 0) {
        return "Paused";
    }
    if (rate >= 1000000) {
        return wxString::Format("%d Mbit/s", rate / 1000000);
    }
    return wxString::Format("%d kbit/s", rate / 1000);
}

}  // namespace

// ---- schedule ----

SchedulePage::SchedulePage(wxWindow* parent, OptionsModel& model, ChangeCallback changed)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "schedule"),
      m_model(model),
      m_changed(std::move(changed)) {
    SetBackgroundColour(*wxWHITE);
    ScheduleOptions& s = m_model.schedule;
    // Settled before the day list is filled, because the order of that list and both conversions
    // between its positions and the stored weekday depend on m_firstWeekday.
    wxDateTime::WeekDay first = wxDateTime::Sun;
    if (wxDateTime::GetFirstWeekDay(&first)) {
        m_firstWeekday = static_cast<int>(first);
    }

    // wxRB_GROUP opens a new group, and `scheduled`, created later with the same parent and
    // without the flag, joins it. That is what makes the two exclude each other.
    automatic = new wxRadioButton(this, wxID_ANY, "Back up automatically when files change",
                                  wxDefaultPosition, wxDefaultSize, wxRB_GROUP, wxDefaultValidator,
                                  "automatic");
    auto* autoBox = new wxStaticBoxSizer(wxVERTICAL, this, "Automatic backups");
    auto* autoGrid = new wxFlexGridSizer(2, kGap, kGap * 2);
    maxLoad = Spin(autoBox->GetStaticBox(), "maxload", 0, 100);
    minIdle = Spin(autoBox->GetStaticBox(), "minidle", 1, 180);
    perDay = Spin(autoBox->GetStaticBox(), "perday", 1, 12);
    autoGrid->Add(maxLoad);
    autoGrid->Add(Label(autoBox->GetStaticBox(), "Highest processor load (percent) for a backup"),
                  0, wxALIGN_CENTER_VERTICAL);
    autoGrid->Add(minIdle);
    autoGrid->Add(Label(autoBox->GetStaticBox(), "Minutes the computer is idle before a backup"), 0,
                  wxALIGN_CENTER_VERTICAL);
    autoGrid->Add(perDay);
    autoGrid->Add(Label(autoBox->GetStaticBox(), "Backups a day at most"), 0,
                  wxALIGN_CENTER_VERTICAL);
    autoBox->Add(autoGrid, Padded());

    // The minutes are written into the label once. ShowModel does not touch this text, so a later
    // change of scheduledRangeMinutes would not appear on a page already built.
    scheduled = new wxRadioButton(
        this, wxID_ANY,
        wxString::Format("Back up at a set time (starting within %d minutes of it)",
                         s.scheduledRangeMinutes),
        wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "scheduled");
    auto* schedBox = new wxStaticBoxSizer(wxVERTICAL, this, "Scheduled backups");
    wxWindow* box = schedBox->GetStaticBox();
    frequency = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                             wxDefaultValidator, "frequency");
    frequency->Append("Daily");
    frequency->Append("Weekly");
    time = new TimeOfDayCtrl(box, wxID_ANY, "time");
    dayLabel = Label(box, "on");
    day = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                       wxDefaultValidator, "day");
    // Position i stands for weekday (m_firstWeekday + i) % 7. With Monday first (1) the list runs
    // 1, 2, 3, 4, 5, 6, 0, so the last position is Sunday. The handler of `day` and ShowModel use
    // the same offset, and the three must change together.
    for (int i = 0; i < 7; ++i) {
        day->Append(
            wxDateTime::GetWeekDayName(static_cast<wxDateTime::WeekDay>((m_firstWeekday + i) % 7)));
    }
    interval = Spin(box, "interval", 1, 365);
    intervalUnit = Label(box, "days");
    auto* firstRow = new wxBoxSizer(wxHORIZONTAL);
    firstRow->Add(frequency, 0, wxALIGN_CENTER_VERTICAL);
    firstRow->Add(Label(box, "at"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, kGap);
    firstRow->Add(time, 0, wxALIGN_CENTER_VERTICAL);
    firstRow->Add(dayLabel, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, kGap);
    firstRow->Add(day, 0, wxALIGN_CENTER_VERTICAL);
    auto* secondRow = new wxBoxSizer(wxHORIZONTAL);
    secondRow->Add(Label(box, "Every"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    secondRow->Add(interval, 0, wxALIGN_CENTER_VERTICAL);
    secondRow->Add(intervalUnit, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, kGap);
    fallback = FlagBox(box, "Back up as soon as possible after a missed scheduled backup",
                       "fallback", s.scheduleFallback, m_changed);
    schedBox->Add(firstRow, Padded());
    schedBox->Add(secondRow, Padded());
    schedBox->Add(fallback, Padded());

    suspend = new wxCheckBox(this, wxID_ANY, "Suspend backups for", wxDefaultPosition,
                             wxDefaultSize, 0, wxDefaultValidator, "suspend");
    // 23 is the limit for hours. The range becomes 1..6 when the unit is days or weeks, both in
    // the handler of `suspendUnit` and in ShowModel.
    suspendAmount = Spin(this, "suspendamount", 1, 23);
    suspendUnit = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                               wxDefaultValidator, "suspendunit");
    suspendUnit->Append("hours");
    suspendUnit->Append("days");
    suspendUnit->Append("weeks");
    auto* suspendRow = new wxBoxSizer(wxHORIZONTAL);
    suspendRow->Add(suspend, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    suspendRow->Add(suspendAmount, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    suspendRow->Add(suspendUnit, 0, wxALIGN_CENTER_VERTICAL);
    ignoreNla = FlagBox(this, "Back up on any network, whatever the system says of it", "ignorenla",
                        s.ignoreNla, m_changed);
    onBattery =
        FlagBox(this, "Back up while on battery", "onbattery", s.backupOnBattery, m_changed);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(automatic, Padded());
    sizer->Add(autoBox, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, kGap * 3));
    sizer->Add(scheduled, Padded());
    sizer->Add(schedBox, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, kGap * 3));
    sizer->Add(suspendRow, Padded());
    sizer->Add(ignoreNla, Padded());
    sizer->Add(onBattery, Padded());
    SetSizer(sizer);

    // Enable reads the mode from the model, so the flag has to be set first; otherwise the
    // controls of the mode just left would stay usable.
    const auto mode = [this](bool isAutomatic) {
        m_model.schedule.automatic.Set(isAutomatic);
        Enable();
        m_changed();
    };
    automatic->Bind(wxEVT_RADIOBUTTON, [mode](wxCommandEvent&) { mode(true); });
    scheduled->Bind(wxEVT_RADIOBUTTON, [mode](wxCommandEvent&) { mode(false); });
    maxLoad->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& e) {
        m_model.schedule.maxLoad.Set(e.GetPosition());
        m_changed();
    });
    minIdle->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& e) {
        m_model.schedule.minIdle.Set(e.GetPosition());
        m_changed();
    });
    // The model holds minutes while the page shows a count: 5 a day is stored as 288. A stored
    // interval that matches no whole count is shown rounded and stays as it is until this control
    // is moved.
    perDay->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& e) {
        m_model.schedule.automaticInterval.Set(IntervalForBackupsPerDay(e.GetPosition()));
        m_changed();
    });
    // Frequency and interval together make up one stored number of days, so both events lead to
    // the same method.
    frequency->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { StoreInterval(); });
    interval->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) { StoreInterval(); });
    time->Bind(wxEVT_TIME_OF_DAY, [this](wxCommandEvent& e) {
        m_model.schedule.scheduledTime.Set(e.GetInt());
        m_changed();
    });
    day->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) {
        m_model.schedule.scheduledDay.Set((e.GetSelection() + m_firstWeekday) % 7);
        m_changed();
    });
    // StoreSuspend adds the duration when the box is ticked, and calls Enable and the change
    // callback in both cases, so neither is repeated here.
    suspend->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) {
        m_model.schedule.suspend.Set(e.IsChecked());
        StoreSuspend();
    });
    suspendAmount->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) { StoreSuspend(); });
    suspendUnit->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        // 6 lies in both ranges and so suits whichever unit was chosen. Six weeks are 1008 hours,
        // the most that SplitSuspendHours shows, so the largest entry comes back unchanged.
        suspendAmount->SetRange(1, suspendUnit->GetSelection() == 0 ? 23 : 6);
        suspendAmount->SetValue(6);
        StoreSuspend();
    });
    // Comes last because it writes to the controls created above and ends in Enable, which reads
    // some of them back.
    ShowModel();
}

// Stores the interval in days: 2 weeks become 14. An entry of 14 days is stored the same way, so
// the next ShowModel presents it as 2 weeks. Enable follows to switch the unit label and the day
// choice, which depend on the frequency.
void SchedulePage::StoreInterval() {
    const bool weekly = frequency->GetSelection() == 1;
    m_model.schedule.scheduledInterval.Set(JoinScheduledInterval({weekly, interval->GetValue()}));
    Enable();
    m_changed();
}

void SchedulePage::StoreSuspend() {
    // The duration counts only while backups are suspended.
    if (suspend->GetValue()) {
        // 3 days are stored as 72 hours. With the box cleared the hours in the model stay
        // untouched, so the last duration is not overwritten by whatever the greyed controls show.
        m_model.schedule.suspendHours.Set(
            JoinSuspendHours({suspendUnit->GetSelection(), suspendAmount->GetValue()}));
    }
    Enable();
    m_changed();
}

// Fills the controls from the model. Out-of-range values are clamped for display only: a stored
// load of 150 shows as 100, and the model keeps 150 until the user moves that control.
void SchedulePage::ShowModel() {
    const ScheduleOptions& s = m_model.schedule;
    automatic->SetValue(s.automatic.Get());
    scheduled->SetValue(!s.automatic.Get());
    maxLoad->SetValue(static_cast<int>(std::clamp<std::int64_t>(s.maxLoad.Get(), 0, 100)));
    minIdle->SetValue(static_cast<int>(std::clamp<std::int64_t>(s.minIdle.Get(), 1, 180)));
    perDay->SetValue(BackupsPerDay(s.automaticInterval.Get()));
    const ScheduledInterval split = SplitScheduledInterval(s.scheduledInterval.Get());
    frequency->SetSelection(split.weekly ? 1 : 0);
    interval->SetValue(static_cast<int>(std::clamp<std::int64_t>(split.count, 1, 365)));
    time->SetSeconds(s.scheduledTime.Get());
    // A stored day outside 0..6 is shown as Sunday, so that the list has a valid selection.
    const int stored =
        s.scheduledDay.Get() >= 0 && s.scheduledDay.Get() <= 6 ? s.scheduledDay.Get() : 0;
    // The 7 is added before the subtraction to keep the remainder from going negative: Sunday (0)
    // with Monday first gives (0 + 7 - 1) % 7 = 6, the last position.
    day->SetSelection((stored + 7 - m_firstWeekday) % 7);
    const SuspendDuration duration = SplitSuspendHours(s.suspendHours.Get());
    // SplitSuspendHours returns at least 1 even for 0 hours. Without the test on the hours, a
    // duration of zero would look like a suspension of one hour.
    suspend->SetValue(s.suspend.Get() && s.suspendHours.Get() > 0);
    suspendUnit->SetSelection(duration.unit);
    // The range has to fit the unit before the value goes in. A stored 20 hours would be cut if
    // the range of 1..6 left by a unit of days were still in force.
    suspendAmount->SetRange(1, duration.unit == 0 ? 23 : 6);
    suspendAmount->SetValue(duration.amount);
    ShowFlag(fallback, s.scheduleFallback);
    ShowFlag(ignoreNla, s.ignoreNla);
    ShowFlag(onBattery, s.backupOnBattery);
    // Follows the writes above because it takes the frequency and the suspend box from the
    // controls, not from the model.
    Enable();
}

// A control can be used when its setting is not locked and its mode is the chosen one. The mode
// and the locks come from the model; whether the interval is weekly and whether backups are
// suspended come from the controls.
void SchedulePage::Enable() {
    const ScheduleOptions& s = m_model.schedule;
    const bool isAutomatic = s.automatic.Get();
    automatic->Enable(!s.automatic.Locked());
    scheduled->Enable(!s.automatic.Locked());
    maxLoad->Enable(isAutomatic && !s.maxLoad.Locked());
    minIdle->Enable(isAutomatic && !s.minIdle.Locked());
    perDay->Enable(isAutomatic && !s.automaticInterval.Locked());
    frequency->Enable(!isAutomatic && !s.scheduledInterval.Locked());
    interval->Enable(!isAutomatic && !s.scheduledInterval.Locked());
    time->Enable(!isAutomatic && !s.scheduledTime.Locked());
    day->Enable(!isAutomatic && !s.scheduledDay.Locked());
    const bool weekly = frequency->GetSelection() == 1;
    // The day has a meaning for a weekly backup only, so it disappears for a daily one. The Layout
    // at the end closes or opens the gap this leaves in the row.
    dayLabel->Show(weekly);
    day->Show(weekly);
    intervalUnit->SetLabel(weekly ? "weeks" : "days");
    suspend->Enable(!s.suspend.Locked());
    suspendAmount->Enable(!s.suspend.Locked() && suspend->GetValue());
    suspendUnit->Enable(!s.suspend.Locked() && suspend->GetValue());
    Layout();
}

// ---- performance ----

PerformancePage::PerformancePage(wxWindow* parent, OptionsModel& model, ChangeCallback changed,
                                 std::function<void()> openBandwidthTest)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "performance"),
      m_model(model),
      m_changed(std::move(changed)) {
    SetBackgroundColour(*wxWHITE);
    auto* limitBox = new wxStaticBoxSizer(wxVERTICAL, this, "Bandwidth");
    wxWindow* box = limitBox->GetStaticBox();
    throttle = new wxCheckBox(box, wxID_ANY, "Limit the bandwidth backups use", wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, "throttle");
    // The slider moves over the indices of the rate steps, not over rates. RateText and
    // BuildThrottleSchedule turn a position into a rate through ThrottleRateForPosition.
    rate = new wxSlider(box, wxID_ANY, 4, 0, kRateSteps - 1, wxDefaultPosition, wxSize(260, -1),
                        wxSL_HORIZONTAL | wxSL_AUTOTICKS, wxDefaultValidator, "rate");
    rateText = new wxStaticText(box, wxID_ANY, "3000 kbit/s", wxDefaultPosition, wxSize(110, -1), 0,
                                "ratetext");
    // Opens a group of its own, which `window` joins, so that choosing one of the two clears the
    // other.
    allDay = new wxRadioButton(box, wxID_ANY, "All day", wxDefaultPosition, wxDefaultSize,
                               wxRB_GROUP, wxDefaultValidator, "allday");
    window = new wxRadioButton(box, wxID_ANY, "From", wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "window");
    start = new TimeOfDayCtrl(box, wxID_ANY, "start");
    end = new TimeOfDayCtrl(box, wxID_ANY, "end");
    auto* rateRow = new wxBoxSizer(wxHORIZONTAL);
    rateRow->Add(rate, 0, wxALIGN_CENTER_VERTICAL);
    rateRow->Add(rateText, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, kGap);
    auto* windowRow = new wxBoxSizer(wxHORIZONTAL);
    windowRow->Add(window, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    windowRow->Add(start, 0, wxALIGN_CENTER_VERTICAL);
    windowRow->Add(Label(box, "to"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, kGap);
    windowRow->Add(end, 0, wxALIGN_CENTER_VERTICAL);
    auto* dayRow = new wxBoxSizer(wxHORIZONTAL);
    // Monday first, Sunday last.
    for (int k : {1, 2, 3, 4, 5, 6, 0}) {
        // The box is filed under its weekday number, whatever its place on the screen.
        // StoreSchedule and ShowModel use k as the bit number, so Monday is days[1] and bit 1
        // although it stands first in the row.
        days[k] = new wxCheckBox(
            box, wxID_ANY,
            wxDateTime::GetWeekDayName(static_cast<wxDateTime::WeekDay>(k), wxDateTime::Name_Abbr));
        dayRow->Add(days[k], 0, wxRIGHT, kGap);
        days[k]->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { StoreSchedule(); });
    }
    limitBox->Add(throttle, Padded());
    limitBox->Add(rateRow, Padded());
    limitBox->Add(allDay, Padded());
    limitBox->Add(windowRow, Padded());
    limitBox->Add(dayRow, Padded());
    hiddenRules = new wxStaticText(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   0, "hiddenrules");
    hiddenRules->SetForegroundColour(wxColour(176, 0, 0));
    // Hidden until ShowHiddenRules has something to say. A hidden control takes no room in the
    // sizer, so a page with a plain schedule shows no gap here.
    hiddenRules->Hide();
    limitBox->Add(hiddenRules, Padded());

    auto* factorBox = new wxStaticBoxSizer(wxVERTICAL, this, "While you use the computer");
    wxWindow* fbox = factorBox->GetStaticBox();
    factor = new wxSlider(fbox, wxID_ANY, 100, 5, 100, wxDefaultPosition, wxSize(300, -1),
                          wxSL_HORIZONTAL | wxSL_LABELS, wxDefaultValidator, "factor");
    auto* factorRow = new wxBoxSizer(wxHORIZONTAL);
    factorRow->Add(Label(fbox, "Less"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    factorRow->Add(factor, 1, wxALIGN_CENTER_VERTICAL);
    factorRow->Add(Label(fbox, "More"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, kGap);
    factorBox->Add(Label(fbox,
                         "Share of the bandwidth (percent) backups take while you are at "
                         "the computer"),
                   Padded());
    factorBox->Add(factorRow, wxSizerFlags().Expand().Border(wxALL, kGap));

    measure = new wxButton(this, wxID_ANY, "Measure the upload speed...", wxDefaultPosition,
                           wxDefaultSize, 0, wxDefaultValidator, "measure");
    measure->Bind(wxEVT_BUTTON, [openBandwidthTest](wxCommandEvent&) { openBandwidthTest(); });

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(limitBox, wxSizerFlags().Expand().Border(wxALL, kGap));
    sizer->Add(factorBox, wxSizerFlags().Expand().Border(wxALL, kGap));
    sizer->Add(measure, Padded());
    SetSizer(sizer);

    // The schedule is stored as one unit, so each control that shapes it leads to StoreSchedule,
    // which reads them together. The factor below is a separate setting with its own lock and is
    // stored on its own.
    throttle->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { StoreSchedule(); });
    rate->Bind(wxEVT_SLIDER, [this](wxCommandEvent&) { StoreSchedule(); });
    allDay->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { StoreSchedule(); });
    window->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { StoreSchedule(); });
    start->Bind(wxEVT_TIME_OF_DAY, [this](wxCommandEvent&) { StoreSchedule(); });
    end->Bind(wxEVT_TIME_OF_DAY, [this](wxCommandEvent&) { StoreSchedule(); });
    factor->Bind(wxEVT_SLIDER, [this](wxCommandEvent&) {
        m_model.throttle.factor.Set(factor->GetValue());
        m_changed();
    });
    ShowModel();
}

// Gathers the state of the schedule controls into one ThrottleControls and hands it to the model.
// Any change goes through here, even of a single day, so the model receives a complete set of
// controls and not a difference.
void PerformancePage::StoreSchedule() {
    ThrottleControls controls;
    controls.on = throttle->GetValue();
    controls.position = rate->GetValue();
    controls.allDay = allDay->GetValue();
    controls.start = start->GetSeconds();
    controls.end = end->GetSeconds();
    controls.days = 0;
    // Bit k stands for days[k]: Monday and Friday ticked give 2 + 32 = 34. With no day ticked the
    // mask is 0.
    for (int k = 0; k < 7; ++k) {
        controls.days |= days[k]->GetValue() ? 1 << k : 0;
    }
    // Has to come before ShowHiddenRules, which asks the model whether the new controls would
    // replace a schedule that the page cannot show whole.
    m_model.throttle.SetControls(controls);
    ShowRate();
    Enable();
    ShowHiddenRules();
    m_changed();
}

void PerformancePage::ShowRate() {
    rateText->SetLabel(RateText(rate->GetValue()));
}

// Tells the user what the page leaves out. The warning that saving replaces the stored schedule is
// tested first; the milder notice, that the schedule stays as it is, appears when no such
// replacement is pending.
void PerformancePage::ShowHiddenRules() {
    const ThrottleOptions& throttleOptions = m_model.throttle;
    wxString text;
    if (throttleOptions.ReplacesHiddenSchedule()) {
        text =
            "Saving replaces the stored schedule, which has rules this page cannot show, with "
            "the one shown here. Undo keeps the stored schedule.";
    } else if (throttleOptions.StoredScheduleHidden()) {
        text =
            "The stored schedule has rules this page cannot show; it shows the first, with "
            "the days of the rule in force now. The schedule stays as it is unless you change "
            "a control here.";
    }
    // An empty text on an already empty label changes nothing, so a schedule without hidden rules
    // causes no new layout. Otherwise the text is wrapped before Layout, because the number of
    // lines decides the height of the label.
    if (hiddenRules->GetLabel() != text) {
        hiddenRules->SetLabel(text);
        hiddenRules->Wrap(FromDIP(520));
        hiddenRules->Show(!text.empty());
        Layout();
    }
}

// Shows what the model makes of the schedule. The radio buttons are set as opposites so that one
// of them is on. ShowRate, Enable and ShowHiddenRules come last: the first two read the controls
// that have just been filled.
void PerformancePage::ShowModel() {
    const ThrottleControls controls = m_model.throttle.Controls();
    throttle->SetValue(controls.on);
    rate->SetValue(controls.position);
    allDay->SetValue(controls.allDay);
    window->SetValue(!controls.allDay);
    start->SetSeconds(controls.start);
    end->SetSeconds(controls.end);
    for (int k = 0; k < 7; ++k) {
        // Tests the bits that StoreSchedule sets: a mask of 62 ticks Monday to Friday (2 + 4 + 8 +
        // 16 + 32).
        days[k]->SetValue((controls.days & (1 << k)) != 0);
    }
    // Kept to the slider's own range of 5 to 100. The stored factor is not changed by this, since
    // the model is written in the slider's event handler.
    factor->SetValue(std::clamp(m_model.throttle.factor.Get(), 5, 100));
    ShowRate();
    Enable();
    ShowHiddenRules();
}

// Works in three levels: the lock decides about the switch, the switch about the rate, the days
// and the kind of window, and the "From" button about the two times. A locked schedule therefore
// greys the whole group.
void PerformancePage::Enable() {
    const bool unlocked = !m_model.throttle.schedule.Locked();
    const bool on = unlocked && throttle->GetValue();
    throttle->Enable(unlocked);
    for (wxWindow* w : std::vector<wxWindow*>{rate, rateText, allDay, window}) {
        w->Enable(on);
    }
    const bool windowed = on && window->GetValue();
    start->Enable(windowed);
    end->Enable(windowed);
    for (wxCheckBox* box : days) {
        box->Enable(on);
    }
    // Independent of the throttle switch: the share of bandwidth can be set while no limit is on.
    factor->Enable(!m_model.throttle.factor.Locked());
}

// ---- local backup ----

namespace {

// Holds the replacement for the folder opener in a function-local static, made on first use. It is
// returned by reference so that SetFolderOpenerForTesting can assign to it; while it is empty,
// OnExploreFolder uses gui::OpenFolder.
FolderOpener& TestFolderOpener() {
    static FolderOpener opener;
    return opener;
}

// The brand's text `id`, or `fallback` where the brand has none.
wxString BrandedLabel(std::uint32_t id, const char* fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? wxString(fallback) : text;
}

// The desktop's small folder icon, or null when the theme has none.
wxStaticBitmap* FolderIcon(wxWindow* parent) {
    gui::SystemImageList& icons = gui::SystemImageList::Get();
    const int index = icons.IndexOf(gui::FolderIconNames(false));
    if (index < 0) {
        return nullptr;
    }
    return new wxStaticBitmap(parent, wxID_ANY, icons.Images()->GetBitmap(index));
}

// The icon drawn as enabled or not (a static bitmap looks the same either way).
void EnableFolderIcon(wxStaticBitmap* icon, bool enabled) {
    // Accepting null spares UpdateFolderLinks a check where the theme has no folder icon. The
    // second test avoids redrawing an icon that is already in the wanted state.
    if (icon == nullptr || icon->IsEnabled() == enabled) {
        return;
    }
    gui::SystemImageList& icons = gui::SystemImageList::Get();
    // The bitmap is fetched anew because the greyed one cannot be turned back: after
    // ConvertToDisabled the control no longer holds the coloured picture.
    const wxBitmap bitmap = icons.Images()->GetBitmap(icons.IndexOf(gui::FolderIconNames(false)));
    icon->SetBitmap(enabled ? bitmap : bitmap.ConvertToDisabled());
    icon->Enable(enabled);
}

// Not an address: the handler opens the folder.
wxHyperlinkCtrl* FolderLink(wxWindow* parent, const wxString& label, const char* name) {
    // A handler bound to this link must not skip the event; otherwise the toolkit would go on to
    // open the link itself as an address.
    return new wxHyperlinkCtrl(parent, wxID_ANY, label, wxEmptyString, wxDefaultPosition,
                               wxDefaultSize, wxHL_ALIGN_LEFT | wxNO_BORDER, name);
}

// A folder this user may open: it exists and may be listed (a plain user is shut out of the
// service's stores, which name every user's files).
bool MayEnterFolder(const wxString& folder) {
    return !folder.empty() && wxFileName::DirExists(folder) && wxFileName::IsDirReadable(folder);
}

}  // namespace

void SetFolderOpenerForTesting(FolderOpener opener) {
    // Passing an empty function brings back the normal opener, since OnExploreFolder tests the
    // stored one before calling it.
    TestFolderOpener() = std::move(opener);
}

// Gives the row's limit in bytes, or -1 when the box is not ticked. A ticked box with an empty
// field gives 0 bytes, not -1, because text that cannot be read as a number counts as 0.
std::int64_t LocalBackupPage::SizeLimitRow::Get() const {
    if (!box->GetValue()) {
        return -1;
    }
    unsigned long long number = 0;
    if (!value->GetValue().ToULongLong(&number)) {
        number = 0;
    }
    // More than six digits only as shown from the store; no number may overflow in bytes.
    constexpr unsigned long long kLargest = std::numeric_limits<std::int64_t>::max() >> 30;
    // The cap is 2^33 - 1. Even in GB that makes 2^63 - 2^30 bytes, which still fits the signed
    // 64-bit result; one more would not.
    return JoinByteSize(static_cast<std::int64_t>(std::min(number, kLargest)),
                        unit->GetSelection());
}

// The reverse of Get, with rounding: 1.5 GiB shows as 1 GB. Reading the row back would store the
// smaller size, which is why the model is written after an action by the user and not after Set
// alone.
void LocalBackupPage::SizeLimitRow::Set(std::int64_t bytes) {
    const SplitSize split = SplitByteSize(bytes);
    box->SetValue(split.limited);
    // ChangeValue sends no text event, unlike SetValue. With SetValue, merely showing a limit
    // would reach StoreLimit and overwrite the exact size with the rounded one.
    value->ChangeValue(split.limited ? wxString::Format("%lld", static_cast<long long>(split.value))
                                     : wxString());
    unit->SetSelection(split.unit);
}

// Serves both as the text of the entry and as the mark by which handlers recognise it. Code that
// takes a location from the combo box has to compare against it first.
const char* const LocalBackupPage::kAddShare = "Add a network share...";

LocalBackupPage::LocalBackupPage(wxWindow* parent, OptionsModel& model, ChangeCallback changed,
                                 std::function<void()> purgeArchive,
                                 std::function<bool(const wxString&)> inSelection,
                                 std::function<wxString(const wxString&)> askShareLogon,
                                 const std::vector<wxString>& disks)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "localbackup"),
      m_model(model),
      m_changed(std::move(changed)),
      m_inSelection(std::move(inSelection)),
      m_shareLogon(askShareLogon),
      m_directoryName(RootSettings::GetLocalBackupDirectoryName()),
      m_machineName(RootSettings::GetMachineName()) {
    SetBackgroundColour(*wxWHITE);
    LocalBackupOptions& l = m_model.localBackup;
    // The detected disks, the configured location where it is none of them, and the entry
    // that adds a share where the administrator allows local backups to shares.
    wxArrayString choices;
    // The order matters to the user: ticking the backup without a location picks the first entry
    // that is not the add-share one, so a detected disk is preferred to anything added below.
    for (const wxString& disk : disks) {
        choices.Add(disk);
    }
    const wxString configured = l.location.Stored();
    // Compared without regard to case, so a configured location that differs from a disk in case
    // alone is not listed twice.
    const bool unlisted = !configured.empty() && choices.Index(configured, false) == wxNOT_FOUND;
    if (unlisted) {
        choices.Add(configured);
    }
    // Needs both a way to ask for the share and the administrator's consent. Without either, the
    // list ends after the locations themselves.
    if (m_shareLogon && OptionsSettings::GetLocalNetworkBackup()) {
        choices.Add(kAddShare);
    }
    // True when the configured location is the sole entry and is not among the detected disks. The
    // add-share entry counts as a choice, so it makes this false. Enable uses it to refuse turning
    // the backup on.
    m_onlyUnlistedLocation = unlisted && choices.size() <= 1;
    // Without the read-only style the box also accepts typed text, so a folder on a disk can be
    // named although the list offers the disks alone.
    location = new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              choices, wxCB_DROPDOWN, wxDefaultValidator, "location");
    location->SetHint("/media/disk/backups");
    location->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent& event) {
        if (event.GetString() == kAddShare) {
            OnAddShare();
        }
    });
    enabled = FlagBox(this, "Keep a copy of my backups on this computer's local store", "enabled",
                      l.enabled, m_changed);
    backupFolderLink =
        FolderLink(this, BrandedLabel(21614, "Open the backup folder"), "backupfolderlink");
    backupFolderIcon = FolderIcon(this);
    auto* archiveBox = new wxStaticBoxSizer(wxVERTICAL, this, "Earlier versions");
    wxWindow* box = archiveBox->GetStaticBox();
    // Digits only, six at most: nothing else can be typed or pasted.
    wxTextValidator digits(wxFILTER_DIGITS);
    // Builds one limit row and stores its three controls in `row`. Both rows come from here, so
    // they behave alike, and the name prefix keeps their controls apart: "filelimit", "filevalue"
    // and "fileunit" against the "archive" ones.
    const auto makeRow = [&](SizeLimitRow& row, const wxString& label, const char* name) {
        row.box = new wxCheckBox(box, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, wxString(name) + "limit");
        row.value =
            new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(FromDIP(80), -1),
                           wxTE_RIGHT, digits, wxString(name) + "value");
        row.value->SetMaxLength(6);
        // The order must match SizeUnit (MB 0, GB 1), because SizeLimitRow passes the selection of
        // this list directly to and from the size functions as the unit.
        const wxString units[] = {BrandedLabel(1154, "MB"), BrandedLabel(1155, "GB")};
        row.unit = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, units, 0,
                                wxDefaultValidator, wxString(name) + "unit");
        row.unit->SetSelection(kUnitGB);
    };
    makeRow(fileLimit, "Keep earlier versions only of files up to", "file");
    makeRow(archiveLimit, "Keep earlier versions up to a total of", "archive");
    auto* grid = new wxFlexGridSizer(3, kGap, kGap * 2);
    for (const SizeLimitRow* row : {&fileLimit, &archiveLimit}) {
        grid->Add(row->box, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(row->value, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(row->unit, 0, wxALIGN_CENTER_VERTICAL);
    }
    archiveBox->Add(grid, Padded());
    purge = new wxButton(box, wxID_ANY, "Delete the earlier versions...", wxDefaultPosition,
                         wxDefaultSize, 0, wxDefaultValidator, "purge");
    archiveFolderLink =
        FolderLink(box, BrandedLabel(21615, "Open the archive folder"), "archivefolderlink");
    archiveFolderIcon = FolderIcon(box);
    auto* archiveRow = new wxBoxSizer(wxHORIZONTAL);
    // FolderIcon gives null when the theme has no such icon; the row then starts with the link.
    if (archiveFolderIcon != nullptr) {
        archiveRow->Add(archiveFolderIcon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    }
    archiveRow->Add(archiveFolderLink, 0, wxALIGN_CENTER_VERTICAL);
    archiveRow->AddStretchSpacer();
    archiveRow->Add(purge, 0, wxALIGN_CENTER_VERTICAL);
    archiveBox->Add(archiveRow, wxSizerFlags().Expand().Border(wxALL, kGap));
    // Deleting the earlier versions can change which folders exist, so the links are worked out
    // again once the callback has returned.
    purge->Bind(wxEVT_BUTTON, [this, purgeArchive](wxCommandEvent&) {
        purgeArchive();
        UpdateFolderLinks();
    });
    backupFolderLink->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { OnExploreFolder(false); });
    archiveFolderLink->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { OnExploreFolder(true); });
    // The page lives as long as the program: the folders a backup made since it was last seen
    // (the archive comes with the first local copy) are looked for again when it is shown.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        // Lets the toolkit and other handlers see the event as well; this page only wants to know
        // that it happened.
        event.Skip();
        if (event.IsShown()) {
            UpdateFolderLinks();
        }
    });

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The notice is made where there is nothing to choose, or nothing but a configured location
    // that is not a detected disk. On other machines the two texts are not created, so
    // UpdateFolderLinks tests the pointer before using them.
    if (choices.empty() || (choices.size() == 1 && unlisted)) {
        noLocation =
            new wxStaticText(this, wxID_ANY, BrandedLabel(20548, "No local backup location"),
                             wxDefaultPosition, wxDefaultSize, 0, "nolocationtitle");
        noLocation->SetFont(noLocation->GetFont().Bold());
        sizer->Add(noLocation, Padded());
        m_noLocationText = new wxStaticText(
            this, wxID_ANY, BrandedLabel(20545, "No location is available for local backups."),
            wxDefaultPosition, wxDefaultSize, 0, "nolocation");
        m_noLocationText->Wrap(FromDIP(450));
        sizer->Add(m_noLocationText, Padded());
    }
    auto* where = new wxBoxSizer(wxHORIZONTAL);
    where->Add(Label(this, "Local backup location:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    where->Add(location, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(where, wxSizerFlags().Expand().Border(wxALL, kGap));
    auto* storeRow = new wxBoxSizer(wxHORIZONTAL);
    if (backupFolderIcon != nullptr) {
        storeRow->Add(backupFolderIcon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    }
    storeRow->Add(backupFolderLink, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(storeRow, Padded());
    sizer->Add(Label(this, OptionsSettings::GetLocalNetworkBackup()
                               ? "A disk of this computer, a folder on one, or a network share."
                               : "A disk of this computer, or a folder on one."),
               Padded());
    locationStatus = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      wxDefaultSize, 0, "locationstatus");
    locationStatus->SetForegroundColour(wxColour(176, 0, 0));
    locationStatus->Hide();
    sizer->Add(locationStatus, Padded());
    // Without the callback there is nothing the button could open, so it is left out, and Enable
    // checks the pointer for that reason.
    if (askShareLogon) {
        shareLogon = new wxButton(this, wxID_ANY, "Network share logon...", wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, "sharelogon");
        sizer->Add(shareLogon, Padded());
        shareLogon->Bind(wxEVT_BUTTON, [this, askShareLogon](wxCommandEvent&) {
            // A location written as a share ("//server/share/folder...") asks about its
            // share; any other about a share to be named.
            const wxString where = location->GetValue().Strip(wxString::both);
            wxString share;
            if (SharePathProblem(where).empty()) {
                // The search starts behind the leading slashes. In "//srv/data/photos" the slashes
                // are found at 5 and 10, so Left(10) gives "//srv/data". Without a folder the
                // second search finds nothing, and Left then keeps the whole text.
                const size_t serverEnd = where.find('/', 2);
                const size_t shareEnd = where.find('/', serverEnd + 1);
                share = where.Left(shareEnd);
            }
            askShareLogon(share);
        });
    }
    sizer->Add(enabled, Padded());
    sizer->Add(archiveBox, wxSizerFlags().Expand().Border(wxALL, kGap));
    SetSizer(sizer);
    enabled->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& event) {
        // Lets the handler that FlagBox bound to the same box run too; that one stores the flag
        // and reports the change.
        event.Skip();
        // Turned on without a location: the first one offered (never the entry that adds a
        // share, which is a question, not a place).
        if (event.IsChecked() && location->GetValue().empty()) {
            for (unsigned i = 0; i < location->GetCount(); ++i) {
                const wxString entry = location->GetString(i);
                if (!entry.empty() && entry != kAddShare) {
                    // Selecting an entry from code sends no event, so the model and the folder
                    // links are brought up to date by hand. The loop then stops at this first
                    // usable entry.
                    location->SetSelection(static_cast<int>(i));
                    m_model.localBackup.location.Set(entry);
                    UpdateFolderLinks();
                    break;
                }
            }
        }
        Enable();
        UpdateLocationStatus();
    });

    // Binds the three controls of a row to one stored limit. The handlers keep references to both,
    // so the row (a member of the page) and the tracked value (part of the model) must last as
    // long as the controls do.
    const auto bind = [this](SizeLimitRow& row, Tracked<std::int64_t>& value) {
        row.box->Bind(wxEVT_CHECKBOX, [this, &row, &value](wxCommandEvent&) {
            // A stored limit under one megabyte is not put back: SplitByteSize reads it as no
            // limit, so Set would clear the box that has just been ticked.
            if (!row.box->GetValue()) {
                row.Set(-1);
            } else if (value.Stored() >= kMegabyte) {
                // Ticked again: the limit stored, until changed.
                row.Set(value.Stored());
            }
            // Reads the row after Set has adjusted it, so the model receives what the row shows at
            // that moment.
            StoreLimit(row, value);
        });
        // Runs for text the user enters. Set uses ChangeValue, which sends no such event, so a row
        // can be filled without storing it.
        row.value->Bind(wxEVT_TEXT,
                        [this, &row, &value](wxCommandEvent&) { StoreLimit(row, value); });
        row.unit->Bind(wxEVT_CHOICE,
                       [this, &row, &value](wxCommandEvent&) { StoreLimit(row, value); });
    };
    bind(archiveLimit, l.maxArchiveSize);
    bind(fileLimit, l.maxFileSizeToArchive);
    // Typing changes the model; ShowModel's own writes do not.
    location->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
        if (location->GetValue() == kAddShare) {
            return;  // an entry to choose, not a location
        }
        // The model comes first because UpdateLocationStatus judges the location found there,
        // whereas UpdateFolderLinks reads the control.
        m_model.localBackup.location.Set(location->GetValue());
        UpdateLocationStatus();
        UpdateFolderLinks();
        m_changed();
    });
    ShowModel();
}

// Takes the limit from the row as a whole, whichever of its controls changed. Enable follows
// because the number and the unit can be used only while the box is ticked.
void LocalBackupPage::StoreLimit(const SizeLimitRow& row, Tracked<std::int64_t>& value) {
    value.Set(row.Get());
    Enable();
    m_changed();
}

// Asks for a share and puts it into the list as the chosen location. It runs when the user picks
// the add-share entry, whose text then stands in the combo box and has to be replaced whatever the
// answer is.
void LocalBackupPage::OnAddShare() {
    const wxString share = m_shareLogon(wxString());
    if (share.empty()) {
        // An empty answer means that no share was given. The text handler ignores the add-share
        // entry, so the model still holds the location from before, and it is put back.
        location->SetValue(m_model.localBackup.location.Get());
        return;
    }
    // One share added at a time: the next replaces it.
    if (!m_addedShare.empty() && location->FindString(m_addedShare, true) != wxNOT_FOUND) {
        location->Delete(static_cast<unsigned>(location->FindString(m_addedShare, true)));
    }
    m_addedShare = share;
    const int addEntry = location->FindString(kAddShare, true);
    // The share goes directly above the add-share entry, which thereby stays below it. The
    // position is looked up after the deletion, since removing the earlier share moves the entries
    // that follow it.
    location->Insert(share, static_cast<unsigned>(addEntry == wxNOT_FOUND ? 0 : addEntry));
    // SetValue is used for its text event: the handler stores the share in the model, updates the
    // status and the links, and reports the change.
    location->SetValue(share);
}

// Shows at most one problem: first whether the location can be used at all, then whether it lies
// inside the user's own selection. While the backup is off or the location is empty, the text is
// cleared.
void LocalBackupPage::UpdateLocationStatus() {
    const wxString where = m_model.localBackup.location.Get();
    wxString text;
    if (m_model.localBackup.enabled.Get() && !where.empty()) {
        // A share is checked by the service, with its logon, when the location is saved.
        const bool share = where.StartsWith("//");
        // A share is judged by the form of its path alone; a local path must be absolute and must
        // exist now. The conditional covers the whole test, so the directory checks are not
        // applied to a share.
        if (share ? !SharePathProblem(where).empty()
                  : !wxIsAbsolutePath(where) || !wxDirExists(where)) {
            text =
                "The local backup cannot use this location: choose a disk of this computer, a "
                "folder on one, or a network share.";
        } else if (m_inSelection && m_inSelection(where)) {
            text =
                "This location is part of what you back up: the local backup would back up "
                "its own copies. Leave it out of your backup, or choose another folder.";
        }
    }
    // The second test catches a label whose visibility does not fit its text: shown though empty,
    // or hidden though there is something to say.
    if (locationStatus->GetLabel() != text || locationStatus->IsShown() == text.empty()) {
        locationStatus->SetLabel(text);
        locationStatus->Wrap(FromDIP(520));
        locationStatus->Show(!text.empty());
        Layout();
    }
}

// Works from the text in the combo box, which may be half typed. It recomputes the store and
// archive folders, then allows each link only where its folder exists and can be listed. It is
// called again whenever the location, the names or the folders may have changed.
void LocalBackupPage::UpdateFolderLinks() {
    const wxString where = location->GetValue();
    // The notice stands while no location is shown: an administrator may still name a folder.
    if (noLocation != nullptr && noLocation->IsShown() != where.empty()) {
        noLocation->Show(where.empty());
        m_noLocationText->Show(where.empty());
        Layout();
    }
    // A share's folders are the service's to reach: this program does not mount it.
    if (!where.empty() && where != kAddShare && !where.StartsWith("//")) {
        // The archive folder is derived from the store folder, so this order is fixed. For an
        // empty location or a share the two members keep their earlier values; `local` below is
        // false then, which keeps the links off.
        m_storeFolder = localbackup::BuildStorePath(where, m_directoryName, m_machineName);
        m_archiveFolder = localbackup::ArchiveRootFor(m_storeFolder);
    }
    const bool local = !where.empty() && !where.StartsWith("//");
    const bool store = local && MayEnterFolder(m_storeFolder);
    const bool archive = local && MayEnterFolder(m_archiveFolder);
    backupFolderLink->Enable(store);
    archiveFolderLink->Enable(archive);
    EnableFolderIcon(backupFolderIcon, store);
    EnableFolderIcon(archiveFolderIcon, archive);
}

// Opens the folder that UpdateFolderLinks worked out last. An empty folder is reported without
// trying to open it, and a refusal by the opener is logged in the same words.
void LocalBackupPage::OnExploreFolder(bool archive) {
    const wxString folder = archive ? m_archiveFolder : m_storeFolder;
    if (folder.empty()) {
        wxLogError("Failed to explore the folder: %s (%d)", folder, 0);
        return;
    }
    const FolderOpener& opener = TestFolderOpener();
    if (!(opener ? opener(folder) : gui::OpenFolder(folder))) {
        wxLogError("Failed to explore the folder: %s (%d)", folder, 0);
    }
}

void LocalBackupPage::ShowModel() {
    const LocalBackupOptions& l = m_model.localBackup;
    // ChangeValue keeps the text handler from running, so showing the model neither writes the
    // location back nor reports a change.
    location->ChangeValue(l.location.Get());
    ShowFlag(enabled, l.enabled);
    archiveLimit.Set(l.maxArchiveSize.Get());
    fileLimit.Set(l.maxFileSizeToArchive.Get());
    // A store the service has just made is named by what it recorded.
    m_directoryName = RootSettings::GetLocalBackupDirectoryName();
    // Both names have to be fresh before UpdateFolderLinks runs below, since the path of the store
    // is built from them.
    m_machineName = RootSettings::GetMachineName();
    Enable();
    UpdateLocationStatus();
    UpdateFolderLinks();
}

void LocalBackupPage::Enable() {
    const LocalBackupOptions& l = m_model.localBackup;
    // Not turned on where the only location is one the disks do not hold.
    enabled->Enable(!l.enabled.Locked() && !(m_onlyUnlistedLocation && !l.enabled.Stored()));
    // The rest of the page is the local backup's: it answers only while the backup is to be on.
    const bool on = enabled->GetValue();
    // `on` is taken from the check box, not from the model, so ShowModel has to fill the box
    // before it calls this method.
    location->Enable(on && !l.location.Locked());
    if (shareLogon != nullptr) {
        // A logon goes with the location: who may not change one may not give the other.
        shareLogon->Enable(on && !l.location.Locked());
    }
    // Pairs each row with its setting so that the same rules serve both: the box needs the backup
    // on and no lock, while the number and the unit also need the box ticked.
    for (const auto& [row, value] : {std::pair{&archiveLimit, &l.maxArchiveSize},
                                     std::pair{&fileLimit, &l.maxFileSizeToArchive}}) {
        row->box->Enable(on && !value->Locked());
        row->value->Enable(on && !value->Locked() && row->box->GetValue());
        row->unit->Enable(on && !value->Locked() && row->box->GetValue());
    }
    // Only where a store is, for who may change the machine's local backup.
    purge->Enable(on && !l.location.Stored().empty() && !l.enabled.Locked());
}

// ---- networks ----

NetworkConnections::NetworkConnections(std::function<void()> answered)
    : m_answered(std::move(answered)) {
    // The first lookup starts with the object. Until it has answered there are no rows, so a page
    // built straight away begins with an empty list and is filled when m_answered leads to a
    // refresh.
    LookUp();
}

NetworkConnections::~NetworkConnections() {
    // No lookup may answer what is gone.
    m_worker.Stop();
}

// Find runs on the worker because asking for adapters can take time. Its result is handed to
// CallAfter, so m_rows and the callback are touched on the main loop and need no lock. m_lookups
// counts the requests not yet answered; where several overlap, a later answer replaces the rows of
// an earlier one.
void NetworkConnections::LookUp() {
    ++m_lookups;
    m_worker.Post([this] {
        std::vector<Row> rows = Find();
        // The lambda is mutable because it moves its captured rows into the member; a plain lambda
        // would have to copy them.
        CallAfter([this, rows = std::move(rows)]() mutable {
            --m_lookups;
            m_rows = std::move(rows);
            if (m_answered) {
                m_answered();
            }
        });
    });
}

NetworksPage::NetworksPage(wxWindow* parent, NetworkConnections& connections,
                           std::function<void()> openProxy, std::function<void()> openShareCheck)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "networks"),
      m_connections(connections) {
    SetBackgroundColour(*wxWHITE);
    proxyButton = new wxButton(this, wxID_ANY, "Proxy settings...", wxDefaultPosition,
                               wxDefaultSize, 0, wxDefaultValidator, "proxybutton");
    list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 160),
                          wxLC_REPORT | wxLC_HRULES | wxLC_SINGLE_SEL | wxBORDER_THEME,
                          wxDefaultValidator, "networklist");
    list->EnableCheckBoxes(true);
    // The check box's column, then the network, its adapter and (hidden) the adapter's kind.
    const struct {
        std::uint32_t heading;
        const char* fallback;
        int width;
    } columns[] = {{0, "", 32},
                   {21099, "Network", 140},
                   {21081, "Description", 140},
                   {21082, "Adapter", 140},
                   {21085, "Adapter description", 140},
                   {21100, "Type", 0}};
    // The order of the entries fixes the column numbers that ShowConnections fills, so a column
    // cannot be moved here alone. A heading of 0 stands for a column without a title and is not
    // looked up among the brand's texts.
    for (const auto& column : columns) {
        list->AppendColumn(
            column.heading == 0 ? wxString() : BrandedLabel(column.heading, column.fallback),
            wxLIST_FORMAT_LEFT, FromDIP(column.width));
    }
    problem = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               "networkproblem");
    problem->SetForegroundColour(wxColour(176, 0, 0));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(Label(this,
                     "If you reach the Internet through a proxy server, tell the backup "
                     "service how to use it."),
               Padded());
    sizer->Add(proxyButton, Padded());
    shareButton =
        new wxButton(this, wxID_ANY, "Check a network share's logon...", wxDefaultPosition,
                     wxDefaultSize, 0, wxDefaultValidator, "sharebutton");
    sizer->Add(shareButton, Padded());
    sizer->Add(Label(this, "Backups use the ticked network connections only:"), Padded());
    sizer->Add(list, wxSizerFlags(1).Expand().Border(wxALL, kGap));
    sizer->Add(problem, Padded());
    SetSizer(sizer);
    proxyButton->Bind(wxEVT_BUTTON, [openProxy](wxCommandEvent&) { openProxy(); });
    shareButton->Bind(wxEVT_BUTTON, [openShareCheck](wxCommandEvent&) { openShareCheck(); });
    // These events come not only from the user: CheckItem in code raises them as well, which is
    // why OnToggled looks at m_showing first.
    list->Bind(wxEVT_LIST_ITEM_CHECKED, [this](wxListEvent& e) { OnToggled(e.GetIndex(), true); });
    list->Bind(wxEVT_LIST_ITEM_UNCHECKED,
               [this](wxListEvent& e) { OnToggled(e.GetIndex(), false); });
    // Shows whatever rows the lookup has delivered so far, possibly none.
    ShowConnections();
}

// Lists the machine's network connections apart from loopback ones. It touches no member, which
// lets LookUp run it on the worker. When the adapters cannot be read, the result is empty and not
// an error.
std::vector<NetworkConnections::Row> NetworkConnections::Find() {
    std::vector<Row> rows;
    platform::ULONG size = 0;
    // The first call has no buffer and serves to learn the size needed; the second fills a buffer
    // of that size.
    platform::GetAdaptersAddresses(platform::WS_AF_UNSPEC, 0, nullptr, nullptr, &size);
    // The extra byte keeps the allocation from being empty when the size is 0. The adapter records
    // lie inside this buffer, so the rows must hold copies of their text, as the buffer is
    // released on return.
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    auto* adapters = reinterpret_cast<platform::IP_ADAPTER_ADDRESSES*>(buffer.get());
    // If the second call fails, for instance because the adapters have grown beyond the size asked
    // for, the list is dropped whole, since the buffer then holds nothing to rely on.
    if (size == 0 || platform::GetAdaptersAddresses(platform::WS_AF_UNSPEC, 0, nullptr, adapters,
                                                    &size) != platform::ERROR_SUCCESS) {
        adapters = nullptr;
    }
    for (auto* a = adapters; a != nullptr; a = a->Next) {
        platform::NetworkConnectionInfo info;
        // An adapter without connection details is left out, because the row could show neither
        // its network nor its kind.
        if (!platform::getNetworkConnectionInfo(a->AdapterName, &info) ||
            info.interfaceType == 24) {  // loopback
            continue;
        }
        // An SSID is bytes: most are UTF-8, the others are shown byte for character.
        wxString description = wxString::FromUTF8(info.networkDescription);
        // FromUTF8 gives an empty string for bytes that are not valid UTF-8, which is the sign
        // used here. A name that really is empty takes the same path and stays empty.
        if (description.empty()) {
            description = wxString::From8BitData(info.networkDescription.data(),
                                                 info.networkDescription.size());
        }
        rows.push_back(Row{wxString::FromUTF8(a->AdapterName),
                           wxString::FromUTF8(info.connectionId), info.interfaceType,
                           wxString::FromUTF8(info.networkName), description,
                           wxString::FromUTF8(info.adapterDescription)});
    }
    return rows;
}

// Rebuilds the list from the latest rows and the filter as it is stored now. It can be called
// again at any time, for example when a lookup has answered.
void NetworksPage::ShowConnections() {
    // The page keeps its own copy, so the row numbers in the list go on matching m_rows even if a
    // new lookup answers later.
    m_rows = m_connections.Rows();
    // Held while the list is filled, because CheckItem raises the same events as a click. Without
    // it, filling the list would write the filter back entry by entry.
    m_showing = true;
    list->DeleteAllItems();
    const wxString filter = GetNetConnFilter();
    bool fixed = false;  // a row the user cannot change
    for (const NetworkConnections::Row& row : m_rows) {
        const bool typeRestricted = IsNetIfTypeRestricted(row.interfaceType);
        fixed = fixed || typeRestricted || row.connectionId.empty();
        // Rows are appended at the end, so the list index equals the position in m_rows. OnToggled
        // relies on this, so sorting the list would need a mapping between the two.
        const long index = list->InsertItem(list->GetItemCount(), wxString());
        list->SetItem(index, kNetworkColumn, row.networkName);
        list->SetItem(index, kDescriptionColumn, row.networkDescription);
        list->SetItem(index, kAdapterColumn, row.interfaceName);
        list->SetItem(index, kAdapterDescriptionColumn, row.adapterDescription);
        list->SetItem(index, kTypeColumn, wxString::Format("%u", row.interfaceType));
        // The filter names the networks to avoid, so a tick is its opposite. A connection without
        // an id cannot match an entry and is therefore ticked unless its kind is restricted.
        list->CheckItem(index, !typeRestricted && !IsNetConnFiltered(filter, row.connectionId));
        if (typeRestricted || row.connectionId.empty()) {
            // Never changed from here: the administrator's, or not told apart from others.
            list->SetItemTextColour(index, wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        }
    }
    m_showing = false;
    list->Enable(!IsNetConnFilterLocked());
    problem->SetLabel(fixed ? "Greyed connections stay as they are: the administrator restricted "
                              "their kind, or they cannot be told apart from others."
                            : wxString());
    Layout();
}

// Saves one tick at once, or takes it back with a reason. The box has already changed when the
// event arrives, so a refusal has to undo it. The first test drops events raised by the page
// itself and indices without a row.
void NetworksPage::OnToggled(long index, bool use) {
    if (m_showing || index < 0 || static_cast<std::size_t>(index) >= m_rows.size()) {
        return;
    }
    const NetworkConnections::Row& row = m_rows[static_cast<std::size_t>(index)];
    // Setting the box back raises another event; m_showing makes OnToggled ignore it, which
    // prevents the refusal from being handled as a new choice.
    const auto untoggle = [this, index, use] {
        m_showing = true;
        list->CheckItem(index, !use);
        m_showing = false;
    };
    if (IsNetIfTypeRestricted(row.interfaceType)) {
        untoggle();
        problem->SetLabel(
            "The administrator restricted connections of this kind: backups never use it.");
    } else if (row.connectionId.empty() || !SetNetConnFilterEntry(row.connectionId, !use)) {
        // Reached for a connection without an id, for which the setter is not even called, or
        // after a failed save. The two get different texts, though both boxes go back.
        untoggle();
        problem->SetLabel(row.connectionId.empty()
                              ? "This connection cannot be told apart from others: it stays in use."
                              : "The network setting could not be saved.");
    } else {
        // Clears the notice of an earlier refusal, or the remark about greyed rows, once a change
        // has been saved.
        problem->SetLabel(wxEmptyString);
    }
    Layout();
}

// ---- preferences ----

wxCheckBox* PreferenceBoxes::Box(const char* name) const {
    // AddBoxes gives each box its preference's key as the control name, so the name is enough to
    // find it. A name without a box gives null, which the caller has to rule out.
    for (wxCheckBox* box : boxes) {
        if (box->GetName() == name) {
            return box;
        }
    }
    return nullptr;
}

// Creates the boxes for one of the two groups of preferences; `notifications` selects the group,
// so the two pages share this code. The handlers refer to the model directly, so it must outlive
// the boxes.
void PreferenceBoxes::AddBoxes(wxWindow* parent, wxSizer* sizer, OptionsModel& model,
                               bool notifications, const ChangeCallback& changed) {
    for (const PreferenceOptions::Row& row : PreferenceOptions::Rows()) {
        if (row.notifications == notifications) {
            auto* box = new wxCheckBox(parent, wxID_ANY, row.label, wxDefaultPosition,
                                       wxDefaultSize, 0, wxDefaultValidator, row.name);
            box->Bind(wxEVT_CHECKBOX, [&model, name = row.name, changed](wxCommandEvent& event) {
                model.preferences.Set(name, event.IsChecked());
                changed();
            });
            // The boxes are stored in the order in which they enter the sizer. PreferencesPage
            // works out a sizer position from the index in this list.
            boxes.push_back(box);
            sizer->Add(box, Padded());
        }
    }
}

void PreferenceBoxes::ShowBoxes(OptionsModel& model) {
    for (wxCheckBox* box : boxes) {
        ShowFlag(box, model.preferences.values[box->GetName()]);
    }
}

NotificationsPage::NotificationsPage(wxWindow* parent, OptionsModel& model, ChangeCallback changed)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "notifications"),
      m_model(model),
      m_changed(std::move(changed)) {
    SetBackgroundColour(*wxWHITE);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddBoxes(this, sizer, m_model, true, m_changed);
    // A width of -1 leaves the size to the toolkit, unlike the other spin controls, which take the
    // default of 150.
    warningDays = Spin(this, "warningdays", 1, 30, -1);
    auto* daysRow = new wxBoxSizer(wxHORIZONTAL);
    daysRow->Add(Label(this, "Warn me"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    daysRow->Add(warningDays, 0, wxALIGN_CENTER_VERTICAL);
    daysRow->Add(Label(this, "days before my account ends"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT,
                 kGap);
    sizer->Add(daysRow, Padded());

    auto* logBox = new wxStaticBoxSizer(wxVERTICAL, this, "What the backup service logs");
    wxWindow* box = logBox->GetStaticBox();
    normalLog = new wxRadioButton(box, wxID_ANY, "Warnings and errors", wxDefaultPosition,
                                  wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "normallog");
    debugLog = new wxRadioButton(box, wxID_ANY, "Everything, for support", wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, "debuglog");
    customLog = new wxRadioButton(box, wxID_ANY, "Details of these parts:", wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, "customlog");
    logMask = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(280, -1), 0,
                             wxDefaultValidator, "logmask");
    logMask->SetHint("brelloc:backup|veltan:http.*");
    auto* customRow = new wxBoxSizer(wxHORIZONTAL);
    customRow->Add(customLog, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    customRow->Add(logMask, 1, wxALIGN_CENTER_VERTICAL);
    logBox->Add(normalLog, Padded());
    logBox->Add(debugLog, Padded());
    logBox->Add(customRow, wxSizerFlags().Expand().Border(wxALL, kGap));
    sizer->Add(logBox, wxSizerFlags().Expand().Border(wxALL, kGap));
    SetSizer(sizer);

    warningDays->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& event) {
        m_model.notifications.warningDays.Set(event.GetPosition());
        m_changed();
    });
    const std::pair<wxRadioButton*, int> choices[] = {{normalLog, NotificationOptions::NormalLog},
                                                      {debugLog, NotificationOptions::DebugLog},
                                                      {customLog, NotificationOptions::CustomLog}};
    // The handler captures a copy of the choice, since the array and its bindings are gone once
    // the constructor returns.
    for (const auto& [radio, choice] : choices) {
        radio->Bind(wxEVT_RADIOBUTTON,
                    [this, choice = choice](wxCommandEvent&) { OnLogChoice(choice); });
    }
    // Text counts only while the custom choice is on, so the mask of the other two choices stays
    // the empty one set by OnLogChoice.
    logMask->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
        if (customLog->GetValue()) {
            m_model.notifications.logMask.Set(logMask->GetValue());
            m_changed();
        }
    });
    ShowModel();
}

// Changes the choice and its mask together. Switching back to the custom choice loads the stored
// mask again, so text typed before switching away is not kept.
void NotificationsPage::OnLogChoice(int choice) {
    NotificationOptions& notifications = m_model.notifications;
    notifications.logChoice.Set(choice);
    // The custom choice starts from the mask stored; the others have none of their own.
    const wxString mask =
        choice == NotificationOptions::CustomLog ? OptionsSettings::GetLogDebugMask() : wxString();
    notifications.logMask.Set(mask);
    // ChangeValue sends no text event, so the mask just put into the model is not stored a second
    // time.
    logMask->ChangeValue(mask);
    Enable();
    m_changed();
}

// Each radio button is compared with the stored choice, so a value that is none of the three
// leaves them cleared. The warning days are clamped for display only; a stored 45 shows as 30.
void NotificationsPage::ShowModel() {
    ShowBoxes(m_model);
    const NotificationOptions& notifications = m_model.notifications;
    warningDays->SetValue(
        static_cast<int>(std::clamp<std::int64_t>(notifications.warningDays.Get(), 1, 30)));
    const std::int32_t choice = notifications.logChoice.Get();
    normalLog->SetValue(choice == NotificationOptions::NormalLog);
    debugLog->SetValue(choice == NotificationOptions::DebugLog);
    customLog->SetValue(choice == NotificationOptions::CustomLog);
    logMask->ChangeValue(notifications.logMask.Get());
    Enable();
}

void NotificationsPage::Enable() {
    const NotificationOptions& notifications = m_model.notifications;
    warningDays->Enable(!notifications.warningDays.Locked());
    const bool logUnlocked = !notifications.logChoice.Locked();
    for (wxWindow* w : std::vector<wxWindow*>{normalLog, debugLog, customLog}) {
        w->Enable(logUnlocked);
    }
    // Follows the radio button, so OnLogChoice and ShowModel call Enable once the buttons are in
    // their new state.
    logMask->Enable(logUnlocked && customLog->GetValue());
}

PreferencesPage::PreferencesPage(wxWindow* parent, OptionsModel& model, ChangeCallback changed)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "preferences"),
      m_model(model) {
    SetBackgroundColour(*wxWHITE);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    autoLogin = FlagBox(this, "Sign in to my account's web pages without asking", "autologin",
                        m_model.preferences.autoLogin, changed);
    sizer->Add(autoLogin, Padded());
    AddBoxes(this, sizer, m_model, false, changed);
    // The backup commands of file menus lead to the versions view: they go with it.
    disableNse = new wxCheckBox(
        this, wxID_ANY, "Leave the view of backed-up versions out of the file manager",
        wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "disableshellnse");
    // Has to come after AddBoxes and depends on it having made a box of this name: the pointer is
    // used below without a test for null.
    wxCheckBox* contextMenu = Box("disableshellcontextmenu");
    // For a box at index 2 the sizer position is 3, because the sign-in box comes first. Once it
    // is detached, disableNse goes in at 3 and the indented row at 4, ahead of the boxes that
    // followed.
    const auto menuIndex = static_cast<std::size_t>(
        std::find(boxes.begin(), boxes.end(), contextMenu) - boxes.begin());
    // In the sizer the boxes follow the automatic sign-in.
    sizer->Detach(contextMenu);
    // Detach took the box out of the sizer without destroying it, so it can move into this row,
    // where the spacer sets it in beneath the box it depends on.
    auto* indented = new wxBoxSizer(wxHORIZONTAL);
    indented->AddSpacer(3 * kGap);
    indented->Add(contextMenu);
    sizer->Insert(menuIndex + 1, disableNse, Padded());
    sizer->Insert(menuIndex + 2, indented, Padded());
    // ShowModel runs here because this choice also governs the context menu box, which has to be
    // ticked and greyed, or given back, straight away.
    disableNse->Bind(wxEVT_CHECKBOX, [this, changed](wxCommandEvent& event) {
        m_model.preferences.SetDisableNse(event.IsChecked());
        ShowModel();
        changed();
    });
    language = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                            wxDefaultValidator, "language");
    language->Append("The language of this computer");
    // Entry i of the list belongs to languageCodes[i], so whatever is appended to one must be
    // added to the other. The empty code at 0 means the computer's language.
    languageCodes.push_back(wxString());
    for (const std::string& code : Branding::GetStringLanguages()) {
        // The language-neutral table is the computer's choice above; a language without its
        // own name is not offered.
        const wchar_t* name = code.empty() ? nullptr : Branding::GetString(21191, {code});
        // A code without a name is left out of both lists, which keeps their positions in step.
        if (name != nullptr && *name != L'\0') {
            language->Append(wxString(name));
            languageCodes.push_back(wxString::FromUTF8(code));
        }
    }
    auto* languageRow = new wxBoxSizer(wxHORIZONTAL);
    languageRow->Add(Label(this, "Language of the programs:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                     kGap);
    languageRow->Add(language, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(languageRow, Padded());
    language->Bind(wxEVT_CHOICE, [this, changed](wxCommandEvent& event) {
        const int chosen = event.GetSelection();
        // Guards against a selection of -1, which the toolkit uses for none, before the number
        // becomes an index. In that case nothing is stored or reported.
        if (chosen >= 0 && static_cast<std::size_t>(chosen) < languageCodes.size()) {
            m_model.preferences.language.Set(languageCodes[static_cast<std::size_t>(chosen)]);
            changed();
        }
    });
    SetSizer(sizer);
    ShowModel();
}

// The order counts: ShowBoxes first gives each box its own stored value and lock, and the tie to
// disableNse is laid over it afterwards. The other way round, ShowBoxes would undo the forced
// tick.
void PreferencesPage::ShowModel() {
    ShowFlag(autoLogin, m_model.preferences.autoLogin);
    ShowBoxes(m_model);
    ShowFlag(disableNse, m_model.preferences.disableNse);
    if (m_model.preferences.disableNse.Get()) {
        wxCheckBox* contextMenu = Box("disableshellcontextmenu");
        // This changes the display only. The stored choice for the menus is not written here, so
        // it can appear again when the view is turned back on.
        contextMenu->SetValue(true);
        contextMenu->Disable();
    }
    // A stored code the brand has no name for shows as the computer's, and is kept unless
    // another is chosen.
    const wxString code = m_model.preferences.language.Get();
    const auto found = std::find(languageCodes.begin(), languageCodes.end(), code);
    language->SetSelection(
        found == languageCodes.end() ? 0 : static_cast<int>(found - languageCodes.begin()));
    language->Enable(!m_model.preferences.language.Locked());
}

}  // namespace brelloc::conf
