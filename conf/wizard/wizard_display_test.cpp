// The first-run wizard on a virtual display, as a person meets it after installing: the
// application object in this process against the real service (console mode, a private root,
// not signed in) and the account and storage test services. Every page and box leaves a
// screenshot in screenshots/conf/wizard/ of the build folder. Runs as a user other than root
// (the program refuses root); CMake starts it so.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/base64.h>
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/evtloop.h>
#include <wx/hyperlink.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/selection/selection_session.h"
#include "conf/wizard/activation_dialogs.h"
#include "conf/wizard/alert_box.h"
#include "conf/wizard/config_wizard.h"
#include "conf/wizard/login_dialog.h"
#include "conf/wizard/network_token.h"
#include "conf/wizard/partner_dialog.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "conf/wizard/token_refresh.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/stall_probe.h"
#include "service/branding/branding.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_events.h"
#include "service/secrets/userkeys.h"
#include "service/selection/configuration_store.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "testing/support/beside_program.h"
#include "testing/support/recording_opener.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"
#include "veltan/string.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::AlertBox;
using brelloc::conf::ConfApp;
using brelloc::conf::ConfigWizard;
using brelloc::conf::WizardPage;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::readWhole;
using testing_support::writeWhole;

std::chrono::milliseconds g_longestStall{0};

template <class T>
T* Find(wxWindow* parent, const char* name) {
    auto* window = dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
    EXPECT_NE(nullptr, window) << name;
    return window;
}

// A press of a toolkit button (or a click on a link), as its click reaches the program.
void Press(wxWindow* button) {
    ASSERT_NE(nullptr, button);
    if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(button)) {
        wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
        link->GetEventHandler()->ProcessEvent(click);
        return;
    }
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// A click on a radio button: chosen, and its page told.
void Choose(wxWindow* parent, const char* name) {
    auto* radio = Find<wxRadioButton>(parent, name);
    ASSERT_NE(nullptr, radio);
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

void Type(wxWindow* parent, const char* name, const wxString& text) {
    if (auto* box = Find<wxTextCtrl>(parent, name)) {
        box->SetValue(text);
    }
}

wxString StatusOf(ConfigWizard* wizard) {
    auto* page = wizard->Page(wizard->Current());
    auto* status = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("status", page));
    return status == nullptr ? wxString() : status->GetLabel();
}

// Holds the wizard's worker until it goes out of scope: what the wizard gives its worker
// meanwhile waits, while the window goes on.
class WorkerGate {
public:
    explicit WorkerGate(ConfigWizard* wizard) {
        wizard->OffThread([open = m_open.get_future().share()] {
            open.wait();
            return std::function<void()>();
        });
    }
    ~WorkerGate() { m_open.set_value(); }

private:
    std::promise<void> m_open;
};

// The window's events go on being handled.
void ExpectAnswering(wxWindow* window) {
    bool handled = false;
    window->CallAfter([&handled] { handled = true; });
    EXPECT_TRUE(PumpUntil([&] { return handled; }, "an event while the worker is held"));
}

// The boxes the wizard raises, answered in order; each leaves a screenshot.
struct Answers {
    std::deque<int> queue;
    int shown = 0;
    std::vector<wxString> messages;
    explicit Answers(const std::string& name) {
        AlertBox::SetAnswerForTesting([this, name](AlertBox& box) -> int {
            Settle(&box);
            Screenshot(&box, "conf/wizard/alert-" + name + "-" + std::to_string(++shown));
            messages.push_back(box.Message());
            if (queue.empty()) {
                ADD_FAILURE() << "an unexpected box: " << box.Message();
                return wxID_CANCEL;
            }
            const int answer = queue.front();
            queue.pop_front();
            return answer;
        });
    }
    ~Answers() { AlertBox::SetAnswerForTesting(nullptr); }
};

class Wizard : public brelloc::guitesting::ProgramWithService {
protected:
    // The account asks that a typed key be offered for saving to a file.
    Wizard() : Wizard("('userinfo.prompt_save_encryption_key_sources', 'CUSTOMFROMTEXTBOX', 0)") {}
    explicit Wizard(const std::string& params) : ProgramWithService(BRELLOCSVC_PATH, params) {}

    // The program started, its wizard not yet open (it opens once the selection is loaded).
    virtual void Started() {}

    void SetUp() override {
        ProgramWithService::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const char* home = std::getenv("HOME");
        ASSERT_NE(nullptr, home);
        std::string pattern = (fs::path(home) / "wizard-tree.XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        tree = pattern;
        const std::string data = testing_support::patterned(1 << 20);
        for (int i = 0; i < 4; ++i) {
            writeWhole(tree / ("file" + std::to_string(i)), data.substr(i * 977));
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        ProgramWithService::TearDown();
    }

    // The program started as after an installation, up to its wizard.
    ConfApp* StartProgram() {
        auto* app = new ConfApp;
        app->SetArgumentsForTesting({});
        EXPECT_TRUE(brelloc::guitesting::StartToolkit(app, "brellocconf"));
        EXPECT_TRUE(app->OnInit());
        Started();
        return app;
    }

    void EndProgram(ConfApp* app) {
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        app->Quit();
        EXPECT_EQ(0, app->OnExit());
        wxEntryCleanup();
    }

    // The program up to its sign-in page, signed in with the demo account.
    ConfigWizard* SignIn(ConfApp* app) {
        ConfigWizard* wizard = nullptr;
        [&] {
            ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                                  "the wizard of a machine not set up"));
            wizard = app->Wizard();
            Type(wizard, "user", "demo@example.com");
            Type(wizard, "password", "demo");
            Press(wizard->FindWindow(wxID_FORWARD));
            ASSERT_TRUE(
                PumpUntil([&] { return wizard->Current() != WizardPage::SignIn && !Busy(wizard); },
                          "the sign-in"))
                << StatusOf(wizard);
        }();
        return wizard;
    }

    static bool Busy(ConfigWizard* wizard) { return wizard->Busy(); }

    // The set of the test's tree, queued while the machine is not set up, as an administrator
    // would.
    void QueueSampleSet() {
        writeWhole(service->root() / "sample.set",
                   "SET\nname: Sample\nguid: {5a3e1c00-0000-4000-8000-000000000003}\nselected: "
                   "yes\n\nPATHS\ninclude: " +
                       tree.string() + "\n");
        ASSERT_EQ(0, service->Cli({"/addbackupset", (service->root() / "sample.set").string()}))
            << service->CliOutput();
    }

    // Finish: configured, the first backup asked for, and the program ends once it runs; the
    // backup ends with result 0.
    void FinishAndBackUp(ConfApp* app, ConfigWizard* wizard) {
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() == nullptr; }, "the set-up's end"))
            << StatusOf(wizard);
        EXPECT_TRUE(app->StartingBackup());
        ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the first backup's start"));
        EXPECT_TRUE(StateSettings::GetConfigured());
        ASSERT_TRUE(PumpUntil([&] { return !app->State().backingUp; }, "the first backup's end"));
    }

    void ExpectFirstBackupSucceeded() {
        ASSERT_EQ(0, service->Cli({"/lastbackupresult"})) << service->CliOutput();
        EXPECT_EQ("0\n", service->CliOutput());
    }

    // The account service's requests that hold both texts.
    int AccountRequests(const std::string& one, const std::string& other = {}) const {
        int found = 0;
        for (const std::string& request : services->account().requests()) {
            found +=
                request.find(one) != std::string::npos && request.find(other) != std::string::npos;
        }
        return found;
    }

    fs::path tree;
};

