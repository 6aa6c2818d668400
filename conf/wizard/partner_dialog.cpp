/*
 * Builds the provider list and turns the chosen row into the partner's id as text. The constructor
 * fills the list box and the id vector in step, so a row number is all that links them. OK stores
 * the id before the dialog ends; the ways of cancelling end with kCancelled and leave the result
 * empty. An answer function set by tests replaces the modal loop.
 */
#include "conf/wizard/partner_dialog.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

// Created on first use and shared by all dialogs of the class; it starts empty, which means modal.
SelectPartnerDialog::Answer& PartnerTestAnswer() {
    static SelectPartnerDialog::Answer answer;
    return answer;
}

wxString DialogText(std::uint32_t id, const wxString& fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? fallback : text;
}

}  // namespace

SelectPartnerDialog::SelectPartnerDialog(wxWindow* parent, const pipe::PartnerMap& partners)
    : wxDialog(parent, wxID_ANY, DialogText(20379, "Choose your provider"), wxDefaultPosition,
               wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    SetName("partnerdialog");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* prompt = new wxStaticText(
        this, wxID_ANY,
        DialogText(20380,
                   "Your account is known to more than one provider. Choose the one to sign "
                   "in with."));
    prompt->Wrap(370);
    top->Add(prompt, 0, wxALL, 14);
    m_list = new wxListBox(this, 129, wxDefaultPosition, wxSize(-1, 120), 0, nullptr, wxLB_SINGLE,
                           wxDefaultValidator, "partners");
    // The map's order is the ids' order.
    for (const auto& [id, partner] : partners) {
        // Each row needs its id at the same index in m_ids; a sorted list box would break that
        // match.
        m_list->Append(partner.partner_name.empty() ? partner.name : partner.partner_name);
        m_ids.push_back(id);
    }
    // The first row is preselected so that OK gives a partner without a click; an empty list has
    // no row to select.
    if (!m_ids.empty()) {
        m_list->SetSelection(0);
    }
    top->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 14);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    auto* ok = new wxButton(this, wxID_OK, DialogText(1325, "OK"));
    auto* cancel = new wxButton(this, wxID_CANCEL, DialogText(1326, "Cancel"));
    buttons->Add(ok, 0, wxRIGHT, 10);
    buttons->Add(cancel);
    top->Add(buttons, 0, wxEXPAND | wxALL, 14);
    SetSizerAndFit(top);
    // Must follow SetSizerAndFit, which sets a minimum size of its own.
    SetMinSize(wxSize(400, -1));
    Fit();
    if (parent != nullptr) {
        SetPosition(parent->GetPosition() + wxPoint(40, 80));
    }
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        TakeSelection();
        EndModal(wxID_OK);
    });
    // The close box and Escape come here too.
    SetEscapeId(wxID_CANCEL);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kCancelled); }, wxID_CANCEL);
    // Ends with kCancelled itself, since wxDialog's own handling would give wxID_CANCEL, a code
    // callers are not promised.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(kCancelled); });
}

void SelectPartnerDialog::TakeSelection() {
    const int row = m_list->GetSelection();
    // No selection gives an empty result. The cast makes the id fit "%lld" where std::int64_t is a
    // plain long.
    m_result = row == wxNOT_FOUND
                   ? wxString()
                   : wxString::Format("%lld",
                                      static_cast<long long>(m_ids[static_cast<std::size_t>(row)]));
}

// On the test path the OK handler need not run, so the selection is taken here; an answer other
// than wxID_OK counts as kCancelled.
int SelectPartnerDialog::ShowModal() {
    if (PartnerTestAnswer()) {
        Show();
        const int answer = PartnerTestAnswer()(*this);
        Hide();
        if (answer == wxID_OK) {
            TakeSelection();
            return wxID_OK;
        }
        return kCancelled;
    }
    return wxDialog::ShowModal();
}

void SelectPartnerDialog::SetAnswerForTesting(Answer answer) {
    PartnerTestAnswer() = std::move(answer);
}

}  // namespace brelloc::conf
