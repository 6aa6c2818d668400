// Message boxes whose buttons carry the brand's words in place of the stock ones ("Restore" and
// "Keep" for Yes and No). The labels belong to the one box they are given for: two boxes shown
// at once never see each other's.
//
// GUI thread only.
#pragma once

#include <map>
#include <memory>

#include <wx/string.h>

class wxMessageDialog;
class wxWindow;

namespace brelloc::conf {

// Labels by button id (wxID_YES, wxID_NO, wxID_CANCEL, wxID_OK); an id the box lacks changes
// nothing, a button without a label keeps its stock one.
using ButtonLabels = std::map<int, wxString>;

// A box of `style` (wxYES_NO, wxCANCEL, wxOK and the icon flags) with the labels applied.
std::unique_ptr<wxMessageDialog> MakeRelabelledBox(wxWindow* parent, const wxString& message,
                                                   const wxString& caption, long style,
                                                   const ButtonLabels& labels);
// Shows it modally: wxID_YES, wxID_NO, wxID_CANCEL or wxID_OK.
int ShowRelabelledBox(wxWindow* parent, const wxString& message, const wxString& caption,
                      long style, const ButtonLabels& labels);
// The question before a restore over existing files: Yes and No as texts 1719 and 1720.
ButtonLabels RestoreQuestionLabels();

}  // namespace brelloc::conf