TEST_F(Wizard, FirstRunSignsInTakesAPersonalKeyAndRunsTheFirstBackup) {
    service->Start();
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));
    const fs::path keyFile = fs::path(std::getenv("HOME")) / "wizard personal.key";
    fs::remove(keyFile);
    // The first place offered cannot be written (no such folder): the failure is shown and the
    // offer comes again.
    int chosen = 0;
    ConfigWizard::SetKeyFileChooserForTesting([&] {
        return wxString(++chosen == 1 ? (keyFile.parent_path() / "missing" / "k").string()
                                      : keyFile.string());
    });
    Answers answers("key");

    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                              "the wizard of a machine not set up"));
        ConfigWizard* wizard = app->Wizard();
        EXPECT_EQ(nullptr, app->Frame()) << "no main window before the set-up";
        EXPECT_EQ(WizardPage::SignIn, wizard->Current());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/signin");

        // Nothing typed: refused before anything is sent.
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(WizardPage::SignIn, wizard->Current());
        EXPECT_FALSE(wizard->Flow().Waiting());
        EXPECT_FALSE(StatusOf(wizard).empty());

        // A wrong password: the page shows why and stays editable.
        Type(wizard, "user", " Demo@Example.com ");
        Type(wizard, "password", "wrong");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_TRUE(wizard->Flow().Waiting());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/signin-waiting");
        ASSERT_TRUE(PumpUntil([&] { return !wizard->Flow().Waiting(); }, "the refused sign-in"));
        EXPECT_EQ(WizardPage::SignIn, wizard->Current());
        const wxString refused = StatusOf(wizard);
        EXPECT_FALSE(refused.empty());
        EXPECT_TRUE(Find<wxTextCtrl>(wizard, "password")->IsEnabled());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/signin-error");

        // The right one: on to the summary (the default key needs no page of its own).
        Type(wizard, "password", "demo");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(
            PumpUntil([&] { return wizard->Current() != WizardPage::SignIn; }, "the sign-in"))
            << StatusOf(wizard);
        EXPECT_EQ("demo@example.com", wizard->Flow().User());
        ASSERT_EQ(WizardPage::Summary, wizard->Current());
        // One backup set, queued after the sign-in; the set-up takes it in at the end.
        QueueSampleSet();
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/summary");

        // A personal key instead: empty first (refused), then typed twice.
        Press(Find<wxWindow>(wizard->Page(WizardPage::Summary), "changeencryption"));
        ASSERT_EQ(WizardPage::Encryption, wizard->Current());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/encryption");
        auto* custom = Find<wxRadioButton>(wizard, "customtext");
        ASSERT_NE(nullptr, custom);
        ASSERT_TRUE(custom->IsShown());
        custom->SetValue(true);
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(WizardPage::Encryption, wizard->Current()) << "an empty key is refused";
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/encryption-empty");
        Type(wizard, "keytext", "correct horse battery staple");
        Type(wizard, "keyconfirm", "correct horse battery stable");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(WizardPage::Encryption, wizard->Current()) << "two different keys";
        Type(wizard, "keyconfirm", "correct horse battery staple");
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/encryption-filled");
        // Use the key; save it to a file; the failed write; save it again. The file is written
        // on the wizard's worker, held here until the page is seen waiting for it with the
        // window still answering.
        answers.queue = {wxID_OK, wxID_YES, wxID_OK, wxID_YES};
        {
            WorkerGate gate(wizard);
            Press(wizard->FindWindow(wxID_FORWARD));
            EXPECT_EQ(1, chosen);
            EXPECT_EQ(2u, answers.queue.size()) << "the failed write is not known yet";
            EXPECT_EQ(WizardPage::Encryption, wizard->Current());
            EXPECT_TRUE(wizard->Busy());
            EXPECT_FALSE(fs::exists(keyFile));
            ExpectAnswering(wizard);
        }
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() != WizardPage::Encryption; },
                              "the key file's save"));
        EXPECT_TRUE(answers.queue.empty());
        EXPECT_EQ(2, chosen);
        ASSERT_EQ(4u, answers.messages.size());
        EXPECT_TRUE(answers.messages[2].Contains("could not be saved")) << answers.messages[2];
        ASSERT_EQ(WizardPage::Summary, wizard->Current());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/summary-personal-key");

        struct stat st {};
        ASSERT_EQ(0, ::lstat(keyFile.c_str(), &st)) << "the key file";
        EXPECT_EQ(0600u, st.st_mode & 0777);
        const std::string key = readWhole(keyFile);
        EXPECT_EQ(8u + 56u, key.size());
        EXPECT_EQ("PELKKEY3", key.substr(0, 8));

        // The same key from the file just saved: read on the worker too.
        Press(Find<wxWindow>(wizard->Page(WizardPage::Summary), "changeencryption"));
        ASSERT_EQ(WizardPage::Encryption, wizard->Current());
        Type(wizard, "keyfile", keyFile.string());
        EXPECT_TRUE(Find<wxRadioButton>(wizard, "customfile")->GetValue());
        answers.queue = {wxID_OK};
        {
            WorkerGate gate(wizard);
            Press(wizard->FindWindow(wxID_FORWARD));
            EXPECT_EQ(WizardPage::Encryption, wizard->Current());
            EXPECT_EQ(1u, answers.queue.size()) << "confirmed before the file was read";
            ExpectAnswering(wizard);
            Settle(wizard);
            Screenshot(wizard, "conf/wizard/encryption-reading-file");
        }
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() != WizardPage::Encryption; },
                              "the key file's read"))
            << StatusOf(wizard);
        EXPECT_TRUE(answers.queue.empty());
        EXPECT_EQ(WizardPage::Summary, wizard->Current());
        EXPECT_EQ(kKeySourceCustomFromFile, wizard->Choice().Current().source);

        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(WizardPage::Final, wizard->Current());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/final");

        // Finish: configured, the first backup asked for, and the program ends once it runs.
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() == nullptr; }, "the set-up's end"))
            << StatusOf(wizard);
        EXPECT_TRUE(app->StartingBackup());
        ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the first backup's start"));
        EXPECT_TRUE(app->State().backingUp) << "the program ended before the backup began";
        EXPECT_TRUE(StateSettings::GetConfigured());
        ASSERT_TRUE(PumpUntil([&] { return !app->State().backingUp; }, "the first backup's end"));
        EXPECT_EQ(nullptr, app->Frame());
        EndProgram(app);
    }
    ConfigWizard::SetKeyFileChooserForTesting(nullptr);
    ExpectFirstBackupSucceeded();
}

TEST_F(Wizard, CancelAsksFirstAndLeavesTheMachineNotSetUp) {
    service->Start();
    Answers answers("cancel");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr; }, "the wizard"));
        ConfigWizard* wizard = app->Wizard();
        answers.queue = {wxID_NO};
        Press(wizard->FindWindow(wxID_CANCEL));
        EXPECT_EQ(wizard, app->Wizard()) << "No keeps the wizard";
        EXPECT_FALSE(app->Quitting());
        answers.queue = {wxID_YES};
        Press(wizard->FindWindow(wxID_CANCEL));
        EXPECT_EQ(2, answers.shown);
        EXPECT_EQ(nullptr, app->Wizard());
        EXPECT_TRUE(app->Quitting());
        EXPECT_FALSE(StateSettings::GetConfigured());
        EXPECT_EQ(nullptr, app->Frame());
        EndProgram(app);
    }
}

TEST_F(Wizard, ExpiredCredentialsAreRenewedBeforeTheMainWindow) {
    ASSERT_TRUE(StartSignedIn());
    ConfApp* app = StartProgram();
    // Before the program's loop runs: the service found the sign-in expired.
    ASSERT_TRUE(StateSettings::SetCredExpired(true));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Login() != nullptr && app->Connected(); },
                              "the sign-in dialog"));
        brelloc::conf::LoginDialog* login = app->Login();
        EXPECT_EQ(nullptr, app->Frame());
        Type(login, "user", "Demo@Example.com");
        EXPECT_EQ("demo@example.com", login->GetUserName());
        auto* ok = login->FindWindow(100);
        EXPECT_FALSE(ok->IsEnabled()) << "no password yet";
        Settle(login);
        Screenshot(login, "conf/wizard/login");

        Type(login, "password", "wrong");
        EXPECT_TRUE(ok->IsEnabled());
        Press(ok);
        EXPECT_TRUE(login->Waiting());
        ASSERT_TRUE(PumpUntil([&] { return !login->Waiting(); }, "the refused sign-in"));
        EXPECT_FALSE(login->Error().empty());
        EXPECT_EQ(login, app->Login()) << "the dialog stays for another try";
        EXPECT_TRUE(ok->IsEnabled());
        Settle(login);
        Screenshot(login, "conf/wizard/login-error");

        Type(login, "password", "demo");
        Press(ok);
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"));
        EXPECT_EQ(nullptr, app->Login());
        EXPECT_FALSE(StateSettings::GetCredExpired());
        EndProgram(app);
    }
}

// The sign-in is not kept: the start asks for it over the splash, and the main window opens only
// on the service's yes.
TEST_F(Wizard, AStartWithoutAKeptSignInAsksForThePasswordFirst) {
    ASSERT_TRUE(StartSignedIn());
    ConfApp* app = StartProgram();
    ASSERT_TRUE(OptionsSettings::Section()->WriteInt(OptionsSettings::Section()->UserKey(),
                                                     "autologin", 0));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Login() != nullptr && app->Connected(); },
                              "the start's sign-in dialog"));
        brelloc::conf::LoginDialog* login = app->Login();
        EXPECT_EQ(nullptr, app->Frame());
        EXPECT_FALSE(app->SignedInAtStart());
        // Nothing lapsed: the sign-in is only not kept between starts.
        auto* intro = dynamic_cast<wxStaticText*>(login->FindWindow("intro"));
        ASSERT_NE(nullptr, intro);
        EXPECT_FALSE(intro->GetLabel().Contains("expired")) << intro->GetLabel();
        // The stored name is sealed for the service: the user types it.
        Type(login, "user", "demo@example.com");
        Type(login, "password", "demo");
        Settle(login);
        Screenshot(login, "conf/wizard/start-sign-in");
        Press(login->FindWindow(100));
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"));
        EXPECT_TRUE(app->SignedInAtStart());
        EXPECT_EQ(nullptr, app->Login());
        EndProgram(app);
    }
}

// The account already encrypts with a personal key: the new machine must prove it before the
// backup, typed or from its key file; a wrong key is refused with the account's text.
class WizardKeys : public Wizard {
protected:
    std::string NewMachine() const override {
        std::string key;
        std::string legacy;
        std::string cut;
        EXPECT_TRUE(DeriveKeyFromText(&key, "correct horse battery staple", &legacy, &cut));
        return "\"encryption\": \"17\", \"key_hash\": \"" +
               Veltan::hexstringFromData(Veltan::sha1(key)) + "\"";
    }
};

