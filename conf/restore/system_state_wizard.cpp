/*
 * Drives the system-state restore as a chain of pages in which most forward steps wait for the
 * service. A Next click is vetoed, a request goes out through Ask, and Answered, called from the
 * pipe listener, picks the follow-up by m_step and turns the page itself. Database work runs on
 * m_worker with copied values and comes back to the GUI thread through CallAfter. Busy, made of
 * m_step and m_waiting, keeps a second click from starting another step. The folder, listed sets,
 * chosen ids and request id must stay in agreement, so a change of folder drops the choice and the
 * request.
 */
#include "conf/restore/system_state_wizard.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fstream>
#include <string>

#include "conf/options/pipe_listener.h"
#include "conf/restore/restore_progress.h"
#include "conf/wizard/network_token.h"
#include "gui/widgets/alert_box.h"
#include "service/db/vss_restore_database.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

using pipe::PipeMessageId;

constexpr char kTitle[] = "System state restore";
constexpr std::uint32_t kRefused = 5;  // the service's answer to a user outside the admin group
constexpr int kPageWidth = 460;

// The page belongs to the wizard, its parent. The sizer for the page's own controls comes back in
// `body`, which is overwritten on each call, so a page must be filled before the next one is made.
wxWizardPageSimple* NewPage(wxWizard* wizard, const wxString& heading, wxBoxSizer*& body) {
    auto* page = new wxWizardPageSimple(wizard);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* title = new wxStaticText(page, wxID_ANY, heading);
    title->SetFont(title->GetFont().Bold());
    sizer->Add(title, 0, wxALL, 4);
    body = new wxBoxSizer(wxVERTICAL);
    sizer->Add(body, 1, wxEXPAND | wxALL, 4);
    page->SetSizer(sizer);
    return page;
}

// The system-state sets of a listing answer.
std::vector<StagedSet> SystemStateSets(const wxString& listing) {
    std::vector<StagedSet> sets;
    for (const StagedSet& set : ParseStagedSets(listing)) {
        // Other sets are left out here, so they neither get a row in the list nor can be chosen.
        if (set.SystemState()) {
            sets.push_back(set);
        }
    }
    return sets;
}

}  // namespace

SystemStateWizard::SystemStateWizard(wxWindow* parent, std::int64_t backupTime, Sender send)
    : wxWizard(parent, wxID_ANY, kTitle, wxNullBitmap, wxDefaultPosition,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_send(std::move(send)),
      m_backupTime(backupTime) {
    // The pages come first: the handlers bound below and the listener's callback use their
    // controls.
    BuildPages();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &SystemStateWizard::OnPageChanging, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &SystemStateWizard::OnPageChanged, this);
    Bind(wxEVT_WIZARD_CANCEL, &SystemStateWizard::OnCancel, this);
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); });
}

SystemStateWizard::~SystemStateWizard() {
    // The listener goes first so that no pipe message reaches a wizard being torn down. The worker
    // is stopped while the members still exist, because its jobs hold `this`.
    m_listener.reset();
    m_worker.Stop();
}

void SystemStateWizard::Start() {
    m_started = true;
    // With no modal loop to end, the toolkit hides the wizard on finish or cancel. The layout
    // starts from m_firstpage, so that is set before DoWizardLayout.
    m_wasModal = false;
    m_firstpage = m_source;
    DoWizardLayout();
    ShowPage(m_source, true);
    Show();

    // An earlier request with sets still to restore is offered again once the service has
    // listed its folder (a folder gone or emptied since is not offered). The boot mode is read
    // here too, off the GUI thread.
    m_worker.Post([this] {
        VssRestoreDatabase records;
        VssRestoreDatabase::LastRequest last;
        // All three must hold: a request on record, sets left to restore, and a folder to look for
        // them in.
        const bool found = records.GetLastRestoreInfo(last) && !last.unfinishedSets.empty() &&
                           !last.stagingDirectory.empty();
        std::ifstream in("/proc/cmdline");
        std::string line;
        // If the file cannot be read the line stays empty, which counts as an ordinary boot.
        std::getline(in, line);
        const bool rescue = RescueBoot(wxString::FromUTF8(line));
        CallAfter([this, found, last, rescue] {
            // A value already set through SetRescueBootForTesting is kept, even when this job ends
            // later.
            if (!m_bootKnown) {
                m_rescueBoot = rescue;
                m_bootKnown = true;
            }
            // Not once the user has gone on.
            if (!found || Busy() || GetCurrentPage() != m_source) {
                return;
            }
            // Stored before asking, because OfferResume reads the folder, sets and authoritative
            // flag from it when the answer arrives.
            m_last = last;
            Ask(Step::Resume, ListStagedSetsRequest(last.stagingDirectory),
                "the sets of the unfinished restore");
        });
    });
}

