// The Files and Sets tabs on a virtual display against the real service and the test services:
// a selection made by clicking in the folder tree, in the file list and in the set editor is
// what the service's next backup takes. Every tab and dialog leaves a screenshot in
// screenshots/conf/selection/ of the build folder. Runs as a user other than root.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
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
#include "conf/sets/sets_panel.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/stall_probe.h"
#include "service/branding/branding.h"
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
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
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
        EXPECT_FALSE(editor->TryAccept()) << "a blank name is refused before anything is stored";
        Screenshot(editor, "conf/selection/set-editor-refused");
        editor->SetName("Pictures");
        editor->AddFolder(W(tree / "photos"));
        editor->AddRule()->Set(false, true, RuleRow::kExtension, 0, "jpg");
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
        Screenshot(frame, "conf/selection/sets");
        SetEditor* again = sets->MakeEditor(0);
        again->Show();
        EXPECT_EQ(2u, again->RuleCount()) << "the stored rules come back";
        Screenshot(again, "conf/selection/set-editor-edit");
        again->Destroy();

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
        ASSERT_TRUE(PumpUntil(
            [&] {
                return session.Totals() == SelectionTotals{1, 0};
            },
            "the checked file counted"));
        EXPECT_NE(0u, session.Checks().GetFlags(W(big / last)) & kSelMarked);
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