TEST_F(WizardKeys, TheAccountsKeyIsProvedFromItsFile) {
    service->Start();
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));
    std::string key;
    std::string legacy;
    std::string cut;
    ASSERT_TRUE(DeriveKeyFromText(&key, "correct horse battery staple", &legacy, &cut));
    const fs::path keyFile = fs::path(std::getenv("HOME")) / "account.key";
    writeWhole(keyFile, "PELKKEY3" + key);
    const fs::path wrongFile = fs::path(std::getenv("HOME")) / "other.key";
    writeWhole(wrongFile, "PELKKEY3" + std::string(56, 'x'));
    QueueSampleSet();
    Answers answers("existing-key");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::ExistingKey, wizard->Current());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/existing-key");

        // Nothing typed, then a key that is not the account's: refused, the page stays.
        answers.queue = {wxID_OK, wxID_OK};
        Press(wizard->FindWindow(wxID_FORWARD));
        Type(wizard, "existingtext", "wrong horse battery staple\n");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(2u, answers.messages.size());
        EXPECT_EQ(brelloc::conf::ExistingKeyErrorText(brelloc::conf::ExistingKeyError::Mismatch),
                  answers.messages[1]);
        EXPECT_EQ(WizardPage::ExistingKey, wizard->Current());

        // A key file of another key, then the account's own.
        Choose(wizard, "filekey");
        Type(wizard, "existingfile", wrongFile.string());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/existing-key-file");
        answers.queue = {wxID_OK};
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return answers.messages.size() == 3; }, "the refusal"));
        EXPECT_EQ(WizardPage::ExistingKey, wizard->Current());
        Type(wizard, "existingfile", keyFile.string());
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() != WizardPage::ExistingKey; },
                              "the accepted key file"));
        ASSERT_EQ(WizardPage::Summary, wizard->Current());
        EXPECT_EQ(key, wizard->Choice().Current().key);
        EXPECT_FALSE(
            Find<wxWindow>(wizard->Page(WizardPage::Summary), "changeencryption")->IsShown())
            << "the account's key is not chosen again here";
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/summary-existing-key");
        // Back reaches the key page without a word; on again.
        Press(wizard->FindWindow(wxID_BACKWARD));
        EXPECT_EQ(WizardPage::ExistingKey, wizard->Current());
        Choose(wizard, "newkey");
        EXPECT_TRUE(wizard->Conditions().newKey);
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/existing-key-new");
        Choose(wizard, "filekey");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() == WizardPage::Summary; },
                              "the summary again"));
        EXPECT_EQ(3u, answers.messages.size());
        // A connection measured slow: the final page offers a test of it instead of an
        // estimate.
        ASSERT_TRUE(CacheSettings::SetBandwidth(64000));
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(WizardPage::Final, wizard->Current());
        auto* test = Find<wxWindow>(wizard, "bandwidthtest");
        ASSERT_TRUE(PumpUntil([&] { return test->IsShownOnScreen(); }, "the slow connection"));
        EXPECT_FALSE(Find<wxWindow>(wizard, "estimate")->IsShownOnScreen());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/final-slow");
        FinishAndBackUp(app, wizard);
        EndProgram(app);
    }
    ExpectFirstBackupSucceeded();
}

// The account's policy takes only kept keys, and it kept keys for two other computers: a new
// computer is offered each of them on the key page (shown because the account seeds its first
// backups), and the one picked is the one it takes.
class WizardKeptKeys : public Wizard {
protected:
    WizardKeptKeys()
        : Wizard("('userinfo.allowed_encryption_key_sources', 'ESCROWSELF,ESCROWOTHERS', 0)") {}
    std::string Account() const override {
        return "\"seeding\": true, \"keys\": [" + Kept("machine-b", "Office desktop", 'b') + ", " +
               Kept("machine-a", "Home laptop", 'a') + "]";
    }
    static std::string Kept(const std::string& machine, const std::string& name, char fill) {
        return "{\"name\": \"" + machine + "\", \"label\": \"" + name + "\", \"key\": \"" +
               wxBase64Encode(std::string(32, fill).data(), 32).utf8_string() + "\"}";
    }
};

TEST_F(WizardKeptKeys, ANewComputerPicksOneOfTheKeysKeptForTheOthers) {
    service->Start();
    Answers none("kept-keys-unexpected");  // no box is expected: one fails the test
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::Encryption, wizard->Current()) << StatusOf(wizard);
        wxWindow* page = wizard->Page(WizardPage::Encryption);
        std::vector<wxRadioButton*> offered;
        for (wxWindow* child : page->GetChildren()) {
            auto* radio = dynamic_cast<wxRadioButton*>(child);
            if (radio != nullptr && radio->IsShown()) {
                offered.push_back(radio);
            }
        }
        ASSERT_EQ(2u, offered.size()) << "one choice for each other computer, nothing else";
        // In the order of the computers' ids.
        EXPECT_TRUE(offered[0]->GetLabel().Contains("Home laptop")) << offered[0]->GetLabel();
        EXPECT_TRUE(offered[1]->GetLabel().Contains("Office desktop")) << offered[1]->GetLabel();
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/encryption-kept-keys");

        offered[1]->SetValue(true);
        wxCommandEvent picked(wxEVT_RADIOBUTTON, offered[1]->GetId());
        picked.SetEventObject(offered[1]);
        picked.SetInt(1);
        offered[1]->GetEventHandler()->ProcessEvent(picked);
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() != WizardPage::Encryption; },
                              "the page after the key"))
            << StatusOf(wizard);
        EXPECT_EQ(WizardPage::Summary, wizard->Current()) << "no seeding disk is attached";
        const auto& chosen = wizard->Choice().Current();
        EXPECT_EQ(kKeySourceEscrowOthers, chosen.source);
        EXPECT_EQ(std::string(32, 'b'), chosen.key) << "the office desktop's key";
        EndProgram(app);
    }
}

// A brand of the test's own lines only (the test program has none beside it); its texts stand
// for the product's where a page shows one.
void LoadBrand(const std::string& lines) {
    const fs::path bundle = fs::path(std::getenv("HOME")) / "brand-oem.dat";
    writeWhole(bundle, lines);
    Branding::Load();  // the program's own start then loads nothing more
    ASSERT_TRUE(Branding::LoadFrom(bundle));
}

// Whether conf.dat holds the set of `guid` selected (as the service reads it).
bool StoredSelected(const wxString& guid) {
    ConfigurationStore store;
    EXPECT_TRUE(store.Loaded());
    for (const BackupSet& set : store.sets ? store.sets->sets : std::vector<BackupSet>()) {
        if (set.guid == guid) {
            return set.selected;
        }
    }
    ADD_FAILURE() << "no set " << guid;
    return false;
}

// The selection passes the account's quota: the sets page comes instead of the summary.
class WizardSets : public Wizard {
protected:
    std::string NewMachine() const override { return "\"quota\": 3000000"; }
};

TEST_F(WizardSets, TheSetsPageComesWhenTheSelectionPassesTheQuota) {
    service->Start();
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));
    QueueSampleSet();
    Answers answers("sets");
    // A brand with the info band, which this page shows for an account with a quota.
    // Its words for the stock buttons, which the wizard's buttons take.
    LoadBrand(
        "flag 5108 0100\nstring - 20098 Return\nstring - 20099 Onwards\nstring - 20100 "
        "Done\nstring - 1326 Stop\n");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::Sets, wizard->Current());
        ASSERT_NE(nullptr, wizard->InfoPanel());
        EXPECT_TRUE(wizard->InfoPanel()->IsShown());
        EXPECT_EQ(460 + wizard->InfoPanel()->GetSize().y, wizard->GetSize().y)
            << "the wizard grows by the band";
        EXPECT_EQ("Onwards", wizard->FindWindow(wxID_FORWARD)->GetLabel());
        EXPECT_EQ("Return", wizard->FindWindow(wxID_BACKWARD)->GetLabel());
        EXPECT_EQ("Stop", wizard->FindWindow(wxID_CANCEL)->GetLabel());
        auto* list = Find<wxCheckListBox>(wizard, "setlist");
        ASSERT_NE(nullptr, list);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return list->GetCount() == 1 && !list->IsChecked(0) &&
                       wizard->Selection()->Totals().files == 0;
            },
            "the sets unchecked on the first entry"));
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/sets");

        // Nothing chosen: the final page says so.
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(
            PumpUntil([&] { return wizard->Current() == WizardPage::Final; }, "the final page"));
        EXPECT_FALSE(wizard->Verdict().overQuota);
        EXPECT_TRUE(wizard->Verdict().nothingSelected);
        EXPECT_FALSE(StatusOf(wizard).empty());
        EXPECT_FALSE(wizard->InfoPanel()->IsShown());
        EXPECT_EQ(460, wizard->GetSize().y) << "and shrinks back";
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/final-nothing-selected");
        Press(wizard->FindWindow(wxID_BACKWARD));
        ASSERT_EQ(WizardPage::Sets, wizard->Current());
        EXPECT_FALSE(list->IsChecked(0)) << "the second entry keeps the choice";

        // The set again: over the quota, which the final page tells.
        list->Check(0, true);
        wxCommandEvent toggle(wxEVT_CHECKLISTBOX, list->GetId());
        toggle.SetInt(0);
        toggle.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(toggle);
        ASSERT_TRUE(PumpUntil([&] { return wizard->Selection()->Totals().files == 4; },
                              "the set's files counted"));
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/sets-over-quota");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() == WizardPage::Final; },
                              "the final page once the set counts"));
        EXPECT_TRUE(wizard->Verdict().overQuota);
        EXPECT_FALSE(wizard->Verdict().nothingSelected);
        EXPECT_TRUE(StatusOf(wizard).Contains("more storage")) << StatusOf(wizard);
        EXPECT_EQ("Done", wizard->FindWindow(wxID_FORWARD)->GetLabel());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/final-over-quota");
        const wxString guid = wizard->Selection()->Sets()[0].guid;
        FinishAndBackUp(app, wizard);
        EXPECT_TRUE(StoredSelected(guid)) << "the choice saved at Finish";
        EndProgram(app);
    }
    Branding::Unload();
    ExpectFirstBackupSucceeded();
}

