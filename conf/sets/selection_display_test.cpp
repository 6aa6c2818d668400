// The Files and Sets tabs on a virtual display against the real service and the test services:
// a selection made by clicking in the folder tree, in the file list and in the set editor is
// what the service's next backup takes. Every tab and dialog leaves a screenshot in
// screenshots/conf/selection/ of the build folder. Runs as a user other than root.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/files/check_images.h"
#include "conf/files/files_panel.h"
#include "conf/selection/selection_session.h"
#include "conf/sets/rule_row.h"
#include "conf/sets/set_editor.h"
#include "conf/sets/set_file_list.h"
#include "conf/sets/set_folder_panel.h"
#include "conf/sets/sets_panel.h"
#include "conf/startup/elevation.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/alert_box.h"
#include "gui/widgets/stall_probe.h"
#include "service/branding/branding.h"
#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/pipe/pipe_events.h"
#include "service/settings/settings_testing.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace brelloc::conf;
using brelloc::guitesting::ClickButton;
using brelloc::guitesting::MainWindowEnd;
using brelloc::guitesting::PressKey;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::SendCommand;
using brelloc::guitesting::Settle;
using testing_support::writeWhole;

wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// The users' files the service has backed up, by their paths, from /backedupfiles' CSV.
std::set<std::string> BackedUp(testing_support::ServiceRun& service, const fs::path& csv) {
    if (service.Cli({"/backedupfiles", csv.string()}) != 0) {
        ADD_FAILURE() << service.CliOutput();
        return {};
    }
    return brelloc::guitesting::BackedUpPaths(testing_support::readWhole(csv));
}

class Selection : public brelloc::guitesting::ProgramWithService {
protected:
    Selection() : ProgramWithService(BRELLOCSVC_PATH) {}

    // A tree outside the service's default exclusions (the home folder the test is given).
    fs::path MakeTree() {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            return {};
        }
        std::string pattern = (fs::path(home) / "selection-tree.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return {};
        }
        const fs::path tree = pattern;
        const std::pair<const char*, std::size_t> files[] = {
            {"docs/a.txt", 1500},     {"docs/b.doc", 3000},     {"docs/drafts/d.txt", 200},
            {"photos/p1.jpg", 40000}, {"photos/p2.png", 20000}, {"photos/raw/r.jpg", 9000},
            {"music/s.mp3", 70000},   {"music/t.mp3", 1000},    {"other/x.txt", 10},
        };
        for (const auto& [name, size] : files) {
            fs::create_directories((tree / name).parent_path());
            writeWhole(tree / name, testing_support::patterned(size));
        }
        return tree;
    }
};

