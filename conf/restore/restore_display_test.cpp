// The restore and history tabs on a virtual display, against the real service signed in to the
// account and storage test services: two backups of a small tree with an edit between them,
// then, in the program, a browse to the edited file, its older version and a whole folder
// chosen, a search, and a restore into another folder; the restored bytes are the versions'.
// The History tab then lists both backups and the restore with their files. Every page and
// dialog leaves a screenshot in screenshots/conf/restore/ and screenshots/conf/history/.
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/popupwin.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/options/error_dialog.h"
#include "conf/restore/date_combo.h"
#include "conf/restore/restore_panel.h"
#include "conf/restore/restore_progress.h"
#include "conf/restore/shown_window.h"
#include "conf/restore/verify_dialog.h"
#include "conf/shellitems/item_look.h"
#include "conf/wizard/token_refresh.h"
#include "gui/address/error_help.h"
#include "gui/format/display_format.h"
#include "gui/history/history_panel.h"
#include "gui/history/history_text.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/alert_box.h"
#include "gui/widgets/stall_probe.h"
#include "platform/locations.h"
#include "service/db/db_test_support.h"
#include "service/db/manifest_fixture.h"
#include "service/db/restore_queue.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/state_database.h"
#include "service/pipe/pipe_events.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/cachesettings.h"
#include "testing/support/beside_program.h"
#include "testing/support/recording_opener.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::ConfApp;
using brelloc::conf::ItemKind;
using brelloc::conf::ItemLookOf;
using brelloc::conf::MainFrame;
using brelloc::conf::RestorePanel;
using brelloc::conf::RestoreProgressDialog;
using brelloc::conf::TabId;
using brelloc::gui::HistoryPanel;
using brelloc::guitesting::ClickButton;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::readWhole;
using testing_support::writeWhole;

// A click on a native button, as the toolkit reports it.
void Press(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

void Choose(wxRadioButton* radio) {
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

long RowOf(const RestorePanel& panel, const wxString& path) {
    const auto& rows = panel.Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].path == path) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// A click on a column's header, as the toolkit reports it.
void ClickHeader(wxListCtrl* list, int column) {
    wxListEvent event(wxEVT_LIST_COL_CLICK, list->GetId());
    event.SetEventObject(list);
    event.m_col = column;
    list->GetEventHandler()->ProcessEvent(event);
}

void Select(wxListCtrl* list, long row) {
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

// The sign-in dialog on screen, if any.
brelloc::conf::RefreshTokenDialog* ShownSignIn() {
    return brelloc::conf::ShownWindow<brelloc::conf::RefreshTokenDialog>();
}

// A restore asks for the account's password first (an OAuth brand); `password` empty: cancelled.
void SignInForTheRestore(const wxString& password, const char* screenshot = nullptr) {
    ASSERT_TRUE(PumpUntil([] { return ShownSignIn() != nullptr; }, "the sign-in for the restore"));
    brelloc::conf::RefreshTokenDialog* form = ShownSignIn();
    EXPECT_TRUE(form->GetPassword().empty()) << "no password is kept between restores";
    // The name is the service's sealed value: filled in only where this user may unseal it.
    if (form->GetUserName().empty()) {
        auto* user = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("user", form));
        ASSERT_NE(user, nullptr);
        user->SetValue("demo@example.com");
    }
    EXPECT_EQ(form->GetUserName(), "demo@example.com");
    if (screenshot != nullptr) {
        Settle(form);
        Screenshot(form, screenshot);
    }
    if (password.empty()) {
        Press(form->FindWindow(wxID_CANCEL));
        return;
    }
    auto* box = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("password", form));
    ASSERT_NE(box, nullptr);
    box->SetValue(password);
    Press(form->FindWindow(100));
}

// The Restore tab's page, once it is there: it comes with the first backed-up file. Null when
// it does not come.
RestorePanel* RestoreTab(MainFrame* frame) {
    RestorePanel* panel = nullptr;
    const bool came = PumpUntil(
        [&] {
            panel = dynamic_cast<RestorePanel*>(wxWindow::FindWindowByName("restore", frame));
            return panel != nullptr;
        },
        "the Restore tab");
    return came ? panel : nullptr;
}

class RestoreAndHistory : public brelloc::guitesting::ProgramWithService {
protected:
    // The service keeps the hashes taken at backup time: the tab offers verification.
    RestoreAndHistory()
        : ProgramWithService(BRELLOCSVC_PATH, "('options.savebackuptimehashes', '1', 0)") {}

    // Two backups from the command line, `edit` made between them, the second with a backup
    // time of its own; false (a failure) when either does not end.
    [[nodiscard]] bool BackUpTwice(ConfApp& app, const std::function<void()>& edit) {
        auto backups = std::make_shared<int>(0);
        app.Bind(wxEVT_PIPE_MESSAGE, [backups](wxPipeMessageEvent& event) {
            event.Skip();
            if (event.GetMessage() != nullptr &&
                event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_FINISH_BACKUP) {
                ++*backups;
            }
        });
        if (service->Cli({"/backup"}) != 0) {
            ADD_FAILURE() << service->CliOutput();
            return false;
        }
        if (!PumpUntil([&] { return *backups == 1; }, "the first backup's end")) {
            return false;
        }
        const std::time_t firstDone = std::time(nullptr);
        if (!PumpUntil([&] { return std::time(nullptr) > firstDone + 1; }, "a new second")) {
            return false;
        }
        edit();
        if (service->Cli({"/backup"}) != 0) {
            ADD_FAILURE() << service->CliOutput();
            return false;
        }
        return PumpUntil([&] { return *backups == 2; }, "the second backup's end");
    }
};