// What the sets page changed stays the wizard's until Finish: leaving the set-up keeps conf.dat
// as the sign-in left it.
TEST_F(WizardSets, CancellingKeepsTheStoredSets) {
    service->Start();
    QueueSampleSet();
    Answers answers("sets-cancel");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::Sets, wizard->Current());
        ASSERT_TRUE(PumpUntil(
            [&] {
                return wizard->Selection()->Sets().size() == 1 &&
                       !wizard->Selection()->Sets()[0].selected &&
                       wizard->Selection()->Totals().files == 0;
            },
            "the sets unchecked on the first entry"));
        const wxString guid = wizard->Selection()->Sets()[0].guid;
        answers.queue = {wxID_YES};
        Press(wizard->FindWindow(wxID_CANCEL));
        EXPECT_EQ(nullptr, app->Wizard());
        EXPECT_TRUE(StoredSelected(guid)) << "the unchecked set is still selected in conf.dat";
        EndProgram(app);
    }
}

// The account backs up another computer: this one takes its place, and the wizard ends on the
// restore page, which opens the program instead of starting a backup.
class WizardReplace : public Wizard {
protected:
    std::string Account() const override {
        return "\"machines\": [{\"id\": \"0a1b2c3d-old\", \"alias\": \"Old laptop\", "
               "\"quota\": 10737418240}]";
    }
};

TEST_F(WizardReplace, ThisComputerReplacesTheOldOneAndEndsOnTheRestorePage) {
    service->Start();
    Answers answers("replace");
    // The account's pages, where the earlier computer's files are restored; the brand's words
    // for the page's texts.
    LoadBrand(
        "string - 1011 https://account.example/machine\n"
        "string - 20130 %1 keeps the earlier computer's files for %2 days.\n"
        "string - 20360 Close\n");
    testing_support::RecordingOpener browser(fs::path(std::getenv("HOME")) / "restore-page");
    ConfApp* app = StartProgram();
    ASSERT_TRUE(CacheSettings::Section()->SetInt("dataretention_days", 45));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::Replace, wizard->Current());
        auto* machines = Find<wxListBox>(wizard, "machines");
        ASSERT_NE(nullptr, machines);
        ASSERT_EQ(1u, machines->GetCount());
        EXPECT_EQ("Old laptop", machines->GetString(0));
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/replace");

        // "Replaces" without a computer chosen: refused, nothing sent.
        Choose(wizard, "replace");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(WizardPage::Replace, wizard->Current());
        EXPECT_FALSE(wizard->Flow().Waiting());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/replace-error");

        machines->SetSelection(0);
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(
            PumpUntil([&] { return wizard->Current() != WizardPage::Replace && !Busy(wizard); },
                      "the sign-in in place of the old computer"))
            << StatusOf(wizard);
        ASSERT_EQ(WizardPage::Restore, wizard->Current());
        EXPECT_NE(0, AccountRequests("replace_machine", "0a1b2c3d-old"))
            << "the account was told which computer this one replaces";
        // The restore through the web is the default; the retention comes from the account.
        EXPECT_TRUE(Find<wxRadioButton>(wizard, "webrestore")->GetValue());
        EXPECT_FALSE(Find<wxRadioButton>(wizard, "openprogram")->GetValue());
        EXPECT_EQ(wxString::Format("Backup keeps the earlier computer's files for %d days.",
                                   CacheSettings::GetDataRetentionDays()),
                  Find<wxStaticText>(wizard, "body")->GetLabel());
        EXPECT_EQ("Close", wizard->FindWindow(wxID_CANCEL)->GetLabel());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/restore");

        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return !browser.Opened().empty(); }, "the account's page"))
            << StatusOf(wizard);
        EXPECT_EQ("https://account.example/machine", browser.Opened()[0]);
        EXPECT_EQ(nullptr, app->Wizard());
        EXPECT_FALSE(app->StartingBackup()) << "no backup for a computer that only restores";
        EXPECT_TRUE(StateSettings::GetConfigured());
        EndProgram(app);
    }
    Branding::Unload();
}

// Keyless set-up: the account's access token and devices decide the pages. The user belongs to
// two partners; the account's devices are given by each test.
class WizardKeyless : public Wizard {
protected:
    virtual std::string AccountDevices() const { return {}; }
    std::string Account() const override {
        return "\"users\": [{\"user\": \"demo@example.com\", \"password\": \"demo\", "
               "\"partners\": [{\"partner_id\": 12, \"partner_name\": \"Twelve\", \"name\": "
               "\"twelve\"}, {\"partner_id\": -3, \"partner_name\": \"Minus three\", "
               "\"name\": \"minus\"}]}], "
               "\"oauth2\": {\"client_id\": \"brelloc-backup-client\", \"client_secret\": "
               "\"brelloc-backup-client-public\", \"access_token\": \"at-keyless\", "
               "\"total_storage\": 10737418240, \"devices\": [" +
               AccountDevices() + "]}" + MoreAccount();
    }
    virtual std::string MoreAccount() const { return {}; }

    // The program in keyless set-up, signed in up to the partner's choice: the first choice is
    // called off (the page is editable again), the second takes the first offered: the
    // partner with id -3.
    ConfigWizard* SignInKeyless(ConfApp* app) {
        ConfigWizard* wizard = nullptr;
        [&] {
            ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                                  "the wizard of a machine not set up"));
            wizard = app->Wizard();
            ASSERT_EQ(WizardPage::KeylessSignIn, wizard->Current());
            wxWindow* page = wizard->Page(WizardPage::KeylessSignIn);
            Settle(wizard);
            Screenshot(wizard, "conf/wizard/keyless-signin");
            Press(wizard->FindWindow(wxID_FORWARD));
            EXPECT_FALSE(wizard->Keyless().Waiting()) << "nothing typed, nothing sent";
            EXPECT_FALSE(StatusOf(wizard).empty());
            Settle(wizard);
            Screenshot(wizard, "conf/wizard/keyless-signin-empty");
            Type(page, "user", " Demo@Example.com ");
            Type(page, "password", "demo");
            std::vector<std::vector<wxString>> shown;
            int asked = 0;
            brelloc::conf::SelectPartnerDialog::SetAnswerForTesting(
                [&](brelloc::conf::SelectPartnerDialog& dialog) {
                    Settle(&dialog);
                    Screenshot(&dialog, "conf/wizard/partner-" + std::to_string(++asked));
                    const wxArrayString names = dialog.List()->GetStrings();
                    shown.emplace_back(names.begin(), names.end());
                    if (asked == 1) {
                        return int{brelloc::conf::SelectPartnerDialog::kCancelled};
                    }
                    dialog.List()->SetSelection(0);
                    return int{wxID_OK};
                });
            Press(wizard->FindWindow(wxID_FORWARD));
            ASSERT_TRUE(
                PumpUntil([&] { return !wizard->Keyless().Waiting(); }, "the partners offered"));
            ASSERT_EQ(1, asked) << StatusOf(wizard);
            EXPECT_EQ(WizardPage::KeylessSignIn, wizard->Current());
            EXPECT_TRUE(Find<wxTextCtrl>(page, "user")->IsEnabled()) << "the choice called off";
            EXPECT_TRUE(StatusOf(wizard).empty());
            Press(wizard->FindWindow(wxID_FORWARD));
            ASSERT_TRUE(PumpUntil([&] { return wizard->Current() != WizardPage::KeylessSignIn; },
                                  "the keyless sign-in"))
                << StatusOf(wizard);
            brelloc::conf::SelectPartnerDialog::SetAnswerForTesting(nullptr);
            ASSERT_EQ(2u, shown.size());
            // In the order of the ids.
            EXPECT_EQ((std::vector<wxString>{"Minus three", "Twelve"}), shown[1]);
            EXPECT_EQ("demo@example.com", wizard->Keyless().User());
            EXPECT_TRUE(Find<wxTextCtrl>(page, "password")->IsEmpty())
                << "the password is not kept in its box once handed over";
            EXPECT_NE(0, AccountRequests("partner_id=-3"))
                << "the token asked for the chosen partner";
        }();
        return wizard;
    }

    void Started() override {
        ASSERT_TRUE(OptionsSettings::Section()->SetInt("preferredactivationtype", 4));
        // The access token comes from the account service's sign-on host.
        ASSERT_TRUE(OptionsSettings::Section()->SetString("ahost", services->account().uri()));
    }
};

