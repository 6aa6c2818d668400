/*
 * Shows the outcome of a verify run: an icon and summary text, and below them a table of the
 * problem files if there are any. The constructor builds everything from the summary it is given,
 * and the Close button destroys the dialog.
 */
#include "conf/restore/verify_dialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace brelloc::conf {

VerifyResultDialog::VerifyResultDialog(wxWindow* parent, const VerifySummary& summary)
    : wxDialog(parent, wxID_ANY, "Verify", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog"),
      m_summary(summary) {
    // The error icon appears as soon as either count is above zero.
    const bool fine = summary.bad == 0 && summary.notRestored == 0;
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(new wxStaticBitmap(this, wxID_ANY,
                                wxArtProvider::GetBitmap(fine ? wxART_INFORMATION : wxART_ERROR,
                                                         wxART_MESSAGE_BOX)),
             0, wxALL, 10);
    top->Add(new wxStaticText(this, wxID_ANY, summary.Text().Strip(wxString::trailing)), 1,
             wxALL | wxALIGN_CENTER_VERTICAL, 10);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(top, 0, wxEXPAND);
    // Without problems the table is not created at all, so m_problems is not assigned here.
    if (!summary.problems.empty()) {
        m_problems = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(620, 160),
                                    wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl");
        m_problems->AppendColumn("File", wxLIST_FORMAT_LEFT, 290);
        m_problems->AppendColumn("Backed up", wxLIST_FORMAT_LEFT, 180);
        m_problems->AppendColumn("Found", wxLIST_FORMAT_LEFT, 130);
        for (const VerifyItem& item : summary.problems) {
            // The current count is the index after the last row, so the files keep the summary's
            // order.
            const long row = m_problems->GetItemCount();
            m_problems->InsertItem(row, item.filename);
            m_problems->SetItem(
                row, 1,
                wxDateTime(static_cast<time_t>(item.backupTime)).Format("%Y-%m-%d %H:%M:%S"));
            m_problems->SetItem(
                row, 2, item.state == VerifyItem::State::Bad ? "other content" : "not restored");
        }
        sizer->Add(m_problems, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    }
    m_close = new wxButton(this, wxID_OK, "Close");
    sizer->Add(m_close, 0, wxALL | wxALIGN_RIGHT, 10);
    SetSizerAndFit(sizer);
    // Destroy frees the dialog itself, so it must have been made with new. The event is not
    // skipped, so the toolkit's own handling of an OK button does not run.
    m_close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); });
}

}  // namespace brelloc::conf
