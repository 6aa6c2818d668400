// The configuration program on an installed system, as a person at the desktop uses it: the
// application object in this process, run by scripts/package_test.sh inside its throwaway root
// as a member of the administrators' group and as a plain user, against the service the package
// installed and started as root (gui/testing/installed_fixture.h). Screenshots go to
// screenshots/installed/ of the folder the script runs it in.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/datetime.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/files/files_panel.h"
#include "conf/options/option_pages.h"
#include "conf/options/options_panel.h"
#include "conf/options/time_of_day_ctrl.h"
#include "conf/restore/restore_panel.h"
#include "conf/restore/restore_progress.h"
#include "conf/selection/selection_session.h"
#include "gui/history/history_panel.h"
#include "gui/testing/display.h"
#include "gui/testing/installed_fixture.h"
#include "gui/testing/program_service.h"
#include "service/pipe/pipe_events.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::ConfApp;
using brelloc::conf::MainFrame;
using brelloc::conf::OptionsPanel;
using brelloc::conf::TabId;
using brelloc::guitesting::ClickButton;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::SendCommand;
using testing_support::readWhole;

wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

void ShowTab(MainFrame* frame, TabId tab, const std::string& screenshot) {
    ClickButton(frame->Tabs().Button(static_cast<int>(tab)));
    EXPECT_EQ(tab, frame->CurrentTab());
    brelloc::guitesting::Settle(frame);
    Screenshot(frame, "installed/" + screenshot);
}

// The regular files below `folder`, as the command line's CSV names them.
std::set<std::string> FilesBelow(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().string());
        }
    }
    return names;
}

// What the command line's /backedupfiles names, as this user may ask it.
std::set<std::string> BackedUp(brelloc::guitesting::InstalledSystem& system) {
    const fs::path csv = system.Scratch() / "files.csv";
    std::set<std::string> names;
    if (system.Cli({"/backedupfiles", csv.string()}) != 0) {
        ADD_FAILURE() << system.CliOutput();
        return names;
    }
    return brelloc::guitesting::BackedUpPaths(readWhole(csv));
}

// The program in this process against the installed service.
class InstalledProgram : public brelloc::guitesting::InstalledSystem {
protected:
    // The program started with `arguments`, its main window up and connected; null (a failure)
    // otherwise. What it logs from then on is in `log`.
    ConfApp* Start(std::vector<wxString> arguments) {
        auto* app = new ConfApp;
        app->SetArgumentsForTesting(std::move(arguments));
        m_run = std::make_unique<brelloc::guitesting::ProgramRun>(app, "brellocconf");
        if (!m_run->Started()) {
            ADD_FAILURE() << "no display";
            return nullptr;
        }
        log = std::make_unique<testing_support::WxLogCapture>();  // after the toolkit's own
        if (!brelloc::guitesting::MainWindowUp(*app)) {
            ADD_FAILURE() << "the installed service was not reached";
            return nullptr;
        }
        return app;
    }
    void TearDown() override {
        log.reset();
        m_run.reset();
    }

    // A backup started from the command line, as the schedule would start it, followed in the
    // program to its end.
    [[nodiscard]] bool BackUpNow(ConfApp* app) {
        // Owned by the handler, which stays bound for the program's life.
        auto began = std::make_shared<bool>(false);
        app->Bind(wxEVT_PIPE_MESSAGE, [app, began](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([app, began] { *began = *began || app->State().backingUp; });
        });
        if (Cli({"/backup"}) != 0) {
            ADD_FAILURE() << CliOutput();
            return false;
        }
        return PumpUntil([&] { return *began && !app->State().backingUp; }, "the backup's end");
    }

    // The Options tab's local backup page, opened as a person opens it.
    static brelloc::conf::LocalBackupPage* OpenLocalBackupPage(MainFrame* frame) {
        auto* options = dynamic_cast<OptionsPanel*>(wxWindow::FindWindowByName("options", frame));
        if (options == nullptr) {
            ADD_FAILURE() << "no Options tab";
            return nullptr;
        }
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Options)));
        ClickButton(options->Pages().Button(OptionsPanel::kLocalBackupPage));
        EXPECT_EQ(OptionsPanel::kLocalBackupPage, options->Pages().GetSelection());
        return &options->LocalBackup();
    }

    // Nothing logged from the start but information.
    void ExpectNoWarnings() {
        log->flush();
        for (const auto& [level, text] : log->messages()) {
            EXPECT_GT(level, wxLOG_Warning) << "logged: " << text;
        }
    }

    // No raw error of a store this user may not open reached the screen or the log.
    void ExpectNoStoreErrors() {
        log->flush();
        for (const auto& [level, text] : log->messages()) {
            for (const char* raw : {"SQLITE", "sqlite", "Access is denied", "unable to open",
                                    "Permission denied", "No Database"}) {
                EXPECT_EQ(std::string::npos, text.find(raw)) << "shown to the user: " << text;
            }
        }
    }

    std::unique_ptr<testing_support::WxLogCapture> log;