// A new computer of an account without devices: the user says what kind it is, the computer is
// registered, signs in, and runs its first backup.
TEST_F(WizardKeyless, ANewComputerIsRegisteredAndBacksUp) {
    service->Start();
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));
    QueueSampleSet();
    Answers answers("keyless");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignInKeyless(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::DeviceKind, wizard->Current());
        wxWindow* page = wizard->Page(WizardPage::DeviceKind);
        EXPECT_TRUE(Find<wxRadioButton>(page, "desktop")->GetValue());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/device-kind");
        Choose(page, "server");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_FALSE(Find<wxRadioButton>(page, "desktop")->IsEnabled()) << "while registering";
        Press(wizard->FindWindow(wxID_FORWARD));  // a second press sends nothing more
        ASSERT_TRUE(
            PumpUntil([&] { return wizard->Current() != WizardPage::DeviceKind && !Busy(wizard); },
                      "the registration and sign-in"))
            << StatusOf(wizard);
        ASSERT_EQ(WizardPage::Summary, wizard->Current());
        EXPECT_EQ(1, AccountRequests("/activate")) << "registered once";
        EXPECT_EQ(1, AccountRequests("/activate", "device_kind=Server")) << "as a server";
        // Back retraces the kind's page, which lets Next pass without a second registration.
        Press(wizard->FindWindow(wxID_BACKWARD));
        ASSERT_EQ(WizardPage::DeviceKind, wizard->Current());
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(WizardPage::Summary, wizard->Current());
        EXPECT_EQ(1, AccountRequests("/activate"));
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/keyless-summary");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(WizardPage::Final, wizard->Current());
        FinishAndBackUp(app, wizard);
        EndProgram(app);
    }
    ExpectFirstBackupSucceeded();
}

// The account backs up one computer: this one takes its place (the account's machine list
// knows the old one), and the wizard ends on the restore page.
class WizardKeylessReplace : public WizardKeyless {
protected:
    std::string AccountDevices() const override {
        return "{\"kind\": \"backup\", \"id\": 5, \"device_hash\": \"0a1b2c3d-old\", "
               "\"alias\": \"Old desktop\"}, {\"kind\": \"kesto\", \"id\": 6, "
               "\"device_hash\": \"phone-1\", \"alias\": \"Phone\"}";
    }
    std::string MoreAccount() const override {
        return ", \"machines\": [{\"id\": \"0a1b2c3d-old\", \"alias\": \"Old desktop\", "
               "\"quota\": 10737418240}]";
    }
};

TEST_F(WizardKeylessReplace, ThisComputerTakesTheOldOnesPlace) {
    service->Start();
    Answers answers("keyless-replace");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ConfigWizard* wizard = SignInKeyless(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_EQ(WizardPage::KeylessReplace, wizard->Current());
        wxWindow* page = wizard->Page(WizardPage::KeylessReplace);
        // One backup device: named in the choice, no list.
        auto* replace = Find<wxRadioButton>(page, "replace");
        ASSERT_NE(nullptr, replace);
        EXPECT_TRUE(replace->GetLabel().Contains("Old desktop")) << replace->GetLabel();
        EXPECT_FALSE(Find<wxListBox>(page, "machines")->IsShown());
        EXPECT_TRUE(Find<wxRadioButton>(page, "addnew")->GetValue());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/keyless-replace");

        // Declined at the question: nothing sent; then confirmed.
        Choose(page, "replace");
        answers.queue = {wxID_NO};
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_FALSE(wizard->Keyless().Waiting());
        answers.queue = {wxID_YES};
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_TRUE(wizard->Keyless().Waiting());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/keyless-replace-waiting");
        ASSERT_TRUE(PumpUntil(
            [&] { return wizard->Current() != WizardPage::KeylessReplace && !Busy(wizard); },
            "the sign-in in place of the old computer"))
            << StatusOf(wizard);
        ASSERT_EQ(WizardPage::Restore, wizard->Current());
        EXPECT_NE(0, AccountRequests("replace_machine", "0a1b2c3d-old"))
            << "the account was told which computer this one replaces";
        EXPECT_EQ(0, AccountRequests("/activate")) << "a replacement registers nothing new";
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"))
            << StatusOf(wizard);
        EXPECT_TRUE(StateSettings::GetConfigured());
        EndProgram(app);
    }
}

// An organisation that signs in with network credentials: the wizard opens on the sign-on
// name's page; the stored name starts the sign-in at once, and an organisation that signs in
// through its web page has that page opened.
class WizardNetworkCred : public Wizard {
protected:
    std::string Account() const override {
        return "\"sso\": {\"user\": \"brelloc-backup-client\", \"password\": "
               "\"brelloc-backup-client-public\", "
               "\"subdomains\": {\"acme\": {\"type\": \"ldap\", \"channel\": [\"web\"]}, "
               "\"native\": {\"type\": \"ldap\", \"channel\": [\"native\"]}}}";
    }
    void Started() override {
        ASSERT_TRUE(OptionsSettings::Section()->SetInt("preferredactivationtype", 1));
        ASSERT_TRUE(OptionsSettings::Section()->SetString("ahost", services->account().uri()));
        ASSERT_TRUE(StateSettings::SetSubdomain("acme"));
    }
};

TEST_F(WizardNetworkCred, TheStoredNameSignsInThroughTheOrganisationsPage) {
    service->Start();
    std::vector<wxString> opened;
    brelloc::conf::SetSignOnPageOpenerForTesting([&](const wxString& address) {
        opened.push_back(address);
        return true;
    });
    Answers answers("network-cred");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                              "the wizard of a machine not set up"));
        ConfigWizard* wizard = app->Wizard();
        ASSERT_EQ(WizardPage::NetworkCred, wizard->Current());
        wxWindow* page = wizard->Page(WizardPage::NetworkCred);
        // No click: the stored name is asked for, and the organisation's page opened.
        ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }, "the organisation's page"))
            << StatusOf(wizard);
        EXPECT_EQ("acme", Find<wxTextCtrl>(page, "subdomain")->GetValue());
        ASSERT_EQ(1u, opened.size());
        EXPECT_TRUE(opened[0].StartsWith(wxString::FromUTF8(services->account().uri()) +
                                         "/acme/authorize?"))
            << opened[0];
        EXPECT_TRUE(wizard->NetworkCred().Waiting());
        EXPECT_FALSE(Find<wxTextCtrl>(page, "subdomain")->IsEnabled()) << "while waiting";
        EXPECT_TRUE(Find<wxWindow>(page, "cancelwait")->IsShown());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/network-cred-browser");
        // Given up: editable again, and nothing more is sent.
        wxHyperlinkEvent cancel(Find<wxWindow>(page, "cancelwait"), wxID_ANY, wxString());
        Find<wxWindow>(page, "cancelwait")->GetEventHandler()->ProcessEvent(cancel);
        EXPECT_FALSE(wizard->NetworkCred().Waiting());
        EXPECT_TRUE(Find<wxTextCtrl>(page, "subdomain")->IsEnabled());
        EXPECT_FALSE(Find<wxWindow>(page, "cancelwait")->IsShown());
        // A code that comes now is nobody's.
        wxNetworkCredAuthCodeEvent code;
        app->ProcessEvent(code);
        EXPECT_FALSE(wizard->NetworkCred().Waiting());

        // Blanks only: refused on the page, nothing sent.
        Type(page, "subdomain", "   ");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_FALSE(wizard->NetworkCred().Waiting());
        EXPECT_FALSE(StatusOf(wizard).empty());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/network-cred-empty");
        // An organisation whose sign-on this computer cannot make: the service's text, and the
        // page stays.
        Type(page, "subdomain", "native");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return !wizard->NetworkCred().Waiting(); }, "the refusal"));
        EXPECT_EQ(WizardPage::NetworkCred, wizard->Current());
        EXPECT_FALSE(StatusOf(wizard).empty());
        EXPECT_EQ(1u, opened.size());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/network-cred-refused");
        EndProgram(app);
    }
    brelloc::conf::SetSignOnPageOpenerForTesting(nullptr);
    EXPECT_FALSE(StateSettings::GetConfigured());
}

// A machine not set up that the installation asks to activate without the wizard: the
// program shows the activation dialog of the kind asked for and ends with it unless the
// machine was activated.
// The dialog of that kind on screen (one that ended goes only at the next idle time).
template <class Dialog>
Dialog* ShownDialog() {
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<Dialog*>(window); dialog && dialog->IsShown()) {
            return dialog;
        }
    }
    return nullptr;
}

class WizardActivation : public Wizard {
protected:
    void Started() override {
        ASSERT_TRUE(OptionsSettings::Section()->SetInt("preferredactivationtype", kind));
    }
    template <class Dialog>
    Dialog* Shown() {
        return ShownDialog<Dialog>();
    }
    int kind = 3;
};

