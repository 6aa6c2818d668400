#include "conf/restore/system_state_wizard.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/options/pipe_listener.h"
#include "conf/restore/restore_progress.h"
#include "gui/widgets/alert_box.h"
#include "service/db/vss_restore_database.h"

namespace brelloc::conf {

namespace {

using pipe::PipeMessageId;

constexpr char kTitle[] = "System state restore";
constexpr std::uint32_t kRefused = 5;  // the service's answer to a user outside the admin group
constexpr int kPageWidth = 460;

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

}  // namespace

SystemStateWizard::SystemStateWizard(wxWindow* parent, std::int64_t backupTime, Sender send)
    : wxWizard(parent, wxID_ANY, kTitle, wxNullBitmap, wxDefaultPosition,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_send(std::move(send)),
      m_backupTime(backupTime) {
    BuildPages();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &SystemStateWizard::OnPageChanging, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &SystemStateWizard::OnPageChanged, this);
    Bind(wxEVT_WIZARD_CANCEL, &SystemStateWizard::OnCancel, this);
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); });

    // An earlier request with sets still to restore is offered again, with its folder.
    m_worker.Post([this] {
        VssRestoreDatabase records;
        VssRestoreDatabase::LastRequest last;
        const bool found = records.GetLastRestoreInfo(last) && !last.unfinishedSets.empty();
        CallAfter([this, found, last] {
            if (!found) {
                return;
            }
            m_folderText->SetValue(last.stagingDirectory);
            m_earlier->SetValue(true);
            m_chosen = last.unfinishedSets;
            m_authoritativeChosen = last.authoritative;
            OnRadio();
        });
    });
}

SystemStateWizard::~SystemStateWizard() {
    m_listener.reset();
    m_worker.Stop();
}

void SystemStateWizard::Start() {
    m_started = true;
    m_wasModal = false;
    m_firstpage = m_source;
    DoWizardLayout();
    ShowPage(m_source, true);
    Show();
}

void SystemStateWizard::BuildPages() {
    wxBoxSizer* body = nullptr;
    m_source = NewPage(this, "Where are the system-state files?", body);
    auto* intro = new wxStaticText(m_source, wxID_ANY,
                                   "The system state is restored from files that the service "
                                   "first brings back into a private staging folder.");
    intro->Wrap(kPageWidth);
    body->Add(intro, 0, wxBOTTOM, 12);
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
    m_report = new wxTextCtrl(m_results, wxID_ANY, wxString(), wxDefaultPosition,
                              wxSize(kPageWidth, 200), wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    body->Add(m_report, 1, wxEXPAND | wxALL, 4);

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

void SystemStateWizard::UpdateNext() {
    bool any = false;
    for (unsigned i = 0; i < m_setList->GetCount(); ++i) {
        any = any || m_setList->IsChecked(i);
    }
    if (wxWindow* next = FindWindow(wxID_FORWARD)) {
        next->Enable(any);
    }
}

bool SystemStateWizard::Ask(Step step, const pipe::PipeMessageBase& request,
                            const wxString& waiting) {
    if (m_step != Step::None) {
        return false;
    }
    if (!m_send || !m_send(request)) {
        Fail("The backup service cannot be reached.");
        return false;
    }
    m_step = step;
    m_waiting = waiting;
    return true;
}

void SystemStateWizard::Fail(const wxString& message) {
    m_step = Step::None;
    m_waiting.clear();
    gui::Ask(this, kTitle, message, gui::AlertBox::Icon::Error, gui::AlertBox::Buttons::Ok);
}

void SystemStateWizard::OnPageChanging(wxWizardEvent& event) {
    if (m_advancing) {
        return;
    }
    // The restore's end turns the page; until then neither button leaves it.
    if (event.GetPage() == m_progress) {
        event.Veto();
        return;
    }
    if (!event.GetDirection()) {
        return;
    }
    // Going on waits for the service: the wizard turns the page itself once it answered.
    if (event.GetPage() == m_source) {
        event.Veto();
        if (m_earlier->GetValue()) {
            const wxString folder = m_folderText->GetValue().Strip(wxString::both);
            if (folder.empty()) {
                Fail("Type the staging folder of an earlier restore.");
                return;
            }
            m_folder = folder;
            Ask(Step::List, ListStagedSetsRequest(folder), "the sets staged in the folder");
        } else {
            Ask(Step::Stage, StageMetadataRequest(m_backupTime), "the staging folder");
        }
    } else if (event.GetPage() == m_setsPage) {
        event.Veto();
        FromSets();
    }
}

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
        m_gauge->SetValue(
            static_cast<int>(std::min<std::uint64_t>(message->value & 0xFFFFFFFFu, 100)));
    } else if (message->id == PipeMessageId::QM_FINISH_VSS_RESTORE) {
        m_restoring = false;
        // Turned after this handler returns, as a click would.
        CallAfter([this] { ShowResults(); });
    }
}

