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
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/nsview/namespace_view.h"
#include "conf/shelldialogs/point_in_time_dialog.h"
#include "conf/startup/elevation.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "platform/privileges.h"
#include "platform/shellfolder.h"
#include "service/db/restore_queue.h"
#include "service/helpers/privileges.h"
#include "service/pipe/pipe_events.h"
#include "shell/namespace_folder.h"
#include "shell/namespace_menu.h"
#include "shell/simple_map.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::ConfApp;
using brelloc::conf::NamespaceFrame;
using brelloc::conf::NamespaceView;
using brelloc::guitesting::DialogDriver;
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
        DialogDriver driver([&](wxDialog& dialog) {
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

// The tree "a.txt" and "sub/b.txt" in the set "Tree", backed up by the service (a.txt
// written anew before each backup), and the program over it: what the tests below share.
class NamespaceBackedUp : public NamespaceDisplay {
protected:
    void BackUpAndStart(int count) {
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        std::string pattern = (fs::path(home) / "sets-tree.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tree = pattern;
        fs::create_directories(tree / "sub");
        writeWhole(tree / "sub" / "b.txt", "b.txt, never changed\n");
        ASSERT_TRUE(StartSignedIn());
        ASSERT_TRUE(SelectForBackup(tree, "Tree", "{5a3e1c00-0000-4000-8000-000000000059}"));

        app = new ConfApp;
        app->SetArgumentsForTesting({});
        run = std::make_unique<brelloc::guitesting::ProgramRun>(app, "brellocconf");
        ASSERT_TRUE(run->Started());
        ASSERT_TRUE(app->OnInit());
        initialised = true;
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr && app->Connected(); },
                              "the main window"));
        app->Bind(wxEVT_PIPE_MESSAGE, [this](wxPipeMessageEvent& event) {
            event.Skip();
            if (event.GetMessage() != nullptr &&
                event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_FINISH_BACKUP) {
                ++backups;
            }
        });
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                // Backup times are whole seconds.
                const std::time_t done = std::time(nullptr);
                ASSERT_TRUE(
                    PumpUntil([&] { return std::time(nullptr) > done + 1; }, "a new second"));
            }
            contents.push_back("a.txt as backed up " + std::to_string(i + 1) + "\n" +
                               testing_support::patterned(60000 - 1000 * i));
            writeWhole(tree / "a.txt", contents.back());
            ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
            ASSERT_TRUE(PumpUntil([&] { return backups == i + 1; }, "a backup's end"));
        }
    }

    // The view in its window, opened at `path` (empty: the root).
    NamespaceView* Open(const fs::path& path) {
        frame = new NamespaceFrame(
            [this](const brelloc::pipe::PipeMessageBase& m) { return app->SendPipeMessage(m); },
            wxString::FromUTF8(path.string()));
        frame->Show();
        frame->View()->SetProgressShower([this] { ++progressShown; });
        return frame->View();
    }

    void TearDown() override {
        if (initialised) {
            if (frame != nullptr) {
                frame->Destroy();
            }
            if (app->Frame() != nullptr) {
                EXPECT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
            }
            EXPECT_EQ(0, app->OnExit());
        }
        run.reset();
        NamespaceDisplay::TearDown();
    }

    fs::path tree;
    std::vector<std::string> contents;  // a.txt as each backup took it
    ConfApp* app = nullptr;
    NamespaceFrame* frame = nullptr;
    int backups = 0;
    int progressShown = 0;

private:
    std::unique_ptr<brelloc::guitesting::ProgramRun> run;
    bool initialised = false;
};

// What the screen shows where `window` and the popup `popup` are, in screenshots/<name>.png.
void ShootScreenArea(wxWindow* window, GtkWidget* popup, const std::string& name) {
    wxRect area = window->GetScreenRect();
    GdkWindow* shown = gtk_widget_get_window(gtk_widget_get_toplevel(popup));
    ASSERT_NE(nullptr, shown) << name;
    int x = 0, y = 0;
    gdk_window_get_origin(shown, &x, &y);
    area.Union(wxRect(x, y, gdk_window_get_width(shown), gdk_window_get_height(shown)));
    brelloc::guitesting::ScreenshotOfScreen(area, name);
}

// The save dialog of "restore to", filled as a person would: it names `target`, and notes the
// folder, name and types it was opened with.
class FilledSaveDialog : public wxFileDialogBase {
public:
    FilledSaveDialog(wxWindow* parent, const wxString& folder, const wxString& name,
                     const wxString& types, fs::path target, std::vector<wxString>& asked)
        : wxFileDialogBase(parent, "Restore to", folder, name, types,
                           wxFD_SAVE | wxFD_OVERWRITE_PROMPT),
          m_target(std::move(target)),
          m_asked(asked) {}
    int ShowModal() override {
        m_asked = {GetDirectory(), GetFilename(), GetWildcard()};
        SetPath(wxString::FromUTF8(m_target.string()));
        return wxID_OK;
    }

private:
    fs::path m_target;
    std::vector<wxString>& m_asked;
};

