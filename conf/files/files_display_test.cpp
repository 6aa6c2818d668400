// The Files tab on a virtual display: its boxes show what the service backs up, files a set
// chooses and files an exclusion leaves out among them, and each click changes that; a click
// before the selection is read, a user without rights and an administrator's lock change
// nothing. Screenshots in screenshots/conf/files/ of the build folder.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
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
#include "conf/files/folder_looks.h"
#include "conf/options/share_check_dialog.h"
#include "conf/selection/selection_session.h"
#include "conf/shellitems/item_look.h"
#include "conf/startup/elevation.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/testing/share_checks.h"
#include "service/branding/branding.h"
#include "service/db/configuration_schema.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_events.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/settings_testing.h"
#include "service/settings/storedshares.h"
#include "testing/support/beside_program.h"
#include "testing/support/recording_opener.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace brelloc::conf;
using brelloc::guitesting::ClickButton;
using brelloc::guitesting::PressKey;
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

// `menu` popped up over `window`, photographed from the screen (the window and what lies over
// it), then closed unchosen.
void MenuShot(wxWindow* window, wxMenu& menu, const std::string& name) {
    wxWindow* top = wxGetTopLevelParent(window);
    Settle(top);
    bool shot = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const wxRect area = top->GetScreenRect();
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x,
                                                       area.y, area.width, area.height);
        if (pixels != nullptr) {
            const fs::path path = fs::current_path() / "screenshots" / (name + ".png");
            fs::create_directories(path.parent_path());
            shot = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
            g_object_unref(pixels);
        }
        gtk_menu_popdown(GTK_MENU(menu.m_menu));
    });
    timer.StartOnce(500);
    window->PopupMenu(&menu, wxPoint(60, 60));
    EXPECT_TRUE(shot) << name;
}

// `message` as written, the line feeds of its wrapping taken out again.
wxString Unwrapped(wxString message) {
    message.Replace("-\n", "-");
    message.Replace("\n", " ");
    return message;
}

// `message` wrapped to 250 pixels in `window`'s font: more than one line, each of them within
// the width unless it is a single word.
void ExpectWrapped(wxWindow* window, const wxString& message) {
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    const wxArrayString lines = wxSplit(message, '\n', '\0');
    EXPECT_GT(lines.size(), 1u) << message;
    for (const wxString& line : lines) {
        if (line.Contains(" ")) {
            EXPECT_LE(dc.GetTextExtent(line).x, window->FromDIP(250)) << line;
        }
    }
}

// The commands `menu` offers, in order.
std::vector<int> Commands(const wxMenu* menu) {
    std::vector<int> ids;
    if (menu != nullptr) {
        for (const wxMenuItem* item : menu->GetMenuItems()) {
            ids.push_back(item->GetId());
        }
    }
    return ids;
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

    void TearDown() override {
        m_run.reset();
        ProgramWithService::TearDown();
    }

    // The program started with its Files tab shown and the selection loaded (`app`, `frame`,
    // `session`, `files`); false (a failure) otherwise.
    [[nodiscard]] bool StartFilesTab() {
        app = new ConfApp;
        app->SetArgumentsForTesting({"/fileselection"});
        m_run = std::make_unique<brelloc::guitesting::ProgramRun>(app, "brellocconf");
        if (!m_run->Started() || !brelloc::guitesting::MainWindowUp(*app)) {
            ADD_FAILURE() << "the program's main window";
            return false;
        }
        frame = app->Frame();
        session = dynamic_cast<SelectionSession*>(frame->GetClientObject());
        files = dynamic_cast<FilesPanel*>(wxWindow::FindWindowByName("files", frame));
        if (session == nullptr || files == nullptr) {
            ADD_FAILURE() << "the Files tab and its selection";
            return false;
        }
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Files)));
        return PumpUntil([&] { return session->Loaded(); }, "the selection's load");
    }

    ConfApp* app = nullptr;
    MainFrame* frame = nullptr;
    SelectionSession* session = nullptr;
    FilesPanel* files = nullptr;

private:
    std::unique_ptr<brelloc::guitesting::ProgramRun> m_run;
};

