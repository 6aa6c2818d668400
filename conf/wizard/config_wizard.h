// The first-run set-up wizard: signs the user in (or replaces an earlier machine of the
// account), settles the encryption key, shows a summary and finishes the set-up.
//
// A dialog of our own (a header band with each page's title, the page area, Back/Next/Cancel
// and a "configure first" button on the last page): the toolkit's wizard has no header, page
// titles or extra buttons. The page order and the decisions are wizard_flow's; each page is a
// file of its own beside this one. The program's application object forwards the service's answers
// to OnLoginResult, OnMachines and OnServiceConnection while the wizard is open; each goes to the
// page that is current and is dropped otherwise.
//
// Finishing sends the encryption choice, has the host save the configuration store, and only
// then records the machine as configured; a failed step is shown on the final page, which can
// be finished again. GUI thread only; nothing here waits on the pipe, the network or a store:
// the settings and conf.dat are read and written on the wizard's own worker, whose answers
// come back to the GUI thread and are dropped once the wizard ended.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/panel.h>

#include "conf/wizard/wizard_flow.h"
#include "gui/storeworker/store_worker.h"

class wxButton;
class wxStaticText;

namespace brelloc::conf {

struct AccountStorage;
class GradientPanel;
class ScanningFilesDialog;
class SelectionSession;
struct SelectionResult;
class WizardPagePanel;

enum class WizardEnd { Cancelled, StartBackup, OpenMainWindow, WebRestore };

struct WizardHost {
    // Hands a message to the pipe client; false when not connected. GUI thread.
    std::function<bool(const pipe::PipeMessageBase&)> send;
    // Saves the configuration store; false (and a reason) when it could not. On the worker.
    std::function<bool(wxString& error)> saveStore;
    // The backup sets and their sizes for the summary, one line each. On the worker.
    std::function<wxString()> selection;
    // The wizard ended; it is destroyed by the host afterwards.
    std::function<void(WizardEnd)> finished;
};

class ConfigWizard : public wxDialog {
public:
    ConfigWizard(WizardHost host, const wxString& user, const wxString& password,
                 int activationType);
    ~ConfigWizard() override;

    // Shows the opening page; false when there is none for the activation type (the wizard
    // does not run).
    bool Begin();

    void OnLoginResult(const pipe::LoginResultPipeMessage& login);
    void OnMachines(const pipe::GetMachinesResultPipeMessage& answer);
    void OnServiceConnection(bool connected);
    // The keyless sign-in's answers.
    void OnAccessToken(std::uint32_t result, const pipe::PartnerMap& partners);
    void OnUserResources(const pipe::UserResourcesResultPipeMessage& answer);
    void OnDeviceActivated(std::uint32_t result);
    // The network-credential sign-in's answers: the web sign-in's address (a generic message
    // the wizard picks out), and the notice that the browser handed its code to the service.
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnNetworkCredAuthCode();

    WizardPage Current() const { return m_current; }
    WizardPagePanel* Page(WizardPage page) const;
    // The buttons, as a person presses them.
    void Next();
    void Back();
    void CancelSetup();
    void ConfigureFirst();

    // What the pages share.
    SignInFlow& Flow() { return m_flow; }
    KeylessFlow& Keyless() { return m_keyless; }
    NetworkCredFlow& NetworkCred() { return m_networkCred; }
    KeyChoice& Choice() { return m_choice; }
    const KeyPolicy& Policy() const { return m_policy; }
    const KeyPolicyOutcome& PolicyOutcome() const { return m_outcome; }
    const PageConditions& Conditions() const { return m_conditions; }
    PageConditions& MutableConditions() { return m_conditions; }
    // The earlier key forms that go with a typed or loaded personal key.
    std::vector<std::string>& LegacyKeys() { return m_legacyKeys; }
    WizardHost& Host() { return m_host; }
    bool SendToService(const pipe::PipeMessageBase& message);
    // Runs `work` on the wizard's worker (stores, settings, files); the function it returns
    // runs on the GUI thread unless the wizard ended first.
    void OffThread(std::function<std::function<void()>()> work);
    // This machine's id, as read with the last accepted sign-in.
    const wxString& MachineId() const { return m_machineId; }
    // Finishing is under way (the store is being saved).
    bool Applying() const { return m_applying; }
    // The account's quota and its use as the sign-in reported them (all bits set: unlimited).
    std::uint64_t Quota() const { return m_quota; }
    std::uint64_t QuotaUsed() const { return m_quotaUsed; }
    // The account's backup sets and what they select, loaded after the sign-in (null before,
    // and when the wizard has no sets page).
    SelectionSession* Selection() const { return m_selection.get(); }
    // The summary and the sets page offer the key choice as a page of its own.
    bool CanChangeEncryption() const;
    void ChangeEncryption();
    // What the sets page found when it was left, for the final page.
    void SetSetsVerdict(const SetsVerdict& verdict) { m_verdict = verdict; }
    const SetsVerdict& Verdict() const { return m_verdict; }
    // Leaving the key page forwards: the confirmation and the key-file offer. True moves on
    // now; false stays, and `saved` runs once the key file is written on the worker (a failed
    // write is shown and the file offered again).
    bool ConfirmKey(std::function<void()> saved);
    // Goes to `page` (forwards or backwards), refreshing it.
    void ShowPage(WizardPage page);
    void UpdateButtons();
    // The account got more storage (a new sign-in reported it): the sets page stays only while
    // what is selected is still more than the storage left.
    void UpdateSetsPageChoice(const AccountStorage& storage);
    // While busy (a request out, a file read, the final save) Next and Back do nothing.
    void SetBusy(bool busy);
    bool Busy() const { return m_busy; }

