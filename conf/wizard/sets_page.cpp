/*
 * Lets the user trim the backup sets until the selection fits the quota, with running totals and
 * an optional offer of more storage. Each check or uncheck becomes a request to the selection
 * session and is counted as pending until its result comes back. Totals are redrawn with each
 * result. The page is left only when nothing is pending, so that the verdict handed to the wizard
 * rests on the applied selection.
 */
#include "conf/wizard/sets_page.h"

#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "conf/options/quota_dialogs.h"
#include "conf/selection/selection_session.h"
#include "conf/wizard/quota_offer.h"
#include "conf/wizard/wizard_page_parts.h"
#include "gui/address/address.h"
#include "gui/format/display_format.h"

namespace brelloc::conf {

SetsPage::SetsPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Sets, WizardText(1262, "Choose what to back up")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* quotaRow = new wxBoxSizer(wxHORIZONTAL);
    quotaRow->Add(PageLabel(this, WizardText(20341, "Your storage:")), 0, wxRIGHT, 6);
    m_quota = PageLabel(this, wxString(), "quota");
    m_quota->SetFont(m_quota->GetFont().Bold());
    quotaRow->Add(m_quota);
    sizer->Add(quotaRow, 0, wxBOTTOM, 4);
    auto* explain = PageLabel(this, WizardText(20344,
                                               "The files chosen for backup need more storage "
                                               "than your account has. Choose the sets to back "
                                               "up now; you can add more later."));
    explain->Wrap(560);
    sizer->Add(explain, 0, wxBOTTOM, 2);
    // wxHyperlinkCtrl does not accept an empty label together with an empty URL, hence the "-".
    // The link stays hidden until Entered gives it the offer's text.
    m_upgrade = new wxHyperlinkCtrl(this, 102, "-", wxString(), wxDefaultPosition, wxDefaultSize,
                                    wxHL_DEFAULT_STYLE, "upgrade");
    m_upgrade->Hide();
    sizer->Add(m_upgrade, 0, wxBOTTOM, 4);
    sizer->AddSpacer(10);
    auto* totalRow = new wxBoxSizer(wxHORIZONTAL);
    auto* caption = PageLabel(this, WizardText(20273, "Selected:"));
    caption->SetFont(caption->GetFont().Larger());
    totalRow->Add(caption, 0, wxALIGN_BOTTOM);
    m_count = PageLabel(this, wxString(), "count");
    m_count->SetForegroundColour(wxColour(150, 150, 150));
    totalRow->Add(m_count, 0, wxALIGN_BOTTOM | wxLEFT, 3);
    totalRow->AddStretchSpacer();
    m_total = PageLabel(this, wxString(), "total");
    totalRow->Add(m_total, 0, wxALIGN_BOTTOM);
    sizer->Add(totalRow, 0, wxEXPAND | wxBOTTOM, 4);
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 4);
    m_list = new wxCheckListBox(this, 104, wxDefaultPosition, wxSize(-1, 100), 0, nullptr,
                                wxBORDER_NONE, wxDefaultValidator, "setlist");
    m_list->SetBackgroundColour(wxColour(240, 240, 241));
    sizer->Add(m_list, 1, wxEXPAND);
    sizer->AddSpacer(10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_encryption = PageLabel(this, wxString(), "encryption");
    row->Add(m_encryption, 1, wxALIGN_CENTER_VERTICAL);
    m_change = new wxButton(this, 103, WizardText(20275, "Change..."), wxDefaultPosition,
                            wxDefaultSize, 0, wxDefaultValidator, "changeencryption");
    row->Add(m_change, 0, wxLEFT, 8);
    sizer->Add(row, 0, wxEXPAND);
    SetSizer(sizer);
    // wxWidgets sends this event for the user's clicks only. The Check calls made in FillRows and
    // Schedule therefore don't come back here as new requests.
    m_list->Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent& event) { Toggled(event.GetInt()); });
    m_change->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_wizard->ChangeEncryption(); });
    m_upgrade->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { OpenOffer(); });
}

// A Buy offer runs the storage dialog, and the wizard's figures are updated only if it ends with
// OK. A Request offer opens its address instead. With an empty address neither does anything, even
// though the link is visible.
void SetsPage::OpenOffer() {
    // Never the toolkit's own opener: only what QuotaUpgradeAddress let through; more
    // storage bought through its dialog, which signs in again and reports the new quota.
    if (m_offer.mode == QuotaUpgrade::Buy && !m_offer.address.empty()) {
        AccountStorage storage;
        if (RunMoreStorage(
                m_wizard, [this](const auto& m) { return m_wizard->SendToService(m); }, &storage) ==
            wxID_OK) {
            m_wizard->UpdateSetsPageChoice(storage);
        }
    } else if (m_offer.mode != QuotaUpgrade::None && !m_offer.address.empty()) {
        gui::OpenAddress(m_offer.address);
    }
}

// Only stores the values; the link and the list's enabled state follow at the next Entered.
void SetsPage::SetAccount(bool forceSets, const QuotaOffer& offer) {
    m_forceSets = forceSets;
    m_offer = offer;
}

