/*
 * Looks up brand texts and colours, falling back when the brand gives none, and builds the
 * controls wizard pages have in common. A page typically passes a looked-up text to the functions
 * that create labels, headings and links. Nothing here keeps state: new controls become children
 * of the page passed in, which destroys them, so the returned pointers are for use only.
 */
#include "conf/wizard/wizard_page_parts.h"

#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/controls/layout_sizers.h"
#include "conf/wizard/config_wizard.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

// An empty brand text counts as no text, so a brand cannot blank out a label this way.
wxString WizardText(std::uint32_t id, const wxString& fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? fallback : text;
}

wxString WizardFormat(std::uint32_t form, const std::vector<wxString>& arguments,
                      const wxString& fallback) {
    const wxString text = Branding::FormatString(form, arguments);
    return text.empty() ? fallback : text;
}

wxColour WizardColour(std::uint32_t id) {
    const auto colour = Branding::GetColour(id);
    return colour ? wxColour(colour->red, colour->green, colour->blue) : wxNullColour;
}

// The change is relative to the current font, so calls add up: 10 points with delta 2 gives 12,
// and a second call gives 14.
void SetPageFont(wxWindow* window, int delta) {
    wxFont font = window->GetFont();
    font.SetPointSize(font.GetPointSize() + delta);
    font.SetWeight(wxFONTWEIGHT_NORMAL);
    window->SetFont(font);
}

wxString WizardProduct() {
    return WizardText(1002, "Backup");
}

wxStaticText* PageLabel(wxWindow* parent, const wxString& text, const wxString& name) {
    auto* label =
        new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, name);
    return label;
}

wxStaticText* AddPageTop(wxWindow* page, wxSizer* sizer, const wxString& text, wxWindow* beside) {
    auto* heading = PageLabel(page, text, "heading");
    heading->SetFont(heading->GetFont().Bold());
    auto* row = new wxWrappingSizer(heading, 0, 8);
    // PageHelpLink's null result can be passed straight in.
    if (beside != nullptr) {
        row->AddWindow(beside);
    }
    sizer->Add(row, 0, wxEXPAND | wxBOTTOM, 6);
    sizer->Add(new wxStaticLine(page), 0, wxEXPAND | wxBOTTOM, 10);
    return heading;
}

wxHyperlinkCtrl* PageHelpLink(ConfigWizard* wizard, wxWindow* page, int id, const wxString& label,
                              int topic) {
    if (WizardHelpAddress(topic).empty()) {
        return nullptr;
    }
    auto* link = new wxHyperlinkCtrl(page, id, label, wxString(), wxDefaultPosition, wxDefaultSize,
                                     wxHL_DEFAULT_STYLE, "help");
    link->SetFont(link->GetFont().Smaller());
    // The link has no URL of its own. The handler does not skip the event, which keeps the toolkit
    // from opening a browser itself. `wizard` is captured as a raw pointer and must outlive the
    // link.
    link->Bind(wxEVT_HYPERLINK, [wizard, topic](wxHyperlinkEvent&) { wizard->ShowHelp(topic); });
    return link;
}

void ShowPageStatus(wxStaticText* status, const wxString& text, bool error, int width) {
    status->SetForegroundColour(error ? wxColour(170, 20, 20) : wxNullColour);
    status->SetLabel(text);
    // Wrap breaks the label as it stands, so it follows SetLabel; the new line count can change
    // the height, hence the parent's Layout.
    status->Wrap(width);
    status->GetParent()->Layout();
}

void AddNameAndPassword(wxWindow* page, wxSizer* sizer, const wxString& user,
                        const wxString& password, wxTextCtrl*& userBox, wxTextCtrl*& passwordBox) {
    sizer->Add(PageLabel(page, WizardText(1231, "E-mail address:")));
    userBox = new wxTextCtrl(page, wxID_ANY, user, wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "user");
    sizer->Add(userBox, 0, wxEXPAND | wxTOP, 3);
    sizer->AddSpacer(14);
    sizer->Add(PageLabel(page, WizardText(1232, "Password:")));
    passwordBox = new wxTextCtrl(page, wxID_ANY, password, wxDefaultPosition, wxDefaultSize,
                                 wxTE_PASSWORD, wxDefaultValidator, "password");
    sizer->Add(passwordBox, 0, wxEXPAND | wxTOP, 3);
}

}  // namespace brelloc::conf