TEST_F(Selection, ClicksInTheTreeAndTheSetEditorAreWhatTheServiceBacksUp) {
    const fs::path tree = MakeTree();
    ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
    ASSERT_TRUE(StartSignedIn());
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));

    // Under the product's brand (the program finds none beside the test): its help page.
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    Branding::Load();
    ASSERT_TRUE(Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
        MainFrame* frame = app->Frame();
        auto* session = dynamic_cast<SelectionSession*>(frame->GetClientObject());
        ASSERT_NE(nullptr, session);
        ASSERT_TRUE(PumpUntil([&] { return session->Loaded(); }, "the selection's load"));
        auto* files = dynamic_cast<FilesPanel*>(wxWindow::FindWindowByName("files", frame));
        auto* sets = dynamic_cast<SetsPanel*>(wxWindow::FindWindowByName("sets", frame));
        ASSERT_NE(nullptr, files);
        ASSERT_NE(nullptr, sets);

        // The Files tab: check docs, uncheck its drafts, check one file of music.
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Files)));
        files->ShowFolder(W(tree / "docs"));
        ASSERT_TRUE(PumpUntil(
            [&] {
                return files->FindItem(W(tree / "docs" / "drafts")).IsOk() &&
                       files->ListedFolder() == W(tree / "docs");
            },
            "the docs folder listed"));
        files->ToggleItem(files->FindItem(W(tree / "docs")));
        files->ToggleItem(files->FindItem(W(tree / "docs" / "drafts")));
        files->ShowFolder(W(tree / "music"));
        ASSERT_TRUE(PumpUntil(
            [&] {
                return files->ListedFolder() == W(tree / "music") &&
                       files->List().GetItemCount() == 2;
            },
            "the music folder listed"));
        ASSERT_EQ("s.mp3", files->List().GetItemText(0));
        files->ToggleFile(0);
        const SelectionTotals fromTree{3, 1500 + 3000 + 70000};
        ASSERT_TRUE(PumpUntil([&] { return session->Totals() == fromTree; }, "the tree's counts"));
        files->ShowFolder(W(tree / "docs"));
        ASSERT_TRUE(PumpUntil([&] { return files->ListedFolder() == W(tree / "docs"); },
                              "the docs folder again"));
        Screenshot(frame, "conf/selection/files-tree");

        // The Sets tab: a new set of the photos' jpg files, made in the editor.
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Sets)));
        SetEditor* editor = sets->MakeEditor(std::nullopt);
        editor->Show();
        EXPECT_EQ("New backup set 1", editor->EnteredName()) << "the brand's name";
        editor->SetName("   ");
        EXPECT_FALSE(editor->TryAccept()) << "a blank name is refused before anything is stored";
        Screenshot(editor, "conf/selection/set-editor-refused");
        editor->SetName("Pictures");
        EXPECT_NE(nullptr, editor->FindWindow("help")) << "the brand has a help page";
        // The folder tree: photos checked takes raw below it; raw clicked is left out, clicked
        // again taken back. The files beside it are photos' own, as on disk.
        SetFolderPanel& folders = editor->Folders();
        ASSERT_TRUE(folders.ShowFolder(W(tree / "photos")));
        EXPECT_EQ(2, folders.Files().GetItemCount()) << "p1.jpg and p2.png, not the folder raw";
        EXPECT_EQ("p1.jpg", folders.Files().GetItemText(0));
        folders.SortFiles(FileList::kSize);
        EXPECT_EQ("p2.png", folders.Files().GetItemText(0)) << "the smaller first";
        folders.SortFiles(FileList::kSize);
        EXPECT_EQ("p1.jpg", folders.Files().GetItemText(0)) << "then the larger";
        folders.ToggleItem(folders.FindItem(W(tree / "photos")));
        ASSERT_TRUE(folders.ShowFolder(W(tree / "photos" / "raw")));
        const wxTreeItemId raw = folders.FindItem(W(tree / "photos" / "raw"));
        EXPECT_EQ(kChecked, folders.Tree().GetItemState(raw));
        folders.ToggleItem(raw);
        EXPECT_EQ(kUnchecked, folders.Tree().GetItemState(raw));
        EXPECT_EQ(kPartlyChecked,
                  folders.Tree().GetItemState(folders.FindItem(W(tree / "photos"))));
        EXPECT_EQ(2u, editor->FolderTexts().size());
        Settle(editor);
        Screenshot(editor, "conf/selection/set-editor-folders");
        folders.ToggleItem(raw);
        wxArrayString photosOnly;
        photosOnly.Add(W(tree / "photos"));
        EXPECT_EQ(photosOnly, editor->FolderTexts());
        // A rule removed by its button goes; the next row becomes the first.
        RuleRow* dropped = editor->AddRule();
        dropped->Set(false, true, RuleRow::kName, 1, "x");
        editor->AddRule()->Set(true, true, RuleRow::kExtension, 0, "jpg");
        SendCommand(dropped->RemoveButton(), wxEVT_BUTTON, 0);
        ASSERT_TRUE(PumpUntil([&] { return editor->RuleCount() == 1; }, "the rule removed"));
        EXPECT_FALSE(editor->Rule(0)->JoinedByOr());
        editor->AddRule()->Set(false, true, RuleRow::kSize, 1, "20");
        Screenshot(editor, "conf/selection/set-editor");
        ASSERT_TRUE(editor->TryAccept()) << editor->Problem();
        sets->Store(*editor, true);
        editor->Destroy();
        const SelectionTotals withSet{4, 1500 + 3000 + 70000 + 40000};
        ASSERT_TRUE(PumpUntil(
            [&] { return session->Totals() == withSet && sets->List().GetItemCount() == 1; },
            "the set's counts"));
        EXPECT_TRUE(sets->RowChecked(0));
        ASSERT_TRUE(PumpUntil([&] { return !sets->List().GetItemText(0, 1).empty(); },
                              "the set's row counts"));
        // The row's picture: a click on its box toggles, one on the set's icon beside it not.
        wxRect image;
        ASSERT_TRUE(sets->List().GetSubItemRect(0, 0, image, wxLIST_RECT_ICON));
        EXPECT_TRUE(sets->OnCheckBox(0, image.x + 3));
        EXPECT_FALSE(sets->OnCheckBox(0, image.x + image.width - 3));
        // Chosen, the set's files show beside the list, each with its folder; a file's box
        // clicked unchecks it, clicked again checks it.
        sets->List().SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        sets->ShowSetFiles(0);
        ASSERT_TRUE(
            PumpUntil([&] { return sets->Files().GetItemCount() == 1; }, "the set's files"));
        EXPECT_EQ("p1.jpg", sets->Files().GetItemText(0, FileList::kName));
        EXPECT_EQ(W(tree / "photos"), sets->Files().GetItemText(0, FileList::kFolder));
        EXPECT_EQ(kChecked, sets->Files().Box(0));
        Screenshot(frame, "conf/selection/sets");
        sets->ToggleSetFile(0);
        EXPECT_EQ(kUnchecked, sets->Files().Box(0)) << "shown at once";
        ASSERT_TRUE(PumpUntil([&] { return session->Totals() == fromTree; }, "the file unchecked"));
        ASSERT_TRUE(PumpUntil([&] { return sets->Files().GetItemCount() == 1; }, "the list again"));
        EXPECT_EQ(kUnchecked, sets->Files().Box(0));
        Settle(frame);
        Screenshot(frame, "conf/selection/sets-file-unchecked");
        sets->ToggleSetFile(0);
        ASSERT_TRUE(PumpUntil([&] { return session->Totals() == withSet; }, "the file checked"));
        SetEditor* again = sets->MakeEditor(0);
        again->Show();
        EXPECT_EQ(2u, again->RuleCount()) << "the stored rules come back";
        Screenshot(again, "conf/selection/set-editor-edit");
        again->Destroy();
        // Saved as the window's Save does, the window kept open for the backup's end.
        EXPECT_TRUE(session->HasUnsavedChanges());
        ASSERT_TRUE(session->SaveChanges());
        ASSERT_TRUE(PumpUntil([&] { return !session->HasUnsavedChanges(); }, "the save"));

        // The service's next backup takes exactly that.
        bool began = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([&] { began = began || app->State().backingUp; });
        });
        ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        ASSERT_TRUE(
            PumpUntil([&] { return began && !app->State().backingUp; }, "the backup's end"));
        const std::set<std::string> expected = {
            (tree / "docs/a.txt").string(), (tree / "docs/b.doc").string(),
            (tree / "music/s.mp3").string(), (tree / "photos/p1.jpg").string()};
        EXPECT_EQ(expected, BackedUp(*service, service->root() / "files.csv"));

        ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
        EXPECT_EQ(0, app->OnExit());
    }
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