void SystemStateWizard::Answered(const StagingAnswer& answer) {
    const Step step = m_step;
    if (step == Step::None || step == Step::Build) {
        return;
    }
    m_step = Step::None;
    m_waiting.clear();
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
            m_folder = answer.text;
            m_folderText->SetValue(m_folder);
            m_requestId = -1;
            m_chosen.clear();
            FollowRestore(answer.restoreId,
                          "The system-state files of the backup are being staged.", [this] {
                              Ask(Step::List, ListStagedSetsRequest(m_folder),
                                  "the sets staged in the folder");
                          });
            break;
        case Step::List:
            m_sets.clear();
            for (const StagedSet& set : ParseStagedSets(answer.text)) {
                if (set.SystemState()) {
                    m_sets.push_back(set);
                }
            }
            ShowSets();
            break;
        case Step::StageSets:
            FollowRestore(answer.restoreId, "The files of the chosen sets are being staged.",
                          [this] { ShowReady(); });
            break;
        default:
            break;
    }
}

void SystemStateWizard::FollowRestore(std::int64_t restoreId, const wxString& heading,
                                      std::function<void()> then) {
    if (restoreId <= 0) {
        then();
        return;
    }
    m_send(pipe::PipeMessage(PipeMessageId::QM_BEGIN_RESTORE));
    m_waiting = "the staging restore";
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
        const int item = m_setList->Append(set.name);
        m_setList->Check(item, m_chosen.count(set.id) != 0);
    }
    m_authoritative->SetValue(m_authoritativeChosen);
    m_advancing = true;
    ShowPage(m_setsPage, true);
    m_advancing = false;
    UpdateNext();
}

void SystemStateWizard::FromSets() {
    m_chosen.clear();
    std::vector<wxString> failed;
    bool directory = false;
    for (unsigned i = 0; i < m_setList->GetCount() && i < m_sets.size(); ++i) {
        if (m_setList->IsChecked(i)) {
            m_chosen.insert(m_sets[i].id);
            if (m_sets[i].WriterFailed()) {
                failed.push_back(m_sets[i].name);
            }
            directory = directory || m_sets[i].DirectoryComponents();
        }
    }
    m_authoritativeChosen = m_authoritative->GetValue();
    if (m_chosen.empty()) {
        return;
    }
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
    if (directory && gui::Ask(this, "Directory service",
                              "The chosen sets restore the directory service, which is best "
                              "restored with the machine started in its directory repair "
                              "mode. Go on?",
                              gui::AlertBox::Icon::Warning) != wxID_YES) {
        return;
    }
    BuildRequest();
}

void SystemStateWizard::BuildRequest() {
    if (m_step != Step::None) {
        return;
    }
    m_step = Step::Build;
    m_waiting = "the restore request";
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
            if (id < 0) {
                Fail("The restore request could not be written.");
                return;
            }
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
        CallAfter([this] { m_btnPrev->Disable(); });
    }
}

void SystemStateWizard::BeginRestore() {
    m_gauge->SetValue(0);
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
        m_restoring = false;
        m_send(pipe::PipeMessage(PipeMessageId::QM_FINISH_VSS_RESTORE));
    }
}

void SystemStateWizard::ShowResults() {
    m_advancing = true;
    ShowPage(m_results, true);
    m_advancing = false;
    m_report->Clear();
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
