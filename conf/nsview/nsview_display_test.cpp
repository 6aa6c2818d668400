// The namespace view on a virtual display, against the real service signed in to the account
// and storage test services: after two backups of a small tree with an edit between them, the
// view opened at the edited file (as "/versions <path>" opens it) lists both versions, newest
// first; Up shows the file's folder, the root shows where files were backed up; the older
// version restored from the view into another folder is the first content, byte for byte; so
// the right-click menu offers a version's restores, and its "restore to" cancelled in the save
// dialog queues nothing.
// Screenshots of each level in screenshots/conf/nsview/.
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/nsview/namespace_view.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "platform/shellfolder.h"
#include "service/db/restore_queue.h"
#include "service/pipe/pipe_events.h"
#include "shell/namespace_menu.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::ConfApp;
using brelloc::conf::NamespaceFrame;
using brelloc::conf::NamespaceView;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::readWhole;
using testing_support::writeWhole;

class NamespaceDisplay : public brelloc::guitesting::ProgramWithService {
protected:
    NamespaceDisplay() : ProgramWithService(BRELLOCSVC_PATH) {}
};

std::string Sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

// The first column's texts.
std::vector<std::string> Names(const NamespaceView& view) {
    std::vector<std::string> names;
    for (const auto& row : view.Rows()) {
        names.push_back(row.texts.empty() ? "" : row.texts[0].utf8_string());
    }
    return names;
}