void SystemStateWizard::BuildPages() {
    wxBoxSizer* body = nullptr;
    m_source = NewPage(this, "Where are the system-state files?", body);
    auto* intro = new wxStaticText(m_source, wxID_ANY,
                                   "The system state is restored from files that the service "
                                   "first brings back into a private staging folder.");
    intro->Wrap(kPageWidth);
    body->Add(intro, 0, wxBOTTOM, 12);
    // wxRB_GROUP starts the group that the next radio button joins, so choosing one clears the
    // other.
    m_stageNow = new wxRadioButton(m_source, 100, "Bring back the system state of the backup now",
                                   wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_earlier = new wxRadioButton(m_source, 101, "Use the staging folder of an earlier restore:");
    m_folderText = new wxTextCtrl(m_source, wxID_ANY);
    body->Add(m_stageNow, 0, wxBOTTOM, 7);
    body->Add(m_earlier, 0, wxBOTTOM, 7);
    body->Add(m_folderText, 0, wxEXPAND | wxLEFT, 20);
    m_stageNow->SetValue(true);
    m_stageNow->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnRadio(); });
    m_earlier->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnRadio(); });
    // Brings the folder field in line with the initial choice, since SetValue sends no radio
    // event: it starts disabled.
    OnRadio();

    m_setsPage = NewPage(this, "Which system-state sets do you want to restore?", body);
    m_setList = new wxCheckListBox(m_setsPage, 100, wxDefaultPosition, wxSize(kPageWidth, 160));
    m_authoritative =
        new wxCheckBox(m_setsPage, wxID_ANY, "Make the restored replicated folders authoritative");
    body->Add(m_setList, 1, wxEXPAND | wxALL, 4);
    body->Add(m_authoritative, 0, wxALL, 4);
    m_setList->Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent&) { UpdateNext(); });

    m_ready = NewPage(this, "Ready to restore", body);
    m_readyText = new wxStaticText(m_ready, wxID_ANY, wxString());
    body->Add(m_readyText, 1, wxEXPAND);

    m_progress = NewPage(this, "Restoring the system state", body);
    m_progressText =
        new wxStaticText(m_progress, wxID_ANY, "The system state is being restored. Please wait.");
    m_gauge = new wxGauge(m_progress, wxID_ANY, 100);
    body->AddStretchSpacer();
    body->Add(m_progressText, 0, wxLEFT | wxRIGHT, 30);
    body->Add(m_gauge, 0, wxEXPAND | wxALL, 30);
    body->AddStretchSpacer();

    m_results = NewPage(this, "Results", body);
    // The rich style is needed for the coloured pieces of the report on Windows, where a plain
    // text control has one colour.
    m_report = new wxTextCtrl(m_results, wxID_ANY, wxString(), wxDefaultPosition,
                              wxSize(kPageWidth, 200), wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    body->Add(m_report, 1, wxEXPAND | wxALL, 4);

    // The chain gives the toolkit its Back and Next targets. ShowPage can still jump along it, as
    // the wizard does after an answer.
    wxWizardPageSimple::Chain(m_source, m_setsPage);
    wxWizardPageSimple::Chain(m_setsPage, m_ready);
    wxWizardPageSimple::Chain(m_ready, m_progress);
    wxWizardPageSimple::Chain(m_progress, m_results);
    // The pages are measured from the first along their chain (Start), never added to the
    // page area by hand: the toolkit keeps a sizer item of such a page after the wizard goes.
    SetPageSize(wxSize(kPageWidth, 300));
}

void SystemStateWizard::OnRadio() {
    m_folderText->Enable(m_earlier->GetValue());
}