TEST_F(RestoreAndHistory, BrowsePickAnOlderVersionAndAFolderRestoreElsewhereAndSeeTheHistory) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    std::string pattern = (fs::path(home) / "restore-tree.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tree = pattern;
    const std::string first = "the first words of a.txt\n" + testing_support::patterned(70000);
    const std::string second = "a.txt as edited later\n" + testing_support::patterned(50000);
    const std::string inSub = "b.txt, never changed\n" + testing_support::patterned(9000);
    fs::create_directories(tree / "sub");
    writeWhole(tree / "a.txt", first);
    writeWhole(tree / "sub" / "b.txt", inSub);
    writeWhole(tree / "sub" / "odd:name", "a colon is part of a name\n");

    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(SelectForBackup(tree, "Tree", "{5a3e1c00-0000-4000-8000-000000000056}"));

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/restore"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
        MainFrame* frame = app->Frame();
        // An OAuth brand: a restore renews the service's restore token with the password first.
        BrandedSettingsDefaults brand = GetBrandedSettingsDefaults();
        brand.oauthHost = "oauth.example";
        SetBrandedSettingsDefaults(brand);
        auto* history = dynamic_cast<HistoryPanel*>(wxWindow::FindWindowByName("history", frame));
        ASSERT_NE(history, nullptr);

        ASSERT_TRUE(BackUpTwice(*app, [&] { writeWhole(tree / "a.txt", second); }));
        RestorePanel* panel = RestoreTab(frame);
        ASSERT_NE(panel, nullptr);

        // Both points in time, and the root of what was backed up.
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Restore)));
        ASSERT_TRUE(PumpUntil(
            [&] {
                return panel->Idle() && panel->HasBackups() && panel->BackupTimes().size() >= 2;
            },
            "both backups in the tab"))
            << panel->Message() << " backups " << panel->BackupTimes().size() << " has "
            << panel->HasBackups() << " idle " << panel->Idle() << "\n"
            << readWhole(service->root() / "stderr.txt").substr(0, 20000);
        EXPECT_EQ(panel->ViewTime(), brelloc::conf::kLatest);
        ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && !panel->Rows().empty(); },
                              "the root's folders"));
        Screenshot(frame, "conf/restore/root");

        // The tree's folder: the edited file at its newest version, the folder beside it.
        panel->OpenFolder(tree.string());
        ASSERT_TRUE(PumpUntil(
            [&] { return panel->Idle() && RowOf(*panel, (tree / "a.txt").string()) >= 0; },
            "the tree's folder"));
        EXPECT_EQ(panel->CurrentFolder(), tree.string());
        {
            // The folders opened on the way show their open icons, the folder itself its closed.
            wxTreeCtrl& folders = *panel->Tree();
            const wxTreeItemId item = folders.GetSelection();
            const wxTreeItemId parent = folders.GetItemParent(item);
            ASSERT_TRUE(parent.IsOk() && folders.IsExpanded(parent));
            const int opened = folders.GetItemImage(parent, wxTreeItemIcon_Expanded);
            EXPECT_EQ(ItemLookOf(tree.parent_path().string(), ItemKind::Folder).openIcon,
                      opened >= 0 ? opened : folders.GetItemImage(parent));
            EXPECT_EQ(ItemLookOf(tree.string(), ItemKind::Folder).icon, folders.GetItemImage(item));
        }
        const long aRow = RowOf(*panel, (tree / "a.txt").string());
        const long subRow = RowOf(*panel, (tree / "sub").string());
        ASSERT_GE(subRow, 0);
        EXPECT_TRUE(panel->Rows()[subRow].folder);
        const std::int64_t newerSize = panel->Rows()[aRow].version.filesize;
        Screenshot(frame, "conf/restore/folder");

        // Sorted by size, largest first after a second click; the folder stays on top.
        ClickHeader(panel->FileList(), 1);
        ClickHeader(panel->FileList(), 1);
        ASSERT_EQ(panel->Rows().size(), 2u);
        EXPECT_TRUE(panel->Rows()[0].folder);
        ClickHeader(panel->FileList(), 0);  // back to names
        EXPECT_EQ(RowOf(*panel, (tree / "a.txt").string()), aRow);

        // The file's versions: the older one chosen.
        Select(panel->FileList(), aRow);
        ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && panel->ShownVersions().size() == 2; },
                              "the file's two versions"));
        const auto older = panel->ShownVersions()[1];
        EXPECT_GT(older.filesize, newerSize) << "the first a.txt was the longer one";
        Select(panel->VersionList(), 1);
        Settle(frame);
        ASSERT_EQ(panel->Chosen().count((tree / "a.txt").string()), 1u);
        EXPECT_EQ(panel->Chosen().at((tree / "a.txt").string()).time, older.backuptime);
        EXPECT_TRUE(panel->FileList()->IsItemChecked(aRow));
        Screenshot(frame, "conf/restore/versions");

        // A whole folder.
        panel->FileList()->CheckItem(subRow, true);
        ASSERT_EQ(panel->Chosen().count((tree / "sub").string()), 1u);
        EXPECT_TRUE(panel->Chosen().at((tree / "sub").string()).folder);

        // A search by part of a name.
        panel->SearchText()->ChangeValue("B.tx");
        Press(panel->SearchButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && panel->Rows().size() == 1; },
                              "the search's result"));
        EXPECT_EQ(panel->Rows()[0].path, (tree / "sub" / "b.txt").string());
        // The path drawn keeps the file's name in view, however narrow the column.
        EXPECT_TRUE(panel->FileList()->GetItemText(0, 0).EndsWith("/b.txt"))
            << panel->FileList()->GetItemText(0, 0);
        Screenshot(frame, "conf/restore/search");

        // The point-in-time view of the folder: backups less than five minutes apart are one
        // point, the later one (the older version is the versions list's to offer).
        panel->SearchText()->ChangeValue(wxEmptyString);
        Press(panel->SearchButton());
        Choose(panel->ByDateRadio());
        EXPECT_TRUE(panel->DatePicker()->IsEnabled());
        ASSERT_EQ(panel->TimeChoice()->GetCount(), 1u);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return panel->Idle() && panel->ViewTime() == panel->BackupTimes().back() &&
                       RowOf(*panel, (tree / "a.txt").string()) >= 0;
            },
            "the folder at the chosen point"));
        Settle(frame);
        Screenshot(frame, "conf/restore/by-date");
        Choose(dynamic_cast<wxRadioButton*>(panel->ByDateRadio()->GetPrevSibling()));

        // Restored into another folder.
        const fs::path target = fs::path(home) / "restored";
        Choose(panel->ElsewhereRadio());
        panel->TargetText()->ChangeValue(target.string());
        fs::create_directories(target);
        // Without the sign-in nothing is queued.
        Press(panel->RestoreButton());
        SignInForTheRestore(wxString(), "conf/restore/sign-in");
        ASSERT_TRUE(PumpUntil([&] { return panel->RestoreButton()->IsEnabled(); }, "no restore"));
        EXPECT_EQ(panel->LastRestoreId(), -1);
        EXPECT_EQ(panel->Message(), "The restore was not requested: the sign-in was cancelled.");
        Press(panel->RestoreButton());
        SignInForTheRestore("demo");
        ASSERT_TRUE(PumpUntil([&] { return panel->Progress() != nullptr; }, "the restore dialog"))
            << panel->Message();
        brelloc::conf::RestoreProgressDialog* dialog = panel->Progress();
        Screenshot(dialog, "conf/restore/progress");
        ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the restore's end"));
        EXPECT_EQ(dialog->Result(), 0);
        Settle(dialog);
        Screenshot(dialog, "conf/restore/progress-done");
        const fs::path restoredTree = target / tree.relative_path();
        EXPECT_EQ(readWhole(restoredTree / "a.txt"), first) << "the older version, byte for byte";
        EXPECT_EQ(readWhole(restoredTree / "sub" / "b.txt"), inSub);
        EXPECT_EQ(readWhole(restoredTree / "sub" / "odd:name"), "a colon is part of a name\n");
        EXPECT_FALSE(fs::exists(restoredTree / "b.txt"));
        EXPECT_EQ(readWhole(tree / "a.txt"), second) << "the original stays as it was";
        Press(dialog->CloseButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->Progress() == nullptr; }, "the dialog's end"));

        // The same choice to where it came from, replacing what is there: a.txt goes back to
        // its first words, the folder's files stay as they are.
        Choose(panel->OriginRadio());
        panel->OverwriteBox()->SetValue(true);
        const std::int64_t firstId = panel->LastRestoreId();
        Press(panel->RestoreButton());
        SignInForTheRestore("demo");
        ASSERT_TRUE(PumpUntil(
            [&] { return panel->Progress() != nullptr && panel->LastRestoreId() > firstId; },
            "the second restore's dialog"))
            << panel->Message();
        dialog = panel->Progress();
        ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the second restore's end"));
        EXPECT_EQ(dialog->Result(), 0);
        EXPECT_EQ(readWhole(tree / "a.txt"), first) << "the older version, back in place";
        EXPECT_EQ(readWhole(tree / "sub" / "b.txt"), inSub);
        Press(dialog->CloseButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->Progress() == nullptr; }, "the dialog's end"));

        // Verification: every version backed up comes back as it was hashed then.
        // The storage service holds its answers while the progress is shot: a restore that
        // ended during the shot would take the dialog away under it.
        ASSERT_NE(panel->VerifyButton(), nullptr);
        services->storage().faults(R"([{"method": "GET", "delay_ms": 10000, "count": 100000}])");
        Press(panel->VerifyButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->VerifyProgress() != nullptr; },
                              "the verification's restore"))
            << panel->Message();
        Screenshot(panel->VerifyProgress(), "conf/restore/verify-progress");
        services->storage().faults("[]");
        ASSERT_TRUE(PumpUntil([&] { return panel->VerifyResult() != nullptr; },
                              "the verification's result"))
            << panel->Message();
        {
            brelloc::conf::VerifyResultDialog* result = panel->VerifyResult();
            Settle(result);
            Screenshot(result, "conf/restore/verify-result");
            EXPECT_EQ(result->Summary().good, 3) << panel->Message();
            EXPECT_EQ(result->Summary().bad, 0);
            EXPECT_EQ(result->Summary().notRestored, 0);
            EXPECT_FALSE(frame->IsEnabled()) << "the verification's dialogs are modal";
            EXPECT_TRUE(PumpUntil([&] { return panel->VerifyProgress() == nullptr; },
                                  "the wait's end with the restore's"));
            Press(result->CloseButton());
        }
        ASSERT_TRUE(PumpUntil([&] { return panel->VerifyResult() == nullptr; }, "its end"));
        EXPECT_TRUE(frame->IsEnabled());
        // Verified: nothing waits for the next run.
        Press(panel->VerifyButton());
        ASSERT_TRUE(PumpUntil([&] { return !panel->Verifying(); }, "the second verification"));
        EXPECT_EQ(panel->Message(), "No backed-up file waits to be verified.");

        // A restore that fails checks nothing: the versions stay to verify.
        const fs::path hashes = service->dataFolder() / "backuptimehashes.dat";
        testing_support::sqliteShell(
            hashes, "UPDATE hashes SET restorehash = NULL WHERE filename LIKE '%b.txt'");
        services->storage().faults(R"([{"method": "GET", "status": 403, "count": 100000}])");
        Press(panel->VerifyButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->VerifyError() != nullptr; },
                              "the failed verification's error"))
            << panel->Message();
        services->storage().faults("[]");
        EXPECT_EQ(panel->VerifyResult(), nullptr) << "no summary after a failed restore";
        EXPECT_FALSE(panel->Verifying());
        EXPECT_EQ(
            testing_support::sqliteShell(
                hashes,
                "SELECT count(*) FROM hashes WHERE restorehash IS NULL AND filename LIKE '%b.txt'"),
            "1\n");
        Settle(panel->VerifyError());
        Screenshot(panel->VerifyError(), "conf/restore/verify-failed");
        Press(panel->VerifyError()->ok);
        ASSERT_TRUE(PumpUntil([&] { return panel->VerifyError() == nullptr; }, "its end"));
        EXPECT_TRUE(frame->IsEnabled());

        // The history: both backups and the restore, each with its files.
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::History)));
        history->Refresh(true);
        ASSERT_TRUE(PumpUntil([&] { return history->Idle() && history->EntryCount() >= 3; },
                              "two backups and a restore in the history"))
            << history->EntryCount();
        const long entries = static_cast<long>(history->EntryCount());
        ASSERT_TRUE(PumpUntil(
            [&] {
                history->Jobs()->RefreshItems(0, entries - 1);
                Settle(frame);
                for (long row = 0; row < entries; ++row) {
                    if (!history->EntryAt(row)) {
                        return false;
                    }
                }
                return history->Idle();
            },
            "the history's rows"));
        // Newest first. Start times are whole seconds: the restore may share its second with
        // the backup before it, and either may then come first.
        long restoreRow = -1;
        long backupRow = -1;
        int backupsListed = 0;
        for (long row = 0; row < entries; ++row) {
            const auto entry = history->EntryAt(row);
            if (entry->type == 4) {
                if (restoreRow < 0) {
                    restoreRow = row;  // the newest restore
                }
            } else if (entry->filesTransferred > 0) {
                // The backups that sent files; the first of them sent all three.
                ++backupsListed;
                backupRow = row;
            }
            if (row > 0) {
                EXPECT_LE(entry->startDate, history->EntryAt(row - 1)->startDate) << row;
            }
        }
        ASSERT_GE(restoreRow, 0);
        EXPECT_EQ(history->EntryAt(restoreRow)->startDate, history->EntryAt(0)->startDate)
            << "the restore is the newest";
        EXPECT_EQ(history->EntryAt(restoreRow)->files, 3);
        EXPECT_GE(backupsListed, 2) << "both backups";
        Select(history->Jobs(), restoreRow);
        ASSERT_TRUE(PumpUntil(
            [&] {
                Settle(frame);
                return history->Idle() && history->RestoreFiles()->IsShown() &&
                       history->RestoreFiles()->GetItemCount() == 3;
            },
            "the restore's files"));
        Screenshot(frame, "conf/history/restore");
        ASSERT_GE(backupRow, 0);
        Select(history->Jobs(), backupRow);
        ASSERT_TRUE(PumpUntil(
            [&] {
                Settle(frame);
                return history->Idle() && history->BackupFiles()->IsShown() &&
                       history->BackupFiles()->GetItemCount() == 3;
            },
            "the first backup's files"));
        Screenshot(frame, "conf/history/backup");

        // Oldest first after a click on the start column: a backup leads, and the job selected
        // is selected again in its new row.
        const std::int64_t selectedId = history->EntryAt(backupRow)->id;
        ClickHeader(history->Jobs(), 0);
        ASSERT_TRUE(PumpUntil(
            [&] {
                history->Jobs()->RefreshItems(0, entries - 1);
                Settle(frame);
                return history->Idle() && history->EntryAt(0) != nullptr;
            },
            "the history oldest first"));
        EXPECT_NE(history->EntryAt(0)->type, 4);
        const long reselected =
            history->Jobs()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        ASSERT_GE(reselected, 0);
        ASSERT_NE(history->EntryAt(reselected), nullptr);
        EXPECT_EQ(selectedId, history->EntryAt(reselected)->id) << "row " << reselected;
        Screenshot(frame, "conf/history/oldest-first");

        // Clearing is an administrator's request to the service; this user runs in the admin
        // group here (another user's refusal is the service's tests'). The list empties.
        Press(history->ClearButton());
        ASSERT_TRUE(PumpUntil(
            [&] {
                return history->ClearText() == "The history was cleared." && history->Idle() &&
                       history->EntryCount() == 0 && history->BackupFiles()->GetItemCount() == 0;
            },
            "the cleared history"))
            << history->ClearText() << " " << history->EntryCount();
        Settle(frame);
        Screenshot(frame, "conf/history/cleared");

        // Column widths are kept for the next start.
        panel->FileList()->SetColumnWidth(0, 321);
        history->Jobs()->SetColumnWidth(1, 99);
        std::printf("longest GUI-thread stall: %lld ms\n",
                    static_cast<long long>(app->Probe().Longest().count()));

        ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
        SettingsSection* cache = CacheSettings::Section();
        ASSERT_NE(cache, nullptr);
        EXPECT_TRUE(cache->GetString("restorefilecolumns", "", true).StartsWith("321,"));
        EXPECT_TRUE(
            cache->GetString("historylistcolumns", "", true).AfterFirst(',').StartsWith("99,"));
        EXPECT_EQ(0, app->OnExit());
    }
}

