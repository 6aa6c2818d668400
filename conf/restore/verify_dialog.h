// The end of a restore verification: how many restored files matched the hash taken at backup
// time, and a list of those that did not (restored with other content, or not restored).
//
// GUI thread only.
#pragma once

#include <wx/dialog.h>

#include "conf/restore/restore_verify.h"

class wxButton;
class wxListCtrl;
class wxStaticText;

namespace brelloc::conf {

class VerifyResultDialog : public wxDialog {
public:
    VerifyResultDialog(wxWindow* parent, const VerifySummary& summary);

    const VerifySummary& Summary() const { return m_summary; }
    wxListCtrl* Problems() const { return m_problems; }
    wxButton* CloseButton() const { return m_close; }

private:
    VerifySummary m_summary;
    wxListCtrl* m_problems = nullptr;
    wxButton* m_close;
};

}  // namespace brelloc::conf
