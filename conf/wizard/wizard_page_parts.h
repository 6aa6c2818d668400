// What the wizard's pages share: the brand's texts with our own in their place, the page top,
// help links, the status line under a page's fields, and the name and password boxes.
#pragma once

#include <cstdint>

#include <wx/string.h>

class wxHyperlinkCtrl;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace brelloc::conf {

class ConfigWizard;

// A brand's text, or ours when the brand has none.
wxString WizardText(std::uint32_t id, const wxString& fallback);
// The product's name (brand text 1002).
wxString WizardProduct();

wxStaticText* PageLabel(wxWindow* parent, const wxString& text, const wxString& name = "label");

// A page's top: its heading in bold (wrapped to `wrap` pixels when given), `beside` it on the
// right when given, over a rule.
wxStaticText* AddPageTop(wxWindow* page, wxSizer* sizer, const wxString& text, int wrap = 0,
                         wxWindow* beside = nullptr);

// A link to the help site's page of `topic`; null when the brand has no help site.
wxHyperlinkCtrl* PageHelpLink(ConfigWizard* wizard, wxWindow* page, int id, const wxString& label,
                              int topic);

// The status text under a page's fields: errors in red.
void ShowPageStatus(wxStaticText* status, const wxString& text, bool error, int width);

// The name and password boxes ("user", "password") of a sign-in page, added to `sizer`.
void AddNameAndPassword(wxWindow* page, wxSizer* sizer, const wxString& user,
                        const wxString& password, wxTextCtrl*& userBox, wxTextCtrl*& passwordBox);

}  // namespace brelloc::conf