// conf.dat's rows of each set, by guid: the set's own row, its folder rows and its rule rows in
// their order, as text. Row ids and the name are left out (`name` holds the name).
struct StoredSet {
    std::string name;
    bool selected = false;
    std::string rows;
};
std::map<std::string, StoredSet> StoredSets() {
    std::map<std::string, StoredSet> sets;
    wxSQLite3Database db;
    EXPECT_TRUE(ConfigurationSchema::OpenDatabase(db, false));
    wxSQLite3ResultSet set = db.ExecuteQuery(
        "SELECT rowid, guid, name, selected, user, excluded, force_rules, force_selection, "
        "local_policy FROM sets");
    while (set.NextRow()) {
        StoredSet& stored = sets[set.GetString(1).utf8_string()];
        stored.name = set.GetString(2).utf8_string();
        stored.selected = set.GetInt(3) != 0;
        for (int column = 4; column <= 8; ++column) {
            stored.rows += std::to_string(set.GetInt(column)) + " ";
        }
        stored.rows += "\n";
        const std::int64_t id = set.GetInt64(0).GetValue();
        for (const char* query :
             {"SELECT include, folder FROM fsitems WHERE set_id=? ORDER BY rowid",
              // A rule without dates carries the time of the last write: every writer's save
              // renews it.
              "SELECT include, type, operator, extensions, size, CASE WHEN type IN (2, 3) THEN "
              "start_date END, CASE WHEN type IN (2, 3) THEN end_date END, and_op_group FROM "
              "rules WHERE set_id=? ORDER BY id",
              "SELECT language, name FROM set_names WHERE set_id=? ORDER BY language"}) {
            wxSQLite3Statement statement = db.PrepareStatement(query);
            statement.Bind(1, wxLongLong(id));
            wxSQLite3ResultSet row = statement.ExecuteQuery();
            while (row.NextRow()) {
                for (int column = 0; column < row.GetColumnCount(); ++column) {
                    stored.rows +=
                        (row.IsNull(column) ? "NULL" : row.GetAsString(column).utf8_string()) + "|";
                }
                stored.rows += "\n";
            }
        }
    }
    CloseQuietly(db);
    return sets;
}

std::string StoredFolderChecks() {
    std::string rows;
    wxSQLite3Database db;
    EXPECT_TRUE(ConfigurationSchema::OpenDatabase(db, false));
    wxSQLite3ResultSet row =
        db.ExecuteQuery("SELECT state, folder FROM filesystem ORDER BY folder");
    while (row.NextRow()) {
        rows += row.GetAsString(0).utf8_string() + " " + row.GetString(1).utf8_string() + "\n";
    }
    CloseQuietly(db);
    return rows;
}

constexpr const char* kImportedGuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kLockedGuid = "1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809";
constexpr const char* kCliGuid = "2b3c4d5e-6f70-8192-a3b4-c5d6e7f8091a";

// Sets an organisation imports: one with what the editor cannot all show (a folder left out, a
// folder taken alone, every operator it lacked, a size that is no whole kilobyte, an attribute
// rule), one locked by the administrator.
std::string ImportedSets(const fs::path& tree) {
    return "SET\nname: Imported\nguid: " + std::string(kImportedGuid) +
           "\nselected: 1\nexcluded: 0\nlock_rules: 0\nlock_selection: 0\n\n"
           "PATHS\ninclude: " +
           tree.string() + "\nexclude: " + (tree / "music").string() +
           "\n\nRULES\n"
           "filename !equals \"x.txt\"\n"
           "!directory !begins-with \"drafts\"\n"
           "or\n"
           "size gt 1025\n"
           "modified between 1000000000 1500000000\n"
           "filename !contains \"tmp\"\n"
           "attributes has 2\n"
           "\nSET\nname: Locked\nguid: " +
           std::string(kLockedGuid) +
           "\nselected: 1\nexcluded: 0\nlock_rules: 1\nlock_selection: 1\n\n"
           "PATHS\ninclude: " +
           (tree / "other").string() + "\n\n";
}

