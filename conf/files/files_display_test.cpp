// The Files tab on a virtual display: its boxes show what the service backs up, files a set
// chooses and files an exclusion leaves out among them, and each click changes that; a click
// before the selection is read, a user without rights and an administrator's lock change
// nothing. Screenshots in screenshots/conf/files/ of the build folder.
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/log.h>

#include <cstdlib>
#include <filesystem>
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
#include "conf/startup/elevation.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "service/pipe/pipe_events.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/settings_testing.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace brelloc::conf;
using brelloc::guitesting::ClickButton;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::writeWhole;

wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// A tree outside the service's default exclusions (the test's home), a folder of its own each
// run: what an earlier run saved names another.
fs::path MakeFilesTree() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return {};
    }
    std::string pattern = (fs::path(home) / "files-tree.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    const fs::path tree = pattern;
    for (const char* name :
         {"docs/a.txt", "docs/b.doc", "docs/c.tmp", "docs/drafts/d.txt", "photos/p1.jpg",
          "photos/p2.png", "photos/raw/r.jpg", "music/s.mp3", "music/t.mp3"}) {
        fs::create_directories((tree / name).parent_path());
        writeWhole(tree / name, testing_support::patterned(1000));
    }
    return tree;
}

BackupSet MakeSet(const wxString& guid, const wxString& name, const fs::path& folder,
                  const char* extension, bool exclusion, bool locked) {
    BackupFilesystem paths(1);
    paths.SetFlags(W(folder), kSelMarked | kSelRecursive);
    BackupSet set(guid, name, {}, {BackupSetRule::Extension({extension}, 0, true)}, paths,
                  BackupFilesystem(1), BackupFilesystem(1), true, true, exclusion, false, locked,
                  false, -1);
    return set;
}

// Pictures (the photos' jpg files), Temporary files (every tmp file left out) and Music (the
// music's mp3 files, its selection locked by an administrator), all selected, in conf.dat.
void StoreSets(const fs::path& tree) {
    ConfigurationStore store;
    ASSERT_TRUE(store.Loaded());
    store.sets->sets = {
        MakeSet("{6b1f0c00-0000-4000-8000-0000000000a1}", "Pictures", tree / "photos", "jpg", false,
                false),
        MakeSet("{6b1f0c00-0000-4000-8000-0000000000a2}", "Temporary files", tree, "tmp", true,
                false),
        MakeSet("{6b1f0c00-0000-4000-8000-0000000000a3}", "Music", tree / "music", "mp3", false,
                true),
    };
    ASSERT_TRUE(store.Save());
}

// The row of `name` in the list; -1 when it is not there.
long RowOf(FilesPanel& files, const wxString& name) {
    for (long row = 0; row < files.List().GetItemCount(); ++row) {
        if (files.List().GetItemText(row) == name) {
            return row;
        }
    }
    return -1;
}

// Shows `folder` and waits for its `count` files.
bool ShowListed(FilesPanel& files, const fs::path& folder, int count) {
    files.ShowFolder(W(folder));
    return PumpUntil(
        [&] {
            return files.ListedFolder() == W(folder) && files.List().GetItemCount() == count &&
                   !files.Waiting();
        },
        folder.filename().c_str());
}

// The files the boxes of `folders` show checked.
std::set<std::string> Checked(FilesPanel& files, const std::vector<fs::path>& folders) {
    std::set<std::string> checked;
    for (const fs::path& folder : folders) {
        files.ShowFolder(W(folder));
        if (!PumpUntil([&] { return files.ListedFolder() == W(folder); }, "a folder listed")) {
            break;
        }
        for (long row = 0; row < files.List().GetItemCount(); ++row) {
            if (files.FileBox(row) == kChecked) {
                checked.insert((folder / files.List().GetItemText(row).utf8_string()).string());
            }
        }
    }
    return checked;
}

// The users' files the service has backed up, by their paths, from /backedupfiles' CSV.
std::set<std::string> BackedUp(testing_support::ServiceRun& service, const fs::path& csv) {
    if (service.Cli({"/backedupfiles", csv.string()}) != 0) {
        ADD_FAILURE() << service.CliOutput();
        return {};
    }
    return brelloc::guitesting::BackedUpPaths(testing_support::readWhole(csv));
}

class Files : public brelloc::guitesting::ProgramWithService {
protected:
    Files() : ProgramWithService(BRELLOCSVC_PATH) {}
};

