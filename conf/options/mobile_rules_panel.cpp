/*
 * Builds the page that lists the mobile network rules and edits the selected one through a shared
 * NetworkRulesEditor. A selection leads through OnSelectionChanged to EnableDetails and then
 * ShowRule, which copy the rule into the controls. A user's edit goes the other way: its handler
 * fetches the rule with Current, writes the field, refreshes the list row where a column shows it,
 * and reports through Changed. List rows and editor rows share one index, so both are inserted and
 * deleted together. The m_showing flag keeps values set by the program from being written back as
 * edits.
 */
#include "conf/options/mobile_rules_panel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace brelloc::conf {

namespace {

constexpr int kBorder = 3;
constexpr std::int64_t kMebibyte = 1048576;

// wxRB_GROUP on the first button starts a new group. The two sets of three share one parent, so
// without it on "slow" all six would exclude each other.
wxRadioButton* Radio(wxWindow* parent, const wxString& label, const char* name, bool first) {
    return new wxRadioButton(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize,
                             first ? wxRB_GROUP : 0, wxDefaultValidator, name);
}

wxCheckBox* Box(wxWindow* parent, const wxString& label, const char* name) {
    return new wxCheckBox(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, name);
}

wxSpinCtrl* LimitSpin(wxWindow* parent, const char* name) {
    auto* spin = new wxSpinCtrl(parent, wxID_ANY, "10", wxDefaultPosition, wxDefaultSize,
                                wxSP_ARROW_KEYS, 0, 99999, 10, name);
    // The best width may exceed 75 pixels with a larger font, so the wider of the two is kept; -1
    // leaves the height to the toolkit.
    spin->SetMinSize(wxSize(std::max(75, spin->GetBestSize().x), -1));
    return spin;
}

// The check box, its wrapped label (a click on it works the box), the value and its unit.
wxSizer* LimitRow(wxWindow* parent, wxCheckBox*& box, wxStaticText*& label, wxSpinCtrl*& value,
                  const wxString& text, const char* name) {
    // The box has no text of its own because a check box label does not wrap by itself; the static
    // text beside it does, at 250 pixels. The caller's three pointers are set here, so LimitRow
    // must run before anything binds to them.
    box = Box(parent, wxEmptyString, name);
    label = new wxStaticText(parent, wxID_ANY, text);
    label->Wrap(250);
    value = LimitSpin(parent, (std::string(name) + "value").c_str());
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(box, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kBorder * 2);
    row->Add(value, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(new wxStaticText(parent, wxID_ANY, "MB"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT,
             kBorder);
    return row;
}

}  // namespace

// The panel keeps a reference to the editor, which must outlive it. The callback may be empty.
MobileRulesPanel::MobileRulesPanel(wxWindow* parent, NetworkRulesEditor& rules, bool locked,
                                   std::function<void()> changed)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "mobilerules"),
      m_rules(rules),
      m_locked(locked),
      m_changed(std::move(changed)) {
    SetBackgroundColour(*wxWHITE);
    addButton = new wxButton(this, wxID_ANY, "Add", wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "add");
    removeButton = new wxButton(this, wxID_ANY, "Remove", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "remove");
    list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl");
    list->AppendColumn("Name", wxLIST_FORMAT_LEFT, 150);
    list->AppendColumn("Connections", wxLIST_FORMAT_LEFT, 200);
    list->AppendColumn("Backups", wxLIST_FORMAT_LEFT, 175);
    list->AppendColumn("Restores", wxLIST_FORMAT_LEFT, 100);
    name = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "name");
    home = Radio(this, "Home network", "home", true);
    roaming = Radio(this, "Roaming", "roaming", false);
    anyCarrier = Radio(this, "Either", "anycarrier", false);
    slow = Radio(this, "Slow (GPRS, EDGE)", "slow", true);
    fast = Radio(this, "Fast (3G, HSDPA)", "fast", false);
    anyBearer = Radio(this, "Either", "anybearer", false);
    // Each group starts on "Either", so one button of each is set before any rule has been shown.
    anyCarrier->SetValue(true);
    anyBearer->SetValue(true);