// The rows' first-column texts, for a row named `name`; -1 when none is.
long RowNamed(const NamespaceView& view, const std::string& name) {
    const auto names = Names(view);
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : static_cast<long>(found - names.begin());
}

// Selects row `row` alone.
void SelectOnly(NamespaceView& view, long row) {
    for (long i = 0; i < view.List()->GetItemCount(); ++i) {
        view.List()->SetItemState(i, i == row ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    }
}

TEST_F(NamespaceBackedUp, AnAdministratorsViewAsksForTheListingOfSets) {
    ASSERT_FALSE(brelloc::conf::IsProcessUnelevated()) << "run in the admin group";
    ASSERT_NO_FATAL_FAILURE(BackUpAndStart(1));
    NamespaceView* view = Open({});
    EXPECT_TRUE(Shell::HasSimpleMapHost()) << "an administrator's view fetches listings";
    ASSERT_TRUE(PumpUntil([&] { return view->Idle() && !view->Rows().empty(); }, "the root"))
        << view->Message();
    EXPECT_EQ(view->Address(), "Brelloc Backup");
    // The listing was asked of the service as a restore of the program's own, in this user's
    // name; the service decides by the group database whether the user is an administrator.
    RestoreQueue queue;
    int result = -1;
    uid_t requester = 0;
    ASSERT_EQ(queue.ReadRestoreStatus(1, result), RestoreQueue::RestoreStatus::Ended);
    ASSERT_TRUE(queue.GetRequester(1, requester));
    EXPECT_EQ(requester, ::getuid());
    bool member = false;
    if (platform::isUserInGroup(::getuid(), "sudo", &member) && member) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Names(*view), (std::vector<std::string>{"/", "Tree"}));
        EXPECT_TRUE(view->Rows()[1].folder);
    } else {
        // This user is an administrator by its session alone: the service refuses, and the
        // view shows the roots without sets, with nothing said against it.
        EXPECT_NE(result, 0);
        EXPECT_EQ(Names(*view), (std::vector<std::string>{"/"}));
    }
    EXPECT_TRUE(view->Message().empty()) << view->Message();
    Settle(frame);
    Screenshot(frame, "conf/nsview/root-listing-asked");
    if (view->Rows().size() == 2) {
        // A double-click on the set opens it: its files by name.
        SelectOnly(*view, 1);
        view->RunDefaultCommand();
        ASSERT_TRUE(
            PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; }, "the set's files"))
            << view->Message();
        std::vector<std::string> files = Names(*view);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt"}));
        Settle(frame);
        Screenshot(frame, "conf/nsview/backup-set");
    }
    frame->Destroy();
    frame = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return !Shell::HasSimpleMapHost(); }, "the view's end"));
}