// What the service knows and what else is queued decide what a restore from the tab does: the
// newest version when it is good, else the newest good one; the mobile rules in force refuse,
// limit or question it before anything is queued; and Cancel in its dialog ends that request
// alone, while another client's restore goes on.
// A suite of its own: one program object per process.
class RestoreChecksAndCancel : public RestoreAndHistory {};

TEST_F(RestoreChecksAndCancel, InvalidVersionsMobileRulesAndCancelOfOneQueuedRequest) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    std::string pattern = (fs::path(home) / "rules-tree.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tree = pattern;
    const std::string good = "a.txt as first backed up\n" + testing_support::patterned(30000);
    const std::string damaged = "a.txt as backed up later\n" + testing_support::patterned(20000);
    const std::string other = "b.txt\n" + testing_support::patterned(40000);
    writeWhole(tree / "a.txt", good);
    writeWhole(tree / "b.txt", other);

    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(SelectForBackup(tree, "Tree", "{5a3e1c00-0000-4000-8000-000000000057}"));
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/restore"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
    MainFrame* frame = app->Frame();
    BrandedSettingsDefaults brand = GetBrandedSettingsDefaults();
    brand.oauthHost.clear();  // no sign-in before a restore here
    SetBrandedSettingsDefaults(brand);
    ASSERT_TRUE(BackUpTwice(*app, [&] { writeWhole(tree / "a.txt", damaged); }));
    RestorePanel* panel = RestoreTab(frame);
    ASSERT_NE(panel, nullptr);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Restore)));
    ASSERT_TRUE(PumpUntil(
        [&] { return panel->Idle() && panel->HasBackups() && panel->BackupTimes().size() >= 2; },
        "both backups in the tab"));

    // The service learnt that the newest a.txt is damaged.
    panel->OpenFolder(tree.string());
    ASSERT_TRUE(
        PumpUntil([&] { return panel->Idle() && RowOf(*panel, (tree / "a.txt").string()) >= 0; },
                  "the tree's folder"));
    Select(panel->FileList(), RowOf(*panel, (tree / "a.txt").string()));
    ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && panel->ShownVersions().size() == 2; },
                          "a.txt's two versions"));
    const fs::path state = service->dataFolder() / "state.dat";
    const std::uint32_t newest = panel->ShownVersions()[0].backuptime;
    const std::uint32_t older = panel->ShownVersions()[1].backuptime;
    testing_support::sqliteShell(
        state, "INSERT INTO invalid_files (filename, version_id) VALUES ('" +
                   (tree / "a.txt").string() + "', '" + std::to_string(newest) + "')");
    // Found as the good version.
    panel->SearchText()->ChangeValue("a.t?t");
    Press(panel->SearchButton());
    ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && panel->Rows().size() == 1; },
                          "the search's result"));
    EXPECT_EQ(panel->Rows()[0].version.backuptime, older);
    Settle(frame);
    Screenshot(frame, "conf/restore/search-pattern-valid-version");
    panel->SearchText()->ChangeValue(wxEmptyString);
    Press(panel->SearchButton());

    // Chosen in the latest view and restored: the good version lands.
    panel->OpenFolder(tree.string());
    ASSERT_TRUE(
        PumpUntil([&] { return panel->Idle() && RowOf(*panel, (tree / "a.txt").string()) >= 0; },
                  "the tree's folder again"));
    panel->FileList()->CheckItem(RowOf(*panel, (tree / "a.txt").string()), true);
    const fs::path target = fs::path(home) / "rules-restored";
    fs::create_directories(target);
    Choose(panel->ElsewhereRadio());
    panel->TargetText()->ChangeValue(target.string());
    Press(panel->RestoreButton());
    ASSERT_TRUE(PumpUntil([&] { return panel->Progress() != nullptr; }, "the restore dialog"))
        << panel->Message();
    brelloc::conf::RestoreProgressDialog* dialog = panel->Progress();
    ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the restore's end"));
    EXPECT_EQ(dialog->Result(), 0);
    EXPECT_EQ(readWhole(target / tree.relative_path() / "a.txt"), good);
    Press(dialog->CloseButton());
    ASSERT_TRUE(PumpUntil([&] { return panel->Progress() == nullptr; }, "the dialog's end"));

    // A roaming mobile link and the rules for it, in the service's configuration.
    panel->SetMobileLinkForTesting([] {
        MobileBroadbandState link("/nonexistent");
        link.live = true;
        link.carrier = 2;
        link.bearer = 4;
        return link;
    });
    const fs::path conf = service->root() / "etc/brelloc/conf.dat";
    const auto rule = [&](const std::string& columns) {
        testing_support::sqliteShell(
            conf,
            "DELETE FROM network_rules; INSERT INTO network_rules (guid, cascade, "
            "locked_priority, priority, carrier, bearer, allow_auto_backups, allow_manual_backups, "
            "warn_manual_backups, allow_restores, warn_restores, "
            "disallow_restores_larger_than) VALUES ('{roaming}', 0, 0, 1, 'roaming', "
            "'GPRS;EDGE;3G;HSDPA', 1, 1, 0, " +
                columns + ")");
    };
    const auto requests = [&] {
        return testing_support::sqliteShell(state, "SELECT count(*) FROM restores");
    };
    const std::string before = requests();
    struct Case {
        const char* columns;  // allow, warn, limit
        int answer;
        const char* screenshot;
        const char* message;  // the box's, with its branding text
        bool queued;
    } cases[] = {
        {"0, 0, NULL", wxID_OK, "conf/restore/rule-refuses",
         "Restores are not allowed on this network.", false},
        {"1, 0, 1000", wxID_OK, "conf/restore/rule-limit",
         "The restore is larger than this network allows.", false},
        {"1, 1, NULL", wxID_NO, "conf/restore/rule-asks",
         "This network is metered. Restore anyway?", false},
        {"1, 1, 1000000", wxID_YES, nullptr, "This network is metered. Restore anyway?", true},
    };
    for (const Case& c : cases) {
        rule(c.columns);
        std::vector<wxString> asked;
        brelloc::gui::AlertBox::SetAnswerForTesting([&](brelloc::gui::AlertBox& box) {
            asked.push_back(box.Message());
            if (c.screenshot != nullptr) {
                Settle(&box);
                Screenshot(&box, c.screenshot);
            }
            return c.answer;
        });
        const std::int64_t last = panel->LastRestoreId();
        Press(panel->RestoreButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && panel->RestoreButton()->IsEnabled(); },
                              "the answer"))
            << c.columns;
        brelloc::gui::AlertBox::SetAnswerForTesting(nullptr);
        EXPECT_EQ(asked, std::vector<wxString>{c.message}) << c.columns;
        EXPECT_EQ(panel->LastRestoreId() != last, c.queued) << c.columns;
        if (!c.queued) {
            EXPECT_EQ(requests(), before) << "nothing queued: " << c.columns;
        }
        if (RestoreProgressDialog* shown = panel->Progress()) {
            ASSERT_TRUE(PumpUntil([&] { return shown->Finished(); }, "the restore's end"));
            Press(shown->CloseButton());
        }
    }
    testing_support::sqliteShell(conf, "DELETE FROM network_rules");
    panel->SetMobileLinkForTesting(nullptr);

    // Another client's restore runs (held by the storage service) while the tab's waits behind
    // it; Cancel ends the tab's request only, and it never runs.
    services->storage().faults(R"([{"method": "GET", "delay_ms": 4000, "count": 100000}])");
    const fs::path cliTarget = fs::path(home) / "cli-restored-b.txt";
    ASSERT_EQ(0, service->Cli({"/restore", (tree / "b.txt").string(), "-1", cliTarget.string()}))
        << service->CliOutput();
    const std::string cliId =
        testing_support::sqliteShell(state, "SELECT max(restore_id) FROM restores");
    ASSERT_TRUE(PumpUntil(
        [&] {
            return testing_support::sqliteShell(
                       state, "SELECT start_time IS NOT NULL FROM restores WHERE restore_id=" +
                                  cliId) == "1\n";
        },
        "the other client's restore running"));
    panel->OpenFolder(tree.string());
    ASSERT_TRUE(
        PumpUntil([&] { return panel->Idle() && RowOf(*panel, (tree / "b.txt").string()) >= 0; },
                  "the tree's folder once more"));
    panel->FileList()->CheckItem(RowOf(*panel, (tree / "a.txt").string()), false);
    panel->FileList()->CheckItem(RowOf(*panel, (tree / "b.txt").string()), true);
    const std::int64_t last = panel->LastRestoreId();
    Press(panel->RestoreButton());
    ASSERT_TRUE(
        PumpUntil([&] { return panel->Progress() != nullptr && panel->LastRestoreId() != last; },
                  "the queued restore's dialog"));
    dialog = panel->Progress();
    const std::string mine = std::to_string(panel->LastRestoreId());
    Press(dialog->CloseButton());
    EXPECT_TRUE(dialog->Cancelling());
    Settle(dialog);
    Screenshot(dialog, "conf/restore/progress-cancelling");
    ASSERT_TRUE(PumpUntil([&] { return panel->Progress() == nullptr; }, "the cancelled dialog"));
    EXPECT_EQ(
        testing_support::sqliteShell(
            state, "SELECT end_time IS NOT NULL, result FROM restores WHERE restore_id=" + mine),
        "1|-9\n")
        << "ended before it ran";
    EXPECT_EQ(testing_support::sqliteShell(
                  state, "SELECT end_time IS NULL FROM restores WHERE restore_id=" + cliId),
              "1\n")
        << "the other client's restore goes on";
    services->storage().faults("[]");
    ASSERT_TRUE(PumpUntil(
        [&] {
            return testing_support::sqliteShell(
                       state,
                       "SELECT result FROM restores WHERE end_time IS NOT NULL AND "
                       "restore_id=" +
                           cliId) == "0\n";
        },
        "the other client's restore done"));
    EXPECT_EQ(readWhole(cliTarget), other);
    EXPECT_FALSE(fs::exists(target / tree.relative_path() / "b.txt"))
        << "the cancelled one never ran";

    // A restore the storage service refuses fails: the history shows its result as a link, the
    // pointer over it the error's words; its files show where they were to go and from where.
    services->storage().faults(R"([{"method": "GET", "status": 403, "count": 100000}])");
    Press(panel->RestoreButton());
    ASSERT_TRUE(
        PumpUntil([&] { return panel->Progress() != nullptr && panel->LastRestoreId() > last; },
                  "the refused restore's dialog"));
    dialog = panel->Progress();
    ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the refused restore's end"));
    EXPECT_NE(dialog->Result(), 0);
    Press(dialog->CloseButton());
    services->storage().faults("[]");
    auto* history = dynamic_cast<HistoryPanel*>(wxWindow::FindWindowByName("history", frame));
    ASSERT_NE(history, nullptr);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::History)));
    history->Refresh(true);
    long failed = -1;
    long backup = -1;
    ASSERT_TRUE(PumpUntil(
        [&] {
            const long count = history->Jobs()->GetItemCount();
            if (count > 0) {
                history->Jobs()->RefreshItems(0, count - 1);
            }
            Settle(frame);
            for (long row = 0; row < count; ++row) {
                const auto entry = history->EntryAt(row);
                if (entry && entry->type == 4 && entry->result != 0 && entry->result != -9) {
                    failed = row;
                }
                if (entry && entry->type != 4 && entry->filesTransferred > 0) {
                    backup = row;
                }
            }
            return history->Idle() && failed >= 0 && backup >= 0;
        },
        "the failed restore and a backup in the history"));
    EXPECT_EQ(history->Jobs()->GetItemText(failed, 6), "") << "a restore prepares nothing";
    // The pointer rests on the failed result: after the tip's delay the error's words show
    // below it; a press there opens the help for the error and selects the row.
    testing_support::RecordingOpener opener(fs::path(std::getenv("HOME")) / "history-help");
    wxRect cell;
    ASSERT_TRUE(history->Jobs()->GetSubItemRect(failed, 3, cell));
    const wxPoint onScreen = history->Jobs()->ClientToScreen(cell.GetPosition() + wxPoint(8, 4));
    wxUIActionSimulator pointer;
    ASSERT_TRUE(pointer.MouseMove(onScreen));
    ASSERT_TRUE(PumpUntil([&] { return history->FailureTipWindow().IsShown(); },
                          "the tip over the failed result"));
    const auto failedEntry = history->EntryAt(failed);
    ASSERT_TRUE(failedEntry);
    EXPECT_EQ(history->FailureTip(), brelloc::gui::HistoryFailureText(failedEntry->result));
    const wxPoint tipAt = history->FailureTipWindow().Window()->GetScreenPosition();
    EXPECT_EQ(tipAt.x, onScreen.x);
    EXPECT_GT(tipAt.y, onScreen.y) << "clear of the pointer";
    Settle(frame);
    // The tip is a window of its own, over the frame.
    brelloc::guitesting::ScreenshotOfScreen(
        frame->GetScreenRect().Union(history->FailureTipWindow().Window()->GetScreenRect()),
        "conf/history/failed-result");
    // It follows the pointer along the cell.
    ASSERT_TRUE(pointer.MouseMove(onScreen + wxPoint(30, 0)));
    ASSERT_TRUE(PumpUntil(
        [&] { return history->FailureTipWindow().Window()->GetScreenPosition().x == tipAt.x + 30; },
        "the tip following the pointer"));
    ASSERT_TRUE(pointer.MouseClick());
    ASSERT_TRUE(PumpUntil([&] { return !opener.Opened().empty(); }, "the error's help opened"));
    EXPECT_EQ(opener.Opened().front(),
              brelloc::gui::GetErrorHelpText(failedEntry->result).ToStdString());
    EXPECT_TRUE(history->Jobs()->GetItemState(failed, wxLIST_STATE_SELECTED) != 0);
    // Off the list, the tip goes.
    ASSERT_TRUE(pointer.MouseMove(frame->GetScreenPosition() + wxPoint(5, 5)));
    ASSERT_TRUE(PumpUntil([&] { return !history->FailureTipWindow().IsShown(); },
                          "the tip gone with the pointer"));
    Select(history->Jobs(), failed);
    ASSERT_TRUE(PumpUntil(
        [&] {
            Settle(frame);
            return history->Idle() && history->RestoreFiles()->GetItemCount() == 1 &&
                   !history->RestoreFiles()->GetItemText(0, 0).StartsWith("...");
        },
        "the failed restore's file"));
    EXPECT_EQ(history->RestoreFiles()->GetItemText(0, 0), "b.txt");
    EXPECT_EQ(history->RestoreFiles()->GetItemText(0, 6), "This computer");
    Screenshot(frame, "conf/history/failed-restore");
    Select(history->Jobs(), backup);
    ASSERT_TRUE(PumpUntil(
        [&] {
            Settle(frame);
            return history->Idle() && history->BackupFiles()->GetItemCount() > 0 &&
                   !history->BackupFiles()->GetItemText(0, 0).StartsWith("...");
        },
        "the backup's files"));
    EXPECT_FALSE(history->BackupFiles()->GetItemText(0, 2).empty()) << "what was sent";
    EXPECT_FALSE(history->BackupFiles()->GetItemText(0, 4).empty()) << "how long it took";
    Screenshot(frame, "conf/history/backup-file-status");
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
}