TEST_F(Files, TheBoxesShowWhatTheServiceBacksUpAndClicksChangeIt) {
    const fs::path tree = MakeFilesTree();
    ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
    ASSERT_TRUE(StartSignedIn());
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));
    StoreSets(tree);
    ASSERT_FALSE(HasFatalFailure());

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
        MainFrame* frame = app->Frame();
        auto* session = dynamic_cast<SelectionSession*>(frame->GetClientObject());
        ASSERT_NE(nullptr, session);
        auto* files = dynamic_cast<FilesPanel*>(wxWindow::FindWindowByName("files", frame));
        ASSERT_NE(nullptr, files);
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Files)));
        ASSERT_TRUE(PumpUntil([&] { return session->Loaded(); }, "the selection's load"));
        ASSERT_TRUE(files->CanChange());

        // A set's files show checked, the rest of their folder not, and the folder partly.
        ASSERT_TRUE(ShowListed(*files, tree / "photos", 2));
        EXPECT_EQ(kChecked, files->FileBox(RowOf(*files, "p1.jpg")));
        EXPECT_EQ(kUnchecked, files->FileBox(RowOf(*files, "p2.png")));
        EXPECT_EQ(kPartlyChecked, files->Tree().GetItemState(files->FindItem(W(tree / "photos"))));
        Settle(frame);
        Screenshot(frame, "conf/files/set-files");

        // Unchecked, a set's file leaves the backup.
        files->ToggleFile(RowOf(*files, "p1.jpg"));
        ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the uncheck applied"));
        EXPECT_EQ(kUnchecked, files->FileBox(RowOf(*files, "p1.jpg")));
        EXPECT_EQ("", files->Message());
        Settle(frame);
        Screenshot(frame, "conf/files/set-file-unchecked");

        // A checked folder with an unchecked folder below is partly checked; the exclusion set's
        // file in it shows unchecked and cannot be checked.
        ASSERT_TRUE(ShowListed(*files, tree / "docs", 3));
        files->ToggleItem(files->FindItem(W(tree / "docs")));
        ASSERT_TRUE(PumpUntil([&] { return files->FindItem(W(tree / "docs" / "drafts")).IsOk(); },
                              "the drafts folder shown"));
        files->ToggleItem(files->FindItem(W(tree / "docs" / "drafts")));
        ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the folders' checks applied"));
        EXPECT_EQ(kPartlyChecked, files->Tree().GetItemState(files->FindItem(W(tree / "docs"))));
        EXPECT_EQ(kUnchecked,
                  files->Tree().GetItemState(files->FindItem(W(tree / "docs" / "drafts"))));
        EXPECT_EQ(kChecked, files->FileBox(RowOf(*files, "a.txt")));
        const long tmp = RowOf(*files, "c.tmp");
        EXPECT_EQ(kUnchecked, files->FileBox(tmp));
        files->ToggleFile(tmp);
        EXPECT_FALSE(files->Waiting()) << "nothing asked of the worker";
        EXPECT_NE(wxString::npos, files->Message().find("exclusion set"));
        EXPECT_EQ(kUnchecked, files->FileBox(tmp));
        Settle(frame);
        Screenshot(frame, "conf/files/partly-checked-and-excluded");

        // A file of the set an administrator locked stays checked.
        ASSERT_TRUE(ShowListed(*files, tree / "music", 2));
        files->ToggleFile(RowOf(*files, "s.mp3"));
        ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the refused uncheck"));
        EXPECT_NE(wxString::npos, files->Message().find("locked"));
        EXPECT_EQ(kChecked, files->FileBox(RowOf(*files, "s.mp3")));
        Settle(frame);
        Screenshot(frame, "conf/files/locked-set-file");

        // The service's next backup takes what the boxes show checked.
        const std::set<std::string> checked =
            Checked(*files, {tree / "docs", tree / "docs" / "drafts", tree / "photos",
                             tree / "photos" / "raw", tree / "music"});
        const std::set<std::string> expected = {
            (tree / "docs/a.txt").string(), (tree / "docs/b.doc").string(),
            (tree / "photos/raw/r.jpg").string(), (tree / "music/s.mp3").string(),
            (tree / "music/t.mp3").string()};
        EXPECT_EQ(expected, checked);
        // The main window keeps changes until its Save.
        session->SaveChanges();
        wxString failure;
        ASSERT_TRUE(PumpUntil(
            [&] { return session->LastSave(failure) != SelectionSession::SaveState::Saving; },
            "the save"));
        ASSERT_EQ(SelectionSession::SaveState::Done, session->LastSave(failure)) << failure;
        bool began = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([&] { began = began || app->State().backingUp; });
        });
        ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        ASSERT_TRUE(
            PumpUntil([&] { return began && !app->State().backingUp; }, "the backup's end"));
        EXPECT_EQ(checked, BackedUp(*service, service->root() / "files.csv"));

        ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
        EXPECT_EQ(0, app->OnExit());
    }
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