private:
    std::unique_ptr<brelloc::guitesting::ProgramRun> m_run;
};

class InstalledAdministrator : public InstalledProgram {};

TEST_F(InstalledAdministrator,
       DISABLED_SeesTheSelectionAndHistorySavesAScheduleAndASelectionTheServiceFollows) {
    ConfApp* app = Start({});
    ASSERT_NE(nullptr, app);
    MainFrame* frame = app->Frame();
    EXPECT_TRUE(app->ModelLoaded());
    auto* session = dynamic_cast<brelloc::conf::SelectionSession*>(frame->GetClientObject());
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(PumpUntil([&] { return session->Loaded(); }, "the selection's load"));

    // The backed-up tree's set counts in the selection; its jobs show in the history.
    const auto tree = FilesBelow(Tree());
    ASSERT_FALSE(tree.empty());
    EXPECT_GE(session->Totals().files, static_cast<std::int64_t>(tree.size()));
    ShowTab(frame, TabId::Sets, "admin-sets");
    auto* history =
        dynamic_cast<brelloc::gui::HistoryPanel*>(wxWindow::FindWindowByName("history", frame));
    ASSERT_NE(nullptr, history);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::History)));
    ASSERT_TRUE(PumpUntil([&] { return history->Jobs()->GetItemCount() > 0; },
                          "the first backup in the history"));
    ShowTab(frame, TabId::History, "admin-history");

    // A schedule saved in the Options tab is what the service then plans.
    auto* options =
        dynamic_cast<brelloc::conf::OptionsPanel*>(wxWindow::FindWindowByName("options", frame));
    ASSERT_NE(nullptr, options);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Options)));
    auto& schedule = options->Schedule();
    schedule.scheduled->SetValue(true);
    SendCommand(schedule.scheduled, wxEVT_RADIOBUTTON, 1);
    schedule.frequency->SetSelection(0);
    SendCommand(schedule.frequency, wxEVT_CHOICE, 0);
    for (const auto& [choice, value] :
         {std::pair{schedule.time->Hours(), 21}, std::pair{schedule.time->Minutes(), 30}}) {
        choice->SetSelection(value);
        SendCommand(choice, wxEVT_CHOICE, value);
    }
    ASSERT_TRUE(options->SaveButton()->IsEnabled());
    SendCommand(options->SaveButton(), wxEVT_BUTTON, 0);
    ASSERT_TRUE(PumpUntil([&] { return !options->Model().AwaitingResults(); },
                          "the service's answer to the schedule"));
    EXPECT_EQ("All changes are saved.", options->StatusText());
    ShowTab(frame, TabId::Options, "admin-options-saved");
    ASSERT_EQ(0, Cli({"/nextbackup"})) << CliOutput();
    const wxDateTime at(static_cast<time_t>(std::stoll("0" + CliOutput())));
    const int minutes = at.GetHour() * 60 + at.GetMinute();
    EXPECT_GE(minutes, 21 * 60 + 30) << CliOutput();
    EXPECT_LE(minutes, 22 * 60 + 30) << CliOutput();

    // A folder checked in the Files tab: the next backup takes its files.
    auto* files =
        dynamic_cast<brelloc::conf::FilesPanel*>(wxWindow::FindWindowByName("files", frame));
    ASSERT_NE(nullptr, files);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Files)));
    const std::int64_t before = session->Totals().files;
    files->ShowFolder(W(Extra().parent_path()));
    ASSERT_TRUE(PumpUntil([&] { return files->FindItem(W(Extra())).IsOk(); }, "the folder listed"));
    files->ToggleItem(files->FindItem(W(Extra())));
    const auto extra = FilesBelow(Extra());
    ASSERT_TRUE(PumpUntil(
        [&] { return session->Totals().files == before + static_cast<std::int64_t>(extra.size()); },
        "the folder's files counted"));
    ShowTab(frame, TabId::Files, "admin-files-checked");
    // Saved as the window's Save does, the window kept open for the backup's end.
    ASSERT_TRUE(session->SaveChanges());
    ASSERT_TRUE(PumpUntil([&] { return !session->HasUnsavedChanges(); }, "the selection saved"));
    ASSERT_TRUE(BackUpNow(app));
    const std::set<std::string> backedUp = BackedUp(*this);
    for (const std::string& name : extra) {
        EXPECT_EQ(1u, backedUp.count(name)) << name << " was not backed up";
    }

    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
    ExpectNoWarnings();
}