TEST_F(NamespaceBackedUp, AnotherPointInTimeTheDefaultEntryAndRestoreTo) {
    ASSERT_NO_FATAL_FAILURE(BackUpAndStart(2));
    // The second version's backup time, from its item (newest first): just before it, the
    // first backup's files are all there, a.txt as first written.
    NamespaceView* view = Open(tree / "a.txt");
    ASSERT_TRUE(
        PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; }, "the file's versions"));
    const auto newer = Shell::ReadItem(view->Rows()[0].item.data(), view->Rows()[0].item.size());
    ASSERT_TRUE(newer.has_value());
    std::int64_t firstTime = -1;
    view->OpenAt(wxString::FromUTF8(tree.string()));
    ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; }, "the tree"))
        << view->Message();
    ASSERT_EQ(Names(*view), (std::vector<std::string>{"sub", "a.txt"}));
    EXPECT_EQ(view->Address(), wxString::FromUTF8(tree.string()) + " (all versions)");

    // A folder's menu: open first and marked as what a double-click does.
    SelectOnly(*view, 0);
    view->BuildMenu(false);
    ASSERT_TRUE(PumpUntil([&] { return view->Idle() && !view->Menu().empty(); }, "the menu"));
    std::vector<unsigned> offsets;
    for (const auto& [offset, text] : view->Menu()) {
        offsets.push_back(offset);
    }
    EXPECT_EQ(offsets, (std::vector<unsigned>{Shell::kNsOpen, Shell::kNsExplore, Shell::kNsRestore,
                                              Shell::kNsRestoreTo, Shell::kNsChangeTime}));
    EXPECT_EQ(view->DefaultCommand(), static_cast<int>(Shell::kNsOpen));
    // The popup at the pointer, its default in bold: shot once it shows, then closed as Escape
    // closes it.
    {
        bool shot = false;
        int drawn = 0;
        wxTimer watch;
        watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            GtkWidget* grab = gtk_grab_get_current();
            if (shot || grab == nullptr || !GTK_IS_MENU(grab) || !gtk_widget_get_mapped(grab) ||
                ++drawn < 3) {
                return;  // shown, and drawn on the next ticks
            }
            shot = true;
            gdk_display_sync(gdk_display_get_default());
            ShootScreenArea(frame, grab, "conf/nsview/menu");
            gtk_menu_shell_cancel(GTK_MENU_SHELL(grab));
        });
        watch.Start(50);
        view->BuildMenu(true);
        ASSERT_TRUE(PumpUntil([&] { return shot && view->Idle(); }, "the menu shown"));
        watch.Stop();
    }
    // A double-click opens it, through the menu's default; Back returns.
    view->RunDefaultCommand();
    ASSERT_TRUE(
        PumpUntil([&] { return view->Idle() && Names(*view) == std::vector<std::string>{"b.txt"}; },
                  "the subfolder opened"))
        << view->Message();
    view->Back();
    ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; }, "back"));
    SelectOnly(*view, 0);

    // "Choose a backup time" on the subfolder: the last time before the second version's, picked
    // on the calendar and in the day's list; the view shows the subfolder as it was then.
    {
        DialogDriver driver([&](wxDialog& shown) {
            auto* dialog = dynamic_cast<brelloc::conf::PointInTimeDialog*>(&shown);
            EXPECT_NE(dialog, nullptr) << shown.GetTitle();
            if (dialog == nullptr) {
                return static_cast<int>(wxID_CANCEL);
            }
            dialog->CallAfter([&, dialog] {
                dialog->AtTimeChoice()->SetValue(true);
                wxCommandEvent picked(wxEVT_RADIOBUTTON, dialog->AtTimeChoice()->GetId());
                picked.SetEventObject(dialog->AtTimeChoice());
                dialog->AtTimeChoice()->ProcessWindowEvent(picked);
                Settle(dialog);
                // Today's backups, each file's upload its own time.
                const auto& listed = dialog->ListedTimes();
                const int entry = static_cast<int>(
                    std::lower_bound(listed.begin(), listed.end(), newer->file.backupTime) -
                    listed.begin() - 1);
                EXPECT_GE(entry, 0);
                firstTime = listed[std::max(entry, 0)];
                dialog->TimesList()->SetSelection(entry);
                wxCommandEvent chosen(wxEVT_LISTBOX, dialog->TimesList()->GetId());
                chosen.SetEventObject(dialog->TimesList());
                chosen.SetInt(entry);
                dialog->TimesList()->ProcessWindowEvent(chosen);
                Settle(dialog);
                Screenshot(dialog, "conf/nsview/point-in-time");
                wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
                ok.SetEventObject(dialog->OkButton());
                dialog->OkButton()->ProcessWindowEvent(ok);
            });
            return static_cast<int>(wxID_NONE);
        });
        view->RunMenuCommand(Shell::kNsChangeTime);
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && driver.shown == 1; },
                              "the point in time chosen"));
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Location().StartsWith("::B"); },
                              "the subfolder"))
            << view->Location() << " " << view->Message();
        EXPECT_EQ(std::strtoll(view->Location().utf8_string().c_str() + 3, nullptr, 10), firstTime);
    }
    EXPECT_EQ(Names(*view), (std::vector<std::string>{"b.txt"}));
    const auto [date, time] = Shell::LocalDateAndTime(firstTime);
    EXPECT_EQ(view->Address(), wxString::FromUTF8((tree / "sub").string()) + " (" +
                                   wxString::FromUTF8(Shell::Utf8Of(date)) + " " +
                                   wxString::FromUTF8(Shell::Utf8Of(time)) + ")");
    Settle(frame);
    Screenshot(frame, "conf/nsview/point-in-time-folder");

    // Up: the tree at that time; a file there restores, restoring is its default.
    view->Up();
    ASSERT_TRUE(PumpUntil([&] { return view->Idle() && view->Rows().size() == 2; },
                          "the tree at the first backup"));
    const long file = RowNamed(*view, "a.txt");
    ASSERT_GE(file, 0);
    EXPECT_FALSE(view->Rows()[file].folder) << "at a point in time a file is no folder";
    SelectOnly(*view, file);
    view->BuildMenu(false);
    ASSERT_TRUE(PumpUntil([&] { return view->Idle() && !view->Menu().empty(); }, "its menu"));
    EXPECT_EQ(view->DefaultCommand(), static_cast<int>(Shell::kNsRestore));

    // A double-click restores in place: the file is there, so it asks first; cancelled,
    // nothing is queued.
    {
        std::vector<wxString> asked;
        DialogDriver driver([&](wxDialog& dialog) {
            asked.push_back(dialog.GetTitle());
            return static_cast<int>(wxID_CANCEL);
        });
        view->RunDefaultCommand();
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && driver.shown == 1; }, "the question"));
        EXPECT_EQ(view->RestoreId(), -1);
    }

    // "Restore to": the save dialog names the file; the service writes the first version there.
    const fs::path target = fs::path(std::getenv("HOME")) / "restored-as" / "first-a.txt";
    fs::create_directories(target.parent_path());
    {
        // The desktop's save dialog runs in a process of its own: a stand-in names the file.
        std::vector<wxString> asked;
        view->SetSaveDialogMaker([&](wxWindow* parent, const wxString& folder, const wxString& name,
                                     const wxString& types) {
            return std::make_unique<FilledSaveDialog>(parent, folder, name, types, target, asked);
        });
        view->RunMenuCommand(Shell::kNsRestoreTo);
        ASSERT_TRUE(PumpUntil([&] { return view->Idle() && !asked.empty(); }, "the save dialog"));
        EXPECT_EQ(asked, (std::vector<wxString>{wxString::FromUTF8(tree.string()), "a.txt",
                                                "*.txt|*.txt|All files (*.*)|*.*"}))
            << "where and as what it was backed up";
    }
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
    EXPECT_EQ(Sha256(readWhole(target)), Sha256(contents[0])) << "the first version, byte for byte";
    EXPECT_TRUE(PumpUntil([&] { return progressShown == 1; }, "the progress shown"));
    Settle(frame);
    Screenshot(frame, "conf/nsview/restored-to");
}