TEST_F(WizardActivation, AssistedActivationAsksNameAndPasswordAndCanBeCalledOff) {
    using brelloc::conf::AssistedActivationDialog;
    service->Start();
    Answers answers("activation");
    kind = 3;
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        AssistedActivationDialog* dialog = nullptr;
        ASSERT_TRUE(PumpUntil(
            [&] {
                return (dialog = Shown<AssistedActivationDialog>()) != nullptr && app->Connected();
            },
            "the assisted activation"));
        EXPECT_EQ(nullptr, app->Wizard()) << "no wizard";
        Settle(dialog);
        Screenshot(dialog, "conf/wizard/assisted-activation");
        // Nothing typed, then no password: refused, nothing sent.
        Press(dialog->FindWindow(100));
        EXPECT_FALSE(dialog->Waiting());
        Type(dialog, "user", "demo@example.com");
        Press(dialog->FindWindow(100));
        EXPECT_FALSE(dialog->Waiting());
        EXPECT_FALSE(Find<wxStaticText>(dialog, "status")->GetLabel().empty());
        Settle(dialog);
        Screenshot(dialog, "conf/wizard/assisted-activation-empty");
        Type(dialog, "password", "demo");
        Press(dialog->FindWindow(100));
        EXPECT_TRUE(dialog->Waiting());
        EXPECT_TRUE(Find<wxTextCtrl>(dialog, "password")->IsEmpty())
            << "the password is not kept in its box once handed over";
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Waiting(); }, "the service's answer"));
        // This installation's brand does not let the service activate by itself: the refusal is
        // shown and the user may try again or give up.
        EXPECT_TRUE(dialog->FindWindow(100)->IsEnabled());
        const wxString refused = Find<wxStaticText>(dialog, "status")->GetLabel();
        EXPECT_FALSE(refused.empty());
        Settle(dialog);
        Screenshot(dialog, "conf/wizard/assisted-activation-refused");
        Press(dialog->FindWindow(wxID_CANCEL));
        ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the program's end"));
        EXPECT_EQ(1, StateSettings::Section()->GetInt("rejectedassistedactivation", 0));
        EXPECT_FALSE(StateSettings::GetConfigured());
        EndProgram(app);
    }
}

TEST_F(WizardActivation, AutomaticActivationShowsTheServicesAnswer) {
    using brelloc::conf::ActivatingDialog;
    service->Start();
    // The service's refusal is shown over the waiting dialog, both kept as screenshots while
    // the dialog still stands.
    std::vector<wxString> shown;
    bool overTheDialog = false;
    AlertBox::SetAnswerForTesting([&](AlertBox& box) -> int {
        Settle(&box);
        Screenshot(&box, "conf/wizard/alert-activating-" + std::to_string(shown.size() + 1));
        shown.push_back(box.Message());
        if (auto* dialog = dynamic_cast<ActivatingDialog*>(box.GetParent())) {
            overTheDialog = true;
            Screenshot(dialog, "conf/wizard/activating");
        }
        return wxID_OK;
    });
    kind = 2;
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the program's end"));
        ASSERT_EQ(1u, shown.size()) << "the refusal is shown";
        EXPECT_TRUE(overTheDialog);
        EXPECT_EQ(nullptr, app->Wizard()) << "no wizard";
        EXPECT_FALSE(StateSettings::GetConfigured());
        EndProgram(app);
    }
    AlertBox::SetAnswerForTesting(nullptr);
}

// A configured machine renews a token before work that needs it: with the password the program
// holds it only waits; a held password the account refuses leads to the sign-in form, which
// shows the account's text and stays until the right password.
class WizardToken : public Wizard {};

brelloc::conf::RefreshTokenDialog* ShownRefresh() {
    return ShownDialog<brelloc::conf::RefreshTokenDialog>();
}

TEST_F(WizardToken, ARefusedRefreshLeadsToTheSignInForm) {
    using brelloc::conf::RefreshToken;
    ASSERT_TRUE(StartSignedIn());
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr && app->Connected(); },
                              "the main window"));
        const auto send = [app](const brelloc::pipe::PipeMessageBase& message) {
            return app->SendPipeMessage(message);
        };
        int ended = 0;
        const auto done = [&ended](int code) { ended = code; };

        {
            // The waiting state, held: its request goes nowhere. Cancel drops the answer.
            int sent = 0;
            brelloc::conf::RefreshTokenDialog waiting(
                app->Frame(), "demo@example.com", "demo", true,
                [&sent](const brelloc::pipe::PipeMessageBase&) { return ++sent > 0; });
            waiting.Show();
            waiting.SubmitPreset();
            EXPECT_EQ(1, sent);
            EXPECT_TRUE(waiting.Waiting());
            Settle(&waiting);
            Screenshot(&waiting, "conf/wizard/refresh-token-waiting");
            Press(waiting.FindWindow(wxID_CANCEL));
            EXPECT_FALSE(waiting.Waiting());
            EXPECT_EQ(wxID_CANCEL, waiting.GetReturnCode());
            waiting.OnRefreshResult(0);
            EXPECT_EQ(wxID_CANCEL, waiting.GetReturnCode()) << "an answer after Cancel is dropped";
            EXPECT_EQ(1, sent);
        }

        RefreshToken(app->Frame(), "demo@example.com", "demo", true, send, done);
        ASSERT_TRUE(PumpUntil([&] { return ended != 0; }, "the restore token"));
        EXPECT_EQ(wxID_OK, ended);

        // The account refuses the held password: the answers are the service's, injected as its
        // pipe client posts them, until the right password goes to the real service.
        ended = 0;
        bool real = false;
        std::vector<std::pair<wxString, std::string>> sent;
        const auto forward = [&](const brelloc::pipe::PipeMessageBase& message) {
            const auto& refresh =
                static_cast<const brelloc::pipe::RefreshTokenPipeMessage&>(message);
            sent.emplace_back(refresh.username,
                              std::string(refresh.password.begin(), refresh.password.end()));
            return real ? app->SendPipeMessage(message) : true;
        };
        const auto refuse = [] { wxTheApp->QueueEvent(new wxRefreshTokenResultEvent(4)); };
        RefreshToken(app->Frame(), "Demo@Example.com", "Wr0ng-Held-Secret", false, forward, done);
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ("demo@example.com", sent[0].first);
        EXPECT_EQ("Wr0ng-Held-Secret", sent[0].second);
        refuse();
        ASSERT_TRUE(PumpUntil(
            [&] {
                auto* shown = ShownRefresh();
                return ended != 0 || (shown != nullptr && !shown->HasPreset());
            },
            "the sign-in form after the refused password"));
        ASSERT_EQ(0, ended);
        auto* form = ShownRefresh();
        EXPECT_EQ("demo@example.com", form->GetUserName());
        EXPECT_TRUE(form->GetPassword().empty());
        Settle(form);
        Screenshot(form, "conf/wizard/refresh-token");

        Press(form->FindWindow(100));
        EXPECT_FALSE(form->Waiting()) << "no password: nothing is sent";
        EXPECT_EQ(1u, sent.size());
        Type(form, "password", "Wr0ng-Typed-Secret");
        Press(form->FindWindow(100));
        EXPECT_TRUE(form->Waiting());
        ASSERT_EQ(2u, sent.size());
        refuse();
        ASSERT_TRUE(PumpUntil([&] { return !form->Waiting(); }, "the refused password"));
        EXPECT_FALSE(form->Error().empty());
        EXPECT_EQ(form, ShownRefresh()) << "the form stays for another try";
        EXPECT_EQ(0, ended);
        Settle(form);
        Screenshot(form, "conf/wizard/refresh-token-error");

        real = true;
        Type(form, "password", "demo");
        Press(form->FindWindow(100));
        ASSERT_TRUE(PumpUntil([&] { return ended != 0; }, "the backup token"));
        EXPECT_EQ(wxID_OK, ended);
        EndProgram(app);
    }
}

// The user's browser on the organisation's sign-in page: the page redirects, by way of the
// account's helper, to the program's own address, which the desktop hands to the command line.
// The redirects' targets, as the browser would follow them.
std::string RedirectOf(const std::string& address, const fs::path& authority) {
    return testing_support::runCommand("curl -s -o /dev/null -w '%{redirect_url}' --cacert " +
                                       testing_support::shellWord(authority.string()) + " " +
                                       testing_support::shellWord(address));
}

// An organisation whose sign-on runs on its web page, where the user signs in: the code the
// page issues is exchanged for a token that signs the account's calls.
class WizardNetworkCredBrowser : public Wizard {
protected:
    std::string Account() const override {
        return "\"sso\": {\"user\": \"brelloc-backup-client\", \"password\": "
               "\"brelloc-backup-client-public\", "
               "\"subdomains\": {\"acme\": {\"type\": \"ldap\", \"channel\": [\"web\"]}, "
               "\"native\": {\"type\": \"ldap\", \"channel\": [\"native\"]}}, "
               "\"sign_in_code\": \"PAGE-CODE-1\", "
               "\"token\": {\"access_token\": \"NET-TOKEN-1\", \"token_secret\": "
               "\"NET-SECRET-1\"}}";
    }
    void Started() override {
        ASSERT_TRUE(OptionsSettings::Section()->SetInt("preferredactivationtype", preferred));
        ASSERT_TRUE(OptionsSettings::Section()->SetString("ahost", services->account().uri()));
        ASSERT_TRUE(StateSettings::SetSubdomain("acme"));
    }
    void SetUp() override {
        Wizard::SetUp();
        brelloc::conf::SetSignOnPageOpenerForTesting([this](const wxString& address) {
            opened.push_back(address);
            return true;
        });
    }
    void TearDown() override {
        brelloc::conf::SetSignOnPageOpenerForTesting(nullptr);
        Wizard::TearDown();
    }
    // The user signs in on the page opened last; the code reaches the service.
    void SignInInBrowser() {
        ASSERT_FALSE(opened.empty());
        const std::string helper =
            RedirectOf(opened.back().utf8_string(), services->account().authority());
        ASSERT_NE(std::string::npos, helper.find("client_redirect_helper")) << helper;
        const std::string handed = RedirectOf(helper, services->account().authority());
        ASSERT_NE(std::string::npos, handed.find(":?code=PAGE-CODE-1&state=")) << handed;
        ASSERT_EQ(0, service->Cli({"/webauthcode", "-"}, handed + "\n")) << service->CliOutput();
    }
    // The sign-on token was fetched with the page's code and the sign-in's verifier.
    void ExpectCodeExchanged() {
        EXPECT_EQ(1, AccountRequests("/acme/token", "code_verifier=")) << "the code's exchange";
    }

