/*
 * Shows the progress of the setup's loader and ends when the loader is done or the user gives up.
 * A timer drives it: each tick reads the loader's phase and count, turns them into text and moves
 * the bar. OnLoadProgress only records that the selection is loaded, and the next tick runs the
 * finished callback and ends the dialog. Cancel asks first, then tells the owner, stops the timer
 * and ends with kAbandoned.
 */
#include "conf/options/scanning_files_dialog.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <array>
#include <cinttypes>

#include "conf/options/pipe_listener.h"

namespace brelloc::conf {

namespace {

// Sets both the pace of the bar and the longest usual delay between the loader's report and the
// dialog's end.
constexpr int kTickMs = 80;

// Indexed by the loader's phase number, so the order must follow the loader's numbering. Entry 0
// is the blank for no phase yet, and entry 4 ends with a colon because a count can follow it.
const char* const kPhases[] = {
    "",
    "Reading your backup settings...",
    "Reading your backup settings...",
    "Reading your backup sets...",
    "Looking at your files:",
    "Counting the files of your backup sets...",
    "Reading the folders you chose...",
    "Counting the files you chose...",
    "Reading the files' types...",
    "Working out the size of your backup...",
    "Checking your account's storage...",
    "Saving your file selection...",
    "Updating manual file selection...",
};

// The question used when the owner gives none. No is the default button, so a stray Enter keeps
// the setup going.
bool AskToAbandon(wxWindow* parent) {
    wxMessageDialog ask(parent,
                        "If you cancel now, the program is not set up and nothing is backed up. "
                        "Do you want to cancel the setup?",
                        "Cancel the setup", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    return ask.ShowModal() != wxID_NO;
}

}  // namespace

// An empty confirmCancel is replaced by AskToAbandon, which lets OnCancel call m_confirmCancel
// without a test. The other two callbacks may stay empty.
ScanningFilesDialog::ScanningFilesDialog(wxWindow* parent, const LoaderProgress* loader,
                                         std::function<void()> finished,
                                         std::function<bool(wxWindow*)> confirmCancel,
                                         std::function<void()> cancelled)
    : wxDialog(parent, wxID_ANY, "Looking at your files", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "scanningfiles"),
      m_loader(loader),
      m_onFinished(std::move(finished)),
      m_confirmCancel(confirmCancel ? std::move(confirmCancel) : AskToAbandon),
      m_onCancelled(std::move(cancelled)),
      m_timer(this) {
    SetBackgroundColour(*wxWHITE);
    if (parent != nullptr) {
        SetFont(parent->GetFont());
    }
    auto* heading = new wxStaticText(this, wxID_ANY, "Looking at your files");
    heading->SetFont(GetFont().Larger().Larger().Larger());
    auto* explanation = new wxStaticText(
        this, wxID_ANY,
        "The program is reading the files on this computer, so that it can show what will be "
        "backed up. This takes a few moments.");
    explanation->Wrap(480);
    auto* label = new wxStaticText(this, wxID_ANY, "Now:");
    phase = new wxStaticText(this, wxID_ANY, "Starting...", wxDefaultPosition, wxDefaultSize,
                             wxST_ELLIPSIZE_END, "phase");
    phase->SetForegroundColour(wxColour(150, 150, 150));
    phase->SetFont(GetFont().Smaller());
    // Keeps the row about as wide as the bar: with a label 40 wide the text gets at most 355, and
    // 40 + 6 + 355 makes 401 beside the bar's 400. Longer texts end in an ellipsis.
    phase->SetMaxSize(wxSize(395 - label->GetBestSize().x, -1));
    gauge = new wxGauge(this, wxID_ANY, 10, wxDefaultPosition, wxSize(400, 22),
                        wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "gauge");
    cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    auto* phaseRow = new wxBoxSizer(wxHORIZONTAL);
    phaseRow->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    phaseRow->Add(phase, 1, wxALIGN_CENTER_VERTICAL);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(28);
    sizer->Add(heading, 0, wxLEFT | wxRIGHT, 31);
    sizer->AddSpacer(5);
    sizer->Add(explanation, 0, wxLEFT | wxRIGHT, 31);
    sizer->AddSpacer(28);
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND);
    sizer->AddSpacer(28);
    sizer->Add(phaseRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 31);
    sizer->Add(gauge, 0, wxLEFT | wxRIGHT | wxTOP, 31);
    sizer->AddSpacer(28);
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND);
    sizer->AddSpacer(3);
    sizer->Add(cancel, 0, wxALIGN_RIGHT | wxRIGHT, 6);
    sizer->AddSpacer(3);
    SetMinSize(wxSize(545, -1));
    SetSizerAndFit(sizer);
    if (parent != nullptr) {
        Move(parent->GetPosition() + wxPoint(40, 80));
    }
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnTick(); });
    Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
        m_timer.Start(kTickMs);
        event.Skip();
    });
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        // A dialog shown without waiting gets no initialisation call.
        if (event.IsShown() && !m_timer.IsRunning() && !m_finished) {
            m_timer.Start(kTickMs);
        }
        event.Skip();
    });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); });
}

ScanningFilesDialog::~ScanningFilesDialog() {
    m_timer.Stop();
}

// The bounds test comes before the table is read, so a number such as 13 or -1 gives an empty
// text. Phase 4 with count 1234 gives "Looking at your files: 1234"; with count 0 the number is
// left off.
wxString ScanningFilesDialog::PhaseText(int number, std::int64_t count) {
    if (number < 1 || number >= static_cast<int>(std::size(kPhases))) {
        return wxString();
    }
    if (number == 4 && count != 0) {
        return wxString::Format("%s %" PRId64, kPhases[number], count);
    }
    return kPhases[number];
}

// Other values change nothing. The dialog is not ended here but on the next tick, outside the
// handling of the loader's report.
void ScanningFilesDialog::OnLoadProgress(int value) {
    if (value == kLoadStarted) {
        phase->SetLabel("Starting...");
    } else if (value == kSelectionLoaded) {
        m_finished = true;
    }
}

void ScanningFilesDialog::OnTick() {
    if (m_finished) {
        // Stopped before the callback, so that no further tick can run it again if it handles
        // events itself.
        m_timer.Stop();
        if (m_onFinished) {
            m_onFinished();
        }
        EndOrHide(*this, wxID_OK);
        return;
    }
    // Drops a tick that arrives while an earlier one is still updating the controls.
    if (m_refreshing) {
        return;
    }
    m_refreshing = true;
    // Phase and count are two separate reads, so they can stem from slightly different moments.
    // Without a loader both are 0 and the text is empty.
    const int number = m_loader != nullptr ? m_loader->phase.load() : 0;
    const std::int64_t count = m_loader != nullptr ? m_loader->count.load() : 0;
    const wxString text = PhaseText(number, count);
    // The label is set only when it changes, which spares a redraw on every tick.
    if (phase->GetLabel() != text) {
        phase->SetLabel(text);
    }
    gauge->Pulse();
    m_refreshing = false;
}

// The timer runs on until the user has confirmed, so after a refusal there is nothing to restart.
void ScanningFilesDialog::OnCancel() {
    if (!m_confirmCancel(this)) {
        return;  // loading goes on
    }
    if (m_onCancelled) {
        m_onCancelled();
    }
    m_timer.Stop();
    EndOrHide(*this, kAbandoned);
}

}  // namespace brelloc::conf