// Next is enabled as long as at least one set is checked. It has to be called after the list is
// filled from code too, because Check sends no event.
void SystemStateWizard::UpdateNext() {
    bool any = false;
    for (unsigned i = 0; i < m_setList->GetCount(); ++i) {
        any = any || m_setList->IsChecked(i);
    }
    if (wxWindow* next = FindWindow(wxID_FORWARD)) {
        next->Enable(any);
    }
}

// Sends one request and notes what its answer will be for. It returns false while another step is
// pending, without a message, or when the send fails, after telling the user.
bool SystemStateWizard::Ask(Step step, const pipe::PipeMessageBase& request,
                            const wxString& waiting) {
    if (m_step != Step::None) {
        return false;
    }
    if (!m_send || !m_send(request)) {
        Fail("The backup service cannot be reached.");
        return false;
    }
    // Noted only once the send succeeded, so a failed one leaves the wizard idle and Next can be
    // tried again.
    m_step = step;
    m_waiting = waiting;
    return true;
}

void SystemStateWizard::Fail(const wxString& message) {
    // The wait is cleared before the box opens, so the wizard is no longer busy once the user has
    // read the message and can retry from the same page.
    m_step = Step::None;
    m_waiting.clear();
    gui::Ask(this, kTitle, message, gui::AlertBox::Icon::Error, gui::AlertBox::Buttons::Ok);
}

void SystemStateWizard::OnPageChanging(wxWizardEvent& event) {
    // ShowPage raises this same event for the wizard's own page turns. Without this test they
    // would be vetoed below and the request sent again.
    if (m_advancing) {
        return;
    }
    // The restore's end turns the page; until then neither button leaves it.
    if (event.GetPage() == m_progress) {
        event.Veto();
        return;
    }
    if (!event.GetDirection()) {
        // The choice of sets is kept for the way back.
        if (event.GetPage() == m_setsPage) {
            RecordChoice();
        }
        return;
    }
    // Going on waits for the service: the wizard turns the page itself once it answered.
    if (event.GetPage() == m_source) {
        event.Veto();
        if (Busy()) {
            return;
        }
        if (m_earlier->GetValue()) {
            // Spaces around a typed or pasted path are dropped, so a field of blanks counts as
            // empty.
            const wxString folder = m_folderText->GetValue().Strip(wxString::both);
            if (folder.empty()) {
                Fail("Type the staging folder of an earlier restore.");
                return;
            }
            // The folder listed last is taken as it is (names are case-sensitive here).
            if (folder == m_listedFolder) {
                m_folder = m_listedFolder;
                ShowSets();
                return;
            }
            // Remembered here because the answer to a listing carries the sets and not the
            // folder's name.
            m_askedFolder = folder;
            Ask(Step::List, ListStagedSetsRequest(folder), "the sets staged in the folder");
        } else {
            // Back and forward again: the folder made before is filled up, not made anew.
            WithRestoreToken([this] {
                if (m_madeFolder.empty()) {
                    Ask(Step::Stage, StageMetadataRequest(m_backupTime), "the staging folder");
                } else {
                    Ask(Step::Stage, StageMissingMetadataRequest(m_madeFolder),
                        "the staging folder");
                }
            });
        }
    } else if (event.GetPage() == m_setsPage) {
        event.Veto();
        if (!Busy()) {
            FromSets();
        }
    }
}

// Staging answers are tried first and go by m_step. Progress and end messages count only while
// m_restoring is set, so those arriving before a restore or after a cancel are ignored.
void SystemStateWizard::OnPipeMessage(const pipe::PipeMessage& m) {
    const pipe::PipeMessage* message = &m;
    if (std::optional<StagingAnswer> answer = ReadStagingAnswer(*message)) {
        Answered(*answer);
        return;
    }
    if (!m_restoring) {
        return;
    }
    if (message->id == PipeMessageId::QM_VSS_RESTORE_PROGRESS) {
        // The low 32 bits hold the percentage, capped at the gauge's range: 250 shows as 100, and
        // 0x100000032 as 50.
        m_gauge->SetValue(
            static_cast<int>(std::min<std::uint64_t>(message->value & 0xFFFFFFFFu, 100)));
    } else if (message->id == PipeMessageId::QM_FINISH_VSS_RESTORE) {
        // Cleared at once, so a repeated end message does not turn the page twice and a later
        // cancel sends nothing.
        m_restoring = false;
        // Turned after this handler returns, as a click would.
        CallAfter([this] { ShowResults(); });
    }
}