class NamespaceNotAdministrator : public NamespaceDisplay {};

TEST_F(NamespaceNotAdministrator, ListingsOfSetsAreNotAskedFor) {
    ASSERT_TRUE(brelloc::conf::IsProcessUnelevated()) << "run outside the admin group";
    brelloc::guitesting::ProgramRun run(new wxApp, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(wxTheApp->CallOnInit());
    auto* frame = new NamespaceFrame({}, wxString());
    frame->Show();
    NamespaceView* view = frame->View();
    EXPECT_FALSE(Shell::HasSimpleMapHost()) << "the listing names every user's files";
    ASSERT_TRUE(PumpUntil([&] { return view->Idle(); }, "the root"));
    EXPECT_TRUE(view->Rows().empty()) << "the manifest copy is the administrators'";
    Settle(frame);
    Screenshot(frame, "conf/nsview/root-not-administrator");
    frame->Destroy();
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.empty(); }, "the window's end"));
}

// The account signs on through a directory and another local user validated the machine: the
// folder's view is refused (the service says so: the record is sealed), with the box saying
// whose backups they are, and the view's window closes.
class NamespaceOtherUser : public NamespaceDisplay {};

TEST_F(NamespaceOtherUser, TheViewIsRefusedWithTheBoxAndClosesUntilThisUserIsRecorded) {
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(
        RecordMachineAdministrator(SharedSid::FromUser(::geteuid() + 1).ToString(), "ann@corp"));
    brelloc::guitesting::ProgramRun run(new wxApp, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(wxTheApp->CallOnInit());
    {
        brelloc::guitesting::AlertAnswers answers({wxID_OK}, "conf/nsview/other-user");
        (new NamespaceFrame({}, wxString()))->Show();
        ASSERT_TRUE(PumpUntil([&] { return !answers.asked.empty(); }, "the box"));
        EXPECT_EQ(std::vector<wxString>{"ann@corp set up the backup on this computer: only that "
                                        "user may restore or change it."},
                  answers.asked);
        ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.empty(); }, "the window's end"));
    }

    // This user recorded instead: the next view asks afresh and shows the folder.
    ASSERT_TRUE(
        RecordMachineAdministrator(SharedSid::FromUser(::geteuid()).ToString(), "ann@corp"));
    brelloc::guitesting::AlertAnswers none({});
    auto* frame = new NamespaceFrame({}, wxString());
    frame->Show();
    NamespaceView* view = frame->View();
    ASSERT_TRUE(PumpUntil([&] { return view->Idle(); }, "the root"));
    EXPECT_FALSE(view->Refused());
    EXPECT_TRUE(none.asked.empty());
    frame->Destroy();
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.empty(); }, "the window's end"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&brelloc::guitesting::FailOnToolkitAssert);
    return RUN_ALL_TESTS();
}
