/*
 * Tells the user how long the replaced computer's files are kept and offers two ways to go on, web
 * restore or opening the program. The constructor builds the controls and fills the text with a
 * default number of days, which can be replaced later. Each visit rewraps the long choice and
 * relabels Cancel. The page acts on nothing itself: its owner reads the choice through the two
 * getters and can report a failure back to the status line.
 */
#include "conf/wizard/restore_page.h"

#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "conf/controls/layout_sizers.h"
#include "conf/controls/wrap_label.h"
#include "conf/wizard/wizard_page_parts.h"
#include "service/settings/translation.h"

namespace brelloc::conf {

namespace {

constexpr int kRestoreWrap = 540;

}  // namespace

RestorePage::RestorePage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Restore,
                      WizardText(PageTitleText(WizardPage::Restore), "Restore your files")) {
    SetForegroundColour(WizardColour(4080));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(14);
    auto* heading = PageLabel(this, WizardText(20413, "Get your files back"), "heading");
    SetPageFont(heading, 3);
    sizer->Add(heading);
    sizer->AddSpacer(14);
    m_body = PageLabel(this, wxString(), "body");
    SetPageFont(m_body, -1);
    m_bodyRow = new wxWrappingSizer(m_body, 0, 6);
    // The link can be null, in which case the row holds the body text alone.
    if (wxHyperlinkCtrl* help =
            PageHelpLink(wizard, this, 100, WizardText(20322, "Help"), kHelpReplacing)) {
        m_bodyRow->AddWindow(help);
    }
    sizer->Add(m_bodyRow, 0, wxEXPAND);
    sizer->AddSpacer(21);
    auto* line = new wxStaticLine(this);
    line->SetForegroundColour(wxColour(188, 190, 192));
    sizer->Add(line, 0, wxEXPAND);
    sizer->AddSpacer(21);
    // wxRB_GROUP starts a group that the next radio button joins. Together with the preset below,
    // this keeps exactly one of the two getters true.
    m_web = new wxRadioButton(
        this, wxID_ANY, WizardText(20131, "Restore my files from the web now"), wxDefaultPosition,
        wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "webrestore");
    m_openLabel =
        WizardFormat(20132, {WizardProduct(), WizardText(1005, WizardProduct())},
                     wxString::Format("Open %s to restore my files or to choose what to back up",
                                      WizardProduct()));
    m_open = new wxRadioButton(this, wxID_ANY, m_openLabel, wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "openprogram");
    m_web->SetValue(true);
    sizer->Add(m_web, 0, wxBOTTOM, 8);
    sizer->Add(m_open);
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 12);
    SetSizer(sizer);
    // Fills the body with the default of 30 days from the header. It has to come after m_bodyRow
    // is created, since the text is set through that sizer.
    SetRetentionDays(m_days);
}

void RestorePage::SetRetentionDays(std::int32_t days) {
    m_days = days;
    m_bodyRow->SetLabel(WizardFormat(
        20130, {WizardProduct(), wxString::Format("%d", days)},
        wxString::Format("%s replaced your earlier computer, which no longer backs up. Its "
                         "backed-up files are kept for %d days: restore what you need before "
                         "then.",
                         WizardProduct(), days)));
    // The new text may take a different number of lines, so the controls below it have to be
    // placed again.
    Layout();
}

// Wrapping starts from the stored m_openLabel, not from the button's present label, so repeated
// visits don't pile up line breaks. The text gets 540 - 17 = 523 pixels.
void RestorePage::Entered() {
    // The long choice wraps beside its button rather than running off the page.
    m_open->SetLabel(WrapTextToWidth(m_open, m_openLabel, kRestoreWrap - 17));
    // Leaving here sets nothing up: the brand may say so on the Cancel button.
    if (wxWindow* cancel = m_wizard->FindWindow(wxID_CANCEL)) {
        cancel->SetLabel(WizardText(20360, _("&Cancel")));
    }
    Layout();
}

bool RestorePage::WebRestore() const {
    return m_web->GetValue();
}

bool RestorePage::OpenProgram() const {
    return m_open->GetValue();
}

void RestorePage::ShowError(const wxString& error) {
    ShowPageStatus(m_status, error, true, kRestoreWrap);
}

}  // namespace brelloc::conf