// The tab in a plain application over a session of its own and a store in a root of the
// test's (no service).
class FilesPlainBase : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        tree = MakeFilesTree();
        ASSERT_FALSE(tree.empty());
        StoreSets(tree);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        SettingsTestRoot::TearDown();
    }

    fs::path tree;
    testing_support::TempDir cache;
};

class FilesPlain : public FilesPlainBase {};

// `frame` destroyed and served until it is gone (before the session its panel listens to).
bool Destroyed(wxFrame* frame) {
    bool destroyed = false;
    frame->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
        destroyed = destroyed || event.GetEventObject() == frame;
        event.Skip();
    });
    frame->Destroy();
    return PumpUntil([&] { return destroyed; }, "the window's end");
}

// A click while the selection is still being read changes nothing, then or after the load.
TEST_F(FilesPlain, ClicksWaitForTheSelectionsLoad) {
    SelectionSession session(cache.path() / "scancache.dat", true);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Files", wxDefaultPosition, wxSize(900, 500));
    auto* files = new FilesPanel(frame, session, {W(tree)});
    frame->Show();
    Settle(frame);
    files->ToggleItem(files->FindItem(W(tree)));
    EXPECT_FALSE(files->Waiting());
    EXPECT_NE(wxString::npos, files->Message().find("still being read"));
    EXPECT_EQ(kUnchecked + kDisabledCheck, files->Tree().GetItemState(files->FindItem(W(tree))));
    Screenshot(frame, "conf/files/before-load");

    session.Start();
    ASSERT_TRUE(PumpUntil([&] { return session.Loaded(); }, "the selection's load"));
    session.Schedule(SetCountRequest());
    const int results = session.Results();
    ASSERT_TRUE(PumpUntil([&] { return session.Results() > results; }, "the worker idle"));
    EXPECT_EQ(0u, session.Checks().GetFlags(W(tree)) & kSelMarked);
    EXPECT_EQ((SelectionTotals{4, 4000}), session.Totals()) << "the sets' files alone";
    EXPECT_EQ(kPartlyChecked, files->Tree().GetItemState(files->FindItem(W(tree))));

    files->ToggleItem(files->FindItem(W(tree)));
    ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the check applied"));
    EXPECT_EQ((SelectionTotals{8, 8000}), session.Totals()) << "all but the tmp file";
    EXPECT_TRUE(Destroyed(frame));
}

class FilesPlainUser : public FilesPlainBase {};

// A user outside the administrators sees what is backed up, greyed, and no click changes it.
TEST_F(FilesPlainUser, AUserWithoutRightsSeesTheSelectionOnly) {
    ASSERT_TRUE(IsProcessUnelevated()) << "run outside the admin group";
    SelectionSession session(cache.path() / "scancache.dat", true);
    session.Start();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Files", wxDefaultPosition, wxSize(900, 500));
    auto* files = new FilesPanel(frame, session, {W(tree)});
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return session.Loaded(); }, "the selection's load"));
    EXPECT_FALSE(files->CanChange());
    ASSERT_TRUE(ShowListed(*files, tree / "photos", 2));
    const long p1 = RowOf(*files, "p1.jpg");
    EXPECT_EQ(kChecked + kDisabledCheck, files->FileBox(p1));
    files->ToggleFile(p1);
    files->ToggleItem(files->FindItem(W(tree / "photos")));
    EXPECT_FALSE(files->Waiting());
    EXPECT_NE(wxString::npos, files->Message().find("Only an administrator"));
    EXPECT_EQ(kChecked + kDisabledCheck, files->FileBox(p1));
    EXPECT_EQ(kPartlyChecked + kDisabledCheck,
              files->Tree().GetItemState(files->FindItem(W(tree / "photos"))));
    Settle(frame);
    Screenshot(frame, "conf/files/plain-user");
    EXPECT_TRUE(Destroyed(frame));
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "FilesPlain",
                                               std::chrono::milliseconds(0));
}