TEST_F(NamespaceDisplay, VersionsOfAFileItsFolderTheRootAndARestore) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    std::string pattern = (fs::path(home) / "versions-tree.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tree = pattern;
    const std::string first = "the first words of a.txt\n" + testing_support::patterned(70000);
    const std::string second = "a.txt as edited later\n" + testing_support::patterned(50000);
    fs::create_directories(tree / "sub");
    writeWhole(tree / "a.txt", first);
    writeWhole(tree / "sub" / "b.txt", "b.txt, never changed\n");

    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(SelectForBackup(tree, "Tree", "{5a3e1c00-0000-4000-8000-000000000058}"));

    auto* app = new ConfApp;
    app->SetArgumentsForTesting({});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
        int backups = 0;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            if (event.GetMessage() == nullptr) {
                return;
            }
            if (event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_FINISH_BACKUP) {
                ++backups;
            }
        });
        ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        ASSERT_TRUE(PumpUntil([&] { return backups == 1; }, "the first backup's end"));
        const std::time_t firstDone = std::time(nullptr);
        ASSERT_TRUE(PumpUntil([&] { return std::time(nullptr) > firstDone + 1; }, "a new second"));
        writeWhole(tree / "a.txt", second);
        ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        ASSERT_TRUE(PumpUntil([&] { return backups == 2; }, "the second backup's end"));

        // Opened at the file, as the file manager's "restore previous versions" opens it.
        auto* frame = new NamespaceFrame(
            [app](const brelloc::pipe::PipeMessageBase& m) { return app->SendPipeMessage(m); },
            wxString::FromUTF8((tree / "a.txt").string()));
        frame->Show();
        NamespaceView* view = frame->View();
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; },
                              "the file's two versions"))
            << view->Message() << " rows " << view->Rows().size();
        ASSERT_EQ(view->Headers().size(), 4u) << "name, backup time, size, modified";
        EXPECT_EQ(view->Headers()[2], "Size");
        EXPECT_EQ(Names(*view), (std::vector<std::string>{"a.txt", "a.txt"}));
        // Newest first: the edited one is the shorter.
        EXPECT_NE(view->Rows()[0].texts[1], view->Rows()[1].texts[1]);
        EXPECT_FALSE(view->Rows()[0].folder) << "a version opens no folder";
        EXPECT_TRUE(view->Location().EndsWith(wxString::FromUTF8((tree / "a.txt").string())))
            << view->Location();
        Settle(frame);
        Screenshot(frame, "conf/nsview/versions");

        // Up: the file's folder, its subfolder first.
        view->Up();
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; },
                              "the tree's folder"));
        EXPECT_EQ(Names(*view), (std::vector<std::string>{"sub", "a.txt"}));
        EXPECT_TRUE(view->Rows()[0].folder);
        EXPECT_TRUE(view->Rows()[1].folder) << "in the all-versions view a file holds versions";
        Settle(frame);
        Screenshot(frame, "conf/nsview/folder");

        // Into the subfolder, and Back.
        view->OpenRow(0);
        ASSERT_TRUE(PumpUntil(
            [&] { return view->Idle() && Names(*view) == std::vector<std::string>{"b.txt"}; },
            "the subfolder"));
        view->Back();
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; },
                              "back in the tree's folder"));
        EXPECT_EQ(Names(*view), (std::vector<std::string>{"sub", "a.txt"}));

        // The root: where files were backed up.
        view->OpenAt(wxString());
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && !view->Rows().empty(); }, "the root"));
        EXPECT_EQ(Names(*view)[0], "/");
        Settle(frame);
        Screenshot(frame, "conf/nsview/root");

        // The older version restored into another folder, below its whole path.
        view->OpenAt(wxString::FromUTF8((tree / "a.txt").string()));
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; },
                              "the versions again"));
        view->List()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        const fs::path target = fs::path(home) / "versions-restored";
        fs::create_directories(target);
        view->RestoreSelected(wxString::FromUTF8(target.string()), false);
        ASSERT_TRUE(PumpUntil([&] { return view->Idle(); }, "the request queued"));
        ASSERT_GE(view->RestoreId(), 0) << view->Message();
        RestoreQueue queue;
        int result = -1;
        ASSERT_TRUE(PumpUntil(
            [&] {
                return queue.ReadRestoreStatus(view->RestoreId(), result) ==
                       RestoreQueue::RestoreStatus::Ended;
            },
            "the restore's end"));
        EXPECT_EQ(result, 0);
        const fs::path restored = target / tree.relative_path() / "a.txt";
        EXPECT_EQ(Sha256(readWhole(restored)), Sha256(first)) << "the older version, byte for byte";
        Settle(frame);
        Screenshot(frame, "conf/nsview/restored");

        // The same version through the right-click menu: "restore to" names the file in a save
        // dialog, and the service writes it there.
        const std::int64_t before = view->RestoreId();
        view->List()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        view->BuildMenu(false);
        ASSERT_TRUE(
            PumpUntil([&] { return view->Idle() && !view->Menu().empty(); }, "the version's menu"));
        std::vector<unsigned> offsets;
        for (const auto& [offset, text] : view->Menu()) {
            offsets.push_back(offset);
            EXPECT_FALSE(text.empty());
        }
        EXPECT_EQ(offsets, (std::vector<unsigned>{Shell::kNsRestore, Shell::kNsRestoreTo}))
            << "a file's version restores; it opens no folder";
        // "Restore to" of one version asks for its name in a save dialog that asks before it
        // names an existing file; cancelled, nothing is queued.
        std::string dialogKind;
        brelloc::guitesting::DialogDriver driver([&](wxDialog& dialog) {
            auto* save = dynamic_cast<wxFileDialog*>(&dialog);
            dialogKind = save != nullptr ? "save" : dialog.GetTitle().utf8_string();
            EXPECT_TRUE(save == nullptr || save->HasFlag(wxFD_OVERWRITE_PROMPT));
            return static_cast<int>(wxID_CANCEL);
        });
        view->RunMenuCommand(Shell::kNsRestoreTo);
        ASSERT_TRUE(PumpUntil([&] { return view->Idle(); }, "the menu's command"));
        EXPECT_EQ(driver.shown, 1);
        EXPECT_EQ(dialogKind, "save");
        EXPECT_EQ(view->RestoreId(), before) << "cancelled: nothing queued";

        frame->Destroy();
        ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
        EXPECT_EQ(0, app->OnExit());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&brelloc::guitesting::FailOnToolkitAssert);
    return RUN_ALL_TESTS();
}