    int preferred = 1;
    std::vector<wxString> opened;
};

TEST_F(WizardNetworkCredBrowser, TheBrowserSignInSignsTheWizardIn) {
    service->Start();
    // A brand with a help site, which the key page links to.
    LoadBrand(
        "string - 21140 https://help.example/\nstring - 21142 keys\n"
        "string - 21203 personal-key\n");
    testing_support::RecordingOpener browser(fs::path(std::getenv("HOME")) / "help-links");
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                              "the wizard of a machine not set up"));
        ConfigWizard* wizard = app->Wizard();
        ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }, "the organisation's page"))
            << StatusOf(wizard);
        SignInInBrowser();
        ASSERT_TRUE(
            PumpUntil([&] { return wizard->Current() != WizardPage::NetworkCred && !Busy(wizard); },
                      "the sign-in with the page's code"))
            << StatusOf(wizard);
        EXPECT_TRUE(wizard->NetworkCred().SignedIn());
        EXPECT_EQ(1u, opened.size()) << "the page opened once";
        ExpectCodeExchanged();
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/network-cred-signed-in");

        Press(Find<wxWindow>(wizard, "changeencryption"));
        ASSERT_EQ(WizardPage::Encryption, wizard->Current());
        Settle(wizard);
        Screenshot(wizard, "conf/wizard/encryption-help");
        auto* help = wizard->Page(WizardPage::Encryption)->FindWindow(103);
        ASSERT_NE(nullptr, help);
        wxHyperlinkEvent click(help, help->GetId(), wxString());
        help->GetEventHandler()->ProcessEvent(click);
        ASSERT_TRUE(PumpUntil([&] { return !browser.Opened().empty(); }, "the help page"));
        EXPECT_EQ("https://help.example/keys", browser.Opened()[0]);
        EndProgram(app);
    }
    Branding::Unload();
    EXPECT_FALSE(StateSettings::GetConfigured()) << "not before the set-up is finished";
}

// An installation that asks the service to activate the machine through the organisation's
// sign-on: with the browser offered, the user signs in on the page and the machine is set up;
// without it, the organisation's page is a refusal and the program ends.
TEST_F(WizardNetworkCredBrowser, TheActivationWaitsForTheBrowserWhereItIsOffered) {
    using brelloc::conf::ActivatingDialog;
    service->Start();
    preferred = 3;
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ActivatingDialog* dialog = nullptr;
        ASSERT_TRUE(PumpUntil(
            [&] {
                return (dialog = ShownDialog<ActivatingDialog>()) != nullptr && !opened.empty();
            },
            "the organisation's page from the activation"));
        EXPECT_EQ(brelloc::conf::ActivationMode::NetworkCredWithBrowser, dialog->Mode());
        EXPECT_TRUE(dialog->Waiting());
        EXPECT_TRUE(Find<wxStaticText>(dialog, "status")->IsShown());
        Settle(dialog);
        Screenshot(dialog, "conf/wizard/activating-browser");
        SignInInBrowser();
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"));
        EXPECT_EQ(nullptr, app->Wizard());
        ExpectCodeExchanged();
        EXPECT_TRUE(StateSettings::GetConfigured());
        EXPECT_EQ(3, StateSettings::Section()->GetInt("activationtype", 0));
        EndProgram(app);
    }
}

TEST_F(WizardNetworkCredBrowser, WithoutTheBrowserTheActivationEndsOnTheOrganisationsPage) {
    service->Start();
    preferred = 2;
    Answers answers("activating-no-browser");
    answers.queue = {wxID_OK};
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the program's end"));
        EXPECT_EQ(1, answers.shown) << "the refusal is shown";
        EXPECT_TRUE(opened.empty()) << "no page opened";
        EXPECT_EQ(nullptr, app->Wizard());
        EXPECT_FALSE(StateSettings::GetConfigured());
        EndProgram(app);
    }
}

// A configured machine of an organisation whose sign-in expired: the program first has the
// service read the organisation's sign-on settings, then asks for a new token; one the
// organisation refuses leads to the organisation's name; the password sign-in is a link away,
// and either may end the renewal.
class WizardRenewal : public WizardNetworkCredBrowser {
protected:
    void Started() override {
        WizardNetworkCredBrowser::Started();
        // An organisation whose sign-on this computer cannot make.
        ASSERT_TRUE(StateSettings::SetSubdomain("native"));
    }
};

TEST_F(WizardRenewal, TheSignOnDialogsRenewAnExpiredSignIn) {
    using brelloc::conf::GetAuthConfigDialog;
    using brelloc::conf::NetworkCredLoginDialog;
    service->Start();
    ASSERT_EQ(0, services->Activate()) << service->CliOutput();
    preferred = 0;
    LoadBrand("string - 21180 Sign in with your organisation's account instead\n");
    // The boxes of the held settings' wait below and of the token the organisation refuses, in
    // whichever order they come.
    Answers answers("renewal");
    answers.queue = {wxID_OK, wxID_OK};
    ConfApp* app = StartProgram();
    ASSERT_TRUE(StateSettings::SetCredExpired(true));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the service's connection"));
        {
            // The wait for the settings, held: its request goes nowhere; Cancel ends it, and
            // an answer after that is dropped.
            int ended = 0;
            GetAuthConfigDialog held([](const brelloc::pipe::PipeMessageBase&) { return true; });
            held.SetOnEnd([&ended](int code) { ended = code; });
            held.Move(0, 0);  // clear of the program's own dialogs, centred on the screen
            held.Show();
            Settle(&held);
            Screenshot(&held, "conf/wizard/auth-config");
            Press(held.FindWindow(wxID_CANCEL));
            EXPECT_EQ(brelloc::conf::kAuthConfigFailed, ended);
            held.OnPipeMessage(brelloc::pipe::PipeMessage(
                brelloc::pipe::PipeMessageId::QM_GET_AUTH_CONFIG_RESULT, 0u));
            EXPECT_EQ(brelloc::conf::kAuthConfigFailed, held.GetReturnCode());
        }
        {
            // A service that never takes the request: asked five times, then the failure.
            const int boxes = answers.shown;
            int ended = 0;
            int sent = 0;
            GetAuthConfigDialog unsent(
                [&sent](const brelloc::pipe::PipeMessageBase&) { return ++sent < 0; },
                std::chrono::milliseconds(1));
            unsent.SetOnEnd([&ended](int code) { ended = code; });
            unsent.Show();
            ASSERT_TRUE(PumpUntil([&] { return ended != 0; }, "the attempts"));
            EXPECT_EQ(brelloc::conf::kAuthConfigFailed, ended);
            EXPECT_EQ(GetAuthConfigDialog::kAttempts, sent);
            EXPECT_LE(boxes + 1, answers.shown);
            EXPECT_NE(
                answers.messages.end(),
                std::find(answers.messages.begin(), answers.messages.end(),
                          brelloc::conf::SignInErrorText(brelloc::conf::kServiceUnreachable)));
        }

        // The real renewal: the settings say the organisation signs in with its sign-on.
        NetworkCredLoginDialog* login = nullptr;
        ASSERT_TRUE(PumpUntil(
            [&] {
                return app->Renewal() != nullptr &&
                       (login = app->Renewal()->NetworkLogin()) != nullptr;
            },
            "the organisation's sign-in"));
        EXPECT_EQ(nullptr, app->Frame());
        EXPECT_EQ(2, answers.shown) << "the refused token's reason";
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ("native", login->Subdomain());
        Settle(login);
        Screenshot(login, "conf/wizard/network-login");

        // An organisation whose sign-on this computer cannot make: its text, and the dialog
        // stays for another try.
        Type(login, "subdomain", "native");
        Press(login->FindWindow(100));
        EXPECT_TRUE(login->Waiting());
        ASSERT_TRUE(PumpUntil([&] { return !login->Waiting(); }, "the refusal"));
        EXPECT_FALSE(login->Error().empty());
        EXPECT_EQ(login, app->Renewal()->NetworkLogin());
        Settle(login);
        Screenshot(login, "conf/wizard/network-login-refused");

        // The organisation's page: the browser's wait stands until the user gives up; a code
        // that comes afterwards is nobody's.
        Type(login, "subdomain", "acme");
        Press(login->FindWindow(100));
        ASSERT_TRUE(PumpUntil([&] { return login->BrowserWait() != nullptr; }, "the browser"));
        ASSERT_EQ(1u, opened.size());
        auto* browser = login->BrowserWait();
        Settle(browser);
        Screenshot(browser, "conf/wizard/web-auth");
        Press(browser->FindWindow(wxID_CANCEL));
        EXPECT_FALSE(login->Waiting());
        ASSERT_TRUE(PumpUntil([&] { return login->BrowserWait() == nullptr; }, "its end"));
        wxNetworkCredAuthCodeEvent code;
        app->ProcessEvent(code);
        EXPECT_FALSE(login->Waiting());

        // The password sign-in instead, which offers the organisation's back.
        const auto clickLink = [](wxWindow* link) {
            ASSERT_NE(nullptr, link);
            wxHyperlinkEvent click(link, link->GetId(), wxString());
            link->GetEventHandler()->ProcessEvent(click);
        };
        clickLink(Find<wxWindow>(login, "othersignin"));
        ASSERT_TRUE(PumpUntil([&] { return app->Login() != nullptr; }, "the password sign-in"));
        brelloc::conf::LoginDialog* password = app->Login();
        Settle(password);
        Screenshot(password, "conf/wizard/login-network-link");
        clickLink(Find<wxWindow>(password, "networklink"));
        ASSERT_TRUE(PumpUntil([&] { return (login = app->Renewal()->NetworkLogin()) != nullptr; },
                              "the organisation's sign-in again"));

        // Signed in on the organisation's page: the renewal ends, and the main window follows.
        EXPECT_EQ("native", login->Subdomain()) << "the stored name again";
        Type(login, "subdomain", "acme");
        Press(login->FindWindow(100));
        ASSERT_TRUE(PumpUntil([&] { return opened.size() == 2; }, "the browser again"));
        SignInInBrowser();
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"));
        ExpectCodeExchanged();
        EXPECT_EQ(nullptr, app->Renewal());
        EXPECT_FALSE(StateSettings::GetCredExpired());
        EndProgram(app);
    }
    Branding::Unload();
}

