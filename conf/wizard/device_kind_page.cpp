/*
 * Asks for desktop or server and registers the computer with the answer. The answer passes from
 * the radio buttons through Server() into the flow's Register call, and the outcome goes to the
 * inherited Show, which draws the status and turns the page once signed in. The constructor has to
 * call AddStatusRow, because Show uses the controls it makes.
 */
#include "conf/wizard/device_kind_page.h"

#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

DeviceKindPage::DeviceKindPage(ConfigWizard* wizard)
    : KeylessPage(wizard, WizardPage::DeviceKind, WizardText(22019, "Desktop or server")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, wxString::Format("How is %s to treat this computer?", WizardProduct()));
    const auto choice = [&](const char* name, const wxString& label, const wxString& text,
                            long style) {
        auto* radio = new wxRadioButton(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize,
                                        style, wxDefaultValidator, name);
        sizer->Add(radio, 0, wxTOP, 6);
        auto* explain = PageLabel(this, text);
        explain->Wrap(520);
        auto* indented = new wxBoxSizer(wxHORIZONTAL);
        indented->AddSpacer(22);
        indented->Add(explain);
        sizer->Add(indented, 0, wxTOP | wxBOTTOM, 3);
        return radio;
    };
    m_desktop = choice("desktop", "Desktop",
                       wxString::Format("A computer a person works at: %s backs up the "
                                        "user's documents, pictures and settings.",
                                        WizardProduct()),
                       wxRB_GROUP);
    m_server = choice("server", "Server",
                      wxString::Format("A computer that serves others: %s backs up its "
                                       "data folders and runs without anyone signed in.",
                                       WizardProduct()),
                      0);
    // One button starts selected, so Server() has an answer from the outset: false, for a desktop.
    m_desktop->SetValue(true);
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxTOP, 12);
    AddStatusRow(sizer);
    SetSizer(sizer);
}

bool DeviceKindPage::LeaveForward() {
    KeylessFlow& flow = m_wizard->Keyless();
    // Coming back to this page after the sign-in must not register again, so the wizard just moves
    // on.
    if (flow.SignedIn()) {
        return true;
    }
    // False is returned whatever the outcome: the result may come later, and Show then turns the
    // page itself.
    Show(flow.Register(Server(), Sender()));
    return false;
}

bool DeviceKindPage::Server() const {
    return m_server->GetValue();
}

void DeviceKindPage::Editable(bool editable) {
    m_desktop->Enable(editable);
    m_server->Enable(editable);
    // The base call sets the wizard's busy state; without it only the two buttons would be locked.
    KeylessPage::Editable(editable);
}

}  // namespace brelloc::conf