std::string CliSet(const fs::path& tree) {
    return "SET\nname: From the command line\nguid: " + std::string(kCliGuid) +
           "\nselected: 1\nexcluded: 0\n\nPATHS\ninclude: " + (tree / "photos").string() + "\n\n";
}

// The Sets tab keeps what it does not change: an imported set renamed in the editor keeps every
// other row as stored; an administrator's locked set keeps its check, cannot be removed and opens
// read-only; a set the command line adds while the window is open stays; a save that fails is
// said where it happened and keeps the changes pending, and the next Save writes them.
class SetsTab : public Selection {
protected:
    // The sets of `text` added by the command line (through a file at `file`).
    [[nodiscard]] bool AddSets(const fs::path& file, const std::string& text) {
        writeWhole(file, text);
        const int result = service->Cli({"/addbackupset", file.string()});
        EXPECT_EQ(0, result) << service->CliOutput();
        return result == 0;
    }
    void TearDown() override {
        m_run.reset();
        Selection::TearDown();
    }
    // The program started (`app`) and OpenSetsTab.
    SetsPanel* StartSetsTab() {
        app = new ConfApp;
        app->SetArgumentsForTesting({"/fileselection"});
        m_run = std::make_unique<brelloc::guitesting::ProgramRun>(app, "brellocconf");
        if (!m_run->Started()) {
            ADD_FAILURE() << "the toolkit";
            return nullptr;
        }
        return OpenSetsTab(*app);
    }
    // The program's window up with its selection loaded, on the Sets tab; null (a failure)
    // otherwise.
    SetsPanel* OpenSetsTab(ConfApp& app) {
        if (!brelloc::guitesting::MainWindowUp(app)) {
            return nullptr;
        }
        MainFrame* frame = app.Frame();
        auto* session = dynamic_cast<SelectionSession*>(frame->GetClientObject());
        auto* sets = dynamic_cast<SetsPanel*>(wxWindow::FindWindowByName("sets", frame));
        if (session == nullptr || sets == nullptr ||
            !PumpUntil([&] { return session->Loaded(); }, "the selection's load")) {
            ADD_FAILURE() << "no Sets tab";
            return nullptr;
        }
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Sets)));
        return sets;
    }

    ConfApp* app = nullptr;

private:
    std::unique_ptr<brelloc::guitesting::ProgramRun> m_run;
};

class SetsSaved : public SetsTab {};