    // Opens the help site's page of `topic` (https only, through the desktop's opener); without
    // a help site nothing opens.
    void ShowHelp(int topic);
    // The band under the buttons that the brand may add (null without it): shown on the sets
    // page of an account with a quota, the wizard growing by its height meanwhile.
    wxWindow* InfoPanel() const { return m_info; }

    // Window tests: where the key file is saved, in place of the file selector (empty: not
    // saved).
    static void SetKeyFileChooserForTesting(std::function<wxString()> chooser);

private:
    void BuildPages(const wxString& user, const wxString& password);
    void Finish(WizardEnd end);
    void ShowFinishError(const wxString& error);
    void OnClose(wxCloseEvent& event);
    bool OfferKeyFile(std::function<void()> saved);
    struct AccountReads;
    void TakeLoginResult(const pipe::LoginResultPipeMessage& login, const AccountReads& reads);
    void StartSelection();
    bool SignInPageCurrent() const;
    void ShowKeyless(const KeylessFlow::Outcome& out);
    void OnSelection(const SelectionResult& result);
    wxWindow* BuildInfoPanel();
    void ShowInfoPanel(bool show);
    // The sets page is needed when the loaded selection is more than the storage left.
    void UpdateUseSetsPage();

    WizardHost m_host;
    int m_activationType;
    SignInFlow m_flow;
    KeylessFlow m_keyless;
    NetworkCredFlow m_networkCred;
    KeyChoice m_choice;
    KeyPolicy m_policy;
    KeyPolicyOutcome m_outcome;
    std::vector<std::string> m_legacyKeys;
    std::uint32_t m_loginEncryption = kEncryptionNotChosen;
    PageConditions m_conditions;
    WizardPage m_current = WizardPage::None;
    std::map<WizardPage, WizardPagePanel*> m_pages;
    GradientPanel* m_header = nullptr;
    wxStaticText* m_title = nullptr;
    wxStaticText* m_subtitle = nullptr;
    wxWindow* m_pageArea = nullptr;
    wxButton* m_back = nullptr;
    wxButton* m_next = nullptr;
    wxButton* m_cancel = nullptr;
    wxButton* m_configureFirst = nullptr;
    wxWindow* m_info = nullptr;
    int m_infoHeight = 0;  // what the band added to the wizard's height
    bool m_busy = false;
    bool m_ended = false;
    bool m_applying = false;
    wxString m_machineId;
    std::uint64_t m_quota = 0;
    std::uint64_t m_quotaUsed = 0;
    SetsVerdict m_verdict;
    // The summary or the sets page waits in it until the selection is counted.
    ScanningFilesDialog* m_scanning = nullptr;
    bool m_cancelConfirmed = false;  // the user left the set-up in it: not asked again
    bool m_selectionLoaded = false;
    std::unique_ptr<SelectionSession> m_selection;
    // Last member: stopped and joined first, before anything its jobs touch goes.
    gui::StoreWorker m_worker;
};

// A page of the wizard: a panel in the page area with its title for the header.
class WizardPagePanel : public wxPanel {
public:
    WizardPagePanel(ConfigWizard* wizard, WizardPage id, const wxString& title);
    WizardPage Id() const { return m_id; }
    const wxString& Title() const { return m_title; }
    // Next was pressed: true moves on; false stays (the page may move on itself later).
    virtual bool LeaveForward() { return true; }
    // The page becomes current.
    virtual void Entered() {}
    virtual void OnLoginResult(std::uint32_t) {}
    virtual void OnMachines(const pipe::GetMachinesResultPipeMessage&) {}
    virtual void OnServiceConnection(bool) {}

protected:
    ConfigWizard* m_wizard;

private:
    WizardPage m_id;
    wxString m_title;
};

// The header band's gradient from the brand's colours (pairs, one per segment; none: white to
// light grey; one: that colour twice; an odd last one dropped): the stops and colours.
void HeaderBandGradient(const std::vector<wxColour>& brand, std::vector<int>& stops,
                        std::vector<wxColour>& colours);

}  // namespace brelloc::conf