    auto* backupBox = new wxStaticBoxSizer(wxVERTICAL, this, "Backups");
    // Controls inside the group are children of the static box itself, not of the panel.
    wxWindow* bb = backupBox->GetStaticBox();
    backups = new wxChoice(bb, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                           wxDefaultValidator, "backups");
    // The entries must be appended in the order of the enum's values: the handler casts the
    // selected index to Backups and ShowRule casts back, so index 2 has to be AutomaticOnly.
    for (Backups b : {Backups::Both, Backups::ManualOnly, Backups::AutomaticOnly, Backups::None}) {
        backups->Append(BackupsText(b));
    }
    backupWarning = Box(bb, "Ask me before a manual backup", "backupwarning");
    auto* backupsRow = new wxBoxSizer(wxHORIZONTAL);
    backupsRow->Add(new wxStaticText(bb, wxID_ANY, "Allowed:"), 0,
                    wxALIGN_CENTER_VERTICAL | wxRIGHT, kBorder * 2);
    backupsRow->Add(backups, 1);
    backupBox->Add(backupsRow, 0, wxEXPAND | wxALL, kBorder);
    backupBox->Add(backupWarning, 0, wxALL, kBorder);
    backupBox->Add(LimitRow(bb, backupLimit, backupLimitLabel, backupLimitValue,
                            "No backup larger than", "backuplimit"),
                   0, wxALL, kBorder);

