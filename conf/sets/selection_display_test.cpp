// The Files and Sets tabs on a virtual display against the real service and the test services:
// a selection made by clicking in the folder tree, in the file list and in the set editor is
// what the service's next backup takes. Every tab and dialog leaves a screenshot in
// screenshots/conf/selection/ of the build folder. Runs as a user other than root.
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/files/files_panel.h"
#include "conf/selection/selection_session.h"
#include "conf/sets/rule_row.h"
#include "conf/sets/set_editor.h"
#include "conf/sets/sets_panel.h"
#include "gui/testing/display.h"
#include "service/pipe/pipe_events.h"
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
using testing_support::writeWhole;

wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// The users' files the service has backed up, by their paths, from /backedupfiles' CSV.
std::set<std::string> BackedUp(testing_support::ServiceRun& service, const fs::path& csv) {
    std::set<std::string> names;
    if (service.Cli({"/backedupfiles", csv.string()}) != 0) {
        ADD_FAILURE() << service.CliOutput();
        return names;
    }
    std::istringstream lines(testing_support::readWhole(csv));
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (header) {
            header = false;
            continue;
        }
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
            line = line.substr(1, line.size() - 2);
        }
        // The service's own files (its log, its configuration) go by bare names.
        if (!line.empty() && line.front() == '/') {
            names.insert(line);
        }
    }
    return names;
}

class Selection : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        SKIP_WITHOUT_PEER(testing_support::StorageServer::available(), "python3 is missing");
        ASSERT_NE(0u, ::geteuid()) << "run as a user other than root (the program refuses root)";
        services = std::make_unique<testing_support::DemoServices>(BRELLOCSVC_PATH);
        service = &services->service();
    }
    void TearDown() override {
        if (HasFailure() && service) {
            std::cerr << service->Log().substr(0, 100000);
        }
        service = nullptr;
        services.reset();
    }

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

    std::unique_ptr<testing_support::DemoServices> services;
    testing_support::ServiceRun* service = nullptr;
};

TEST_F(Selection, ClicksInTheTreeAndTheSetEditorAreWhatTheServiceBacksUp) {
    const fs::path tree = MakeTree();
    ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
    service->Start();
    ASSERT_EQ(0, services->Activate()) << service->CliOutput();
    ASSERT_EQ(0, service->Cli({"/performance", "100"}));

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    wxApp::SetInstance(app);
    int argc = 1;
    char name[] = "brellocconf";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        // A logged error is a failure to read here, never a dialog that waits for a click.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr && app->Connected(); },
                              "the main window"));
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

        app->SetExitOnFrameDelete(false);
        bool destroyed = false;
        frame->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
            destroyed = destroyed || event.GetEventObject() == frame;
            event.Skip();
        });
        frame->Close();
        ASSERT_TRUE(
            PumpUntil([&] { return destroyed && app->Frame() == nullptr; }, "the window's end"));
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

}  // namespace

// A failed check of the toolkit is a failure of the test, never a dialog.
void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& cond,
                  const wxString& message) {
    ADD_FAILURE() << file << ":" << line << " " << function << ": " << cond << " " << message;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&FailOnAssert);
    return RUN_ALL_TESTS();
}
