// The choice of partner when the account's user name belongs to several: the partners' names
// in a list, in the order of their ids; OK gives the chosen partner's id as decimal text.
//
// GUI thread only.
#pragma once

#include <functional>

#include <wx/dialog.h>

#include "service/pipe/machine_messages.h"

class wxListBox;

namespace brelloc::conf {

class SelectPartnerDialog : public wxDialog {
public:
    // Ends with OK or with this code (Cancel, the close box, Escape).
    static constexpr int kCancelled = 16;

    SelectPartnerDialog(wxWindow* parent, const pipe::PartnerMap& partners);

    // wxID_OK or kCancelled.
    int ShowModal() override;
    // The chosen partner's id (empty when none was chosen).
    const wxString& Result() const { return m_result; }
    wxListBox* List() const { return m_list; }

    // Window tests: the dialog is shown without a modal loop and handed to `answer`, whose
    // result ends it (wxID_OK takes the list's selection). Null: modal again.
    using Answer = std::function<int(SelectPartnerDialog&)>;
    static void SetAnswerForTesting(Answer answer);

private:
    void TakeSelection();

    wxListBox* m_list;
    std::vector<std::int64_t> m_ids;  // by row
    wxString m_result;
};

}  // namespace brelloc::conf