    auto* restoreBox = new wxStaticBoxSizer(wxVERTICAL, this, "Restores");
    wxWindow* rb = restoreBox->GetStaticBox();
    allowRestores = Box(rb, "Allow restores", "allowrestores");
    restoreWarning = Box(rb, "Ask me before a restore", "restorewarning");
    restoreBox->Add(allowRestores, 0, wxALL, kBorder);
    restoreBox->Add(restoreWarning, 0, wxALL, kBorder);
    restoreBox->Add(LimitRow(rb, restoreLimit, restoreLimitLabel, restoreLimitValue,
                             "No restore larger than", "restorelimit"),
                    0, wxALL, kBorder);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(addButton, 0, wxRIGHT, kBorder);
    buttons->Add(removeButton);
    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(this, wxID_ANY, "Name:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                 kBorder * 2);
    nameRow->Add(name, 1);
    auto* kinds = new wxFlexGridSizer(4, kBorder * 2, kBorder * 4);
    kinds->Add(new wxStaticText(this, wxID_ANY, "Network:"), 0, wxALIGN_CENTER_VERTICAL);
    for (wxWindow* w : {home, roaming, anyCarrier}) {
        kinds->Add(w, 0, wxALIGN_CENTER_VERTICAL);
    }
    kinds->Add(new wxStaticText(this, wxID_ANY, "Speed:"), 0, wxALIGN_CENTER_VERTICAL);
    for (wxWindow* w : {slow, fast, anyBearer}) {
        kinds->Add(w, 0, wxALIGN_CENTER_VERTICAL);
    }
    auto* groups = new wxBoxSizer(wxHORIZONTAL);
    groups->Add(backupBox, 1, wxEXPAND | wxRIGHT, kBorder);
    groups->Add(restoreBox, 1, wxEXPAND);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(buttons, 0, wxALL, kBorder);
    sizer->Add(list, 1, wxEXPAND | wxALL, kBorder);
    sizer->Add(nameRow, 0, wxEXPAND | wxALL, kBorder);
    sizer->Add(kinds, 0, wxALL, kBorder);
    sizer->Add(groups, 0, wxEXPAND | wxALL, kBorder);
    SetSizer(sizer);

    // Only the Add button is set here, as it needs no selection. The Remove button and the details
    // follow the selection, through ShowRules at the end.
    addButton->Enable(!m_locked);
    addButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // The editor chooses the row, which need not be the last, and the list inserts at the same
        // index to stay in step. UpdateRow needs the item to exist, and Select then shows the new
        // rule's details.
        const long row = static_cast<long>(m_rules.Add());
        list->InsertItem(row, wxEmptyString);
        UpdateRow(row);
        Select(row);
        Changed();
    });
    removeButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        const long row = Selected();
        // The editor decides first: the list loses its row only when the rule was really removed.
        // The selection is then read again, so that the details no longer act on the deleted row.
        if (row >= 0 && m_rules.Remove(static_cast<std::size_t>(row))) {
            list->DeleteItem(row);
            OnSelectionChanged();
            Changed();
        }
    });
    list->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { OnSelectionChanged(); });
    list->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { OnSelectionChanged(); });
    name->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
        // Rename returns false for a server rule and for a name equal to the one shown, so neither
        // refreshes the row nor reports a change.
        const long row = Selected();
        if (!m_showing && row >= 0 &&
            m_rules.Rename(static_cast<std::size_t>(row), name->GetValue())) {
            UpdateRow(row);
            Changed();
        }
    });
    for (wxRadioButton* radio : {home, roaming, anyCarrier, slow, fast, anyBearer}) {
        radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnConnectionKindChanged(); });
    }
    // Shares the radio buttons' handler, which also stores allowRestores and refreshes the row
    // with its Restores column.
    allowRestores->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnConnectionKindChanged(); });
    backups->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        // The row is refreshed after SetBackups, since its text is derived from the rule's two
        // flags and not from the control.
        if (NetworkRule* rule = Current(); rule != nullptr && backups->GetSelection() >= 0) {
            SetBackups(*rule, static_cast<Backups>(backups->GetSelection()));
            UpdateRow(Selected());
            Changed();
        }
    });
    // One handler stores both warnings. The box that was not clicked still holds the value
    // ShowRule gave it, so writing it back changes nothing.
    for (wxCheckBox* warning : {backupWarning, restoreWarning}) {
        warning->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
            if (NetworkRule* rule = Current()) {
                rule->warnManualBackups = backupWarning->GetValue();
                rule->warnRestores = restoreWarning->GetValue();
                Changed();
            }
        });
    }
    // Pairs the controls of each limit with the rule's field, so that backups and restores share
    // the same handlers. The lambdas copy the entry, because the array is gone once the
    // constructor returns.
    const struct {
        wxCheckBox* box;
        wxStaticText* label;
        wxSpinCtrl* value;
        std::int64_t NetworkRule::*limit;
    } limits[] = {
        {backupLimit, backupLimitLabel, backupLimitValue, &NetworkRule::disallowBackupsLargerThan},
        {restoreLimit, restoreLimitLabel, restoreLimitValue,
         &NetworkRule::disallowRestoresLargerThan}};
    for (const auto& l : limits) {
        l.box->Bind(wxEVT_CHECKBOX,
                    [this, l](wxCommandEvent&) { OnLimitCheck(l.box, l.value, l.limit); });
        // SetValue on a check box sends no event, so the handler is called directly after the
        // toggle. The checks at the start keep a click from toggling the box while the rule may
        // not be changed.
        l.label->Bind(wxEVT_LEFT_UP, [this, l](wxMouseEvent&) {
            if (Current() != nullptr && l.box->IsEnabled()) {
                l.box->SetValue(!l.box->GetValue());
                OnLimitCheck(l.box, l.value, l.limit);
            }
        });
        // Arrow steps and typed digits are reported by different events. Should both arrive for
        // one change, the second stores the same limit again.
        l.value->Bind(wxEVT_SPINCTRL,
                      [this, l](wxSpinEvent&) { OnLimitSpin(l.box, l.value, l.limit); });
        l.value->Bind(wxEVT_TEXT,
                      [this, l](wxCommandEvent&) { OnLimitSpin(l.box, l.value, l.limit); });
    }
    // Comes last, as it fills the list and sets the state of controls that must all exist by now.
    ShowRules();
}

