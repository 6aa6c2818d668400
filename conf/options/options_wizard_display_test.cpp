// The setup wizard's waits and ways to more storage on a virtual display, as a person meets them
// after installing: the program in this process against the real service and the account and
// storage test services. The wizard waits for the file selection in the scanning-files dialog,
// and its sets page offers more storage through the more-storage dialog. Screenshots in
// screenshots/conf/options/ of the build folder. Runs as a user other than root.
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/options/quota_dialogs.h"
#include "conf/options/scanning_files_dialog.h"
#include "conf/selection/selection_session.h"
#include "conf/wizard/alert_box.h"
#include "conf/wizard/config_wizard.h"
#include "gui/testing/display.h"
#include "service/branding/branding.h"
#include "service/settings/statesettings.h"
#include "testing/support/beside_program.h"
#include "testing/support/recording_opener.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::AlertBox;
using brelloc::conf::ConfApp;
using brelloc::conf::ConfigWizard;
using brelloc::conf::ScanningFilesDialog;
using brelloc::conf::UpdateQuotaDialog;
using brelloc::conf::WizardPage;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;

void Press(wxWindow* button) {
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Each modal dialog is handed to `act` from within its own loop once shown; a message box's
// question is answered with `answer` without showing it.
class DialogDriver : public wxModalDialogHook {
public:
    DialogDriver(std::function<void(wxDialog&)> act, int answer)
        : m_act(std::move(act)), m_answer(answer) {
        Register();
    }
    ~DialogDriver() override { Unregister(); }
    std::vector<wxString> shown;  // titles, in order
    std::vector<int> ends;        // results, in order
    std::vector<wxString> asked;  // the message boxes' questions

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            asked.push_back(box->GetMessage());
            return m_answer;
        }
        shown.push_back(dialog->GetTitle());
        dialog->CallAfter([this, dialog] { m_act(*dialog); });
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override {
        if (dynamic_cast<wxMessageDialog*>(dialog) == nullptr) {
            ends.push_back(dialog->GetReturnCode());
        }
    }

private:
    std::function<void(wxDialog&)> m_act;
    int m_answer;
};

// Holds the ticks of every scanning-files dialog while `held`: the dialog ends at the first tick
// after the selection loaded, which may come before its screenshot is on the screen.
class TickHolder : public wxEventFilter {
public:
    TickHolder() { wxEvtHandler::AddFilter(this); }
    ~TickHolder() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override {
        if (held && event.GetEventType() == wxEVT_TIMER &&
            dynamic_cast<ScanningFilesDialog*>(
                static_cast<wxTimerEvent&>(event).GetTimer().GetOwner()) != nullptr) {
            return Event_Ignore;
        }
        return Event_Skip;
    }
    bool held = true;
};

// No box of the wizard is expected: each one is a failure, answered with Cancel.
struct NoBoxes {
    NoBoxes() {
        AlertBox::SetAnswerForTesting([](AlertBox& box) {
            ADD_FAILURE() << "an unexpected box: " << box.Message();
            return wxID_CANCEL;
        });
    }
    ~NoBoxes() { AlertBox::SetAnswerForTesting(nullptr); }
};

class WizardDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        SKIP_WITHOUT_PEER(testing_support::StorageServer::available(), "python3 is missing");
        ASSERT_NE(0u, ::geteuid()) << "run as a user other than root (the program refuses root)";
        // A quota the sample set passes: the sets page comes after the sign-in.
        services = std::make_unique<testing_support::DemoServices>(BRELLOCSVC_PATH, std::string(),
                                                                   "\"quota\": 3000000");
        service = &services->service();
        const char* home = std::getenv("HOME");
        ASSERT_NE(nullptr, home);
        std::string pattern = (fs::path(home) / "wizard-tree.XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        tree = pattern;
        const std::string data = testing_support::patterned(1 << 20);
        for (int i = 0; i < 4; ++i) {
            testing_support::writeWhole(tree / ("file" + std::to_string(i)), data.substr(i * 977));
        }
        service->Start();
        // A set queued while the machine is not set up, as an administrator would.
        testing_support::writeWhole(
            service->root() / "sample.set",
            "SET\nname: Sample\nguid: {5a3e1c00-0000-4000-8000-000000000003}\nselected: "
            "yes\n\nPATHS\ninclude: " +
                tree.string() + "\n");
        ASSERT_EQ(0, service->Cli({"/addbackupset", (service->root() / "sample.set").string()}))
            << service->CliOutput();
        // A brand that sells storage on its site: the sets page offers it.
        const char* source = std::getenv("BRELLOC_SOURCE_DIR");
        ASSERT_NE(nullptr, source);
        const fs::path brand = fs::path(home) / "brand-oem.dat";
        testing_support::writeWhole(
            brand, testing_support::readWhole(fs::path(source) / "branding" / "oem.dat") +
                       "string - 1011 https://account.brelloc.example/\n");
        Branding::Load();
        ASSERT_TRUE(Branding::LoadFrom(brand));
    }
    void TearDown() override {
        if (HasFailure() && service) {
            std::cerr << service->Log().substr(0, 100000);
        }
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        service = nullptr;
        services.reset();
    }

    // The program as after an installation, up to its wizard; `run` makes it current on the
    // display with an event loop.
    static ConfApp* StartProgram(std::unique_ptr<brelloc::guitesting::ProgramRun>& run) {
        auto* app = new ConfApp;
        app->SetArgumentsForTesting({});
        run = std::make_unique<brelloc::guitesting::ProgramRun>(app, "brellocconf");
        EXPECT_TRUE(run->Started());
        EXPECT_TRUE(app->OnInit());
        return app;
    }

    // Signed in with the demo account; the wizard's page after the sign-in is reached (through
    // whatever dialogs `driver` handles).
    static ConfigWizard* SignIn(ConfApp* app) {
        ConfigWizard* wizard = nullptr;
        [&] {
            ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                                  "the wizard of a machine not set up"));
            wizard = app->Wizard();
            static_cast<wxTextCtrl*>(wxWindow::FindWindowByName("user", wizard))
                ->SetValue("demo@example.com");
            static_cast<wxTextCtrl*>(wxWindow::FindWindowByName("password", wizard))
                ->SetValue("demo");
            Press(wizard->FindWindow(wxID_FORWARD));
        }();
        return wizard;
    }

    std::unique_ptr<testing_support::DemoServices> services;
    testing_support::ServiceRun* service = nullptr;
    fs::path tree;
};