TEST_F(SetsSaved, WhatTheTabDidNotChangeStaysAsStoredAndAFailedSaveKeepsTheChanges) {
    const fs::path tree = MakeTree();
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(AddSets(tree / "imported.set", ImportedSets(tree)));
    const std::map<std::string, StoredSet> before = StoredSets();
    ASSERT_EQ(1u, before.count(kImportedGuid));
    ASSERT_EQ(1u, before.count(kLockedGuid));

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        SetsPanel* sets = OpenSetsTab(*app);
        ASSERT_NE(nullptr, sets);
        MainFrame* frame = app->Frame();
        auto* session = dynamic_cast<SelectionSession*>(frame->GetClientObject());
        const long imported = sets->RowOf(kImportedGuid);
        const long locked = sets->RowOf(kLockedGuid);
        ASSERT_GE(imported, 0);
        ASSERT_GE(locked, 0);

        // The editor shows every folder row and rule as stored; renamed, the rest stays.
        SetEditor* editor = sets->MakeEditor(imported);
        editor->Show();
        const wxArrayString folders = editor->FolderTexts();
        EXPECT_NE(wxNOT_FOUND, folders.Index("leave out: " + W(tree / "music")))
            << "the folder left out is listed";
        ASSERT_EQ(6u, editor->RuleCount());
        const std::pair<const char*, const char*> shown[] = {
            {"is not", "x.txt"},       {"does not begin with", "drafts"}, {"more than (KB)", "2"},
            {"between", "2001-09-09"}, {"does not contain", "tmp"},       {"as stored", "2"}};
        for (std::size_t i = 0; i < editor->RuleCount(); ++i) {
            EXPECT_EQ(shown[i].first, editor->Rule(i)->OperatorText()) << i;
            EXPECT_EQ(shown[i].second, editor->Rule(i)->ValueText()) << i;
        }
        Settle(editor);
        Screenshot(editor, "conf/selection/set-editor-imported");
        editor->SetName("Imported documents");
        ASSERT_TRUE(editor->TryAccept()) << editor->Problem();
        sets->Store(*editor, false);
        editor->Destroy();

        // The locked set: its check stays, it is not removed, its editor only shows.
        {
            brelloc::guitesting::AlertAnswers answers({}, "conf/selection/sets-remove");
            sets->ToggleRow(locked);
            EXPECT_TRUE(sets->RowChecked(locked));
            EXPECT_TRUE(sets->Notice().Contains("administrator")) << sets->Notice();
            EXPECT_FALSE(sets->RemoveRow(locked));
            EXPECT_TRUE(answers.asked.empty()) << "refused without a question";
        }
        Settle(frame);
        Screenshot(frame, "conf/selection/sets-locked");
        SetEditor* view = sets->MakeEditor(locked);
        view->Show();
        EXPECT_FALSE(view->FindWindow(wxID_OK)->IsEnabled());
        wxWindow* name = wxWindow::FindWindowByName("setname", view);
        ASSERT_NE(nullptr, name);
        EXPECT_FALSE(name->IsEnabled()) << "the name greyed as the rest";
        Settle(view);
        Screenshot(view, "conf/selection/set-editor-locked");
        EXPECT_FALSE(view->TryAccept());
        view->Destroy();

        // The imported set unchecked; meanwhile the command line adds a set.
        ASSERT_TRUE(PumpUntil([&] { return sets->RowOf(kImportedGuid) >= 0; }, "the edited row"));
        sets->ToggleRow(sets->RowOf(kImportedGuid));
        EXPECT_FALSE(sets->RowChecked(sets->RowOf(kImportedGuid)));
        ASSERT_TRUE(AddSets(tree / "added.set", CliSet(tree)));

        // A save that cannot write (another writer holds conf.dat): said in the tab and by the
        // Save, the window stays.
        wxSQLite3Database holder;
        ASSERT_TRUE(ConfigurationSchema::OpenDatabase(holder, true));
        holder.ExecuteUpdate("BEGIN IMMEDIATE");
        SetStoreBusyTimeout(200);
        const MainWindowEnd end(*app, frame);
        {
            brelloc::guitesting::AlertAnswers answers({wxID_OK, wxID_OK},
                                                      "conf/selection/save-failed");
            SendCommand(frame->SaveButton(), wxEVT_BUTTON, 0);
            ASSERT_TRUE(PumpUntil([&] { return !answers.asked.empty(); }, "the failure told"));
            bool failed = false;
            for (const wxString& asked : answers.asked) {
                failed = failed || asked.Contains("backup selection was not saved");
            }
            EXPECT_TRUE(failed) << answers.asked.back();
        }
        ASSERT_FALSE(end.Ended());
        EXPECT_TRUE(session->HasUnsavedChanges());
        EXPECT_TRUE(sets->Notice().Contains("not saved")) << sets->Notice();
        EXPECT_FALSE(sets->RowChecked(sets->RowOf(kImportedGuid))) << "the change is kept";
        Settle(frame);
        Screenshot(frame, "conf/selection/sets-save-failed");
        EXPECT_EQ(before.at(kImportedGuid).rows, StoredSets().at(kImportedGuid).rows);

        // Free again: the Save writes the changes and the window closes.
        holder.ExecuteUpdate("ROLLBACK");
        CloseQuietly(holder);
        SetStoreBusyTimeout(kBusyTimeoutMs);
        {
            brelloc::guitesting::AlertAnswers answers({}, "", wxID_OK);
            SendCommand(frame->SaveButton(), wxEVT_BUTTON, 0);
            ASSERT_TRUE(PumpUntil([&] { return end.Ended() && app->Frame() == nullptr; },
                                  "the window's end once saved"));
        }
        EXPECT_EQ(0, app->OnExit());
    }
    const std::map<std::string, StoredSet> after = StoredSets();
    ASSERT_EQ(1u, after.count(kImportedGuid));
    EXPECT_EQ("Imported documents", after.at(kImportedGuid).name);
    EXPECT_FALSE(after.at(kImportedGuid).selected);
    EXPECT_EQ(before.at(kImportedGuid).rows, after.at(kImportedGuid).rows)
        << "the folders, rules and flags as imported";
    EXPECT_EQ(before.at(kLockedGuid).rows, after.at(kLockedGuid).rows);
    EXPECT_TRUE(after.at(kLockedGuid).selected);
    ASSERT_EQ(1u, after.count(kCliGuid)) << "the command line's set stays";
    EXPECT_TRUE(after.at(kCliGuid).selected);
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

// Cancel, and the closing question's "No", leave conf.dat as it was and ask the service for no
// rescan; "Cancel" at the question keeps the window and the changes.
class SetsDiscarded : public SetsTab {};