void SystemStateWizard::Answered(const StagingAnswer& answer) {
    const Step step = m_step;
    // With no step pending the answer is not for this wizard's request. Build waits for the worker
    // and not for the service, so an answer then is dropped as well.
    if (step == Step::None || step == Step::Build) {
        return;
    }
    // Reset before the branches run, since they may call Ask for the next request and Ask refuses
    // while a step is pending.
    m_step = Step::None;
    m_waiting.clear();
    if (step == Step::Resume) {
        // Offered only over a folder the service still lists.
        if (answer.result == 0) {
            OfferResume(answer);
        }
        return;
    }
    if (answer.result == kRefused) {
        Fail("Only an administrator can restore the system state.");
        return;
    }
    if (answer.result != 0) {
        Fail(step == Step::List
                 ? wxString("The folder is not a staging folder of the backup service, or it "
                            "does not hold the system-state files.")
                 : wxString::Format("The system-state files could not be brought back "
                                    "(error %u).",
                                    answer.result));
        return;
    }
    switch (step) {
        case Step::Stage:
            // Another folder: the request and the sets chosen belong to the one before.
            if (answer.text != m_folder) {
                m_requestId = -1;
                m_chosen.clear();
            }
            // Keeping it in m_madeFolder as well makes the next pass through the source page fill
            // this folder up.
            m_folder = m_madeFolder = answer.text;
            m_folderText->SetValue(m_folder);
            // The listing is asked for after the staging restore has ended, when the files it
            // describes are in place.
            FollowRestore(answer.restoreId,
                          "The system-state files of the backup are being staged.", [this] {
                              m_askedFolder = m_folder;
                              Ask(Step::List, ListStagedSetsRequest(m_folder),
                                  "the sets staged in the folder");
                          });
            break;
        case Step::List:
            // Set ids have meaning only within their folder. On the first listing m_listedFolder
            // is empty, so this branch runs then too; listing the same folder again keeps the
            // choice.
            if (m_askedFolder != m_listedFolder) {
                m_requestId = -1;
                m_chosen.clear();
            }
            m_folder = m_listedFolder = m_askedFolder;
            m_sets = SystemStateSets(answer.text);
            ShowSets();
            break;
        case Step::StageSets:
            // If nothing had to be fetched there is no restore to follow, and the ready page shows
            // at once.
            FollowRestore(answer.restoreId, "The files of the chosen sets are being staged.",
                          [this] { ShowReady(); });
            break;
        default:
            break;
    }
}

void SystemStateWizard::OfferResume(const StagingAnswer& answer) {
    const bool resume =
        gui::Ask(this, kTitle,
                 "A system-state restore did not finish: some of its sets were not "
                 "restored.\n\nIts staging folder: " +
                     m_last.stagingDirectory + "\n\nDo you want to go on with it?",
                 gui::AlertBox::Icon::Question, gui::AlertBox::Buttons::YesNo) == wxID_YES;
    // Looked at again because the question box handles events while it is open, so the state
    // tested before it may have changed.
    if (!resume || Busy() || GetCurrentPage() != m_source) {
        m_last = {};
        return;
    }
    m_earlier->SetValue(true);
    OnRadio();
    m_folderText->SetValue(m_last.stagingDirectory);
    // Both are set, so going back and pressing Next with this folder shows the same sets without a
    // new listing.
    m_folder = m_listedFolder = m_last.stagingDirectory;
    m_sets = SystemStateSets(answer.text);
    // The sets still to restore start out checked. The folder's other sets are listed unchecked
    // and can be added.
    m_chosen = m_last.unfinishedSets;
    m_authoritativeChosen = m_last.authoritative;
    // The resumed run writes a request of its own.
    m_requestId = -1;
    ShowSets();
}

void SystemStateWizard::WithRestoreToken(std::function<void()> then) {
    // One sign-in a run: the service keeps the token for the restores that follow.
    if (m_tokenHeld || (!OptionsSettings::GetOAuth() && !IsDirectoryAuthType())) {
        then();
        return;
    }
    // No step is pending during the sign-in, so this text alone makes Busy true and blocks the
    // buttons.
    m_waiting = "the sign-in";
    wxString user;
    {
        wxLogNull quiet;  // a name this user may not unseal is typed in the form
        user = StateSettings::GetUsername();
    }
    RefreshAccountToken(this, user, true, m_send, [this, then = std::move(then)](int code) {
        // Cleared before `then`, which sets a waiting text of its own. On any other code nothing
        // runs, and the wizard stays on its page because the page turn was vetoed.
        m_waiting.clear();
        if (code == wxID_OK) {
            m_tokenHeld = true;
            then();
        }
    });
}