// A suite each: the toolkit keeps widgets of its first start for good, so one process starts
// the program once.
class WizardWaits : public WizardDialogs {};
class WizardAbandoned : public WizardDialogs {};

TEST_F(WizardWaits, TheSelectionLoadsInTheScanningDialogThenTheSetsPageOffersMoreStorage) {
    testing_support::RecordingOpener opener(fs::path(std::getenv("HOME")) / "opener-wizard");
    NoBoxes boxes;
    TickHolder ticks;
    bool signedInAgain = false;
    DialogDriver driver(
        [&](wxDialog& shown) {
            if (auto* scanning = dynamic_cast<ScanningFilesDialog*>(&shown)) {
                Settle(scanning);
                Screenshot(scanning, "conf/options/scanning-files-from-wizard");
                ticks.held = false;
                return;  // it ends by itself once the selection is loaded
            }
            if (auto* quota = dynamic_cast<UpdateQuotaDialog*>(&shown)) {
                Settle(quota);
                Screenshot(quota, "conf/options/more-storage-from-wizard");
                Press(quota->ok);
                signedInAgain = quota->Waiting();
                // It ends once the new sign-in succeeded; else it stays, and is cancelled here.
                if (!PumpUntil([&] { return !quota->IsShown(); }, "the new sign-in")) {
                    Press(quota->cancel);
                }
                return;
            }
            ADD_FAILURE() << "another dialog: " << shown.GetTitle();
            shown.EndModal(wxID_CANCEL);
        },
        wxID_NO);
    std::unique_ptr<brelloc::guitesting::ProgramRun> run;
    ConfApp* app = StartProgram(run);
    {
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_TRUE(PumpUntil([&] { return wizard->Current() == WizardPage::Sets; },
                              "the sets page once the selection is loaded"));
        ASSERT_EQ(1u, driver.shown.size()) << "the wait, in its dialog";
        EXPECT_EQ("Looking at your files", driver.shown[0]);
        EXPECT_EQ(std::vector<int>{wxID_OK}, driver.ends) << "ended by the loaded selection";

        auto* upgrade =
            dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindWindowByName("upgrade", wizard));
        ASSERT_NE(nullptr, upgrade);
        ASSERT_TRUE(upgrade->IsShown()) << "the brand sells storage";
        wxHyperlinkEvent click(upgrade, upgrade->GetId(), upgrade->GetURL());
        upgrade->GetEventHandler()->ProcessEvent(click);
        ASSERT_EQ(2u, driver.shown.size());
        EXPECT_EQ("Upgrade", driver.shown[1]) << "the brand's title";
        EXPECT_TRUE(signedInAgain);
        EXPECT_EQ(wxID_OK, driver.ends.back()) << "ended by the new sign-in";
        EXPECT_TRUE(PumpUntil([&] { return !opener.Opened().empty(); }, "the account's site"));
        // Asked again with the new sign-in's storage: what is selected now (the sets page
        // unchecked the set on its first entry) fits, so the sets page is no longer needed.
        EXPECT_EQ(0, wizard->Selection()->Totals().files);
        EXPECT_EQ(WizardPage::Summary, wizard->Current());
        EXPECT_TRUE(driver.asked.empty());
        Settle(wizard);
        Screenshot(wizard, "conf/options/wizard-after-more-storage");
        app->Quit();
        EXPECT_EQ(0, app->OnExit());
    }
}

TEST_F(WizardAbandoned, CancelInTheScanningDialogEndsTheSetupWithoutAskingTwice) {
    NoBoxes boxes;
    DialogDriver driver(
        [&](wxDialog& shown) {
            auto* scanning = dynamic_cast<ScanningFilesDialog*>(&shown);
            if (scanning == nullptr) {
                ADD_FAILURE() << "another dialog: " << shown.GetTitle();
                shown.EndModal(wxID_CANCEL);
                return;
            }
            Press(scanning->cancel);
        },
        wxID_YES);
    std::unique_ptr<brelloc::guitesting::ProgramRun> run;
    ConfApp* app = StartProgram(run);
    {
        ConfigWizard* wizard = SignIn(app);
        ASSERT_NE(nullptr, wizard);
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() == nullptr; }, "the set-up's end"));
        EXPECT_EQ(std::vector<int>{ScanningFilesDialog::kAbandoned}, driver.ends);
        EXPECT_EQ(1u, driver.asked.size()) << "asked once, in the dialog";
        EXPECT_FALSE(StateSettings::GetConfigured());
        app->Quit();
        EXPECT_EQ(0, app->OnExit());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&brelloc::guitesting::FailOnToolkitAssert);
    return RUN_ALL_TESTS();
}