TEST_F(Files, TheBoxesShowWhatTheServiceBacksUpAndClicksChangeIt) {
    const fs::path tree = MakeFilesTree();
    ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
    ASSERT_TRUE(StartSignedIn());
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));
    StoreSets(tree);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(StartFilesTab());
    {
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
        {
            // Where the pointer rests on it, docs says so.
            wxRect docs;
            ASSERT_TRUE(
                files->Tree().GetBoundingRect(files->FindItem(W(tree / "docs")), docs, true));
            Settle(frame);
            EXPECT_EQ("docs is partly selected with its subfolders",
                      brelloc::guitesting::TooltipAt(
                          files->Tree().ClientToScreen(docs.GetPosition() + wxPoint(8, 6)),
                          frame->GetScreenRect(), "conf/files/folder-tooltip-in-program"));
        }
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

    // The tab over `roots` in a window of its own, once the selection is loaded (started here);
    // null (a failure) otherwise.
    FilesPanel* ShowTab(SelectionSession& session, std::vector<wxString> roots) {
        session.Start();
        frame = new wxFrame(nullptr, wxID_ANY, "Files", wxDefaultPosition, wxSize(900, 500));
        auto* files = new FilesPanel(frame, session, std::move(roots));
        frame->Show();
        return PumpUntil([&] { return session.Loaded(); }, "the selection's load") ? files
                                                                                   : nullptr;
    }

    fs::path tree;
    testing_support::TempDir cache;
    wxFrame* frame = nullptr;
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

// Right-clicks: a folder, and a file's folder, open in the desktop's file manager; a share
// added through the share dialog joins the tree once the service keeps its logon, and leaves it
// once the service forgot it.
// The toolkit starts the program once a process: a suite of its own.
class FilesMenus : public Files {};

TEST_F(FilesMenus, OpenTheFileManagerAndManageTheServicesShares) {
    const fs::path tree = MakeFilesTree();
    ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
    ASSERT_TRUE(StartSignedIn());
    testing_support::TempDir openerFolder;
    testing_support::RecordingOpener opener(openerFolder.path());

    ASSERT_TRUE(StartFilesTab());
    {
        ASSERT_NE(nullptr, files->ShareLink()) << "the tab reaches the service";

        const auto opened = [&](std::size_t count) {
            return PumpUntil([&] { return opener.Opened().size() >= count; }, "the opener");
        };
        const std::string docsAddress = "file://" + (tree / "docs").string();
        ASSERT_TRUE(ShowListed(*files, tree / "docs", 3));
        const wxTreeItemId docs = files->FindItem(W(tree / "docs"));
        std::unique_ptr<wxMenu> menu = files->TreeMenu(docs);
        EXPECT_EQ((std::vector<int>{FilesPanel::kAddShare, FilesPanel::kOpenInFileManager}),
                  Commands(menu.get()));
        MenuShot(&files->Tree(), *menu, "conf/files/folder-menu");
        files->TreeCommand(docs, FilesPanel::kOpenInFileManager);
        ASSERT_TRUE(opened(1));
        EXPECT_EQ(docsAddress, opener.Opened().back());
        const long row = RowOf(*files, "a.txt");
        menu = files->ListMenu(row);
        EXPECT_EQ((std::vector<int>{FilesPanel::kOpenInFileManager}), Commands(menu.get()));
        MenuShot(&files->List(), *menu, "conf/files/file-menu");
        files->ListCommand(row, FilesPanel::kOpenInFileManager);
        ASSERT_TRUE(opened(2));
        EXPECT_EQ(docsAddress, opener.Opened().back()) << "the file's folder";
        EXPECT_EQ(nullptr, files->ListMenu(1000)) << "no menu below the rows";
        EXPECT_EQ((std::vector<int>{FilesPanel::kAddShare}),
                  Commands(files->TreeMenu(wxTreeItemId()).get()))
            << "below the folders";

        // The share dialog over the tab's selection. The service cannot reach a share on
        // loopback (the test's Samba server listens on a port of its own), so the check's
        // acceptance comes as the service's answer would; the logon and its removal go to the
        // real service.
        auto* shareFrame =
            new wxFrame(nullptr, wxID_ANY, "Shares", wxDefaultPosition, wxSize(900, 500));
        auto* shares = new FilesPanel(shareFrame, *session, {},
                                      brelloc::guitesting::AcceptingShareChecks(
                                          [this](const brelloc::pipe::PipeMessageBase& m) {
                                              return app->SendPipeMessage(m);
                                          }));
        shareFrame->Show();
        const wxString stored = "\\\\nas.example\\docs";
        ASSERT_FALSE(shares->FindShare(stored).IsOk());
        using ShareState = ShareCheckDialog::State;
        // The share typed again later in another case.
        const char* const typed[] = {"//nas.example/docs", "//NAS.example/DOCS"};
        int typings = 0;
        brelloc::guitesting::DialogDriver driver(
            brelloc::guitesting::DialogDriver::WhenShown{[&](wxDialog& shown) {
                auto* dialog = dynamic_cast<ShareCheckDialog*>(&shown);
                ASSERT_NE(nullptr, dialog);
                dialog->share->SetValue(typed[std::min(typings++, 1)]);
                dialog->user->SetValue("ann");
                dialog->password->SetValue("sh4re-Secret");
                dialog->Check();
                ASSERT_TRUE(PumpUntil([&] { return dialog->GetState() == ShareState::Accepted; },
                                      "the check's answer"));
                dialog->Store();
                ASSERT_TRUE(PumpUntil([&] { return dialog->GetState() != ShareState::Storing; },
                                      "the service's answer to the logon"));
                EXPECT_EQ(ShareState::Stored, dialog->GetState());
                Screenshot(dialog, "conf/files/share-dialog-kept");
                dialog->Close();
            }});
        wxHyperlinkEvent click(shares->ShareLink(), shares->ShareLink()->GetId(), wxEmptyString);
        shares->ShareLink()->GetEventHandler()->ProcessEvent(click);
        EXPECT_EQ(1, driver.shown);
        wxTreeItemId added = shares->FindShare(stored);
        ASSERT_TRUE(added.IsOk());
        EXPECT_EQ(added, shares->Tree().GetSelection());
        EXPECT_EQ("//nas.example/docs (not connected)", shares->Tree().GetItemText(added));
        EXPECT_EQ(1u, StoredBackupSetShares().count(stored));
        // Not mounted here: nothing to scan, so no box, and a click changes nothing.
        EXPECT_EQ(wxTREE_ITEMSTATE_NONE, shares->Tree().GetItemState(added));
        shares->ToggleItem(added);
        EXPECT_FALSE(shares->Waiting());
        EXPECT_EQ(wxTREE_ITEMSTATE_NONE, shares->Tree().GetItemState(added));
        Settle(shareFrame);
        Screenshot(shareFrame, "conf/files/share-added");

        // Added again: still one share, one logon, named as first stored.
        shares->ShareLink()->GetEventHandler()->ProcessEvent(click);
        EXPECT_EQ(2, driver.shown);
        EXPECT_EQ(std::set<wxString>{stored}, StoredBackupSetShares());
        added = shares->FindShare(stored);
        ASSERT_TRUE(added.IsOk());
        EXPECT_EQ("//nas.example/docs (not connected)", shares->Tree().GetItemText(added));
        wxTreeItemIdValue cookie;
        const wxTreeItemId sharesNode = shares->Tree().GetItemParent(added);
        int listed = 0;
        for (wxTreeItemId child = shares->Tree().GetFirstChild(sharesNode, cookie); child.IsOk();
             child = shares->Tree().GetNextChild(sharesNode, cookie)) {
            listed += shares->ShareOf(child).empty() ? 0 : 1;
        }
        EXPECT_EQ(1, listed);

        menu = shares->TreeMenu(added);
        EXPECT_EQ((std::vector<int>{FilesPanel::kAddShare, FilesPanel::kShareLogon,
                                    FilesPanel::kRemoveShare}),
                  Commands(menu.get()))
            << "nothing to open: not mounted here";
        MenuShot(&shares->Tree(), *menu, "conf/files/share-menu");
        shares->TreeCommand(added, FilesPanel::kRemoveShare);
        ASSERT_TRUE(
            PumpUntil([&] { return !shares->FindShare(stored).IsOk(); }, "the share forgotten"));
        EXPECT_EQ(0u, StoredBackupSetShares().count(stored));
        EXPECT_EQ("", shares->Message());
        Settle(shareFrame);
        Screenshot(shareFrame, "conf/files/share-removed");
        EXPECT_TRUE(Destroyed(shareFrame));

        ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
        EXPECT_EQ(0, app->OnExit());
    }
    std::error_code ignored;
    fs::remove_all(tree, ignored);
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

// Checking a folder of the operating system is asked first: No leaves it as it was. Other
// folders are checked without a question.
TEST_F(FilesPlain, SystemFoldersAreAskedAboutFirst) {
    SelectionSession session(cache.path() / "scancache.dat", true);
    FilesPanel* files = ShowTab(session, {W(tree), "/usr"});
    ASSERT_NE(nullptr, files);
    {
        brelloc::guitesting::AlertAnswers answers({wxID_NO}, "conf/files/system-folder");
        files->ToggleItem(files->FindItem("/usr"));
        ASSERT_EQ(1u, answers.asked.size());
        EXPECT_NE(wxString::npos, answers.asked[0].find("/usr")) << answers.asked[0];
        ExpectWrapped(files, answers.asked[0]);
        EXPECT_FALSE(files->Waiting()) << "nothing asked of the worker";
        EXPECT_EQ(kUnchecked, files->Tree().GetItemState(files->FindItem("/usr")));

        files->ToggleItem(files->FindItem(W(tree)));
        EXPECT_EQ(1u, answers.asked.size()) << "a user's folder is not asked about";
        ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the check applied"));
        EXPECT_EQ(kPartlyChecked, files->Tree().GetItemState(files->FindItem(W(tree))))
            << "checked but for the exclusion set's file";
    }
    EXPECT_TRUE(Destroyed(frame));
}

// A folder checked with what is below it wears the brand's mark; where the pointer rests on a
// folder, its tooltip says what of it is backed up; off the folders, none shows.
TEST_F(FilesPlain, AFoldersMarkAndTooltipSayWhatIsChosen) {
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
    wxInitAllImageHandlers();  // as the program's start does
    SelectionSession session(cache.path() / "scancache.dat", true);
    FilesPanel* files = ShowTab(session, {W(tree)});
    ASSERT_NE(nullptr, files);
    ASSERT_TRUE(ShowListed(*files, tree / "docs", 3));
    ASSERT_TRUE(PumpUntil([&] { return files->FindItem(W(tree / "docs" / "drafts")).IsOk(); },
                          "the drafts folder shown"));
    files->ToggleItem(files->FindItem(W(tree / "docs")));
    ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the check applied"));
    files->ToggleItem(files->FindItem(W(tree / "docs" / "drafts")));
    ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the uncheck applied"));

    wxTreeCtrl& folders = files->Tree();
    const auto icon = [&](const fs::path& path) {
        return folders.GetItemImage(files->FindItem(W(path)));
    };
    const int plain = ItemLookOf(W(tree / "docs"), ItemKind::Folder).icon;
    ASSERT_GE(plain, 0);
    EXPECT_NE(plain, WithSubfoldersMark(plain)) << "the product's brand has a mark";
    EXPECT_EQ(WithSubfoldersMark(plain), icon(tree / "docs"));
    EXPECT_EQ(plain, icon(tree / "docs" / "drafts")) << "unchecked";
    EXPECT_EQ(plain, icon(tree / "music")) << "never checked";

    // The pointer over a folder's label, then below the last folder.
    const auto pointAt = [&](const wxPoint& point) {
        wxMouseEvent move(wxEVT_MOTION);
        move.SetPosition(point);
        move.SetEventObject(&folders);
        folders.GetEventHandler()->ProcessEvent(move);
        return folders.GetToolTip() == nullptr ? wxString() : folders.GetToolTipText();
    };
    const auto label = [&](const fs::path& path) {
        wxRect rect;
        EXPECT_TRUE(folders.GetBoundingRect(files->FindItem(W(path)), rect, true));
        return wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
    };
    EXPECT_EQ("docs is partly selected with its subfolders", pointAt(label(tree / "docs")));
    EXPECT_EQ("drafts is not selected", pointAt(label(tree / "docs" / "drafts")));
    EXPECT_EQ("photos is partly selected", pointAt(label(tree / "photos"))) << "a set's files";
    EXPECT_EQ("", pointAt(wxPoint(2, folders.GetClientSize().y - 2)));
    Settle(frame);
    Screenshot(frame, "conf/files/subfolders-mark");
    // As a person sees it: the pointer resting on the folder.
    EXPECT_EQ("docs is partly selected with its subfolders",
              brelloc::guitesting::TooltipAt(folders.ClientToScreen(label(tree / "docs")),
                                             frame->GetScreenRect(), "conf/files/folder-tooltip"));
    EXPECT_TRUE(Destroyed(frame));
    Branding::Unload();
}

// An external drive the selection names that is not attached now shows checked; switching it off
// is asked first (No keeps it), and once saved the drive and what was chosen on it leave conf.dat.
TEST_F(FilesPlain, AnAbsentDriveIsSwitchedOffAfterAQuestion) {
    {
        wxSQLite3Database db;
        ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
        db.ExecuteUpdate(
            "INSERT INTO external_drives(uniqueId, drive_letter, flag) "
            "VALUES('usb-gone-0001', '/media/u/GONE', 1)");
        db.ExecuteUpdate(
            "INSERT INTO filesystem(state, folder) VALUES(288, '/media/u/GONE/photos/')");
        db.Close();
    }
    SelectionSession session(cache.path() / "scancache.dat", true);
    FilesPanel* files = ShowTab(session, {W(tree)});
    ASSERT_NE(nullptr, files);
    ASSERT_EQ(1u, session.AbsentDrives().size());
    wxTreeItemIdValue cookie;
    wxTreeItemId gone;
    for (wxTreeItemId item = files->Tree().GetFirstChild(files->Tree().GetRootItem(), cookie);
         item.IsOk(); item = files->Tree().GetNextChild(files->Tree().GetRootItem(), cookie)) {
        if (files->Tree().GetItemText(item).StartsWith("GONE")) {
            gone = item;
        }
    }
    ASSERT_TRUE(gone.IsOk());
    EXPECT_EQ(kChecked, files->Tree().GetItemState(gone));
    EXPECT_EQ("GONE (not attached) - external drive (backed up)", files->NodeTooltip(gone));
    Settle(frame);
    Screenshot(frame, "conf/files/absent-drive");
    const auto storedDrives = [] {
        wxSQLite3Database db;
        EXPECT_TRUE(ConfigurationSchema::OpenDatabase(db, false));
        const int drives = db.ExecuteScalar("SELECT COUNT(*) FROM external_drives");
        const int folders =
            db.ExecuteScalar("SELECT COUNT(*) FROM filesystem WHERE folder LIKE '/media/u/GONE/%'");
        db.Close();
        return std::make_pair(drives, folders);
    };
    {
        brelloc::guitesting::AlertAnswers answers({wxID_NO, wxID_YES}, "conf/files/absent-drive");
        files->ToggleItem(gone);
        EXPECT_EQ(kChecked, files->Tree().GetItemState(gone)) << "No keeps it";
        EXPECT_FALSE(session.HasUnsavedChanges());
        files->ToggleItem(gone);
        ASSERT_EQ(2u, answers.asked.size());
        EXPECT_NE(wxString::npos, Unwrapped(answers.asked[1]).find("/media/u/GONE"))
            << answers.asked[1];
        ExpectWrapped(files, answers.asked[1]);
    }
    EXPECT_EQ(kUnchecked, files->Tree().GetItemState(gone));
    wxString failure;
    ASSERT_TRUE(
        PumpUntil([&] { return session.LastSave(failure) != SelectionSession::SaveState::Saving; },
                  "the save"));
    ASSERT_EQ(SelectionSession::SaveState::Done, session.LastSave(failure)) << failure;
    EXPECT_EQ(std::make_pair(0, 0), storedDrives());
    EXPECT_TRUE(Destroyed(frame));
}

// Return toggles the chosen folder or file; Space does too, except within 5 seconds of a typed
// letter, when it belongs to the search; the arrows go on moving through the list.
TEST_F(FilesPlain, SpaceAfterTypingSearchesAndOtherwiseToggles) {
    SelectionSession session(cache.path() / "scancache.dat", true);
    FilesPanel* files = ShowTab(session, {W(tree)});
    ASSERT_NE(nullptr, files);
    ASSERT_TRUE(ShowListed(*files, tree / "music", 2));
    wxTreeCtrl& folders = files->Tree();
    const wxTreeItemId music = files->FindItem(W(tree / "music"));
    folders.SetFocus();
    ASSERT_EQ(music, folders.GetSelection());
    const int before = folders.GetItemState(music);

    PressKey(&folders, 'M');
    ASSERT_EQ(music, folders.GetSelection()) << "the search found music again";
    PressKey(&folders, WXK_SPACE);
    EXPECT_FALSE(files->Waiting()) << "the space went to the search";
    EXPECT_EQ(before, folders.GetItemState(music));
    PressKey(&folders, WXK_ESCAPE);
    EXPECT_TRUE(PressKey(&folders, WXK_SPACE));
    EXPECT_TRUE(files->Waiting()) << "a space after a key that types nothing toggles";
    ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the folder's check"));
    EXPECT_EQ(kChecked, folders.GetItemState(music));
    PressKey(&folders, 'M');
    EXPECT_TRUE(PressKey(&folders, WXK_RETURN));
    EXPECT_TRUE(files->Waiting()) << "Return toggles whatever came before";
    ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the folder's uncheck"));

    FileList& list = files->List();
    wxWindow* keys = brelloc::guitesting::ListKeysWindow(list);
    ASSERT_NE(nullptr, keys);
    keys->SetFocus();
    list.SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                      wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    PressKey(keys, WXK_DOWN);
    EXPECT_EQ(1, list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        << "the arrow moves on";
    const int box = files->FileBox(1);
    PressKey(keys, 'S');
    PressKey(keys, WXK_SPACE);
    EXPECT_EQ(box, files->FileBox(1)) << "the space went to the search";
    PressKey(keys, WXK_HOME);
    const long chosen = list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    ASSERT_GE(chosen, 0);
    const int chosenBox = files->FileBox(chosen);
    EXPECT_TRUE(PressKey(keys, WXK_SPACE));
    EXPECT_NE(chosenBox, files->FileBox(chosen)) << "toggled after Home";
    ASSERT_TRUE(PumpUntil([&] { return !files->Waiting(); }, "the file's check"));
    EXPECT_TRUE(Destroyed(frame));
}

// A folder where a backed-up external drive was mounted, while that drive is not attached, is
// not that drive: greyed, nothing of it listed, and a click says it is not available.
TEST_F(FilesPlain, WhereAnAbsentDriveWasMountedNothingIsChosen) {
    fs::create_directories(tree / "usb" / "inside");
    writeWhole(tree / "usb" / "f.txt", "x");
    {
        wxSQLite3Database db;
        ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
        wxSQLite3Statement drive = db.PrepareStatement(
            "INSERT INTO external_drives(uniqueId, drive_letter, flag) VALUES('usb-gone-0002', ?, "
            "1)");
        drive.Bind(1, W(tree / "usb"));
        drive.ExecuteUpdate();
        db.Close();
    }
    SelectionSession session(cache.path() / "scancache.dat", true);
    FilesPanel* files = ShowTab(session, {W(tree)});
    ASSERT_NE(nullptr, files);
    files->ShowFolder(W(tree / "docs"));
    ASSERT_TRUE(PumpUntil([&] { return files->FindItem(W(tree / "usb")).IsOk(); }, "usb shown"));
    const wxTreeItemId usb = files->FindItem(W(tree / "usb"));
    EXPECT_NE(files->Tree().GetItemTextColour(files->FindItem(W(tree / "docs"))),
              files->Tree().GetItemTextColour(usb))
        << "greyed";
    files->Tree().SelectItem(usb);
    Settle(frame);
    EXPECT_EQ(0, files->List().GetItemCount()) << "nothing of it listed";
    {
        brelloc::guitesting::AlertAnswers answers({wxID_OK}, "conf/files/drive-not-available");
        files->ToggleItem(usb);
        ASSERT_EQ(1u, answers.asked.size());
        const wxString said = Unwrapped(answers.asked[0]);
        EXPECT_NE(wxString::npos, said.find(W(tree / "usb"))) << said;
        EXPECT_NE(wxString::npos, said.find("not attached")) << said;
        ExpectWrapped(files, answers.asked[0]);
    }
    EXPECT_FALSE(files->Waiting());
    EXPECT_EQ(kUnchecked, files->Tree().GetItemState(usb));
    EXPECT_EQ("usb - Drive not available (not available)", files->NodeTooltip(usb));
    Screenshot(frame, "conf/files/drive-taken");
    EXPECT_TRUE(Destroyed(frame));
}

class FilesPlainUser : public FilesPlainBase {};

// A user outside the administrators sees what is backed up, greyed, and no click changes it.
TEST_F(FilesPlainUser, AUserWithoutRightsSeesTheSelectionOnly) {
    ASSERT_TRUE(IsProcessUnelevated()) << "run outside the admin group";
    SelectionSession session(cache.path() / "scancache.dat", true);
    FilesPanel* files = ShowTab(session, {W(tree)});
    ASSERT_NE(nullptr, files);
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