void SetsPage::Entered() {
    SelectionSession* session = m_wizard->Selection();
    m_leaving = false;
    m_quota->SetLabel(gui::FormatByteSize(static_cast<std::int64_t>(m_wizard->Quota())));
    m_upgrade->Show(m_offer.mode != QuotaUpgrade::None);
    m_upgrade->SetLabel(QuotaUpgradeLinkText(m_offer.mode, true));
    // Has to run before the unchecking below, because Schedule finds the row to update through
    // m_guids.
    FillRows();
    m_list->Enable(!m_forceSets);
    // The automatic unchecking happens once, so a return to this page keeps what the user chose.
    // Without a session m_first stays true, and a later visit can still do it.
    if (m_first && session != nullptr) {
        m_first = false;
        std::vector<SetState> states;
        for (const BackupSet& set : session->Sets()) {
            // Leaving an exclusion out would only make the selection larger.
            states.push_back({set.guid, set.selected, set.lockSelection || set.excluded});
        }
        // Forced sets are left as they are: the list is disabled, so the user could not check them
        // again.
        if (!m_forceSets) {
            for (const wxString& guid : SetsToUncheckFirst(states, m_wizard->Quota())) {
                Schedule(guid, false);
            }
        }
    }
    m_encryption->SetLabel(KeySourceText(m_wizard->Choice().Current().source));
    m_encryption->Wrap(440);
    m_change->Show(m_wizard->CanChangeEncryption());
    ShowTotals();
}

// Returns false while changes are pending and leaves the move to OnSelection. For example, after
// two quick clicks m_pending is 2; the results take it to 1 and then 0, and only the last one
// turns the page.
bool SetsPage::LeaveForward() {
    if (m_pending > 0) {
        // What was clicked counts: the page moves on once the worker applied it.
        m_leaving = true;
        m_wizard->SetBusy(true);
        return false;
    }
    GiveVerdict();
    return true;
}

void SetsPage::OnSelection(const SelectionResult& result) {
    // Only results of set changes count down. The test for a positive count keeps it from going
    // below zero when a result arrives that this page didn't schedule.
    if (result.kind == RequestKind::UpdateFilesSelectedBySets && m_pending > 0) {
        --m_pending;
    }
    ShowTotals();
    // The page check keeps a late result from moving the wizard when the user is already on
    // another page.
    if (m_pending == 0 && m_leaving && m_wizard->Current() == Id()) {
        m_leaving = false;
        m_wizard->SetBusy(false);
        GiveVerdict();
        m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
    }
}

// Refills m_list and m_guids in step, so a row number indexes both. Without a session both stay
// empty.
void SetsPage::FillRows() {
    SelectionSession* session = m_wizard->Selection();
    m_list->Clear();
    m_guids.clear();
    if (session == nullptr) {
        return;
    }
    for (const BackupSet& set : session->Sets()) {
        const auto checked = m_checked.find(set.guid);
        // The last click wins over the session's own state, which may lag behind while a request
        // is still pending.
        const bool on = checked != m_checked.end() ? checked->second : set.selected;
        const int row =
            m_list->Append(set.excluded ? set.name + " (left out)" : wxString(set.name));
        m_list->Check(static_cast<unsigned>(row), on);
        m_guids.push_back(set.guid);
    }
}

// Ignores rows outside m_guids, and all rows while the sets are forced. The box has already
// changed by the time the event arrives, so IsChecked gives the new state.
void SetsPage::Toggled(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_guids.size() || m_forceSets) {
        return;
    }
    Schedule(m_guids[static_cast<std::size_t>(row)], m_list->IsChecked(static_cast<unsigned>(row)));
}

void SetsPage::Schedule(const wxString& guid, bool selected) {
    // Without a session nothing is counted, since no result would ever bring m_pending back down
    // and the page could not be left.
    if (SelectionSession* session = m_wizard->Selection()) {
        m_checked[guid] = selected;
        // Counted before the request is handed over, so a result can't arrive while the count
        // still misses it.
        ++m_pending;
        session->Schedule(SetCheckedRequest(guid, selected));
        const auto row = std::find(m_guids.begin(), m_guids.end(), guid);
        if (row != m_guids.end()) {
            // Needed for the changes made by Entered; after a user's click the box already has
            // this state.
            m_list->Check(static_cast<unsigned>(row - m_guids.begin()), selected);
        }
    }
}

void SetsPage::ShowTotals() {
    SelectionSession* session = m_wizard->Selection();
    const SelectionTotals totals = session ? session->Totals() : SelectionTotals();
    // With no files the byte count is taken as 0, and negative totals are raised to 0 for display.
    const std::int64_t bytes = totals.files > 0 ? std::max<std::int64_t>(totals.bytes, 0) : 0;
    bool over = false;
    const wxString total = SetsTotalText(m_wizard->Quota(), m_wizard->QuotaUsed(), bytes, over);
    const wxString count = wxString::Format(
        "%lld files", static_cast<long long>(std::max<std::int64_t>(totals.files, 0)));
    // Results often leave both texts as they were; returning here avoids a needless new layout.
    if (total == m_total->GetLabel() && count == m_count->GetLabel()) {
        return;
    }
    m_total->SetLabel(total);
    // wxNullColour puts the default colour back once the selection fits again.
    m_total->SetForegroundColour(over ? wxColour(170, 20, 20) : wxNullColour);
    m_count->SetLabel(count);
    Layout();
}

// Reads the totals afresh. Both callers make sure first that m_pending is 0, so each change
// scheduled here is already included.
void SetsPage::GiveVerdict() {
    SelectionSession* session = m_wizard->Selection();
    const SelectionTotals totals = session ? session->Totals() : SelectionTotals();
    m_wizard->SetSetsVerdict(
        LeaveSetsPage(m_wizard->Quota(), m_wizard->QuotaUsed(), totals.files, totals.bytes, true));
}

}  // namespace brelloc::conf
