/*
 * Turns the results of the keyless flow into what a page shows. Login codes and connection changes
 * go to the flow, and the outcome it returns goes to Show, which locks the page while waiting,
 * reports a failure, or records the conditions and moves to the next page. Derived pages adapt
 * this through hooks such as Editable, and must call AddStatusRow before an outcome arrives, since
 * Show uses the controls it creates.
 */
#include "conf/wizard/keyless_page.h"

#include <wx/activityindicator.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

KeylessPage::KeylessPage(ConfigWizard* wizard, WizardPage id, const wxString& title)
    : WizardPagePanel(wizard, id, title) {}

void KeylessPage::OnLoginResult(std::uint32_t code) {
    Show(m_wizard->Keyless().OnLogin(code));
}

void KeylessPage::OnServiceConnection(bool connected) {
    Show(m_wizard->Keyless().OnConnection(connected));
}

void KeylessPage::Show(const KeylessFlow::Outcome& out) {
    switch (out.step) {
        case KeylessFlow::Step::Ignored:
        // These outcomes leave the page, its status and the busy state as they are.
        case KeylessFlow::Step::ChoosePartner:
            return;
        case KeylessFlow::Step::Waiting:
            Editable(false);
            m_busy->Show();
            m_busy->Start();
            ShowPageStatus(m_status, WaitingText(), false, 480);
            return;
        case KeylessFlow::Step::Failed:
            Editable(true);
            m_busy->Stop();
            m_busy->Hide();
            // Code 0: the user called it off; nothing to tell.
            ShowPageStatus(m_status, out.code == 0 ? wxString() : SignInErrorText(out.code), true,
                           480);
            return;
        case KeylessFlow::Step::SignedIn:
        case KeylessFlow::Step::ChooseDevice:
        case KeylessFlow::Step::ChooseKind: {
            m_busy->Stop();
            m_busy->Hide();
            ShowPageStatus(m_status, WizardText(1237, "Signed in."), false, 480);
            Editable(true);
            const KeylessFlow& flow = m_wizard->Keyless();
            PageConditions& c = m_wizard->MutableConditions();
            // Kept once signed in: Back retraces the pages that led here.
            c.machineList = flow.HasMachineList();
            c.chooseKind = flow.DeviceKind() == kDeviceKindChoose;
            c.replaced = flow.Replaced() != nullptr;
            // Runs after the conditions are written and before NextPage is given them, so a change
            // made to them in Moved still counts for the route.
            Moved(out.step);
            m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
            return;
        }
    }
}

void KeylessPage::AddStatusRow(wxSizer* sizer) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_busy = new wxActivityIndicator(this, wxID_ANY);
    m_busy->Hide();
    row->Add(m_busy, 0, wxALIGN_TOP | wxRIGHT, 6);
    m_status = PageLabel(this, wxString(), "status");
    row->Add(m_status, 1, wxALIGN_TOP);
    sizer->Add(row, 0, wxEXPAND | wxTOP, 12);
}

void KeylessPage::Editable(bool editable) {
    // The two states are opposites: Editable(false) calls SetBusy(true).
    m_wizard->SetBusy(!editable);
}

wxString KeylessPage::WaitingText() const {
    return WizardText(20386, "Setting up this computer...");
}

void KeylessPage::Moved(KeylessFlow::Step) {}

KeylessFlow::Send KeylessPage::Sender() {
    // The returned function holds a pointer to this page, so it must not be called after the page
    // is gone.
    return [this](const pipe::PipeMessageBase& m) { return m_wizard->SendToService(m); };
}

}  // namespace brelloc::conf