// Rebuilds every row from the editor. The closing call finds no selection in the new list and so
// disables the details.
void MobileRulesPanel::ShowRules() {
    list->DeleteAllItems();
    for (std::size_t i = 0; i < m_rules.Size(); ++i) {
        list->InsertItem(static_cast<long>(i), wxEmptyString);
        UpdateRow(static_cast<long>(i));
    }
    OnSelectionChanged();
}

// The selection is evaluated again, so the details are disabled or enabled at once for the rule
// already selected.
void MobileRulesPanel::SetLocked(bool locked) {
    m_locked = locked;
    addButton->Enable(!m_locked);
    OnSelectionChanged();
}

// The search starts before the first row, and the list allows a single selection, so the first hit
// is the only one.
long MobileRulesPanel::Selected() const {
    return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

// On platforms that do report the selection, OnSelectionChanged runs twice, which is harmless: it
// only copies the rule into the controls.
void MobileRulesPanel::Select(long row) {
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    // The toolkit reports a selection made by the program on some platforms only.
    OnSelectionChanged();
}

// The gate for the edit handlers: null when the page is locked, while controls are being filled,
// without a selection, or for a server rule. The pointer leads into the editor's vector, so it
// must not be kept across Add, Remove, Reset or Revert.
NetworkRule* MobileRulesPanel::Current() {
    const long row = Selected();
    return m_locked || m_showing || row < 0 ? nullptr
                                            : m_rules.Editable(static_cast<std::size_t>(row));
}

// Needs the row to exist in both the list and the editor. The column numbers follow the order of
// the AppendColumn calls in the constructor.
void MobileRulesPanel::UpdateRow(long row) {
    const NetworkRule& rule = m_rules.At(static_cast<std::size_t>(row));
    list->SetItem(row, 0, m_rules.DisplayName(static_cast<std::size_t>(row)));
    list->SetItem(row, 1, ConnectionText(rule));
    list->SetItem(row, 2, BackupsText(BackupsOf(rule)));
    list->SetItem(row, 3, RestoresText(rule));
    // The normal colour is set explicitly too, so the row's colour follows its rule on each
    // refresh.
    list->SetItemTextColour(row, rule.lockedPriority != 0
                                     ? wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT)
                                     : list->GetForegroundColour());
}

// EnableDetails must come before ShowRule: it enables the limit values along with the rest, and
// ShowRule then disables those without a limit. The other way round, an unlimited rule would get a
// usable value field. Without a selection the controls keep their last contents, disabled.
void MobileRulesPanel::OnSelectionChanged() {
    const long row = Selected();
    const bool editable = !m_locked && row >= 0 && m_rules.Editable(static_cast<std::size_t>(row));
    EnableDetails(editable);
    if (row >= 0) {
        ShowRule(row);
    }
}

void MobileRulesPanel::EnableDetails(bool enable) {
    for (wxWindow* w : std::initializer_list<wxWindow*>{
             removeButton, name, home, roaming, anyCarrier, slow, fast, anyBearer, backups,
             backupLimit, restoreLimit, backupLimitValue, restoreLimitValue, backupWarning,
             restoreWarning, allowRestores, backupLimitLabel, restoreLimitLabel}) {
        w->Enable(enable);
    }
}

