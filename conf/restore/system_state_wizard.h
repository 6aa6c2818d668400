// The wizard that restores the machine's system state from a backup: the source (stage the
// backup's system state now, or the staging folder of an earlier request), the system-state
// sets to restore, a last look, the restore with its progress, and the per-set results.
//
// Staging is the service's (system_state.h): every step that needs the staged files asks it and
// waits for its answer through the application's pipe events, with the staging restore followed
// in a RestoreProgressDialog; the request rows live in state.dat, written and read on a worker.
// The wizard listens to the application's pipe events only while it lives (PipeListener).
// An earlier request with sets still to restore is offered again when its folder still holds
// the staged files. Each staging restore needs the account's restore token: the sign-in is asked
// for once a run.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <wx/wizard.h>

#include "conf/restore/system_state.h"
#include "gui/storeworker/store_worker.h"

class wxCheckBox;
class wxCheckListBox;
class wxGauge;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {

class PipeListener;

class SystemStateWizard : public wxWizard {
public:
    using Sender = std::function<bool(const pipe::PipeMessageBase&)>;
    // `backupTime`: the backup chosen in the restore tab, -1 for the newest with system state.
    SystemStateWizard(wxWindow* parent, std::int64_t backupTime, Sender send);
    ~SystemStateWizard() override;

    // Shows the wizard at its first page without a loop of its own (the restore tab goes on
    // working); it hides itself at the end.
    void Start();

    wxWizardPage* SourcePage() const { return m_source; }
    wxWizardPage* SetsPage() const { return m_setsPage; }
    wxWizardPage* ReadyPage() const { return m_ready; }
    wxWizardPage* ProgressPage() const { return m_progress; }
    wxWizardPage* ResultsPage() const { return m_results; }
    wxRadioButton* StageNowRadio() const { return m_stageNow; }
    wxRadioButton* EarlierFolderRadio() const { return m_earlier; }
    wxTextCtrl* FolderText() const { return m_folderText; }
    wxCheckListBox* SetList() const { return m_setList; }
    wxCheckBox* AuthoritativeBox() const { return m_authoritative; }
    wxTextCtrl* Report() const { return m_report; }
    wxGauge* Gauge() const { return m_gauge; }
    // What the wizard waits for now, as a user would read it; empty when nothing.
    const wxString& Waiting() const { return m_waiting; }
    const wxString& Folder() const { return m_folder; }
    std::int64_t RequestId() const { return m_requestId; }
    // Tests: the machine started in the rescue or emergency target (RescueBoot) or not.
    void SetRescueBootForTesting(bool rescue) {
        m_rescueBoot = rescue;
        m_bootKnown = true;
    }

private:
    enum class Step { None, Resume, Stage, List, StageSets, Build };

    void BuildPages();
    void OnPageChanging(wxWizardEvent& event);
    void OnPageChanged(wxWizardEvent& event);
    void OnCancel(wxWizardEvent& event);
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnRadio();
    void UpdateNext();

    // Waiting for the service, a sign-in or a staging restore: the buttons do nothing meanwhile.
    bool Busy() const { return m_step != Step::None || !m_waiting.empty(); }
    bool Ask(Step step, const pipe::PipeMessageBase& request, const wxString& waiting);
    void Answered(const StagingAnswer& answer);
    // Follows a staging restore; `then` runs once it ended well.
    void FollowRestore(std::int64_t restoreId, const wxString& heading, std::function<void()> then);
    void Fail(const wxString& message);
    // Runs `then` once the service holds a restore token for the account; nothing when the
    // sign-in is cancelled.
    void WithRestoreToken(std::function<void()> then);
    void OfferResume(const StagingAnswer& answer);
    void ShowSets();
    // The sets checked and the authoritative box, as the page shows them.
    void RecordChoice();
    void FromSets();
    void BuildRequest();
    void ShowReady();
    void BeginRestore();
    void ShowResults();

    Sender m_send;
    std::int64_t m_backupTime;
    gui::StoreWorker m_worker;
    std::unique_ptr<PipeListener> m_listener;
    wxWizardPageSimple* m_source = nullptr;
    wxWizardPageSimple* m_setsPage = nullptr;
    wxWizardPageSimple* m_ready = nullptr;
    wxWizardPageSimple* m_progress = nullptr;
    wxWizardPageSimple* m_results = nullptr;
    wxRadioButton* m_stageNow = nullptr;
    wxRadioButton* m_earlier = nullptr;
    wxTextCtrl* m_folderText = nullptr;
    wxCheckListBox* m_setList = nullptr;
    wxCheckBox* m_authoritative = nullptr;
    wxStaticText* m_readyText = nullptr;
    wxStaticText* m_progressText = nullptr;
    wxGauge* m_gauge = nullptr;
    wxTextCtrl* m_report = nullptr;

    Step m_step = Step::None;
    wxString m_waiting;
    wxString m_folder;
    std::vector<StagedSet> m_sets;           // the system-state sets of the folder, as listed
    wxString m_listedFolder;                 // the folder m_sets were listed from
    wxString m_askedFolder;                  // the folder whose listing is asked for
    wxString m_madeFolder;                   // the folder the service staged for this run
    VssRestoreDatabase::LastRequest m_last;  // the unfinished request offered again
    bool m_tokenHeld = false;
    bool m_rescueBoot = false;
    bool m_bootKnown = false;
    std::set<std::int64_t> m_chosen;
    bool m_authoritativeChosen = false;
    std::int64_t m_requestId = -1;
    bool m_restoring = false;
    // Whether a page change is the wizard's own, after the service answered.
    bool m_advancing = false;
};

}  // namespace brelloc::conf