// An account of a directory sign-on needs no typing for a new token: the service asks the
// organisation, and when the organisation wants its page the user signs in there; the code the
// page issued is exchanged for the token. The start-up renews so, and so does a restore.
class WizardNetworkToken : public WizardNetworkCredBrowser {
protected:
    std::string Account() const override {
        // The restore client signs on too.
        std::string account = WizardNetworkCredBrowser::Account();
        account.insert(account.find("\"subdomains\""),
                       "\"clients\": {\"brelloc-restore-client\": "
                       "\"brelloc-restore-client-public\"}, ");
        return account;
    }
};

TEST_F(WizardNetworkToken, TheStartUpAndARestoreGetTheirTokensThroughTheOrganisationsPage) {
    using brelloc::conf::RefreshNetworkCredTokenDialog;
    service->Start();
    ASSERT_EQ(0, services->Activate()) << service->CliOutput();
    preferred = 0;
    Answers none("network-token-unexpected");  // no box is expected: one fails the test
    ConfApp* app = StartProgram();
    ASSERT_TRUE(StateSettings::SetCredExpired(true));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        RefreshNetworkCredTokenDialog* token = nullptr;
        ASSERT_TRUE(PumpUntil(
            [&] {
                return app->Renewal() != nullptr &&
                       (token = app->Renewal()->NetworkToken()) != nullptr && !opened.empty();
            },
            "the organisation's page from the start-up's token"));
        EXPECT_TRUE(token->IsShown());
        EXPECT_TRUE(token->Waiting()) << "the wait goes on while the user is on the page";
        EXPECT_EQ(nullptr, app->Frame());
        Settle(token);
        Screenshot(token, "conf/wizard/network-token-browser");
        SignInInBrowser();
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"));
        EXPECT_EQ(nullptr, app->Renewal());
        EXPECT_FALSE(StateSettings::GetCredExpired());
        EXPECT_EQ(1u, opened.size());
        ExpectCodeExchanged();

        // A restore's token: the organisation's page again, then a restore token.
        int ended = 0;
        brelloc::conf::RefreshAccountToken(
            app->Frame(), wxString(), true,
            [app](const brelloc::pipe::PipeMessageBase& m) { return app->SendPipeMessage(m); },
            [&ended](int code) { ended = code; });
        ASSERT_TRUE(PumpUntil([&] { return opened.size() == 2; }, "the restore's page"));
        EXPECT_EQ(0, ended);
        SignInInBrowser();
        ASSERT_TRUE(PumpUntil([&] { return ended != 0; }, "the restore's token"));
        EXPECT_EQ(wxID_OK, ended);
        EXPECT_EQ(2, AccountRequests("/acme/token", "code_verifier="));
        EXPECT_EQ(1, AccountRequests("/acme/token", "client_id=brelloc-restore-client"))
            << "a restore token";
        EndProgram(app);
    }
}

// The dialog's own ends, each with the service's answer given by hand: a request the service
// never takes, or takes late, Cancel and an answer after it, and a restore token refused.
TEST_F(WizardNetworkToken, TheDialogEndsOnItsAnswersAndDropsLateOnes) {
    using brelloc::conf::RefreshNetworkCredTokenDialog;
    service->Start();
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the service's connection"));
        Answers answers("network-token");
        {
            // Never taken: five attempts, the failure, and the dialog never shown.
            answers.queue = {wxID_OK};
            int sent = 0;
            int ended = 0;
            RefreshNetworkCredTokenDialog unsent(
                nullptr, [&sent](const brelloc::pipe::PipeMessageBase&) { return ++sent < 0; },
                "acme", false, std::chrono::milliseconds(1));
            unsent.SetOnEnd([&ended](int code) { ended = code; });
            EXPECT_FALSE(unsent.WasRequestSent());
            ASSERT_TRUE(PumpUntil([&] { return ended != 0; }, "the attempts"));
            EXPECT_EQ(brelloc::conf::kTokenRefreshFailed, ended);
            EXPECT_EQ(brelloc::conf::NetworkTokenRefresh::kAttempts, sent);
            EXPECT_FALSE(unsent.IsShown());
            EXPECT_EQ(1, answers.shown);
        }
        {
            // Taken at the third attempt: the dialog is shown only then, by its creator.
            int refusals = 2;
            bool shown = false;
            RefreshNetworkCredTokenDialog late(
                nullptr,
                [&refusals](const brelloc::pipe::PipeMessageBase&) { return refusals-- <= 0; },
                "acme", true, std::chrono::milliseconds(1));
            late.SetOnSent([&] {
                shown = true;
                late.Show();
            });
            EXPECT_FALSE(late.WasRequestSent());
            ASSERT_TRUE(PumpUntil([&] { return shown; }, "the request out"));
            EXPECT_TRUE(late.WasRequestSent());
            EXPECT_EQ(3, late.Attempts());
            EXPECT_TRUE(late.Waiting());
            EXPECT_EQ(1, answers.shown) << "no failure shown";
        }
        std::vector<std::string> sent;
        const auto record = [&sent](const brelloc::pipe::PipeMessageBase& m) {
            const auto* r =
                dynamic_cast<const brelloc::pipe::RefreshNetworkCredTokenPipeMessage*>(&m);
            sent.push_back(r == nullptr ? "other" : r->subdomain.utf8_string());
            return true;
        };
        {
            // Cancel, then the service's answer and the page's code: both dropped.
            int ended = 0;
            RefreshNetworkCredTokenDialog waiting(nullptr, record, "acme", false);
            waiting.SetOnEnd([&ended](int code) { ended = code; });
            ASSERT_TRUE(waiting.WasRequestSent());
            waiting.Show();
            Settle(&waiting);
            Screenshot(&waiting, "conf/wizard/network-token");
            wxRefreshTokenResultEvent pending(brelloc::conf::kSignInPending);
            app->ProcessEvent(pending);
            EXPECT_TRUE(waiting.Waiting());
            Press(waiting.FindWindow(wxID_CANCEL));
            EXPECT_EQ(wxID_CANCEL, ended);
            wxRefreshTokenResultEvent late(0);
            app->ProcessEvent(late);
            wxNetworkCredAuthCodeEvent code;
            app->ProcessEvent(code);
            EXPECT_EQ(wxID_CANCEL, waiting.GetReturnCode());
            EXPECT_EQ(std::vector<std::string>{"acme"}, sent) << "nothing sent after Cancel";
        }
        {
            // The code that sends a backup token's machine to be set up anew fails a restore's.
            answers.queue = {wxID_OK};
            int ended = 0;
            RefreshNetworkCredTokenDialog restore(nullptr, record, "acme", true);
            restore.SetOnEnd([&ended](int code) { ended = code; });
            restore.Show();
            wxRefreshTokenResultEvent refused(0x8000000F);
            app->ProcessEvent(refused);
            EXPECT_EQ(brelloc::conf::kTokenRefreshFailed, ended);
            EXPECT_EQ(2, answers.shown);
        }
        EndProgram(app);
    }
}

// An installation without an authentication host: a directory account still renews through
// the organisation, never through the password sign-in it does not use.
TEST_F(WizardNetworkToken, WithoutAnAuthenticationHostTheOrganisationStillSignsIn) {
    service->Start();
    ASSERT_EQ(0, services->Activate()) << service->CliOutput();
    preferred = 0;
    Answers answers("network-token-no-host");
    answers.queue = {wxID_OK, wxID_OK};
    ConfApp* app = StartProgram();
    ASSERT_TRUE(OptionsSettings::Section()->SetString("ahost", wxString()));
    // What an earlier sign-on stored of the organisation's kind.
    ASSERT_TRUE(StateSettings::SetAuthType("ldap"));
    ASSERT_TRUE(StateSettings::SetCredExpired(true));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return app->Renewal() != nullptr && app->Renewal()->Current() != nullptr &&
                       app->Renewal()->Current()->IsShown();
            },
            "the start-up's renewal"));
        EXPECT_EQ(nullptr, app->Renewal()->Login()) << "not the password sign-in";
        EXPECT_TRUE(app->Renewal()->NetworkToken() != nullptr ||
                    app->Renewal()->NetworkLogin() != nullptr);
        EndProgram(app);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, nullptr, g_longestStall);
}