TEST_F(SetsDiscarded, CancelAndNoWriteNothing) {
    const fs::path tree = MakeTree();
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(AddSets(tree / "imported.set", ImportedSets(tree)));
    const std::map<std::string, StoredSet> before = StoredSets();
    const std::string checksBefore = StoredFolderChecks();
    const wxString mtimeBefore = SettingsSection("state", true).GetString("configmtime", "");

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        SetsPanel* sets = OpenSetsTab(*app);
        ASSERT_NE(nullptr, sets);
        MainFrame* frame = app->Frame();
        auto* session = dynamic_cast<SelectionSession*>(frame->GetClientObject());
        sets->ToggleRow(sets->RowOf(kImportedGuid));
        {
            brelloc::guitesting::AlertAnswers answers({wxID_YES}, "conf/selection/sets-remove");
            ASSERT_TRUE(sets->RemoveRow(sets->RowOf(kImportedGuid)));
            ASSERT_EQ(1u, answers.asked.size()) << "removing asks first";
            EXPECT_TRUE(answers.asked[0].Contains("Imported")) << answers.asked[0];
        }
        session->Schedule(ScanRequest(W(tree / "docs"), true));
        session->Schedule(FolderCheckedRequest(W(tree / "docs"), true));
        ASSERT_TRUE(PumpUntil([&] { return sets->RowOf(kImportedGuid) < 0; }, "the row gone"));
        ASSERT_TRUE(PumpUntil([&] { return session->Totals().files > 0; }, "the folder counted"));
        EXPECT_TRUE(session->HasUnsavedChanges());
        EXPECT_EQ(before.at(kImportedGuid).rows, StoredSets().at(kImportedGuid).rows)
            << "nothing written as it was made";

        const MainWindowEnd end(*app, frame);
        {
            brelloc::guitesting::AlertAnswers answers({wxID_CANCEL}, "conf/selection/close");
            SendCommand(frame->CancelButton(), wxEVT_BUTTON, 0);
            ASSERT_TRUE(PumpUntil([&] { return answers.asked.size() == 1; }, "the question"));
        }
        EXPECT_FALSE(end.Ended());
        EXPECT_TRUE(session->HasUnsavedChanges()) << "kept after the question's Cancel";
        {
            brelloc::guitesting::AlertAnswers answers({wxID_NO});
            SendCommand(frame->CancelButton(), wxEVT_BUTTON, 0);
            ASSERT_TRUE(PumpUntil([&] { return end.Ended() && app->Frame() == nullptr; },
                                  "the window's end"));
        }
        EXPECT_EQ(0, app->OnExit());
    }
    const std::map<std::string, StoredSet> after = StoredSets();
    ASSERT_EQ(1u, after.count(kImportedGuid)) << "the removal was not saved";
    EXPECT_EQ(before.at(kImportedGuid).rows, after.at(kImportedGuid).rows);
    EXPECT_EQ(before.at(kImportedGuid).selected, after.at(kImportedGuid).selected);
    EXPECT_EQ(checksBefore, StoredFolderChecks());
    EXPECT_EQ(mtimeBefore, SettingsSection("state", true).GetString("configmtime", ""))
        << "no rescan asked for";
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

// The entries of the menu that a right-click at `point` of `window` pops up, read while it
// shows (and photographed as `shot`), then closed unchosen; none when no menu pops up.
std::vector<std::string> MenuOfRightClick(wxWindow* window, const wxPoint& point,
                                          const std::string& shot) {
    std::vector<std::string> entries;
    bool seen = false;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        GtkWidget* grab = gtk_grab_get_current();
        if (seen || grab == nullptr || !GTK_IS_MENU(grab) || !gtk_widget_get_mapped(grab)) {
            return;
        }
        seen = true;
        GList* items = gtk_container_get_children(GTK_CONTAINER(grab));
        for (GList* item = items; item != nullptr; item = item->next) {
            if (GTK_IS_MENU_ITEM(item->data)) {
                const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
                entries.emplace_back(label == nullptr ? "" : label);
            }
        }
        g_list_free(items);
        gdk_display_sync(gdk_display_get_default());
        brelloc::guitesting::ScreenshotOfScreen(wxGetTopLevelParent(window)->GetScreenRect(), shot);
        gtk_menu_shell_cancel(GTK_MENU_SHELL(grab));
    });
    watch.Start(50);
    for (const wxEventType type : {wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP}) {
        wxMouseEvent click(type);
        click.SetPosition(point);
        click.SetEventObject(window);
        window->GetEventHandler()->ProcessEvent(click);
    }
    watch.Stop();
    return entries;
}

constexpr const char* kSnapshotGuid = "3c4d5e6f-7081-92a3-b4c5-d6e7f8091a2b";

// A set of system parts read through a snapshot, as the command line adds it, shows in the list
// but is neither edited nor removed there: its menu offers a new set only, its editor only
// shows. The set list's keys: Return checks the chosen set, Space too unless it follows a typed
// letter (the list's search), and the arrows move. What the tab did not change stays as stored.
class SetsSnapshot : public SetsTab {};