void SystemStateWizard::FollowRestore(std::int64_t restoreId, const wxString& heading,
                                      std::function<void()> then) {
    // No restore id means the service had nothing to bring back, so the next step follows
    // directly.
    if (restoreId <= 0) {
        then();
        return;
    }
    m_send(pipe::PipeMessage(PipeMessageId::QM_BEGIN_RESTORE));
    m_waiting = "the staging restore";
    // The callback is built before the dialog it must destroy exists. It holds this shared slot,
    // which is filled in just after the dialog is made.
    auto shown = std::make_shared<RestoreProgressDialog*>(nullptr);
    auto* dialog = new RestoreProgressDialog(
        this, restoreId, m_send, "Staging the system state", heading,
        [this, shown, then = std::move(then)](int result) {
            m_waiting.clear();
            if (result == 0) {
                // Done with: the wizard goes on (the dialog ends after its own handler).
                CallAfter([dialog = *shown] { dialog->Destroy(); });
                then();
            } else if (result != RestoreProgressDialog::kClosedEarly) {
                // Closing the dialog early is the user's choice and gives no message; the wizard
                // is idle again and stays where it was.
                Fail(wxString::Format("The system-state files could not be staged (error %d).",
                                      result));
            }
        });
    *shown = dialog;
    dialog->Show();
}

void SystemStateWizard::ShowSets() {
    m_setList->Clear();
    for (const StagedSet& set : m_sets) {
        // Rows are added in the order of m_sets, so row i stands for m_sets[i]. RecordChoice
        // relies on that, and sorting the list would make it record the wrong ids.
        const int item = m_setList->Append(set.name);
        m_setList->Check(item, m_chosen.count(set.id) != 0);
    }
    m_authoritative->SetValue(m_authoritativeChosen);
    m_advancing = true;
    ShowPage(m_setsPage, true);
    m_advancing = false;
    // Done after the page is shown, so the toolkit's own button handling does not undo it.
    UpdateNext();
}

void SystemStateWizard::RecordChoice() {
    m_chosen.clear();
    for (unsigned i = 0; i < m_setList->GetCount() && i < m_sets.size(); ++i) {
        if (m_setList->IsChecked(i)) {
            m_chosen.insert(m_sets[i].id);
        }
    }
    m_authoritativeChosen = m_authoritative->GetValue();
}

void SystemStateWizard::FromSets() {
    RecordChoice();
    std::vector<wxString> failed;
    bool directory = false;
    for (const StagedSet& set : m_sets) {
        if (m_chosen.count(set.id) != 0) {
            if (set.WriterFailed()) {
                failed.push_back(set.name);
            }
            directory = directory || set.DirectoryComponents();
        }
    }
    // Backs up the disabled Next button: a request for no sets is never built.
    if (m_chosen.empty()) {
        return;
    }
    // A set can raise both questions, this one first. Any answer but Yes leaves the sets page as
    // it is, with the choice already recorded.
    if (!failed.empty()) {
        wxString text =
            "A writer of these sets reported a failure when the backup was made, so what they "
            "restore may be incomplete. Restore them anyway?\n\n";
        for (const wxString& name : failed) {
            text += name + "\n";
        }
        if (gui::Ask(this, "Writer failure", text, gui::AlertBox::Icon::Error) != wxID_YES) {
            return;
        }
    }
    // Asked unless the machine was started without its services (the rescue or emergency
    // target), as the directory service's data is best restored.
    if (directory && !m_rescueBoot &&
        gui::Ask(this, "Directory service",
                 "The chosen sets restore the directory service, which is best "
                 "restored with the machine started in its rescue mode, where "
                 "the directory service does not run. Go on?",
                 gui::AlertBox::Icon::Warning) != wxID_YES) {
        return;
    }
    WithRestoreToken([this] { BuildRequest(); });
}