// The restore dialog over requests in state.dat, with the messages it sends recorded: Cancel asks
// the service to end the request the dialog shows, by its id, and the dialog stays until that
// request's end is recorded (a verification's folder is then no longer written); without a
// service the request is ended in the queue, never left to start unseen; a restore's end turns
// the button into Close.
TEST(RestoreProgress, CancelEndsItsOwnRequestByIdAndTheEndShowsClose) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    ASSERT_TRUE(CheckStateDb());
    const auto queue = [&] {
        RestoreFileEntry file;
        file.serverName = "/home/u/a";
        file.targetPath = wxString::FromUTF8((root.path() / "a").string());
        return QueueRestoreForUser(::getuid(), "", "alias", "", {file});
    };
    const auto status = [](std::int64_t id) {
        int result = 0;
        return RestoreQueue().ReadRestoreStatus(id, result) == RestoreQueue::RestoreStatus::Ended
                   ? std::to_string(result)
                   : std::string("waiting");
    };
    const std::int64_t cancelled = queue(), restored = queue(), unsent = queue(), quick = queue();
    ASSERT_GT(cancelled, 0);

    brelloc::guitesting::ProgramRun run(new wxApp, "restore-progress");
    ASSERT_TRUE(run.Started());
    auto* window = new wxFrame(nullptr, wxID_ANY, "restore", wxDefaultPosition, wxSize(600, 400));
    window->Show();
    std::vector<std::pair<brelloc::pipe::PipeMessageId, std::uint64_t>> sent;
    bool connected = true;
    const auto send = [&](const brelloc::pipe::PipeMessageBase& message) {
        const auto* m = dynamic_cast<const brelloc::pipe::PipeMessage*>(&message);
        if (m != nullptr) {
            sent.emplace_back(m->id, m->value);
        }
        return connected;
    };
    std::vector<int> ends;
    const auto open = [&](std::int64_t id) {
        auto* dialog = new RestoreProgressDialog(window, id, send, "Restoring files",
                                                 "Your files are being restored.",
                                                 [&](int result) { ends.push_back(result); });
        dialog->Show();
        return dialog;
    };
    const auto gone = [](wxWindowID id) { return wxWindow::FindWindowById(id) == nullptr; };

    RestoreProgressDialog* dialog = open(cancelled);
    const wxWindowID first = dialog->GetId();
    Press(dialog->CloseButton());
    EXPECT_EQ(sent, (std::vector<std::pair<brelloc::pipe::PipeMessageId, std::uint64_t>>{
                        {brelloc::pipe::PipeMessageId::QM_FINISH_RESTORE,
                         static_cast<std::uint64_t>(cancelled)}}));
    EXPECT_TRUE(dialog->Cancelling());
    EXPECT_FALSE(dialog->CloseButton()->IsEnabled());
    Settle(dialog);
    Screenshot(dialog, "conf/restore/progress-cancel-waits");
    // The service has not recorded the end yet: the dialog waits (two polls).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    ASSERT_TRUE(PumpUntil([&] { return std::chrono::steady_clock::now() > until || gone(first); },
                          "two polls"));
    EXPECT_FALSE(gone(first));
    EXPECT_TRUE(ends.empty());
    ASSERT_TRUE(RestoreQueue().MarkRestoreComplete(cancelled, -9));
    ASSERT_TRUE(PumpUntil([&] { return gone(first); }, "the cancelled dialog's end"));
    EXPECT_EQ(ends, std::vector<int>{RestoreProgressDialog::kClosedEarly});
    EXPECT_EQ(status(restored), "waiting") << "the other request is no business of this dialog";

    // A restore that ends: its button reads Close.
    dialog = open(restored);
    ASSERT_TRUE(RestoreQueue().MarkRestoreComplete(restored, 0));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the restore's end"));
    EXPECT_EQ(dialog->CloseButton()->GetLabel(), "Close");
    Settle(dialog);
    Screenshot(dialog, "conf/restore/progress-ended");
    Press(dialog->CloseButton());
    ASSERT_TRUE(
        PumpUntil([&] { return brelloc::conf::ShownWindow<RestoreProgressDialog>() == nullptr; },
                  "the ended dialog's end"));

    // A restore over before its dialog was first drawn (its end heard at once): Close shows.
    ASSERT_TRUE(RestoreQueue().MarkRestoreComplete(quick, 0));
    dialog = open(quick);
    wxTheApp->QueueEvent(new wxPipeMessageEvent(
        brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_FINISH_RESTORE)));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Finished(); }, "the quick restore's end"));
    // The new words are a new label widget, laid out at the window's next frame: wait for it.
    ASSERT_TRUE(PumpUntil(
        [&] {
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(dialog->CloseButton()->GetHandle()));
            return label != nullptr && gtk_widget_get_allocated_width(label) > 1;
        },
        "the button's words laid out"));
    Settle(dialog);
    Screenshot(dialog, "conf/restore/progress-ended-at-once");
    Press(dialog->CloseButton());
    ASSERT_TRUE(
        PumpUntil([&] { return brelloc::conf::ShownWindow<RestoreProgressDialog>() == nullptr; },
                  "the quick dialog's end"));

    // No service to tell: the request is ended in the queue as the dialog goes.
    connected = false;
    dialog = open(unsent);
    const wxWindowID third = dialog->GetId();
    Press(dialog->CloseButton());
    ASSERT_TRUE(PumpUntil([&] { return gone(third); }, "the dialog's end without a service"));
    EXPECT_EQ(status(unsent), "-9");
    window->Destroy();
    wxEventLoopBase::GetActive()->ProcessIdle();
    ::unsetenv(platform::kLocationRootVariable);
}