TEST_F(InstalledAdministrator, DISABLED_RestoresAFileFromTheRestoreTab) {
    ConfApp* app = Start({"/restore"});
    ASSERT_NE(nullptr, app);
    MainFrame* frame = app->Frame();
    auto* panel =
        dynamic_cast<brelloc::conf::RestorePanel*>(wxWindow::FindWindowByName("restore", frame));
    ASSERT_NE(nullptr, panel);
    ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && panel->HasBackups(); }, "the backups"))
        << panel->Message();
    const fs::path file = *FilesBelow(Tree()).begin();
    panel->OpenFolder(file.parent_path().string());
    const auto rowOf = [&](const fs::path& path) -> long {
        const auto& rows = panel->Rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].path == path.string()) {
                return static_cast<long>(i);
            }
        }
        return -1;
    };
    ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && rowOf(file) >= 0; }, "the file's row"));
    panel->FileList()->CheckItem(rowOf(file), true);
    ASSERT_EQ(1u, panel->Chosen().count(file.string()));

    const char* home = std::getenv("HOME");
    ASSERT_NE(nullptr, home);
    const fs::path target = fs::path(home) / "restored";
    fs::create_directories(target);
    panel->ElsewhereRadio()->SetValue(true);
    SendCommand(panel->ElsewhereRadio(), wxEVT_RADIOBUTTON, 1);
    panel->TargetText()->ChangeValue(target.string());
    Screenshot(frame, "installed/admin-restore");
    SendCommand(panel->RestoreButton(), wxEVT_BUTTON, 0);
    ASSERT_TRUE(PumpUntil([&] { return panel->Progress() != nullptr; }, "the restore dialog"))
        << panel->Message();
    brelloc::conf::RestoreProgressDialog* dialog = panel->Progress();
    ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the restore's end"));
    EXPECT_EQ(0, dialog->Result());
    brelloc::guitesting::Settle(dialog);
    Screenshot(dialog, "installed/admin-restore-done");
    // Landed whole; it keeps the owner and mode it was backed up with (the script compares its
    // bytes as root: the tree is root's).
    const fs::path restored = target / file.relative_path();
    std::error_code error;
    EXPECT_EQ(fs::file_size(file), fs::file_size(restored, error)) << restored << error.message();
    SendCommand(dialog->CloseButton(), wxEVT_BUTTON, 0);
    ASSERT_TRUE(PumpUntil([&] { return panel->Progress() == nullptr; }, "the dialog's end"));
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
}

// Local backup turned on in the Options tab, into a folder of root's: the service makes the store
// (root's and the administrators' group's, which this user may enter), the next backup fills it
// and makes its archive, and the page's links open both.
TEST_F(InstalledAdministrator, DISABLED_TurnsOnTheLocalBackupAndOpensItsFolders) {
    ConfApp* app = Start({});
    ASSERT_NE(nullptr, app);
    MainFrame* frame = app->Frame();
    auto* options = dynamic_cast<OptionsPanel*>(wxWindow::FindWindowByName("options", frame));
    ASSERT_NE(nullptr, options);
    brelloc::conf::LocalBackupPage* local = OpenLocalBackupPage(frame);
    ASSERT_NE(nullptr, local);
    ASSERT_FALSE(local->enabled->GetValue()) << "off until turned on here";
    local->enabled->SetValue(true);
    SendCommand(local->enabled, wxEVT_CHECKBOX, 1);
    ASSERT_TRUE(local->location->IsEnabled());
    local->location->SetValue(W(LocalBackupFolder()));
    SendCommand(options->SaveButton(), wxEVT_BUTTON, 0);
    ASSERT_TRUE(PumpUntil([&] { return !options->Model().AwaitingResults(); },
                          "the service's answer to the local backup location"));
    EXPECT_EQ("All changes are saved.", options->StatusText());
    const fs::path store = local->StoreFolder().utf8_string();
    const fs::path archive = local->ArchiveFolder().utf8_string();
    EXPECT_EQ(LocalBackupFolder(), store.parent_path().parent_path()) << store;
    std::error_code error;
    EXPECT_TRUE(fs::is_directory(store, error))
        << store << " made when the location was taken: " << error.message();
    EXPECT_TRUE(local->backupFolderLink->IsEnabled());

    ASSERT_TRUE(BackUpNow(app));
    // Seen again after the backup: the archive the local copy made has its link now.
    ClickButton(options->Pages().Button(OptionsPanel::kSchedulePage));
    ClickButton(options->Pages().Button(OptionsPanel::kLocalBackupPage));
    EXPECT_TRUE(local->backupFolderLink->IsEnabled());
    EXPECT_TRUE(local->archiveFolderLink->IsEnabled()) << archive;
    const fs::path file = *FilesBelow(Tree()).begin();
    EXPECT_EQ(fs::file_size(file), fs::file_size(store / file.relative_path(), error))
        << "the backed-up file copied to the store: " << error.message();
    brelloc::guitesting::Settle(frame);
    Screenshot(frame, "installed/admin-localbackup");

    std::vector<wxString> opened;
    brelloc::conf::SetFolderOpenerForTesting([&](const wxString& folder) {
        opened.push_back(folder);
        return true;
    });
    for (wxHyperlinkCtrl* link : {local->backupFolderLink, local->archiveFolderLink}) {
        wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
        link->GetEventHandler()->ProcessEvent(click);
    }
    brelloc::conf::SetFolderOpenerForTesting(nullptr);
    EXPECT_EQ((std::vector<wxString>{W(store), W(archive)}), opened);
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
    ExpectNoWarnings();
}

