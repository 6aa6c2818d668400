// What the wizard's pages share: the brand's texts with our own in their place, the page top,
// help links, the status line under a page's fields, and the name and password boxes.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

class wxColour;
class wxHyperlinkCtrl;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace brelloc::conf {

class ConfigWizard;

// A brand's text, or ours when the brand has none.
wxString WizardText(std::uint32_t id, const wxString& fallback);
// The brand's template `form` filled with `arguments`, or `fallback` when the brand has none.
wxString WizardFormat(std::uint32_t form, const std::vector<wxString>& arguments,
                      const wxString& fallback);
// The brand's colour `id` (the toolkit's invalid colour without one: the default stays).
wxColour WizardColour(std::uint32_t id);
// The product's name (brand text 1002).
wxString WizardProduct();

wxStaticText* PageLabel(wxWindow* parent, const wxString& text, const wxString& name = "label");

// A page's top: its heading in bold, wrapped to the page's width, `beside` (a help link)
// following its last line when given, over a rule.
wxStaticText* AddPageTop(wxWindow* page, wxSizer* sizer, const wxString& text,
                         wxWindow* beside = nullptr);

// A link to the help site's page of `topic`; null when the brand has no help site.
wxHyperlinkCtrl* PageHelpLink(ConfigWizard* wizard, wxWindow* page, int id, const wxString& label,
                              int topic);

// `window`'s font `delta` points larger (smaller when negative), normal weight.
void SetPageFont(wxWindow* window, int delta);

// The status text under a page's fields: errors in red.
void ShowPageStatus(wxStaticText* status, const wxString& text, bool error, int width);

// The name and password boxes ("user", "password") of a sign-in page, added to `sizer`.
void AddNameAndPassword(wxWindow* page, wxSizer* sizer, const wxString& user,
                        const wxString& password, wxTextCtrl*& userBox, wxTextCtrl*& passwordBox);

}  // namespace brelloc::conf
