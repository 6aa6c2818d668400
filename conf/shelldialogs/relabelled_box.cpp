/*
 * Builds message boxes with labels looked up by button id. Each label setter of wxMessageDialog
 * covers a fixed set of buttons, so the style flags decide which setter is called and labelFor
 * fills each of its places.
 */
#include "conf/shelldialogs/relabelled_box.h"

#include <wx/msgdlg.h>

#include "service/branding/branding.h"

namespace brelloc::conf {
namespace {

// An empty text counts as no label, so it cannot blank a button.
wxMessageDialog::ButtonLabel labelFor(const ButtonLabels& labels, int id) {
    const auto found = labels.find(id);
    if (found != labels.end() && !found->second.empty()) {
        return wxMessageDialog::ButtonLabel(found->second);
    }
    return wxMessageDialog::ButtonLabel(id);  // the stock label
}

}  // namespace

std::unique_ptr<wxMessageDialog> MakeRelabelledBox(wxWindow* parent, const wxString& message,
                                                   const wxString& caption, long style,
                                                   const ButtonLabels& labels) {
    auto box = std::make_unique<wxMessageDialog>(parent, message, caption, style);
    // Yes and No are tested before Cancel: a box with all three also has wxCANCEL set and would
    // otherwise get its labels through the OK/Cancel setter.
    if ((style & wxYES_NO) != 0) {
        if ((style & wxCANCEL) != 0) {
            box->SetYesNoCancelLabels(labelFor(labels, wxID_YES), labelFor(labels, wxID_NO),
                                      labelFor(labels, wxID_CANCEL));
        } else {
            box->SetYesNoLabels(labelFor(labels, wxID_YES), labelFor(labels, wxID_NO));
        }
    } else if ((style & wxCANCEL) != 0) {
        box->SetOKCancelLabels(labelFor(labels, wxID_OK), labelFor(labels, wxID_CANCEL));
    } else {
        box->SetOKLabel(labelFor(labels, wxID_OK));
    }
    return box;
}

int ShowRelabelledBox(wxWindow* parent, const wxString& message, const wxString& caption,
                      long style, const ButtonLabels& labels) {
    return MakeRelabelledBox(parent, message, caption, style, labels)->ShowModal();
}

ButtonLabels RestoreQuestionLabels() {
    return {{wxID_YES, Branding::GetText(1719)}, {wxID_NO, Branding::GetText(1720)}};
}

}  // namespace brelloc::conf