TEST_F(SetsSnapshot, ASnapshotSetOnlyShowsAndKeysCheckSets) {
    const fs::path tree = MakeTree();
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(AddSets(tree / "snapshot.set",
                        "SET\nname: System state\nguid: " + std::string(kSnapshotGuid) +
                            "\nselected: 1\nexcluded: 0\n\nPATHS\n"
                            "include: VSS/a65faa63-5ea8-4ebc-9dbd-a0c4db26912a/*\n\n" +
                            CliSet(tree)));
    const std::map<std::string, StoredSet> before = StoredSets();
    ASSERT_EQ(1u, before.count(kSnapshotGuid));

    {
        SetsPanel* sets = StartSetsTab();
        ASSERT_NE(nullptr, sets);
        MainFrame* frame = app->Frame();
        const long snapshot = sets->RowOf(kSnapshotGuid);
        const long plain = sets->RowOf(kCliGuid);
        ASSERT_GE(snapshot, 0);
        ASSERT_GE(plain, 0);
        const auto commands = [&](long row) {
            std::vector<int> ids;
            if (std::unique_ptr<wxMenu> menu = sets->RowMenu(row)) {
                for (const wxMenuItem* item : menu->GetMenuItems()) {
                    ids.push_back(item->GetId());
                }
            }
            return ids;
        };
        EXPECT_EQ(std::vector<int>{SetsPanel::kNewSet}, commands(snapshot));
        EXPECT_EQ(
            (std::vector<int>{SetsPanel::kNewSet, SetsPanel::kEditSet, SetsPanel::kRemoveSet}),
            commands(plain));
        EXPECT_EQ(std::vector<int>{SetsPanel::kNewSet}, commands(-1)) << "below the rows";
        // The pointer resting on a set's name: what of it is backed up.
        {
            wxRect row;
            ASSERT_TRUE(sets->List().GetItemRect(plain, row));
            Settle(frame);
            EXPECT_EQ(
                "From the command line: all files, selected",
                brelloc::guitesting::TooltipAt(
                    sets->List().ClientToScreen(row.GetPosition() + wxPoint(90, row.height / 2)),
                    frame->GetScreenRect(), "conf/selection/set-tooltip"));
        }
        // A right-click below the last row: the list's menu for no set.
        {
            wxListCtrl& list = sets->List();
            wxWindow* rows = brelloc::guitesting::ListKeysWindow(list);
            ASSERT_NE(nullptr, rows);
            wxRect last;
            ASSERT_TRUE(list.GetItemRect(list.GetItemCount() - 1, last));
            const wxPoint below =
                rows->ScreenToClient(list.ClientToScreen(last.GetBottomLeft())) + wxPoint(20, 12);
            ASSERT_LT(below.y, rows->GetClientSize().y) << "room below the rows";
            Settle(frame);
            const std::unique_ptr<wxMenu> none = sets->RowMenu(-1);
            ASSERT_NE(nullptr, none);
            EXPECT_EQ(std::vector<std::string>{none->GetLabel(SetsPanel::kNewSet).utf8_string()},
                      MenuOfRightClick(rows, below, "conf/selection/sets-menu-below-rows"));
        }
        SetEditor* view = sets->MakeEditor(snapshot);
        view->Show();
        EXPECT_FALSE(view->FindWindow(wxID_OK)->IsEnabled());
        Settle(view);
        Screenshot(view, "conf/selection/set-editor-snapshot");
        EXPECT_FALSE(view->TryAccept());
        view->Destroy();

        wxListCtrl& list = sets->List();
        wxWindow* keys = brelloc::guitesting::ListKeysWindow(list);
        ASSERT_NE(nullptr, keys);
        keys->SetFocus();
        const long first = 0;
        list.SetItemState(first, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                          wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        PressKey(keys, WXK_DOWN);
        EXPECT_EQ(first + 1, list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
            << "the arrow moves on";
        list.SetItemState(plain, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                          wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        const bool checked = sets->RowChecked(plain);
        PressKey(keys, 'Q');  // no set's name: the chosen row stays
        ASSERT_EQ(plain, list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
        {
            brelloc::guitesting::DialogDriver noEditor([](wxDialog&) { return wxID_CANCEL; });
            PressKey(keys, WXK_SPACE);
            EXPECT_EQ(0, noEditor.shown) << "the list's own use of the space edits nothing";
        }
        EXPECT_EQ(checked, sets->RowChecked(plain)) << "the space went to the search";
        EXPECT_TRUE(PressKey(keys, WXK_RETURN));
        EXPECT_EQ(!checked, sets->RowChecked(plain)) << "Return checks whatever came before";
        // Arrows type nothing: a space after them checks the set chosen.
        PressKey(keys, plain > 0 ? WXK_UP : WXK_DOWN);
        PressKey(keys, plain > 0 ? WXK_DOWN : WXK_UP);
        ASSERT_EQ(plain, list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
        EXPECT_TRUE(PressKey(keys, WXK_SPACE));
        EXPECT_EQ(checked, sets->RowChecked(plain)) << "Space after an arrow";
        Settle(frame);
        Screenshot(frame, "conf/selection/sets-snapshot");

        const MainWindowEnd end(*app, frame);
        {
            brelloc::guitesting::AlertAnswers answers({}, "", wxID_NO);
            SendCommand(frame->CancelButton(), wxEVT_BUTTON, 0);
            ASSERT_TRUE(PumpUntil([&] { return end.Ended() && app->Frame() == nullptr; },
                                  "the window's end"));
        }
        EXPECT_EQ(0, app->OnExit());
    }
    EXPECT_EQ(before.at(kSnapshotGuid).rows, StoredSets().at(kSnapshotGuid).rows);
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

// A user outside the admin group sees the Sets tab read-only: the notice says why, nothing
// toggles, nothing is pending.
class SetsPlainUser : public Selection {};

TEST_F(SetsPlainUser, TheSetsShowReadOnly) {
    ASSERT_TRUE(IsProcessUnelevated()) << "run outside the admin group";
    // Only an administrator signs the machine in: the tab over the service's store as it is.
    service->Start();
    brelloc::guitesting::ProgramRun run(new ConfApp, "brellocconf");
    ASSERT_TRUE(run.Started());
    testing_support::TempDir cache;
    {
        SelectionSession session(cache.path() / "scancache.dat", false);
        session.HoldChangesUntilSave();
        session.Start();
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Sets", wxDefaultPosition, wxSize(760, 420));
        auto* sets = new SetsPanel(frame, session);
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return session.Loaded(); }, "the selection's load"));
        EXPECT_TRUE(sets->ReadOnly());
        EXPECT_TRUE(sets->Notice().Contains("Only an administrator")) << sets->Notice();
        for (const char* name : {"newset", "removeset"}) {
            wxWindow* button = wxWindow::FindWindowByName(name, sets);
            ASSERT_NE(nullptr, button) << name;
            EXPECT_FALSE(button->IsEnabled()) << name;
        }
        for (long row = 0; row < sets->List().GetItemCount(); ++row) {
            const bool checked = sets->RowChecked(row);
            sets->ToggleRow(row);
            EXPECT_EQ(checked, sets->RowChecked(row)) << row;
        }
        EXPECT_FALSE(session.HasUnsavedChanges());
        Settle(frame);
        Screenshot(frame, "conf/selection/sets-plain-user");
        bool destroyed = false;
        frame->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
            destroyed = destroyed || event.GetEventObject() == frame;
            event.Skip();
        });
        frame->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return destroyed; }, "the window's end"));
    }
}

