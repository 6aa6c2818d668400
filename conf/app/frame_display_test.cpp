// The main window's links and the program's lone dialogs on a virtual display, against the real
// service and the test services: the title from the brand, Help at the page of the tab shown,
// the web restore link, the account button of a brand that sells storage, the Save key; and the
// proxy dialog ("/proxydialog") and the seeding disks' dialog ("/seedselect /startbackup") each
// alone, then the end. Screenshots in screenshots/conf/frame/.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/app/welcome_panel.h"
#include "conf/controls/tabbed_view.h"
#include "conf/options/options_model.h"
#include "conf/options/proxy_dialog.h"
#include "conf/options/quota_dialogs.h"
#include "conf/seeding/seed_dialogs.h"
#include "conf/selection/selection_session.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/hyperlink.h"
#include "gui/widgets/stall_probe.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_events.h"
#include "service/settings/settingssection.h"
#include "testing/support/beside_program.h"
#include "testing/support/recording_opener.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::ConfApp;
using brelloc::conf::MainFrame;
using brelloc::conf::TabId;
using brelloc::guitesting::AlertAnswers;
using brelloc::guitesting::DialogDriver;
using brelloc::guitesting::MainWindowUp;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::readWhole;
using testing_support::RecordingOpener;
using testing_support::writeWhole;

std::chrono::milliseconds g_longestStall{0};

void Press(wxWindow* control) {
    ASSERT_NE(nullptr, control);
    wxCommandEvent event(wxEVT_BUTTON, control->GetId());
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
}

class ProgramTest : public brelloc::guitesting::ProgramWithService {
protected:
    ProgramTest() : ProgramWithService(BRELLOCSVC_PATH) {}

    // The product's brand, with `more` lines of the test's own.
    static void LoadBrand(const std::string& more) {
        const char* source = std::getenv("BRELLOC_SOURCE_DIR");
        ASSERT_NE(nullptr, source);
        const fs::path copy = fs::path(std::getenv("HOME")) / "brand-oem.dat";
        writeWhole(copy, readWhole(fs::path(source) / "branding" / "oem.dat") + more);
        Branding::Load();  // the program's own start loads nothing more (none beside the test)
        ASSERT_TRUE(Branding::LoadFrom(copy));
    }
};

// A suite each: the toolkit keeps widgets of its first start for good, so one process starts
// the program once.
class FrameLinks : public ProgramTest {};
class LoneProxy : public ProgramTest {};
class LoneSeed : public ProgramTest {};
class LoneSeedCancel : public ProgramTest {};

TEST_F(FrameLinks, TitleHelpWebRestoreAccountAndTheSaveKey) {
    ASSERT_TRUE(StartSignedIn());
    // A brand that sells more storage on its site: the account button offers it.
    // Its Save label marks a letter for the keyboard.
    LoadBrand(
        "string - 1011 https://account.brelloc.example/\n"
        "string - 1325 &Save\n");
    RecordingOpener opener(fs::path(std::getenv("HOME")) / "opener-links");

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(MainWindowUp(*app));
    MainFrame* frame = app->Frame();
    EXPECT_EQ("Brelloc Configuration", frame->GetTitle()) << "the brand's format of its name";

    // The account button shows with the quota area, on the selection's tabs.
    ASSERT_NE(nullptr, frame->Quota()) << "the demo account's quota is limited";
    ASSERT_NE(nullptr, frame->AccountButton());
    EXPECT_TRUE(frame->AccountButton()->IsShown());
    EXPECT_EQ("Upgrade", frame->AccountButton()->GetLabel());
    ASSERT_NE(nullptr, frame->WebRestoreLink());
    ASSERT_NE(nullptr, frame->HelpButton());
    Settle(frame);
    Screenshot(frame, "conf/frame/main-account-button");

    std::size_t opened = 0;
    auto nextOpened = [&](const char* what) {
        EXPECT_TRUE(PumpUntil([&] { return opener.Opened().size() > opened; }, what));
        const std::vector<std::string> all = opener.Opened();
        opened = all.size();
        return all.empty() ? std::string() : all.back();
    };
    {
        // More storage: its dialog opens the site; OK signs in again and ends it.
        DialogDriver driver(DialogDriver::WhenShown{[&](wxDialog& shown) {
            auto* dialog = dynamic_cast<brelloc::conf::UpdateQuotaDialog*>(&shown);
            if (dialog == nullptr) {
                ADD_FAILURE() << "a failure shown: " << shown.GetTitle();
                shown.EndModal(wxID_CANCEL);
                return;
            }
            EXPECT_EQ("Upgrade", dialog->GetTitle()) << "the brand's title";
            Settle(dialog);
            Screenshot(dialog, "conf/options/more-storage-from-main-window");
            Press(dialog->ok);
            EXPECT_TRUE(dialog->Waiting());
            // It ends once the new sign-in succeeded; else it stays, and is cancelled here.
            if (!PumpUntil([&] { return !dialog->IsShown(); }, "the new sign-in")) {
                Press(dialog->cancel);
            }
        }});
        Press(frame->AccountButton());
        EXPECT_EQ(1, driver.shown);
        EXPECT_EQ(wxID_OK, driver.lastEnd) << "ended by the new sign-in";
        EXPECT_EQ("https://account.brelloc.example/", nextOpened("the account's site"));
    }

    // Help opens the help site at the page of the tab shown.
    Press(frame->HelpButton());
    EXPECT_EQ("https://support.brelloc.example/files", nextOpened("the Files tab's help"));
    frame->SelectTab(TabId::History);
    Press(frame->HelpButton());
    EXPECT_EQ("https://support.brelloc.example/history", nextOpened("the History tab's help"));
    frame->SelectTab(TabId::Options);
    Press(frame->HelpButton());
    EXPECT_EQ(
        0u,
        nextOpened("the Options page's help").rfind("https://support.brelloc.example/options", 0));
    Settle(frame);
    Screenshot(frame, "conf/frame/main-help-options");
    // The Welcome panel's help link (id 105): the brand's help site itself.
    frame->SelectTab(TabId::Welcome);
    ASSERT_NE(nullptr, frame->Welcome());
    Press(frame->Welcome()->HelpLink());
    EXPECT_EQ(105, frame->Welcome()->HelpLink()->GetId());
    EXPECT_EQ("https://support.brelloc.example/", nextOpened("the Welcome panel's help"));

    // The web restore page: asked of the service signed in; its answer, or the site, opens.
    Press(frame->WebRestoreLink());
    EXPECT_FALSE(nextOpened("the web restore page").empty());

    // Alt+S (and Alt+Shift+S) press Save: with nothing selected it asks first.
    ASSERT_TRUE(frame->GetAcceleratorTable()->IsOk());
    {
        AlertAnswers answers({wxID_CANCEL});
        wxCommandEvent key(wxEVT_MENU, frame->SaveButton()->GetId());
        frame->ProcessWindowEvent(key);
        ASSERT_EQ(1u, answers.asked.size());
        EXPECT_TRUE(answers.asked[0].Contains("No files are selected")) << answers.asked[0];
    }
    g_longestStall = std::max(g_longestStall, app->Probe().Longest());
    EXPECT_EQ(0, app->OnExit());
}