void MobileRulesPanel::ShowRule(long row) {
    const NetworkRule& rule = m_rules.At(static_cast<std::size_t>(row));
    // Set before the first control changes and cleared after the last, since setting a spin
    // control may send text events. With the flag set, Current returns null and those events store
    // nothing.
    m_showing = true;
    name->ChangeValue(m_rules.DisplayName(static_cast<std::size_t>(row)));
    const Carrier carrier = CarrierOf(rule);
    (carrier == Carrier::Home      ? home
     : carrier == Carrier::Roaming ? roaming
                                   : anyCarrier)
        ->SetValue(true);
    const Bearer bearer = BearerOf(rule);
    (bearer == Bearer::Slow ? slow : bearer == Bearer::Fast ? fast : anyBearer)->SetValue(true);
    backups->SetSelection(static_cast<int>(BackupsOf(rule)));
    // A limit of -1 means none: box clear, value blank and disabled. Zero is a real limit, shown
    // as a ticked box with 0. An existing limit does not enable the value here, so a server rule's
    // value stays disabled.
    const auto showLimit = [](wxCheckBox* box, wxSpinCtrl* value, std::int64_t bytes) {
        box->SetValue(bytes != -1);
        if (bytes == -1) {
            value->Disable();
            value->SetValue(wxEmptyString);
        } else {
            // 99999 is the spin control's maximum. A limit of 200000 MB shows as 99999, but the
            // rule keeps its own value until the user edits the limit.
            value->SetValue(static_cast<int>(std::min<std::int64_t>(LimitMegabytes(bytes), 99999)));
        }
    };
    showLimit(backupLimit, backupLimitValue, rule.disallowBackupsLargerThan);
    backupWarning->SetValue(rule.warnManualBackups);
    allowRestores->SetValue(rule.allowRestores);
    showLimit(restoreLimit, restoreLimitValue, rule.disallowRestoresLargerThan);
    restoreWarning->SetValue(rule.warnRestores);
    m_showing = false;
}

void MobileRulesPanel::OnConnectionKindChanged() {
    NetworkRule* rule = Current();
    if (rule == nullptr) {
        return;
    }
    // Both groups are stored together, whichever button was clicked. SetConnectionKind replaces
    // the bits, so a bearer of 5, shown as "Either", is stored as 15 after any edit made through
    // here.
    SetConnectionKind(*rule,
                      home->GetValue()      ? Carrier::Home
                      : roaming->GetValue() ? Carrier::Roaming
                                            : Carrier::Any,
                      slow->GetValue()   ? Bearer::Slow
                      : fast->GetValue() ? Bearer::Fast
                                         : Bearer::Any);
    rule->allowRestores = allowRestores->GetValue();
    UpdateRow(Selected());
    Changed();
}

void MobileRulesPanel::OnLimitCheck(wxCheckBox* box, wxSpinCtrl* value,
                                    std::int64_t NetworkRule::*limit) {
    // Fetched before m_showing is set below, because Current returns null while the flag is up.
    // The pointer already held stays valid.
    NetworkRule* rule = Current();
    if (rule == nullptr) {
        return;
    }
    if (box->GetValue()) {
        // The flag keeps an event from SetValue out of OnLimitSpin; the limit is stored directly a
        // few lines below.
        m_showing = true;
        value->Enable();
        value->SetValue(0);
        m_showing = false;
        rule->*limit = 0;  // not the control's first value
        value->SetFocus();
        // Selects the whole text, so the first digit typed replaces the 0 instead of joining it.
        value->SetSelection(-1, -1);
    } else {
        value->Disable();
        m_showing = true;
        value->SetValue(wxEmptyString);
        m_showing = false;
        // Stored as -1 and not 0, which would be a limit of zero bytes.
        rule->*limit = -1;
    }
    Changed();
}

void MobileRulesPanel::OnLimitSpin(wxCheckBox* box, wxSpinCtrl* value,
                                   std::int64_t NetworkRule::*limit) {
    NetworkRule* rule = Current();
    // The box must be ticked as well, otherwise a late event from a cleared value would turn -1
    // back into a limit.
    if (rule != nullptr && box->GetValue()) {
        // Widened before multiplying: 5 gives 5242880, but from 2048 MB on the product no longer
        // fits in 32 bits.
        rule->*limit = static_cast<std::int64_t>(value->GetValue()) * kMebibyte;
        Changed();
    }
}

void MobileRulesPanel::Changed() {
    if (m_changed) {
        m_changed();
    }
}

}  // namespace brelloc::conf