void SystemStateWizard::BuildRequest() {
    // The sign-in may come between the click and this call, so the step is tested again here.
    if (m_step != Step::None) {
        return;
    }
    m_step = Step::Build;
    m_waiting = "the restore request";
    // The worker gets copies, because the members belong to the GUI thread.
    const wxString folder = m_folder;
    const bool authoritative = m_authoritativeChosen;
    const std::set<std::int64_t> sets = m_chosen;
    // A changed choice of sets makes a new request: the one built before names other sets.
    m_worker.Post([this, folder, authoritative, sets] {
        VssRestoreDatabase records;
        const std::int64_t id = records.AddRequest(folder, authoritative, sets);
        CallAfter([this, id] {
            m_step = Step::None;
            m_waiting.clear();
            // Ids from 0 up are valid; a negative one reports that the row was not written.
            if (id < 0) {
                Fail("The restore request could not be written.");
                return;
            }
            // Kept for BeginRestore, which names the request to the service by this id alone.
            m_requestId = id;
            Ask(Step::StageSets, StageSetsRequest(m_folder, m_chosen),
                "the files of the chosen sets");
        });
    });
}

void SystemStateWizard::ShowReady() {
    wxString text = "These system-state sets will be restored:\n\n";
    for (const StagedSet& set : m_sets) {
        if (m_chosen.count(set.id) != 0) {
            text += "    " + ReadyName(set.name) + "\n";
        }
    }
    text += "\nClick Next to start the restore.";
    m_readyText->SetLabel(text);
    // The new label is larger than the empty one the page was laid out with.
    m_ready->Layout();
    m_advancing = true;
    ShowPage(m_ready, true);
    m_advancing = false;
}

void SystemStateWizard::OnPageChanged(wxWizardEvent& event) {
    // The toolkit sets its buttons after this handler: ours are set once it has.
    // The progress page keeps its buttons enabled and refuses them while the restore runs
    // (GTK draws a button enabled again as disabled until the pointer crosses it).
    if (event.GetPage() == m_progress) {
        BeginRestore();
    } else if (event.GetPage() == m_results) {
        // Going back from the results would show the progress page again and so start the restore
        // a second time.
        CallAfter([this] { m_btnPrev->Disable(); });
    }
}

void SystemStateWizard::BeginRestore() {
    m_gauge->SetValue(0);
    // True only if a request exists and the service took the message. The tests run left to right,
    // so an unset sender is not called.
    m_restoring = m_requestId >= 0 && m_send &&
                  m_send(pipe::PipeMessage(PipeMessageId::QM_BEGIN_VSS_RESTORE,
                                           static_cast<std::uint64_t>(m_requestId)));
    if (!m_restoring) {
        m_progressText->SetLabel(
            "The restore could not be started: the backup service cannot "
            "be reached.");
        m_progress->SetNext(nullptr);
    }
}

void SystemStateWizard::OnCancel(wxWizardEvent&) {
    if (m_restoring) {
        // Cleared first, so an end message that still arrives does not open the results page. The
        // same message id that reports the end is sent here to stop the restore.
        m_restoring = false;
        m_send(pipe::PipeMessage(PipeMessageId::QM_FINISH_VSS_RESTORE));
    }
}

void SystemStateWizard::ShowResults() {
    m_advancing = true;
    ShowPage(m_results, true);
    m_advancing = false;
    m_report->Clear();
    // The page shows at once with an empty report, and the text follows when the worker has read
    // the status.
    const std::int64_t id = m_requestId;
    m_worker.Post([this, id] {
        VssRestoreDatabase records;
        VssRestoreDatabase::RequestStatus status;
        const bool read = records.GetSetRestoreStatus(id, status);
        CallAfter([this, read, status] {
            if (!read) {
                return;
            }
            const wxTextAttr plain = m_report->GetDefaultStyle();
            for (const ReportPiece& piece : ResultsReport(status, m_sets)) {
                // Each piece starts from the plain style, so a colour does not run on into the
                // next piece that has none.
                wxTextAttr style = plain;
                if (piece.colour.IsOk()) {
                    style.SetTextColour(piece.colour);
                }
                m_report->SetDefaultStyle(style);
                m_report->AppendText(piece.text);
            }
            m_report->SetDefaultStyle(plain);
            m_report->SetInsertionPointEnd();
        });
    });
}

}  // namespace brelloc::conf