TEST_F(LoneProxy, TheProxyDialogAloneStoresItsValuesThenEnds) {
    ASSERT_TRUE(StartSignedIn());
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/proxydialog", "0"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    AlertAnswers none({});
    DialogDriver driver(DialogDriver::WhenShown{[&](wxDialog& shown) {
        auto* dialog = dynamic_cast<brelloc::conf::ProxyDialog*>(&shown);
        ASSERT_NE(nullptr, dialog);
        Settle(dialog);
        Screenshot(dialog, "conf/frame/lone-proxy");
        dialog->type->SetSelection(1);
        wxCommandEvent choose(wxEVT_RADIOBOX, dialog->type->GetId());
        choose.SetInt(1);
        dialog->type->ProcessWindowEvent(choose);
        dialog->address->SetValue("127.0.0.1:3128");
        // Only a user name and password sign-in hands a password to the service.
        dialog->authType->SetSelection(brelloc::conf::ProxyOptions::UserAndPassword);
        wxCommandEvent sign(wxEVT_CHOICE, dialog->authType->GetId());
        sign.SetInt(brelloc::conf::ProxyOptions::UserAndPassword);
        dialog->authType->ProcessWindowEvent(sign);
        dialog->user->SetValue("ann");
        dialog->password->SetValue("pr0xy-Secret");
        // The password goes to the service: OK once it can be handed over.
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the service's connection"));
        Press(dialog->ok);
    }});
    EXPECT_TRUE(app->OnInit()) << "it waits for the service to store the password";
    EXPECT_EQ(1, driver.shown);
    EXPECT_EQ(nullptr, app->Frame()) << "no main window";
    ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the end once the service answered"));
    EXPECT_TRUE(none.asked.empty()) << none.asked.front();
    SettingsSection options("options", true);
    EXPECT_EQ(1, options.GetInt("proxytype", -999));
    EXPECT_EQ("127.0.0.1:3128", options.GetString("proxy", "(none)"));
    EXPECT_EQ(2, options.GetInt("proxyauthtype", -999));
    EXPECT_EQ(0, app->OnExit());
}

// The disk choice alone: the program shows it, asks for the backup that "/startbackup" names
// when it ends with OK (never after Cancel), and ends.
void ChooseSeedDisks(int end) {
    auto* app = new ConfApp;
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    bool backupStarted = false;
    app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
        backupStarted = backupStarted ||
                        (event.GetMessage() != nullptr &&
                         event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_START_BACKUP);
        event.Skip();
    });
    DialogDriver driver(DialogDriver::WhenShown{[&](wxDialog& shown) {
        auto* dialog = dynamic_cast<brelloc::conf::SeedSelectDialog*>(&shown);
        ASSERT_NE(nullptr, dialog);
        Settle(dialog);
        Screenshot(dialog, "conf/frame/lone-seed-select");
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the service's connection"));
        // As the dialog ends once the service took the checked disks, or on Cancel.
        dialog->EndModal(end);
    }});
    app->SetArgumentsForTesting({"/seedselect", "/startbackup"});
    const bool waits = app->OnInit();
    EXPECT_EQ(1, driver.shown);
    EXPECT_EQ(nullptr, app->Frame()) << "no main window";
    if (end != wxID_OK) {
        EXPECT_FALSE(waits);
        EXPECT_FALSE(app->StartingBackup());
        return;
    }
    ASSERT_TRUE(waits) << "it waits for the backup's start";
    EXPECT_TRUE(app->StartingBackup());
    ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the end once the backup runs"));
    EXPECT_TRUE(backupStarted || app->State().backingUp)
        << "the program ended before the backup began";
    EXPECT_EQ(0, app->OnExit());
}

TEST_F(LoneSeed, TheDiskChoiceAloneStartsTheBackupThenEnds) {
    ASSERT_TRUE(StartSignedIn());
    ChooseSeedDisks(wxID_OK);
}

TEST_F(LoneSeedCancel, CancelledTheProgramEndsWithoutABackup) {
    ASSERT_TRUE(StartSignedIn());
    ChooseSeedDisks(wxID_CANCEL);
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "Plain", g_longestStall);
}
