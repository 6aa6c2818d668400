/*
 * Puts the questions that come before a save and supplies their wording. QuestionsBeforeSave picks
 * the questions from the figures alone, without any window, and AskBeforeSave shows them one by
 * one. Texts come from the branding by number, with a built-in English text where the brand's is
 * empty.
 */
#include "conf/closing/save_checks.h"

#include <wx/button.h>

#include "conf/wizard/alert_box.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

wxString ProductName() {
    const wxString name = Branding::GetText(1002);
    return name.empty() ? wxString("Backup") : name;
}

// The brand's text `id` filled with the product's name, else `fallback` filled the same way.
wxString BrandFormat(std::uint32_t id, const char* fallback) {
    // `fallback` is used as a format string and must hold exactly one %s, which takes the
    // product's name.
    const wxString text = Branding::FormatString(id, {ProductName()});
    return text.empty() ? wxString::Format(fallback, ProductName()) : text;
}

}  // namespace

wxString BrandTextOr(std::uint32_t id, const char* fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? wxString(fallback) : text;
}

std::vector<SaveQuestion> QuestionsBeforeSave(bool selectionLoaded, std::int64_t files,
                                              std::int64_t bytes, const QuotaAccount& quota) {
    std::vector<SaveQuestion> questions;
    if (!selectionLoaded) {
        return questions;
    }
    // The two checks are independent, so an empty selection on an account already past its quota
    // raises both questions.
    if (files <= 0) {
        questions.push_back(SaveQuestion::EmptySelection);
    }
    if (ExceedsQuota(quota, bytes)) {
        questions.push_back(SaveQuestion::OverQuota);
    }
    return questions;
}

bool AskBeforeSave(wxWindow* parent, const std::vector<SaveQuestion>& questions) {
    // An empty list shows no box and returns true, so the save goes ahead.
    for (SaveQuestion question : questions) {
        const bool empty = question == SaveQuestion::EmptySelection;
        AlertBox box(
            parent,
            empty ? BrandTextOr(1620, "Nothing selected") : BrandTextOr(1622, "Quota exceeded"),
            empty ? BrandFormat(1619,
                                "No files are selected for backup. %s will not back up anything. "
                                "Continue?")
                  : BrandFormat(1621, "The selected files do not fit in your %s quota. Continue?"),
            empty ? AlertBox::Icon::Question : AlertBox::Icon::Warning,
            AlertBox::Buttons::OkCancel);
        // A slip of the Enter key keeps the window open.
        if (auto* cancel = dynamic_cast<wxButton*>(box.FindWindow(wxID_CANCEL))) {
            cancel->SetDefault();
            cancel->SetFocus();
        }
        if (box.ShowModal() != wxID_OK) {
            return false;
        }
    }
    return true;
}

void TellAlreadySetUp(wxWindow* parent) {
    Ask(parent, BrandTextOr(1626, "Already set up"),
        BrandFormat(1625, "This computer is already set up for %s."), AlertBox::Icon::Information,
        AlertBox::Buttons::Ok);
}

std::optional<wxChar> SaveAcceleratorKey(const wxString& label) {
    // Comparing i + 1 with the length keeps label[i + 1] in range, skips a trailing "&", and copes
    // with an empty label, where length() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < label.length(); ++i) {
        if (label[i] != '&') {
            continue;
        }
        if (label[i + 1] == '&') {
            // Steps over the pair so that its second "&" is not taken for a marker: in "&&&n" the
            // scan goes from index 0 to 2, finds a single "&" there and returns 'N'.
            ++i;  // a plain ampersand
            continue;
        }
        return static_cast<wxChar>(wxToupper(label[i + 1]));
    }
    return std::nullopt;
}

}  // namespace brelloc::conf