// A folder of 100,000 files in the Files tab's list: it shows, in pages read by the worker,
// scrolls to its end, sorts, and one file checked there counts. Runs in a plain application:
// the model and a store in a root of the test's, no service.
class BigFolder : public SettingsTestRoot {};

TEST_F(BigFolder, AHundredThousandFilesShowScrollAndCheck) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(nullptr, home);
    // A folder of its own each run: the selection saved by an earlier run names another.
    std::string pattern = (fs::path(home) / "big-folder.XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    const fs::path tree = pattern;
    const fs::path big = tree / "many";
    fs::create_directories(big);
    constexpr int kCount = 100000;
    const char* const extensions[] = {"txt", "jpg", "pdf", "mp3", "png", "zz9"};
    std::string last;
    for (int i = 0; i < kCount; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "file-%06d.%s", i, extensions[i % 6]);
        const int fd = ::open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
        last = name;
    }
    // The program's unit words ("KB"), as it has them beside it.
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
    testing_support::TempDir cache;
    {
        SelectionSession session(cache.path() / "scancache.dat", false);
        session.Start();
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Files", wxDefaultPosition, wxSize(900, 600));
        auto* files = new FilesPanel(frame, session, {W(tree)});
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return session.Loaded(); }, "the selection's load"));

        // The GUI thread's longest stall from here on (the folder's making above is the test's).
        StallProbe probe;
        probe.Start();
        const auto asked = std::chrono::steady_clock::now();
        files->ShowFolder(W(big));
        ASSERT_TRUE(PumpUntil([&] { return files->List().GetItemCount() > 0; }, "the first rows"));
        const auto firstRows = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(
            PumpUntil([&] { return files->List().GetItemCount() == kCount; }, "the whole folder"));
        std::printf("100,000-file folder: first rows after %lld ms, all after %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(firstRows).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - asked)
                                               .count()));
        std::printf("100,000-file folder: longest GUI-thread stall while it is read: %lld ms\n",
                    static_cast<long long>(probe.Longest().count()));
        EXPECT_EQ(W(big), files->ListedFolder());
        EXPECT_EQ("file-000000.txt", files->List().GetItemText(0));
        EXPECT_EQ("0 KB", files->List().GetItemText(0, FileList::kSize));
        EXPECT_EQ("plain text document", files->List().GetItemText(0, FileList::kType).Lower());
        Settle(frame);
        Screenshot(frame, "conf/selection/big-folder-top");

        // Scrolled to the end, the last file is painted and checked there.
        files->List().EnsureVisible(kCount - 1);
        Settle(frame);
        EXPECT_GE(files->List().GetTopItem() + files->List().GetCountPerPage(), kCount - 1);
        EXPECT_EQ(wxString(last), files->List().GetItemText(kCount - 1));
        const auto toggled = std::chrono::steady_clock::now();
        files->ToggleFile(kCount - 1);
        // The totals may come with a list's refresh ahead of the check's own answer.
        ASSERT_TRUE(PumpUntil(
            [&] {
                return session.Totals() == SelectionTotals{1, 0} &&
                       (session.Checks().GetFlags(W(big / last)) & kSelMarked) != 0;
            },
            "the checked file counted and marked"));
        std::printf(
            "100,000-file folder: a file's check counted after %lld ms; longest "
            "GUI-thread stall while shown: %lld ms\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - toggled)
                                       .count()),
            static_cast<long long>(probe.Longest().count()));
        Settle(frame);
        Screenshot(frame, "conf/selection/big-folder-end");

        // Two clicks on the name's header: up, then down (the worker sorts the whole list).
        ASSERT_TRUE(files->SortBy(FileList::kName));
        ASSERT_TRUE(PumpUntil([&] { return files->SortBy(FileList::kName); }, "the first sort"));
        ASSERT_TRUE(PumpUntil([&] { return files->List().GetItemText(0) == wxString(last); },
                              "the list sorted down"));
        EXPECT_EQ(kCount, files->List().GetItemCount());
        bool destroyed = false;
        frame->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
            destroyed = destroyed || event.GetEventObject() == frame;
            event.Skip();
        });
        frame->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return destroyed; }, "the window's end"));
    }
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "BigFolder",
                                               std::chrono::milliseconds(0));
}