// A user outside the administrators' group: the program runs and reaches the service, shows
// nobody's file names, and says nothing of stores it may not open.
class InstalledPlainUser : public InstalledProgram {};

TEST_F(InstalledPlainUser, DISABLED_GetsEmptyViewsAndTheAdministratorsLinkWithoutStoreErrors) {
    ConfApp* app = Start({});
    ASSERT_NE(nullptr, app);
    MainFrame* frame = app->Frame();
    EXPECT_NE(nullptr, wxWindow::FindWindowByName("adminlink", frame))
        << "the way to an administrator's rights is offered";
    auto* session = dynamic_cast<brelloc::conf::SelectionSession*>(frame->GetClientObject());
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(PumpUntil([&] { return session->Loaded(); }, "the selection's load"));
    EXPECT_EQ(0, session->Totals().files) << "no file of the selection is named to this user";
    ShowTab(frame, TabId::Files, "plain-files");
    auto* history =
        dynamic_cast<brelloc::gui::HistoryPanel*>(wxWindow::FindWindowByName("history", frame));
    ASSERT_NE(nullptr, history);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::History)));
    ASSERT_TRUE(PumpUntil([&] { return history->Idle(); }, "the history read"));
    EXPECT_EQ(0, history->Jobs()->GetItemCount());
    ShowTab(frame, TabId::History, "plain-history");
    ShowTab(frame, TabId::Options, "plain-options");
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
    ExpectNoStoreErrors();
}

// The local backup an administrator turned on: its settings show, locked, without a word of
// stores this user may not open, and no link leads into its folders (root's and the
// administrators' group's), which name every user's files.
TEST_F(InstalledPlainUser, DISABLED_SeesTheLocalBackupLockedWithoutLinksIntoItsFolders) {
    ConfApp* app = Start({});
    ASSERT_NE(nullptr, app);
    MainFrame* frame = app->Frame();
    brelloc::conf::LocalBackupPage* local = OpenLocalBackupPage(frame);
    ASSERT_NE(nullptr, local);
    EXPECT_TRUE(local->enabled->GetValue()) << "turned on by the administrator before";
    EXPECT_EQ(W(LocalBackupFolder()), local->location->GetValue());
    EXPECT_EQ(LocalBackupFolder(),
              fs::path(local->StoreFolder().utf8_string()).parent_path().parent_path())
        << "the folders are named, only not opened";
    for (wxWindow* control :
         std::vector<wxWindow*>{local->enabled, local->location, local->archiveLimit.box,
                                local->purge, local->backupFolderLink, local->archiveFolderLink}) {
        EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    }
    EXPECT_FALSE(local->locationStatus->IsShown()) << local->locationStatus->GetLabel();
    brelloc::guitesting::Settle(frame);
    Screenshot(frame, "installed/plain-localbackup");
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
    ExpectNoStoreErrors();
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::milliseconds longestStall{0};
    return brelloc::guitesting::RunWindowTests(argc, argv, nullptr, longestStall);
}