// A folder of many files: its first page at once, then every row as soon as the rest is read,
// with nothing left to fill between the loop's turns (filling a row at a time held the window for
// as long as the whole list took); what the person did with the first page stays with its rows,
// in the order by name and in an order the whole folder changes; a row's box follows what is
// chosen.
TEST(RestoreFileList, AFolderOfManyFilesIsWholeAtOnceAndItsBoxesFollowTheChoice) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    constexpr int kFiles = 3000;
    constexpr int kFirstPage = 200;  // the files the tab shows before it reads the others
    const auto backedUp = static_cast<unsigned>(std::time(nullptr)) - 86400;
    std::vector<FixtureRecord> records;
    for (int i = 0; i < kFiles; ++i) {
        records.push_back(
            {"/big/file" + std::to_string(100000 + i), {FixtureVersion(backedUp, 1000 + i)}});
    }
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, wxString(), false, false);
    ASSERT_NE(manifest, nullptr);
    const bool imported =
        manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h")));
    manifest->Release();
    ASSERT_TRUE(imported);

    brelloc::guitesting::ProgramRun run(new wxApp, "restore-list");
    ASSERT_TRUE(run.Started());
    auto* window = new wxFrame(nullptr, wxID_ANY, "restore", wxDefaultPosition, wxSize(900, 600));
    window->SetSizer(new wxBoxSizer(wxVERTICAL));
    auto* panel =
        new RestorePanel(window, [](const brelloc::pipe::PipeMessageBase&) { return true; });
    window->GetSizer()->Add(panel, 1, wxEXPAND);
    window->Show();
    ASSERT_TRUE(PumpUntil([&] { return panel->Idle() && !panel->Rows().empty(); }, "the root"));
    wxListCtrl* list = panel->FileList();
    const auto name = [](long i) { return "/big/file" + std::to_string(100000 + i); };
    const auto selected = [&] {
        const long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        return row < 0 ? wxString() : panel->Rows()[row].path;
    };
    // The rest of the folder is read once the first page was acted on; true once it is in.
    std::mutex gate;
    std::condition_variable opened;
    bool open = true;
    panel->SetBeforeRestForTesting([&] {
        std::unique_lock<std::mutex> hold(gate);
        opened.wait(hold, [&] { return open; });
    });
    const auto letRestIn = [&] {
        std::lock_guard<std::mutex> hold(gate);
        open = true;
        opened.notify_all();
    };
    const auto firstPageThenWhole = [&](const std::function<void()>& act) {
        {
            std::lock_guard<std::mutex> hold(gate);
            open = false;
        }
        const bool paged = PumpUntil(
            [&] {
                return panel->Rows().size() == kFirstPage &&
                       panel->Rows().front().path.StartsWith("/big/");
            },
            "the folder's first page");
        if (paged) {
            EXPECT_EQ(list->GetItemCount(), kFirstPage);
            act();
        }
        letRestIn();
        return paged && PumpUntil([&] { return panel->Rows().size() == kFiles && panel->Idle(); },
                                  "the folder's rows");
    };
    // In the order by name the first page leads the folder: nothing moves.
    panel->OpenFolder("/big");
    ASSERT_TRUE(firstPageThenWhole([&] {
        Select(list, 40);
        list->CheckItem(30, true);
        list->EnsureVisible(60);
    }));
    const long top = list->GetTopItem();
    EXPECT_GT(top, 0);
    ASSERT_EQ(list->GetItemCount(), kFiles);
    EXPECT_TRUE(panel->Idle());
    EXPECT_EQ(selected(), name(40));
    EXPECT_TRUE(list->IsItemChecked(30));
    EXPECT_EQ(panel->Chosen().count(name(30)), 1u);
    // By size, largest first: the first page's rows move down the whole folder, and the
    // selection, the checks and the row at the top go with them.
    ClickHeader(list, 1);
    ClickHeader(list, 1);
    panel->OpenFolder("/big");
    wxString topPath;
    ASSERT_TRUE(firstPageThenWhole([&] {
        EXPECT_EQ(panel->Rows().front().path, name(kFirstPage - 1)) << "the page's largest";
        Select(list, 10);
        list->EnsureVisible(0);
        topPath = panel->Rows()[list->GetTopItem()].path;
    }));
    EXPECT_EQ(panel->Rows().front().path, name(kFiles - 1));
    EXPECT_EQ(selected(), name(kFirstPage - 11));
    EXPECT_EQ(panel->Rows()[list->GetTopItem()].path, topPath);
    EXPECT_EQ(list->GetItemState(RowOf(*panel, name(30)), wxLIST_STATE_SELECTED), 0);
    EXPECT_TRUE(list->IsItemChecked(RowOf(*panel, name(30))));
    ClickHeader(list, 0);  // by name again
    ASSERT_EQ(list->GetItemCount(), kFiles);
    EXPECT_EQ(list->GetItemText(kFiles - 1), "file" + std::to_string(100000 + kFiles - 1));
    EXPECT_EQ(list->GetItemText(kFiles - 1, 1), brelloc::gui::FormatByteSize(1000 + kFiles - 1));
    // Checked and unchecked as by a click on the box: the choice and the box agree.
    const long last = kFiles - 1;
    list->CheckItem(last, true);
    EXPECT_TRUE(list->IsItemChecked(last));
    EXPECT_EQ(panel->Chosen().count("/big/file" + std::to_string(100000 + last)), 1u);
    list->CheckItem(last, false);
    EXPECT_FALSE(list->IsItemChecked(last));
    list->CheckItem(30, false);
    EXPECT_TRUE(panel->Chosen().empty());
    list->CheckItem(0, true);
    list->EnsureVisible(0);
    Settle(window);
    Screenshot(window, "conf/restore/large-folder");
    window->Destroy();
    wxEventLoopBase::GetActive()->ProcessIdle();  // gone, with its worker, before the toolkit
    ::unsetenv(platform::kLocationRootVariable);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&brelloc::guitesting::FailOnToolkitAssert);
    return RUN_ALL_TESTS();
}
