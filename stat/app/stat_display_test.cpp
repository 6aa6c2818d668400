// The status program on a virtual display, as a person meets it: the window in each of its
// states, and the application object in this process against the real service (console mode,
// a private root) signed in to the account and storage test services; the program itself as a
// child for its socket and SIGTERM. Every window leaves a screenshot in screenshots/stat/ of
// the build folder. The test runs as a user other than root (the program refuses root); CMake
// starts it so.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>
#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/wizard/login_dialog.h"
#include "gui/history/history_panel.h"
#include "gui/testing/display.h"
#include "gui/testing/installed_fixture.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/alert_box.h"
#include "gui/widgets/stall_probe.h"
#include "platform/desktopsocket.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/db/configuration_schema.h"
#include "service/db/history_store.h"
#include "service/helpers/privileges.h"
#include "service/pipe/job_controls.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/service_state.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "stat/app/stat_app.h"
#include "stat/app/status_frame.h"
#include "stat/panel/one_time_notices.h"
#include "stat/panel/renewal_notice.h"
#include "stat/tray/tray_icon.h"
#include "stat/windows/backed_files.h"
#include "stat/windows/stat_dialogs.h"
#include "testing/support/announcing_child.h"
#include "testing/support/beside_program.h"
#include "testing/support/recording_opener.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

namespace fs = std::filesystem;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using brelloc::stat::PanelView;
using brelloc::stat::StatusApp;
using brelloc::stat::StatusFrame;
using testing_support::ChildGuard;
using testing_support::kWaitBound;
using testing_support::readWhole;
using testing_support::RecordingOpener;
using testing_support::waitForExit;
using testing_support::writeWhole;

std::chrono::milliseconds g_longestStall{0};

// A step of the test that holds the GUI thread (the command line, the storage service's
// faults): the GUI-thread figure leaves it out.
template <typename Step>
void Blocking(StatusApp* app, Step&& step) {
    g_longestStall = std::max(g_longestStall, app->Probe().Longest());
    step();
    const long before = app->Probe().Samples();
    EXPECT_TRUE(PumpUntil([&] { return app->Probe().Samples() > before + 1; }, "the probe"));
    app->Probe().Reset();
}

// A click on a native button as the toolkit reports it; a disabled button takes none.
void Press(wxButton* button) {
    if (!button->IsEnabled()) {
        return;
    }
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

// The account's renewal reminder in its days before the expiry (kind 3: it warns).
bool MakeRenewalDue() {
    const wxDateTime now = wxDateTime::Now();
    return CacheSettings::SetRenewalType(3) &&
           CacheSettings::SetChangeAccountAfter(now - wxDateSpan::Days(10)) &&
           CacheSettings::SetAccountExpiration(now + wxDateSpan::Days(3)) &&
           CacheSettings::SetChangeWarningDays(30);
}

// Calls `method` on the session bus as the desktop would, serving events until it is answered:
// the error's text, empty when it succeeded. Takes `parameters` (may be null).
std::string CallOnSessionBus(const char* name, const char* path, const char* interface,
                             const char* method, GVariant* parameters) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return "no session bus";
    }
    struct Answer {
        bool done = false;
        std::string error;
    } answer;
    g_dbus_connection_call(
        bus, name, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
            } else {
                answer->error = error != nullptr ? error->message : "no answer";
                g_clear_error(&error);
            }
            answer->done = true;
        },
        &answer);
    if (!PumpUntil([&] { return answer.done; }, method)) {
        answer.error = "no answer";
    }
    g_object_unref(bus);
    return answer.error;
}

// Every event the application had queued so far has been handled.
bool PumpQueued(StatusApp* app) {
    bool done = false;
    app->CallAfter([&done] { done = true; });
    return PumpUntil([&done] { return done; }, "the queued events");
}

// ---- the window in each state, without the service ----

class Window : public ::testing::Test {};

TEST_F(Window, EveryStateAndTheTrayIcons) {
    Branding::Load();          // the bundle beside the program: its units and texts
    wxInitAllImageHandlers();  // the tray icons are saved as PNG
    std::vector<int> commands;
    auto* frame = new StatusFrame(
        "Brelloc Backup", [&](int command) { commands.push_back(command); }, [] {});
    frame->Show();
    const wxDateTime now = wxDateTime::UNow();
    const auto configured = [] {
        brelloc::stat::PanelSettings settings;
        settings.configured = true;
        return settings;
    };
    brelloc::stat::LastJobs backedUp;
    backedUp.lastBackupEnd = backedUp.lastSuccessfulBackup = now - wxTimeSpan::Hours(3);
    backedUp.lastFiles = 1234;
    backedUp.lastSize = 56789012;
    backedUp.manifestHasBackups = true;
    brelloc::stat::LastJobs failed = backedUp;
    failed.lastBackupEnd = now - wxTimeSpan::Minutes(20);
    failed.lastResult = 7;
    failed.remainingFiles = 3;
    failed.remainingBytes = 4096;

    brelloc::pipe::ServiceState idle;
    brelloc::pipe::ServiceState running;
    running.backingUp = running.processing = true;
    running.sendTotal = 8 << 20;
    running.sentBytes = 3 << 20;
    running.filesToSend = 17;
    running.targetInfoCount = 40;
    running.sendingFile = "/home/user/Documents/a rather long report & notes.odt";
    running.sendingFileSize = 1000;
    running.sendingFileSent = 420;
    brelloc::pipe::ServiceState purging;
    purging.purgingArchive = true;
    brelloc::pipe::ServiceState fetching;
    fetching.backingUp = fetching.gettingManifest = true;
    const struct {
        const char* name;
        const brelloc::pipe::ServiceState& status;
        bool connected;
        brelloc::stat::LastJobs jobs;
        brelloc::stat::PanelSettings settings;
    } states[] = {
        {"idle", idle, true, backedUp, configured()},
        {"backing-up", running, true, backedUp, configured()},
        {"error", idle, true, failed, configured()},
        {"suspended", idle, true, backedUp,
         [&] {
             auto s = configured();
             s.suspended = true;
             return s;
         }()},
        {"not-configured", idle, true, {}, {}},
        {"disconnected", idle, false, backedUp, configured()},
        {"overdue", idle, true,
         [&] {
             auto jobs = backedUp;
             jobs.lastBackupEnd = jobs.lastSuccessfulBackup = now - wxTimeSpan::Days(9);
             jobs.remainingFiles = 12;
             return jobs;
         }(),
         configured()},
        {"account-expiring", idle, true, backedUp,
         [&] {
             auto s = configured();
             s.expiryWarningDays = 14;
             s.accountExpiration = now + wxTimeSpan::Days(5);
             return s;
         }()},
        {"account-expired", idle, true, backedUp,
         [&] {
             auto s = configured();
             s.expiryWarningDays = 14;
             s.accountExpiration = now - wxTimeSpan::Days(1);
             return s;
         }()},
        {"credentials-expired", idle, true, backedUp,
         [&] {
             auto s = configured();
             s.credentialsExpired = true;
             return s;
         }()},
        {"file-states-learning", idle, true, backedUp,
         [&] {
             auto s = configured();
             s.fileStatesInitialized = false;
             return s;
         }()},
        {"backing-up-advanced", running, true, backedUp,
         [&] {
             auto s = configured();
             s.advancedView = true;
             return s;
         }()},
        {"purging", purging, true, backedUp, configured()},
        {"fetching-file-list", fetching, true, backedUp, configured()},
    };
    const int actionWidth = frame->ActionButton()->GetSize().GetWidth();
    for (const auto& state : states) {
        const PanelView view = brelloc::stat::DescribePanel(state.status, state.connected,
                                                            state.jobs, state.settings, now);
        frame->ShowView(view);
        Settle(frame);
        EXPECT_EQ(frame->ActionButton()->GetSize().GetWidth(), actionWidth)
            << state.name << ": the buttons stay in place";
        EXPECT_EQ(frame->Shown().title, view.title) << state.name;
        EXPECT_EQ(frame->Gauge()->IsShown(), view.percent >= 0) << state.name;
        // A running job: its activity beside the turning throbber.
        EXPECT_EQ(frame->Throbber()->IsShown(), view.busy) << state.name;
        EXPECT_EQ(frame->Throbber()->IsRunning(), view.busy) << state.name;
        EXPECT_EQ(frame->StatusLine()->IsShown(), view.busy) << state.name;
        if (view.busy) {
            EXPECT_FALSE(view.statusLine.empty()) << state.name;
        }
        EXPECT_EQ(frame->ActionButton()->GetLabel(), view.actionLabel) << state.name;
        EXPECT_EQ(frame->ActionButton()->IsEnabled(), state.connected) << state.name;
        EXPECT_EQ(frame->RestoreButton()->IsEnabled(), view.restoreEnabled) << state.name;
        EXPECT_EQ(frame->DetailLink()->IsShown(), !view.linkText.empty()) << state.name;
        EXPECT_EQ(frame->NoticeLine()->IsShown(), !view.notice.empty()) << state.name;
        EXPECT_EQ(frame->ResultHelpLink()->IsShown(), view.resultHelpShown) << state.name;
        if (frame->HelpTopicLink() != nullptr) {
            EXPECT_EQ(frame->HelpTopicLink()->IsShown(), view.busy) << state.name;
        }
        Screenshot(frame, std::string("stat/window-") + state.name);
    }
    // The first row's label, drawn as a link while the file states are learnt, opens the
    // backed-up files; the link under the message acts as its kind says.
    {
        auto learning = configured();
        learning.fileStatesInitialized = false;
        frame->ShowView(brelloc::stat::DescribePanel(idle, true, failed, learning, now));
        wxMouseEvent up(wxEVT_LEFT_UP);
        up.SetEventObject(frame->LineOneLabel());
        frame->LineOneLabel()->ProcessWindowEvent(up);
        ASSERT_TRUE(frame->DetailLink()->IsShown());
        wxCommandEvent click(wxEVT_BUTTON, frame->DetailLink()->GetId());
        click.SetEventObject(frame->DetailLink());
        frame->DetailLink()->ProcessWindowEvent(click);
        EXPECT_EQ(commands, (std::vector<int>{brelloc::stat::kCommandBackedFiles,
                                              brelloc::stat::kCommandDetailLink}));
        EXPECT_EQ(frame->Shown().linkKind, brelloc::stat::kLinkHistory);
        commands.clear();
    }
    // A backup asked for: the action says it starts, and takes no second press meanwhile.
    {
        brelloc::stat::StatusModel model(nullptr);
        model.OnConnection(true, configured());
        model.SetLastJobs(backedUp);
        model.NoteActing(brelloc::stat::BrandText(1051, ""));
        frame->ShowView(model.View(configured(), now));
        Settle(frame);
        EXPECT_EQ(frame->ActionButton()->GetLabel(), brelloc::stat::BrandText(1051, ""));
        EXPECT_FALSE(frame->ActionButton()->IsEnabled());
        Screenshot(frame, "stat/window-starting");
        Press(frame->ActionButton());
    }
    frame->ShowView(brelloc::stat::DescribePanel(idle, false, backedUp, configured(), now));
    Press(frame->ActionButton());  // disabled while disconnected
    frame->ShowView(brelloc::stat::DescribePanel(idle, true, backedUp, configured(), now));
    // The banner strip at the foot, with a campaign's texts.
    frame->ShowBanner(true, brelloc::stat::BannerTexts{"Only 8% of your backup space is left",
                                                       "Add space to keep every file backed up.",
                                                       "Add space", "https://example.com/"});
    Settle(frame);
    EXPECT_TRUE(frame->BannerShown());
    Screenshot(frame, "stat/window-banner");
    frame->ShowBanner(false, std::nullopt);
    EXPECT_FALSE(frame->BannerShown());
    Press(frame->ActionButton());
    Press(frame->RestoreButton());
    Press(frame->SettingsButton());
    // The account link under the message, where the brand or the options ask for it.
    frame->AddWebLink("Your account");
    Settle(frame);
    Screenshot(frame, "stat/window-account-link");
    wxCommandEvent link(wxEVT_BUTTON, frame->WebLink()->GetId());
    link.SetEventObject(frame->WebLink());
    frame->WebLink()->ProcessWindowEvent(link);
    EXPECT_EQ(commands,
              (std::vector<int>{brelloc::stat::kCommandBackup, brelloc::stat::kCommandRestore,
                                brelloc::stat::kCommandConfigure, brelloc::stat::kCommandWebLink}));
    // Minimised, the window hides (the panel's icon or a second start bring it back).
    wxIconizeEvent minimised(frame->GetId(), true);
    minimised.SetEventObject(frame);
    frame->ProcessWindowEvent(minimised);
    EXPECT_TRUE(PumpUntil([&] { return !frame->IsShown(); }, "the window hidden"));
    EXPECT_TRUE(frame->GetIcons().GetIconCount() > 0) << "the window has its icons";
    frame->Destroy();

    // The tray's three pictures (the panel itself is the desktop's, not ours to capture).
    for (const auto& [state, name] : {std::pair{brelloc::stat::kTrayNormal, "normal"},
                                      std::pair{brelloc::stat::kTrayAttention, "attention"},
                                      std::pair{brelloc::stat::kTrayBusy, "busy"}}) {
        const wxImage image = brelloc::stat::DrawTrayIcon(state, 2, 64).ConvertToImage();
        EXPECT_TRUE(image.IsOk());
        EXPECT_TRUE(image.SaveFile(std::string("screenshots/stat/tray-") + name + ".png",
                                   wxBITMAP_TYPE_PNG));
    }
}

// The shipped brand's templates take every argument the status program fills in (the error
// help's address carries the language and the version as well).
TEST_F(Window, TheShippedBrandsTemplatesTakeEveryArgument) {
    Branding::Load();
    const struct {
        std::uint32_t id;
        std::vector<wxString> arguments;
    } templates[] = {
        {1374, {"https://help.example/e", "code7", "detail7", "de", "2.14.1.193"}},
        {1095, {"17"}},
        {20018, {"17"}},
        {20019, {"5", "days"}},
        {20518, {"3", "4 KB"}},
        {1060, {"3 hours"}},
        {1068, {"20 minutes"}},
        {20528, {"9 days"}},
        {1097, {"report.odt"}},
        {1096, {"report.odt"}},
        {1106, {"12"}},
        {20546, {"Brelloc Backup", "2.14.1.193"}},
        {20567, {"2.14.1.193"}},
        {21079, {"Brelloc Backup", "Choose", "Continue"}},
        {21206, {"Brelloc Backup", "1234", "54.2 MB", "Choose", "Continue"}},
        {21104, {"Choose"}},
    };
    for (const auto& t : templates) {
        const wxString text = Branding::FormatString(t.id, t.arguments);
        for (const wxString& argument : t.arguments) {
            EXPECT_NE(text.Find(argument), wxNOT_FOUND) << t.id << ": " << text;
        }
    }
}

// Where the panel holds the menu, a menu handed over replaces one the user may have open: the
// tooltip's changes of a backup hand over none, a change of the entries does, with or without a
// new tooltip.
TEST_F(Window, TheNotifierMenuIsHandedOverOnlyWhenItsEntriesChange) {
    Branding::Load();
    testing_support::TempDir dir;
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const auto standIn = testing_support::spawnAnnouncing(
        {"/usr/bin/python3", (fs::path(source) / "testing/support/desktop_stand_in.py").string(),
         (dir / "desktop.txt").string()},
        dir / "desktop-log.txt", "the desktop stand-in");
    ChildGuard standInGuard{standIn.pid};

    brelloc::stat::TrayMenuState menu;
    menu.actionLabel = "Back up now";
    brelloc::stat::TrayIcon::Handler handler;
    handler.menuState = [&menu] { return menu; };
    handler.command = [](int) {};
    handler.noticeClicked = [](int) {};
    auto tray = brelloc::stat::TrayIcon::Create(handler, true);
    ASSERT_NE(nullptr, tray);
    ASSERT_STREQ("notifier-item", tray->Kind());
    const int published = tray->MenusPublished();
    for (int percent = 0; percent < 20; ++percent) {
        tray->SetState(brelloc::stat::kTrayBusy, wxString::Format("Backing up: %d%%", percent));
    }
    EXPECT_EQ("Backing up: 19%", tray->Tooltip());
    EXPECT_EQ(published, tray->MenusPublished()) << "the tooltip alone";
    menu.updateOffered = "2.14.1.200";
    tray->SetState(brelloc::stat::kTrayBusy, "Backing up: 19%");
    EXPECT_EQ(published + 1, tray->MenusPublished()) << "an entry more, the same tooltip";
    menu.actionLabel = "Stop backup";
    tray->SetState(brelloc::stat::kTrayBusy, "Backing up: 20%");
    EXPECT_EQ(published + 2, tray->MenusPublished()) << "an entry changed with the tooltip";
    tray.reset();
}

// The panel's menu: its entries as the state has them, and how it looks popped up.
TEST_F(Window, TheTrayMenu) {
    Branding::Load();
    using brelloc::stat::TrayMenuState;
    const auto has = [](wxMenu& menu, int id) { return menu.FindItem(id) != nullptr; };
    TrayMenuState plain;
    plain.actionLabel = "Back up now";
    plain.throttle = -1;
    std::unique_ptr<wxMenu> bare(brelloc::stat::BuildTrayMenu(plain));
    for (int id : {brelloc::stat::kCommandThrottle50, brelloc::stat::kCommandWebSharing,
                   brelloc::stat::kCommandAccountLink, brelloc::stat::kCommandCollectLog,
                   brelloc::stat::kCommandHelp, brelloc::stat::kCommandDownloadUpdate,
                   brelloc::stat::kCommandBackedFiles, brelloc::stat::kCommandReconfigure,
                   brelloc::stat::kCommandExit}) {
        EXPECT_FALSE(has(*bare, id)) << id;
    }
    EXPECT_TRUE(has(*bare, brelloc::stat::kCommandAdvancedView));
    EXPECT_TRUE(has(*bare, brelloc::stat::kCommandConfigure));
    EXPECT_TRUE(bare->FindItem(brelloc::stat::kCommandSuspend)->IsEnabled());
    // Not configured: no history to see, no suspension to switch; an action the window has
    // disabled has no entry.
    TrayMenuState unconfigured = plain;
    unconfigured.configured = false;
    unconfigured.actionEnabled = false;
    unconfigured.suspendAllowed = false;
    std::unique_ptr<wxMenu> early(brelloc::stat::BuildTrayMenu(unconfigured));
    EXPECT_FALSE(early->FindItem(brelloc::stat::kCommandHistory)->IsEnabled());
    EXPECT_FALSE(has(*early, brelloc::stat::kCommandBackup));
    ASSERT_TRUE(has(*early, brelloc::stat::kCommandSuspend)) << "shown, disabled";
    EXPECT_FALSE(early->FindItem(brelloc::stat::kCommandSuspend)->IsEnabled());

    TrayMenuState full = plain;
    full.restoreEnabled = false;
    full.advancedView = true;
    full.throttle = 80;
    full.webSharing = true;
    full.accountLink = "Get more storage...";
    full.help = full.collectLog = full.reconfigure = full.exit = full.backedFiles = true;
    full.updateOffered = "2.15.0.1";
    std::unique_ptr<wxMenu> menu(brelloc::stat::BuildTrayMenu(full));
    for (int id : {brelloc::stat::kCommandThrottle50, brelloc::stat::kCommandWebSharing,
                   brelloc::stat::kCommandAccountLink, brelloc::stat::kCommandCollectLog,
                   brelloc::stat::kCommandHelp, brelloc::stat::kCommandDownloadUpdate,
                   brelloc::stat::kCommandBackedFiles, brelloc::stat::kCommandReconfigure,
                   brelloc::stat::kCommandExit}) {
        EXPECT_TRUE(has(*menu, id)) << id;
    }
    EXPECT_TRUE(menu->FindItem(brelloc::stat::kCommandThrottle80)->IsChecked());
    EXPECT_FALSE(menu->FindItem(brelloc::stat::kCommandThrottle100)->IsChecked());
    EXPECT_TRUE(menu->FindItem(brelloc::stat::kCommandAdvancedView)->IsChecked());
    EXPECT_FALSE(menu->FindItem(brelloc::stat::kCommandRestore)->IsEnabled());

    // Popped up over a window, photographed from the screen, then closed.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "menu", wxPoint(0, 0), wxSize(420, 520));
    frame->Show();
    Settle(frame);
    bool shot = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, 420, 520);
        ASSERT_NE(nullptr, pixels);
        fs::create_directories("screenshots/stat");
        shot = gdk_pixbuf_save(pixels, "screenshots/stat/tray-menu.png", "png", nullptr, nullptr);
        g_object_unref(pixels);
        gtk_menu_popdown(GTK_MENU(menu->m_menu));
    });
    timer.StartOnce(500);
    frame->PopupMenu(menu.get(), wxPoint(10, 10));
    EXPECT_TRUE(shot);
    frame->Destroy();
}

TEST_F(Window, TheDialogs) {
    Branding::Load();
    using brelloc::stat::AboutLines;
    const struct {
        const char* name;
        std::function<wxDialog*()> make;
    } dialogs[] = {
        {"about",
         [] {
             return new brelloc::stat::AboutDialog(
                 nullptr, AboutLines::From(true, true, "ann@example.com", "", "Partner Ltd",
                                           "Alex Admin", "alex@example.com"));
         }},
        {"about-plain", [] { return new brelloc::stat::AboutDialog(nullptr, {}); }},
        {"update", [] { return new brelloc::stat::UpdateDialog(nullptr); }},
        {"seeding-no-target",
         [] { return new brelloc::stat::DataSeedingErrorDialog(nullptr, -50, 0, 0); }},
        {"seeding-failed",
         [] { return new brelloc::stat::DataSeedingErrorDialog(nullptr, 12, 1234, 56789012); }},
    };
    std::vector<std::pair<std::string, std::function<wxDialog*()>>> all;
    for (const auto& d : dialogs) {
        all.emplace_back(d.name, d.make);
    }
    // The one-time notices.
    for (const auto& [kind, name] : {std::pair{brelloc::stat::kAlertQuota, "quota"},
                                     std::pair{brelloc::stat::kAlertOverdue, "overdue"},
                                     std::pair{brelloc::stat::kAlertSeedShipped, "seed-shipped"},
                                     std::pair{brelloc::stat::kAlertExpired, "expired"},
                                     std::pair{brelloc::stat::kAlertExpiryDate, "expiry-date"}}) {
        all.emplace_back(std::string("alert-") + name, [kind] {
            return new brelloc::gui::AlertBox(
                nullptr, brelloc::stat::AlertTitle(kind), brelloc::stat::AlertMessage(kind),
                brelloc::gui::AlertBox::Icon::Warning, brelloc::gui::AlertBox::Buttons::Ok);
        });
    }
    for (const auto& [name, make] : all) {
        wxDialog* dialog = make();
        dialog->Show();
        Settle(dialog);
        EXPECT_NE(nullptr, dialog->FindWindow(wxID_OK)) << name;
        Screenshot(dialog, "stat/dialog-" + name);
        dialog->Destroy();
    }
}

// ---- the program against the real service ----

class Program : public brelloc::guitesting::ProgramWithService {
protected:
    Program() : ProgramWithService(BRELLOCSVC_PATH) {}

    // A tree selected for backup.
    void SelectTree() {
        const fs::path tree = MakeTree("stat-tree");
        ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
        ASSERT_TRUE(SelectForBackup(tree, "Sample", "{5a3e1c00-0000-4000-8000-000000000003}"));
    }

    // The program in this process with `arguments`, the toolkit started; the programs its
    // actions would start are recorded in `started`. Null (a failure) without a display.
    StatusApp* MakeApp(std::vector<wxString> arguments) {
        auto* app = new StatusApp;
        app->SetArgumentsForTesting(std::move(arguments));
        app->SetLauncherForTesting([this](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return true;
        });
        EXPECT_TRUE(brelloc::guitesting::StartToolkit(app, "brellocstat")) << "no display";
        return HasFailure() ? nullptr : app;
    }

    // `app` started and connected, and a backup from the command line under way whose slow
    // uploads keep it running while the test acts on it.
    void StartSlowBackup(StatusApp* app) {
        services->storage().faults(R"([{"method": "PUT", "delay_ms": 400, "count": 100000}])");
        ASSERT_TRUE(app->OnInit());
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        ASSERT_TRUE(PumpUntil([&] { return app->Model().Status().backingUp; }, "the backup"));
    }

    std::vector<std::vector<std::string>> started;
};

// Serves events until `frame` was drawn again: a screenshot right after a view that resized the
// window would take what the display held before the resize.
bool Redrawn(wxFrame* frame) {
    wxWindow* panel = frame->GetChildren().GetFirst()->GetData();
    bool drawn = false;
    const auto mark = [&drawn](wxPaintEvent& event) {
        drawn = true;
        event.Skip();
    };
    panel->Bind(wxEVT_PAINT, mark);
    panel->Refresh();
    const bool done = PumpUntil([&drawn] { return drawn; }, "the window drawn");
    panel->Unbind(wxEVT_PAINT, mark);
    return done;
}

struct Sample {
    int state = 0;
    bool busy = false;
    int percent = -1;
    wxString title;
};

TEST_F(Program, FollowsBackupsStartsOneAndClosesOnItsSocket) {
    ASSERT_TRUE(StartSignedIn());
    SelectTree();

    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        app->Probe().Start();
        EXPECT_EQ(nullptr, app->Tray()) << "/notray: the window alone";
        StatusFrame* frame = app->Frame();
        ASSERT_NE(nullptr, frame);
        EXPECT_TRUE(frame->IsShown()) << "without a tray the window shows at once";
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        ASSERT_TRUE(PumpUntil([&] { return frame->Shown().state == brelloc::stat::kPanelIdle; },
                              "the idle state"));
        ASSERT_TRUE(Redrawn(frame));
        Screenshot(frame, "stat/program-idle");

        // A backup started from the command line: the window follows it, sampled after each
        // of the service's messages was handled.
        std::vector<Sample> samples;
        bool shot = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([&] {
                if (app->Frame() == nullptr) {
                    return;
                }
                const PanelView& shown = app->Frame()->Shown();
                samples.push_back({shown.state, shown.busy, shown.percent, shown.title});
                if (!shot && shown.percent > 0 && shown.percent < 100) {
                    shot = true;
                    Screenshot(app->Frame(), "stat/program-backing-up");
                }
            });
        });
        Blocking(app, [&] { ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput(); });
        const auto ended = [&] {
            return std::any_of(samples.begin(), samples.end(),
                               [](const Sample& s) { return s.busy; }) &&
                   !app->Model().Status().backingUp && !frame->Shown().busy;
        };
        ASSERT_TRUE(PumpUntil(ended, "the backup's end"));
        int mostPercent = -1;
        for (const Sample& s : samples) {
            if (s.busy) {
                EXPECT_EQ(brelloc::stat::kPanelBackingUp, s.state);
            }
            mostPercent = std::max(mostPercent, s.percent);
        }
        EXPECT_GT(mostPercent, 0) << "the gauge followed the upload";
        EXPECT_EQ(0, app->Model().Jobs().lastResult);
        EXPECT_TRUE(app->Model().Jobs().lastSuccessfulBackup.has_value());
        EXPECT_EQ(brelloc::stat::kPanelIdle, frame->Shown().state);
        EXPECT_FALSE(frame->Gauge()->IsShown());
        ASSERT_TRUE(Redrawn(frame));
        Screenshot(frame, "stat/program-backed-up");

        // The backed-up files window lists the backup's twelve files, sorts and searches them.
        app->Command(brelloc::stat::kCommandBackedFiles);
        brelloc::stat::BackedFrame* backed = app->BackedFiles();
        ASSERT_NE(nullptr, backed);
        brelloc::stat::BackedList* list = backed->Panel()->BackedUp();
        const auto firstName = [&](const char* what) {
            const bool read = PumpUntil(
                [&] {
                    list->OnGetItemText(0, 0);  // asks for the row as painting would
                    return backed->Panel()->Idle() && list->Row(0) != nullptr;
                },
                what);
            return read ? list->Row(0)->path.name() : wxString();
        };
        EXPECT_EQ("file9", firstName("the backed-up files")) << "by name, descending";
        EXPECT_EQ(12, list->GetItemCount());
        EXPECT_GE(list->OnGetItemImage(0), 0) << "a read row shows its type's icon";
        EXPECT_FALSE(backed->Panel()->PendingShown());
        Settle(backed);
        Screenshot(backed, "stat/backed-files");
        list->SortBy(0);
        EXPECT_EQ("file0", firstName("the files by name"));
        backed->Panel()->SearchBox()->ChangeValue("*file1*");
        Press(backed->Panel()->SearchButton());
        EXPECT_EQ("file1", firstName("the files found"));
        EXPECT_EQ(3, list->GetItemCount());
        EXPECT_TRUE(backed->Panel()->ClearButton()->IsEnabled());
        Settle(backed);
        Screenshot(backed, "stat/backed-files-search");
        Press(backed->Panel()->ClearButton());
        EXPECT_EQ("file0", firstName("all files again"));
        EXPECT_EQ(12, list->GetItemCount());
        backed->Close();
        EXPECT_EQ(nullptr, app->BackedFiles());

        // The history window shows the backup.
        app->Command(brelloc::stat::kCommandHistory);
        brelloc::stat::HistoryFrame* history = app->History();
        ASSERT_NE(nullptr, history);
        ASSERT_TRUE(PumpUntil(
            [&] {
                if (history->Panel()->Jobs()->GetItemCount() > 0) {
                    history->Panel()->Jobs()->GetItemText(0);  // asks for the row
                }
                return history->Panel()->Idle() && history->Panel()->EntryAt(0) != nullptr;
            },
            "the history"));
        Settle(history);
        Screenshot(history, "stat/history");
        // Clear goes to the service, which answers (the window's panel can reach it).
        Press(history->Panel()->ClearButton());
        ASSERT_TRUE(
            PumpUntil([&] { return history->Panel()->ClearText() != "Clearing the history..."; },
                      "the service's answer to Clear"));
        EXPECT_NE(history->Panel()->ClearText(),
                  "The backup service is not running: the history stays.");
        Settle(history);
        Screenshot(history, "stat/history-cleared");
        history->Close();
        EXPECT_EQ(nullptr, app->History());

        // The about box from the menu, with what the settings say of this account.
        int dialogs = 0;
        app->showModalForTesting = [&](wxDialog& dialog) {
            ++dialogs;
            dialog.Show();
            Settle(&dialog);
            Screenshot(&dialog, "stat/program-about");
            return static_cast<int>(wxID_OK);
        };
        app->Command(brelloc::stat::kCommandAbout);
        EXPECT_EQ(1, dialogs);
        app->showModalForTesting = nullptr;

        // "Back up now" starts one in the service.
        samples.clear();
        ASSERT_TRUE(frame->ActionButton()->IsEnabled());
        Press(frame->ActionButton());
        ASSERT_TRUE(PumpUntil(ended, "the backup asked for by the button"));
        EXPECT_EQ(0, app->Model().Jobs().lastResult);

        // A backup the storage service refuses ends in the error state, and the expired
        // sign-in is asked about once (declined here).
        int renewAsked = 0;
        app->showModalForTesting = [&](wxDialog&) {
            ++renewAsked;
            return static_cast<int>(wxID_CANCEL);
        };
        Blocking(app, [&] { services->storage().faults(R"([{"status": 403, "count": 100000}])"); });
        samples.clear();
        Press(frame->ActionButton());
        ASSERT_TRUE(PumpUntil(ended, "the refused backup's end"));
        EXPECT_NE(0, app->Model().Jobs().lastResult);
        EXPECT_FALSE(frame->Shown().message.empty()) << "the failure is said";
        EXPECT_EQ(brelloc::stat::kTrayAttention, app->Model().TrayFor(frame->Shown()));
        Screenshot(frame, "stat/program-refused");
        ASSERT_TRUE(PumpUntil([&] { return renewAsked > 0; }, "the question to sign in again"));
        EXPECT_EQ(1, renewAsked);
        app->showModalForTesting = nullptr;
        Blocking(app, [&] { services->storage().faults("[]"); });

        // The refusal leaves the credentials expired: no restores from the window until the
        // user signs in again, whose link the message has.
        EXPECT_EQ(brelloc::stat::kPanelCredentialsExpired, frame->Shown().state);
        EXPECT_FALSE(frame->RestoreButton()->IsEnabled());
        EXPECT_EQ(brelloc::stat::kLinkSignIn, frame->Shown().linkKind);

        // The menu's restore entry and the settings start the configuration program beside
        // this one.
        app->Command(brelloc::stat::kCommandRestore);
        Press(frame->SettingsButton());
        ASSERT_EQ(2u, started.size());
        EXPECT_TRUE(started[0][0].ends_with("/brellocconf"));
        EXPECT_EQ((std::vector<std::string>{"/restore"}),
                  std::vector<std::string>(started[0].begin() + 1, started[0].end()));
        EXPECT_EQ(1u, started[1].size());

        // The installer's requests: "reinstall-close" only from root, "close" from the user
        // closes the window, and without a tray the program with it.
        std::atomic<int> answered{-1};
        std::thread refused([&] {
            answered =
                platform::sendDesktopProgramRequest(::geteuid(), brelloc::stat::StatusProgramName(),
                                                    platform::kReinstallCloseRequest, 30000)
                    ? 0
                    : static_cast<int>(platform::GetLastError());
        });
        ASSERT_TRUE(PumpUntil([&] { return answered >= 0; }, "the refusal"));
        refused.join();
        EXPECT_EQ(5, answered.load());
        EXPECT_FALSE(app->Quitting());
        answered = -1;
        std::thread closing([&] {
            answered =
                platform::sendDesktopProgramRequest(::geteuid(), brelloc::stat::StatusProgramName(),
                                                    platform::kCloseRequest, 30000)
                    ? 0
                    : static_cast<int>(platform::GetLastError());
        });
        ASSERT_TRUE(PumpUntil([&] { return answered >= 0 && app->Quitting(); }, "the close"));
        closing.join();
        EXPECT_EQ(0, answered.load());
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// Owns the tray selection of the screen, so that the toolkit finds a tray. Docking requests go
// unanswered: the icon is never drawn, and the test reads its state and tooltip instead.
class TestTrayManager {
public:
    TestTrayManager() {
        GdkWindowAttr attributes{};
        attributes.width = attributes.height = 1;
        attributes.wclass = GDK_INPUT_ONLY;
        attributes.window_type = GDK_WINDOW_TOPLEVEL;
        m_window = gdk_window_new(nullptr, &attributes, 0);
        gdk_selection_owner_set(m_window, gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE),
                                GDK_CURRENT_TIME, FALSE);
        gdk_display_sync(gdk_display_get_default());
    }
    ~TestTrayManager() {
        gdk_window_destroy(m_window);
        gdk_display_sync(gdk_display_get_default());
    }
    TestTrayManager(const TestTrayManager&) = delete;
    TestTrayManager& operator=(const TestTrayManager&) = delete;

private:
    GdkWindow* m_window = nullptr;
};

TEST_F(Program, TheTrayIconFollowsABackupAndItsMenuActs) {
    ASSERT_TRUE(StartSignedIn());
    SelectTree();

    StatusApp* app = MakeApp({});
    ASSERT_NE(nullptr, app);
    {
        TestTrayManager tray;
        ASSERT_TRUE(wxTaskBarIcon::IsAvailable()) << "the test's tray is seen";
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        app->Probe().Start();
        ASSERT_NE(nullptr, app->Tray());
        StatusFrame* frame = app->Frame();
        EXPECT_FALSE(frame->IsShown()) << "with a tray the program starts in it";
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        ASSERT_TRUE(PumpUntil([&] { return app->Tray()->State() == brelloc::stat::kTrayNormal; },
                              "the normal icon"));
        EXPECT_TRUE(app->Tray()->Tooltip().StartsWith("Brelloc Backup - "))
            << app->Tray()->Tooltip();

        // A backup followed in the tray: busy while it runs, then normal; its notices go with
        // its end.
        bool sawBusy = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([&] {
                if (app->Tray() != nullptr) {
                    sawBusy = sawBusy || app->Tray()->State() == brelloc::stat::kTrayBusy;
                }
            });
        });
        const int noticesBefore = app->Tray()->NoticesShown();
        Blocking(app, [&] { ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput(); });
        ASSERT_TRUE(PumpUntil(
            [&] {
                return sawBusy && !app->Model().Status().backingUp &&
                       app->Tray()->State() == brelloc::stat::kTrayNormal;
            },
            "the backup's end in the tray"));
        EXPECT_EQ(brelloc::stat::kNoticeNone, app->Tray()->LastNotice().kind);
        EXPECT_GE(app->Tray()->NoticesShown(), noticesBefore + 2) << "one said, one taken away";
        // A click on a notice acts as its kind says: the ones that only tell open nothing,
        // the started backup's opens the backed-up files.
        for (int kind : {brelloc::stat::kNoticeFirstBackup, brelloc::stat::kNoticeClientUpdated,
                         brelloc::stat::kNoticeDriveMissing}) {
            app->OnNoticeClicked(kind);
            EXPECT_FALSE(frame->IsShown()) << kind;
        }
        EXPECT_EQ(nullptr, app->BackedFiles());
        app->OnNoticeClicked(brelloc::stat::kNoticeBackupStarted);
        ASSERT_NE(nullptr, app->BackedFiles());
        app->BackedFiles()->Close();

        // The menu as it opens now, and its entries.
        std::unique_ptr<wxMenu> menu(brelloc::stat::BuildTrayMenu([&] {
            brelloc::stat::TrayMenuState state;
            state.actionLabel = app->Model().View({}, wxDateTime::UNow()).actionLabel;
            state.updateOffered = "2.15.0.1";
            state.backedFiles = state.exit = true;
            return state;
        }()));
        EXPECT_NE(nullptr, menu->FindItem(brelloc::stat::kCommandBackup));
        EXPECT_NE(nullptr, menu->FindItem(brelloc::stat::kCommandExit));
        EXPECT_NE(nullptr, menu->FindItem(brelloc::stat::kCommandBackedFiles));
        EXPECT_NE(nullptr, menu->FindItem(brelloc::stat::kCommandHistory));
        EXPECT_NE(nullptr, menu->FindItem(brelloc::stat::kCommandDownloadUpdate))
            << "an offered update has its entry";
        app->Command(brelloc::stat::kCommandSuspend);
        ASSERT_EQ(1u, started.size());
        EXPECT_TRUE(started[0][0].ends_with("/brellocsvc"));
        EXPECT_EQ("/switchsuspendedmode", started[0].at(1));

        // "Back up now" from the menu starts one in the service.
        sawBusy = false;
        app->Command(brelloc::stat::kCommandBackup);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return sawBusy && !app->Model().Status().backingUp &&
                       app->Tray()->State() == brelloc::stat::kTrayNormal;
            },
            "the backup asked for from the menu"));

        // The window comes from the tray, and closing it leaves the program in the tray.
        app->Command(brelloc::stat::kCommandShowWindow);
        EXPECT_TRUE(frame->IsShown());
        Settle(frame);
        Screenshot(frame, "stat/program-from-tray");
        frame->Close();
        EXPECT_FALSE(frame->IsShown());
        EXPECT_FALSE(app->Quitting());

        // Clicks on the icon, as the toolkit reports them: each shows the window; two within
        // the desktop's double-click time are a double click, which brings the renewal
        // reminder that is due as well; the click after it is a single one again.
        app->RenewalTimer().Stop();  // the backup's own, later reminder is not this test's
        ASSERT_TRUE(MakeRenewalDue());
        auto* icon = dynamic_cast<wxTaskBarIcon*>(app->Tray());
        ASSERT_NE(nullptr, icon);
        const auto click = [&] {
            wxTaskBarIconEvent up(wxEVT_TASKBAR_LEFT_UP, icon);
            icon->ProcessEvent(up);
        };
        // The drive check goes through the store worker after what was asked before it.
        const auto workerDone = [&] {
            app->CheckExternalDrives();
            return PumpUntil([&] { return app->DriveChecksPending() == 0; }, "the store worker");
        };
        const int noticesShown = app->Tray()->NoticesShown();
        click();
        EXPECT_TRUE(frame->IsShown()) << "the first click shows the window";
        click();
        ASSERT_TRUE(PumpUntil([&] { return app->Tray()->NoticesShown() == noticesShown + 1; },
                              "the reminder of the double click"));
        EXPECT_EQ(brelloc::stat::kNoticeRenewal, app->Tray()->LastNotice().kind);
        frame->Close();
        click();
        EXPECT_TRUE(frame->IsShown());
        ASSERT_TRUE(workerDone());
        EXPECT_EQ(noticesShown + 1, app->Tray()->NoticesShown()) << "a single click: no reminder";
        frame->Close();
        ASSERT_TRUE(CacheSettings::SetRenewalType(0));

        // Setting the machine up again: no longer configured, its file states to be learnt
        // again, and the configuration program started to sign in.
        ASSERT_TRUE(StateSettings::Section()->SetInt("need_scancache", 0));
        started.clear();
        app->Command(brelloc::stat::kCommandReconfigure, "tray menu");
        EXPECT_FALSE(StateSettings::GetConfigured());
        EXPECT_TRUE(StateSettings::GetNeedScancache());
        ASSERT_EQ(1u, started.size());
        EXPECT_TRUE(started[0][0].ends_with("/brellocconf"));
        EXPECT_EQ(brelloc::stat::kPanelNotConfigured, frame->Shown().state);
        app->Command(brelloc::stat::kCommandExit);
        EXPECT_TRUE(app->Quitting());
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// A bundle of the default one's lines but for `replaced` (id, line), loaded in place of the
// program's for the life of the object.
class TestBundle {
public:
    TestBundle(const fs::path& folder,
               const std::vector<std::pair<std::string, std::string>>& replaced) {
        const std::string original = readWhole(BesideBundle());
        std::string text;
        std::size_t at = 0;
        for (std::size_t end; (end = original.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = original.substr(at, end - at);
            bool drop = false;
            for (const auto& [key, unused] : replaced) {
                drop = drop || line.starts_with(key + " ");
            }
            if (!drop) {
                text += line + "\n";
            }
        }
        for (const auto& [key, value] : replaced) {
            text += key + " " + value + "\n";
        }
        writeWhole(folder / "oem.dat", text);
        Branding::Load();  // once: the program's own start-up loads nothing after this
        EXPECT_TRUE(Branding::LoadFrom(folder / "oem.dat"));
    }
    ~TestBundle() { Branding::LoadFrom(BesideBundle()); }

private:
    static fs::path BesideBundle() { return fs::path(BRELLOCSTAT_PATH).parent_path() / "oem.dat"; }
};

// The window's pictures: the header's logo follows a reseller's logo as it comes and goes; the
// button bar's mark and seeding picture show where the brand has them, none where it lacks one.
TEST_F(Window, TheLogoAndTheButtonBarsPictures) {
    wxInitAllImageHandlers();
    testing_support::TempDir folder;
    fs::create_directories(folder / "images");
    for (const char* name : {"logo.png", "mark.png", "seed.png"}) {
        fs::copy_file(testing_support::sourceDir() / "branding/images/logo.png",
                      folder / "images" / name);
    }
    const TestBundle bundle(folder.path(),
                            {{"image - 3044", "mark.png"}, {"image - 3051", "seed.png"}});
    auto* frame = new StatusFrame(
        "Brelloc Backup", [](int) {}, [] {});
    frame->Show();
    PanelView view;
    view.title = "Ready to seed";
    view.actionLabel = "Seed a backup";
    view.barPicture = brelloc::stat::kResellerPicture;
    view.seedingPicture = true;
    ASSERT_TRUE(wxImage(64, 16).SaveFile((folder / "sublogo.1.png").string(), wxBITMAP_TYPE_PNG));
    view.headerLogo = (folder / "sublogo.1.png").string();
    const int brandsWidth = frame->Logo()->GetBitmap().GetWidth();
    frame->ShowView(view);
    Settle(frame);
    EXPECT_EQ(frame->Logo()->GetBitmap().GetWidth(), 64) << "the reseller's logo";
    EXPECT_TRUE(frame->BarPicture()->IsShown());
    EXPECT_TRUE(frame->SeedingPicture()->IsShown());
    Screenshot(frame, "stat/window-pictures");
    view.barPicture = brelloc::stat::kBrandPicture;  // not in this brand
    view.seedingPicture = false;
    view.headerLogo.clear();
    frame->ShowView(view);
    EXPECT_EQ(frame->Logo()->GetBitmap().GetWidth(), brandsWidth) << "the brand's logo again";
    EXPECT_FALSE(frame->BarPicture()->IsShown());
    EXPECT_FALSE(frame->SeedingPicture()->IsShown());
    view.barPicture = brelloc::stat::kResellerPicture;
    frame->ShowView(view);
    EXPECT_TRUE(frame->BarPicture()->IsShown());
    frame->Destroy();
}

// A due reminder of kind 1 clicked: true when the account page opened and the reminder is no
// longer due for this user.
bool FollowRenewalReminder(StatusApp* app, const RecordingOpener& opener) {
    using brelloc::stat::RenewalSettings;
    EXPECT_TRUE(MakeRenewalDue() && CacheSettings::SetRenewalType(1) &&
                CacheSettings::SetChangeInfoDays(30));
    EXPECT_TRUE(RenewalNoticeDue(RenewalSettings::Read(), wxDateTime::Now()));
    const std::size_t pages = opener.Opened().size();
    app->OnNoticeClicked(brelloc::stat::kNoticeRenewal);
    return PumpUntil([&] { return opener.Opened().size() > pages; }, "the account page") &&
           !RenewalNoticeDue(RenewalSettings::Read(), wxDateTime::Now());
}

TEST_F(Program, WebPagesRenewalReminderAndMissingDrive) {
    ASSERT_TRUE(StartSignedIn());
    SelectTree();
    RecordingOpener opener(service->root());
    const TestBundle bundle(service->root(),
                            {{"string - 1006", "https://restore.example.com/files"},
                             {"string - 1011", "https://account.example.com/"}});

    StatusApp* app = MakeApp({});
    ASSERT_NE(nullptr, app);
    {
        TestTrayManager tray;
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        app->Probe().Start();
        ASSERT_NE(nullptr, app->Tray());
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        using brelloc::stat::kCommandRestore;
        SettingsSection* options = OptionsSettings::Section();

        // The restore link: the configuration program's tab while it takes restores; with web
        // restores off nothing; else the brand's web restore page.
        app->Command(kCommandRestore);
        ASSERT_EQ(1u, started.size());
        EXPECT_EQ("/restore", started[0].at(1));
        ASSERT_TRUE(SettingsAccess::SetBool(options, "confrestores", false));
        ASSERT_TRUE(SettingsAccess::SetBool(options, "disableshellnse", true));
        ASSERT_TRUE(SettingsAccess::SetBool(options, "webrestores", false));
        app->Command(kCommandRestore);
        ASSERT_TRUE(SettingsAccess::SetBool(options, "webrestores", true));
        app->Command(kCommandRestore);
        ASSERT_TRUE(PumpUntil([&] { return opener.Opened().size() == 1; }, "the web restore page"));
        EXPECT_EQ("https://restore.example.com/files", opener.Opened()[0]);
        EXPECT_EQ(1u, started.size());

        // The account link without the brand's own address: the account's page, unsigned.
        app->Command(brelloc::stat::kCommandWebLink);
        ASSERT_TRUE(PumpUntil([&] { return opener.Opened().size() == 2; }, "the account page"));
        EXPECT_EQ("https://account.example.com/", opener.Opened()[1]);

        // The tray's web restore page asks the service for a sign-in first.
        app->Command(brelloc::stat::kCommandWebRestore);
        ASSERT_TRUE(PumpUntil([&] { return opener.Opened().size() == 3; }, "the signed-in page"));
        const auto requests = services->account().requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
            return r.find("login_href") != std::string::npos;
        })) << "the account service was asked for a sign-in address";
        EXPECT_TRUE(opener.Opened()[2].starts_with("https://")) << opener.Opened()[2];

        // The renewal reminder in its days before the expiry: at once when the configuration
        // program is opened, after a pause on the service's messages.
        ASSERT_TRUE(MakeRenewalDue());
        app->Command(brelloc::stat::kCommandConfigure);
        ASSERT_TRUE(PumpUntil(
            [&] { return app->Tray()->LastNotice().kind == brelloc::stat::kNoticeRenewal; },
            "the renewal reminder"));
        EXPECT_EQ(2, app->Tray()->LastNotice().icon) << "kind 3 warns";
        // As a backup's start or end asks: after the pause, which the test ends at once.
        const int shown = app->Tray()->NoticesShown();
        app->ScheduleRenewalNotice(true);
        EXPECT_TRUE(app->RenewalTimer().IsRunning());
        EXPECT_EQ(shown, app->Tray()->NoticesShown()) << "nothing before the pause";
        app->RenewalTimer().Stop();
        app->RenewalTimer().Notify();
        ASSERT_TRUE(PumpUntil([&] { return app->Tray()->NoticesShown() == shown + 1; },
                              "the reminder after the pause"));
        EXPECT_EQ(brelloc::stat::kNoticeRenewal, app->Tray()->LastNotice().kind);

        // A reminder of kind 1 followed by an administrator: not due again, for the machine.
        EXPECT_TRUE(FollowRenewalReminder(app, opener));
        EXPECT_TRUE(StateSettings::Section()->GetBool("migrationnotificationseen", false));
        ASSERT_TRUE(StateSettings::Section()->SetBool("migrationnotificationseen", false));
        ASSERT_TRUE(CacheSettings::SetRenewalType(0));

        // An update the service offers is installed by asking the service, never by running
        // its command; the service refuses a version it did not download, and the log says
        // why.
        {
            testing_support::WxLogCapture log;
            brelloc::pipe::UpdatePipeMessage offer(0x0063000000000001ULL, "rm -rf ~", true);
            app->QueueEvent(new wxUpdatePipeMessageEvent(offer));
            ASSERT_TRUE(PumpUntil(
                [&] {
                    log.flush();
                    for (const auto& [level, text] : log.messages()) {
                        if (text.starts_with("Unable to run update command rm -rf ~")) {
                            return true;
                        }
                    }
                    return false;
                },
                "the service's answer to the install"));
            log.flush();
            bool said = false;
            for (const auto& [level, text] : log.messages()) {
                said = said ||
                       text.find("(error 2: the update was not downloaded)") != std::string::npos;
            }
            EXPECT_TRUE(said);
        }

        // A removable drive the selection names is not attached.
        {
            wxSQLite3Database db;
            db.Open(wxString(ConfigurationFilePath().string()));
            db.ExecuteUpdate(
                "INSERT INTO external_drives (uniqueId, drive_letter, flag) "
                "VALUES ('no-such-disk-4711', '/media/backup', 1)");
        }
        app->CheckExternalDrives();
        ASSERT_TRUE(PumpUntil([&] { return app->DriveChecksPending() == 0; }, "the drive check"));
        EXPECT_EQ(brelloc::stat::kNoticeDriveMissing, app->Tray()->LastNotice().kind);
        EXPECT_EQ(2, app->Tray()->LastNotice().icon);

        app->Command(brelloc::stat::kCommandExit);
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// The restore button where the configuration program takes no restores: its view of the
// backed-up versions, at the top of the tree, while the brand has one and it is not turned off.
TEST_F(Program, TheRestoreButtonOpensTheVersionsView) {
    service->Start();
    RecordingOpener opener(service->root());
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        StatusFrame* frame = app->Frame();
        ASSERT_NE(nullptr, frame);
        SettingsSection* options = OptionsSettings::Section();
        ASSERT_TRUE(SettingsAccess::SetBool(options, "confrestores", false));
        ASSERT_TRUE(SettingsAccess::SetBool(options, "webrestores", false));
        Settle(frame);
        // Nothing is backed up here: the window's button is off, the menu's entry acts.
        EXPECT_FALSE(frame->RestoreButton()->IsEnabled());
        app->Command(brelloc::stat::kCommandRestore);
        ASSERT_TRUE(PumpUntil([&] { return !started.empty(); }, "the versions view"));
        const fs::path folder = fs::path(started[0].at(0)).parent_path();
        EXPECT_EQ((std::vector<std::string>{(folder / "brellocconf").string(), "/versions", "/"}),
                  started[0]);
        EXPECT_TRUE(folder.is_absolute()) << folder;

        // Turned off: the web restore page, here off as well, so nothing at all.
        ASSERT_TRUE(SettingsAccess::SetBool(options, "disableshellnse", true));
        app->Command(brelloc::stat::kCommandRestore);
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_EQ(1u, started.size());
        EXPECT_TRUE(opener.Opened().empty());

        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// A directory account whose machine administrator user is another local user: the service says
// so (the record is sealed), and the restore button tells this user why, starting nothing.
class OtherUser : public Program {};

TEST_F(OtherUser, TheRestoreButtonTellsWhyAndStartsNothing) {
    service->Start();
    ASSERT_TRUE(
        RecordMachineAdministrator(SharedSid::FromUser(::geteuid() + 1).ToString(), "ann@corp"));
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        ASSERT_TRUE(PumpUntil([&] { return app->Mau().has_value(); }, "the service's answer"));
        EXPECT_TRUE(app->Mau()->refused);
        brelloc::guitesting::AlertAnswers answers({wxID_OK}, "stat/other-user");
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_FALSE(app->Frame()->RestoreButton()->IsEnabled()) << "another user's backup";
        app->Command(brelloc::stat::kCommandRestore);  // the menu's entry says why
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_EQ(std::vector<wxString>{"ann@corp set up the backup on this computer: only that "
                                        "user may restore or change it."},
                  answers.asked);
        EXPECT_TRUE(started.empty());
        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// The program of a user outside the admin group (a test of its own, started so).
class NotAdministrator : public Program {};

TEST_F(NotAdministrator, WritesOnlyTheirOwnSettingsAndInstallsNothing) {
    service->Start();
    RecordingOpener opener(service->root());
    const TestBundle bundle(service->root(), {{"string - 1011", "https://account.example.com/"}});
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));

        // The followed reminder is recorded in the user's own settings; the machine's stay.
        EXPECT_TRUE(FollowRenewalReminder(app, opener));
        EXPECT_FALSE(StateSettings::Section()->GetBool("migrationnotificationseen", false))
            << "the machine layer";
        ASSERT_TRUE(CacheSettings::SetRenewalType(0));

        // Offers: an automatic one is left silently; a required one without automatic updates
        // is explained; neither asks the service to install.
        std::vector<wxString> shown;
        app->showModalForTesting = [&](wxDialog& dialog) {
            dialog.Show();
            Settle(&dialog);
            Screenshot(&dialog, "stat/update-no-rights");
            shown.push_back(dialog.GetTitle());
            return static_cast<int>(wxID_OK);
        };
        testing_support::WxLogCapture log;
        const brelloc::pipe::UpdatePipeMessage offer(0x0063000000000001ULL, "", true);
        app->QueueEvent(new wxUpdatePipeMessageEvent(offer));
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_TRUE(shown.empty());
        ASSERT_TRUE(SettingsAccess::SetBool(OptionsSettings::Section(), "autoupdate", false));
        app->QueueEvent(new wxUpdatePipeMessageEvent(offer));
        ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }, "the explanation"));
        EXPECT_EQ(1u, shown.size());
        ASSERT_TRUE(PumpQueued(app));
        log.flush();
        for (const auto& [level, text] : log.messages()) {
            EXPECT_EQ(std::string::npos, text.find("update command")) << text;
        }
        app->showModalForTesting = nullptr;
        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// Where the desktop has a StatusNotifierItem watcher, the icon registers with it, and the
// notices reach the desktop's notification server (both stood in for on the test's bus).
TEST_F(Program, TheNotifierItemRegistersAndTheNoticesReachTheDesktop) {
    const fs::path record = service->root() / "desktop.txt";
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const auto standIn = testing_support::spawnAnnouncing(
        {"/usr/bin/python3", (fs::path(source) / "testing/support/desktop_stand_in.py").string(),
         record.string()},
        service->root() / "desktop-log.txt", "the desktop stand-in");
    ChildGuard standInGuard{standIn.pid};
    ASSERT_TRUE(StartSignedIn());
    SelectTree();

    StatusApp* app = MakeApp({});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        app->Probe().Start();
        ASSERT_NE(nullptr, app->Tray());
        EXPECT_STREQ("notifier-item", app->Tray()->Kind());
        ASSERT_TRUE(
            PumpUntil([&] { return readWhole(record).find("\nitem ") != std::string::npos; },
                      "the item's registration"));
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        Blocking(app, [&] { ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput(); });
        // The backup's notice is said on the desktop, and taken away when the backup ends.
        ASSERT_TRUE(PumpUntil(
            [&] {
                const std::string desktop = readWhole(record);
                const auto said = desktop.rfind("\nnotify ");
                return app->Tray()->LastNotice().kind == brelloc::stat::kNoticeNone &&
                       !app->Model().Status().backingUp && said != std::string::npos &&
                       desktop.find("\nclose ", said) != std::string::npos;
            },
            "the backup's notice on the desktop, then gone"));

        // The panel opens the menu (the stand-in asks and tells as a panel does): the renewal
        // reminder that is due comes with it, once for one opening.
        app->RenewalTimer().Stop();  // the backup's own, later reminder is not this test's
        ASSERT_TRUE(MakeRenewalDue());
        ASSERT_TRUE(PumpQueued(app));
        const int shown = app->Tray()->NoticesShown();
        EXPECT_EQ("", CallOnSessionBus("org.kde.StatusNotifierWatcher", "/Desktop",
                                       "org.brelloc.testing.Desktop", "OpenMenu", nullptr));
        EXPECT_NE(std::string::npos, readWhole(record).find("\nmenu opened "));
        ASSERT_TRUE(
            PumpUntil([&] { return app->Tray()->NoticesShown() == shown + 1; }, "the reminder"));
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_EQ(shown + 1, app->Tray()->NoticesShown());
        EXPECT_EQ(brelloc::stat::kNoticeRenewal, app->Tray()->LastNotice().kind);

        // The panel's secondary activation of the item shows the window; two of them in a
        // row are a double click, which brings the reminder as well.
        const std::string desktop = readWhole(record);
        const auto line = desktop.find("\nitem ");
        std::istringstream registered(desktop.substr(line + 6, desktop.find('\n', line + 1)));
        std::string owner, path;
        registered >> owner >> path;
        ASSERT_EQ('/', path.at(0)) << "the item registers its path";
        EXPECT_FALSE(app->Frame()->IsShown());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ("",
                      CallOnSessionBus(owner.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                                       "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
        }
        ASSERT_TRUE(PumpUntil([&] { return app->Tray()->NoticesShown() == shown + 2; },
                              "the reminder of the double click"));
        EXPECT_TRUE(app->Frame()->IsShown());
        ASSERT_TRUE(CacheSettings::SetRenewalType(0));

        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// Told to end while a box of the program is open (the installer's request during a backup): the
// box closes as cancelled, the windows go once it has returned, and the backup's stop that the
// request queued reaches the service.
TEST_F(Program, EndsCleanlyWhileABoxIsOpen) {
    ASSERT_TRUE(StartSignedIn());
    SelectTree();
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        // The backup still runs when the request comes.
        StartSlowBackup(app);
        if (HasFatalFailure()) {
            return;
        }

        // The about box, as the menu shows it, modal; the request arrives while it is open.
        bool boxWasOpen = false;
        app->CallAfter([&] {
            for (wxWindow* window : wxTopLevelWindows) {
                auto* dialog = dynamic_cast<wxDialog*>(window);
                if (dialog != nullptr && dialog->IsModal()) {
                    boxWasOpen = true;
                    Settle(dialog);
                    Screenshot(dialog, "stat/about-at-the-end");
                }
            }
            app->HandleSocketRequest(platform::kReinstallCloseRequest);
        });
        app->Command(brelloc::stat::kCommandAbout);
        EXPECT_TRUE(boxWasOpen);
        EXPECT_TRUE(app->Quitting());
        ASSERT_TRUE(PumpUntil([&] { return app->Frame() == nullptr; }, "the window's end"));
        for (wxWindow* window : wxTopLevelWindows) {
            EXPECT_TRUE(window->IsBeingDeleted()) << window->GetLabel();
        }
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();

    // The stop queued just before the end was sent: the backup ends as stopped by a client.
    const auto stateFile = wxString::FromUTF8((platform::serviceDataDir() / "state.dat").string());
    std::shared_ptr<HistoryEntry> last;
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        HistoryStore history(stateFile);
        last = history.GetLastBackup();
        if (last && last->result == brelloc::pipe::kDefaultStopCode) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(brelloc::pipe::kDefaultStopCode, last->result);
}

// Expired credentials: the link under the message signs in again in this program, against the
// real service, and backs up once the service accepted the sign-in; the box to keep the
// sign-in is written to the user's options. Cancelled or refused, nothing starts.
TEST_F(Program, SignsInAgainFromTheLinkThenBacksUp) {
    ASSERT_TRUE(StartSignedIn());
    SelectTree();
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        SettingsSection* options = OptionsSettings::Section();  // made by the program's start
        ASSERT_TRUE(options->WriteInt(options->UserKey(), "autologin", 0));
        StatusFrame* frame = app->Frame();
        ASSERT_TRUE(PumpUntil([&] { return frame->Shown().state == brelloc::stat::kPanelIdle; },
                              "the idle state"));

        // The storage service refuses the account: the credentials expire (the question to
        // sign in again is declined).
        int asked = 0;
        app->showModalForTesting = [&](wxDialog&) {
            ++asked;
            return static_cast<int>(wxID_CANCEL);
        };
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        services->storage().faults(R"([{"status": 403, "count": 100000}])");
        ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        ASSERT_TRUE(PumpUntil(
            [&] { return frame->Shown().linkKind == brelloc::stat::kLinkSignIn && asked > 0; },
            "the sign-in link"));
        services->storage().faults("[]");
        started.clear();

        // Cancelled, refused, then accepted.
        int signIns = 0;
        app->showModalForTesting = [&](wxDialog& dialog) {
            auto* login = dynamic_cast<brelloc::conf::LoginDialog*>(&dialog);
            EXPECT_NE(nullptr, login) << dialog.GetName();
            if (login == nullptr) {
                return static_cast<int>(wxID_CANCEL);
            }
            ++signIns;
            dialog.Show();
            auto* password = dynamic_cast<wxTextCtrl*>(dialog.FindWindow("password"));
            auto* keep = dynamic_cast<wxCheckBox*>(dialog.FindWindow("keep"));
            auto* ok = dynamic_cast<wxButton*>(dialog.FindWindow(100));
            EXPECT_TRUE(password != nullptr && keep != nullptr && ok != nullptr);
            if (password == nullptr || keep == nullptr || ok == nullptr) {
                return static_cast<int>(wxID_CANCEL);
            }
            EXPECT_FALSE(keep->GetValue()) << "as the options keep it";
            // The stored name, where this user may read it (the service seals it).
            if (login->GetUserName().empty()) {
                login->SetUserName("demo@example.com");
            }
            if (signIns == 1) {
                Settle(&dialog);
                Screenshot(&dialog, "stat/sign-in");
                return static_cast<int>(wxID_CANCEL);
            }
            password->SetValue("not the password");
            Press(ok);
            EXPECT_TRUE(PumpUntil([&] { return !login->Error().empty(); }, "the refusal"));
            Settle(&dialog);
            Screenshot(&dialog, "stat/sign-in-refused");
            password->SetValue("demo");
            keep->SetValue(true);
            Press(ok);
            EXPECT_TRUE(PumpUntil([&] { return !dialog.IsShown(); }, "the sign-in's end"));
            return dialog.GetReturnCode();
        };
        app->Command(brelloc::stat::kCommandDetailLink);
        EXPECT_EQ(1, signIns);
        EXPECT_FALSE(app->Model().BackupRequested()) << "cancelled: no backup";
        app->Command(brelloc::stat::kCommandDetailLink);
        EXPECT_EQ(2, signIns);
        app->showModalForTesting = nullptr;
        EXPECT_TRUE(started.empty()) << "the configuration program is not needed";
        EXPECT_TRUE(SettingsAccess::GetBool(options, "autologin", false, true))
            << "the box to keep the sign-in, written";
        ASSERT_TRUE(PumpUntil(
            [&] {
                return app->Model().Jobs().lastSuccessfulBackup.has_value() &&
                       !app->Model().Status().backingUp &&
                       frame->Shown().state == brelloc::stat::kPanelIdle;
            },
            "the backup after the sign-in"));
        EXPECT_EQ(0, app->Model().Jobs().lastResult);
        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// Stopping a running backup from the tray menu: the action says so, disabled, until the
// service has ended the backup; the log names where the stop came from.
TEST_F(Program, StopsABackupAndSaysSoUntilItEnds) {
    ASSERT_TRUE(StartSignedIn());
    SelectTree();
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        // The backup still runs when the stop is asked for.
        StartSlowBackup(app);
        if (HasFatalFailure()) {
            return;
        }
        StatusFrame* frame = app->Frame();
        ASSERT_TRUE(PumpUntil(
            [&] { return frame->Shown().state == brelloc::stat::kPanelBackingUp; }, "the backup"));
        EXPECT_TRUE(frame->Throbber()->IsRunning());
        const wxString stopLabel = frame->ActionButton()->GetLabel();

        testing_support::WxLogCapture log;
        app->Command(brelloc::stat::kCommandBackup, "tray menu");
        EXPECT_EQ(frame->ActionButton()->GetLabel(), brelloc::stat::BrandText(1050, ""));
        EXPECT_FALSE(frame->ActionButton()->IsEnabled());
        Settle(frame);
        Screenshot(frame, "stat/program-stopping");
        log.flush();
        bool logged = false;
        for (const auto& [level, text] : log.messages()) {
            logged = logged || text == "Cancel backup requested via tray menu";
        }
        EXPECT_TRUE(logged);
        // The service's messages while it stops keep it so.
        bool enabledWhileRunning = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([&] {
                if (app->Frame() != nullptr && app->Model().Status().backingUp) {
                    enabledWhileRunning |= app->Frame()->ActionButton()->IsEnabled();
                }
            });
        });
        ASSERT_TRUE(PumpUntil([&] { return !app->Model().Status().backingUp; }, "the stop"));
        ASSERT_TRUE(PumpUntil([&] { return frame->ActionButton()->IsEnabled(); }, "the answer"));
        EXPECT_NE(frame->ActionButton()->GetLabel(), brelloc::stat::BrandText(1050, ""));
        EXPECT_NE(frame->ActionButton()->GetLabel(), stopLabel);
        EXPECT_FALSE(enabledWhileRunning);
        EXPECT_FALSE(frame->Throbber()->IsShown());
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// The seeding error's "continue without seeding" by a user who may not write the machine's
// settings: the seed target stays, so no backup is started (it would fail on the seed disk
// again), and the user is told why.
TEST_F(Program, ContinuingWithoutSeedingNeedsTheRightToGiveItUp) {
    ASSERT_TRUE(StartSignedIn());
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        // The service recorded a failed seeding: the notices checked at the connection say so.
        ASSERT_TRUE(StateSettings::SetSeedErrorAlert("12"));
        std::vector<wxString> shown;
        app->showModalForTesting = [&](wxDialog& dialog) {
            dialog.Show();
            Settle(&dialog);
            shown.push_back(dialog.GetTitle());
            if (dynamic_cast<brelloc::stat::DataSeedingErrorDialog*>(&dialog) != nullptr) {
                // The seed disk the failed backup went to (the service's backup is over); the
                // machine's settings are not this user's to write.
                wxArrayString target;
                target.Add("/media/seed");
                EXPECT_TRUE(StateSettings::SetDataSeedTarget(target));
                // (Other threads read settings meanwhile: refused until the answer came.)
                platform::injectFault("RegOpenKeyEx", platform::ERROR_ACCESS_DENIED, 1000000);
                return static_cast<int>(wxID_CANCEL);  // continue without seeding
            }
            platform::clearInjectedFaults();
            Screenshot(&dialog, "stat/seeding-not-given-up");
            return static_cast<int>(wxID_OK);
        };
        const bool both = PumpUntil([&] { return shown.size() >= 2; }, "the dialog and the box");
        platform::clearInjectedFaults();
        ASSERT_TRUE(both);
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_EQ(2u, shown.size());
        EXPECT_FALSE(app->Model().BackupRequested()) << "no backup asked for";
        EXPECT_EQ(1u, StateSettings::GetDataSeedTarget().size()) << "the target stays";

        // A disk that can take a seed is added: the configuration program offers it; where
        // seeding is off the user is told.
        app->QueueEvent(new wxPipeMessageEvent(
            brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED)));
        ASSERT_TRUE(PumpUntil([&] { return !started.empty(); }, "the seed selection"));
        EXPECT_EQ((std::vector<std::string>{"/seedselect", "/startbackup"}),
                  std::vector<std::string>(started[0].begin() + 1, started[0].end()));
        shown.clear();
        app->showModalForTesting = [&](wxDialog& dialog) {
            dialog.Show();
            Settle(&dialog);
            Screenshot(&dialog, "stat/seeding-disabled-disk");
            shown.push_back(dialog.GetTitle());
            return static_cast<int>(wxID_OK);
        };
        app->QueueEvent(new wxPipeMessageEvent(brelloc::pipe::PipeMessage(
            brelloc::pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED)));
        ASSERT_TRUE(PumpUntil([&] { return shown.size() == 1; }, "the box"));
        app->showModalForTesting = nullptr;
        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

// A machine not set up yet whose organisation's hosts are known registers by itself: the
// configuration program is started at once and again after 5, 15 and 30 minutes and three
// days, then no more. Expired credentials that the window reported once are asked about at
// every start.
TEST_F(Program, AnUnconfiguredMachineRegistersByItself) {
    service->Start();
    StatusApp* app = MakeApp({"/notray"});
    ASSERT_NE(nullptr, app);
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        // The sections the program makes, made first so that the test can fill them.
        OptionsSettings::Init();
        StateSettings::Init();
        SettingsSection* options = OptionsSettings::Section();
        SettingsSection* state = StateSettings::Section();
        ASSERT_TRUE(SettingsAccess::SetInt(options, "preferredactivationtype", 2));
        ASSERT_TRUE(SettingsAccess::SetString(options, "ahost", "https://sso.example.com/"));
        ASSERT_TRUE(SettingsAccess::SetString(state, "subdomain", "corp"));
        ASSERT_TRUE(SettingsAccess::SetBool(state, "cred_expired", true));
        ASSERT_TRUE(state->WriteInt(state->UserKey(), "cred_expired_show", 0));
        brelloc::guitesting::AlertAnswers answers({wxID_CANCEL}, "stat/credentials-expired");
        ASSERT_TRUE(app->OnInit());
        ASSERT_TRUE(PumpQueued(app));
        EXPECT_EQ(1u, answers.asked.size()) << "the expired credentials";

        const std::vector<std::string> autoActivate{"/autoactivate"};
        std::vector<int> delays;
        for (int round = 0; round < 10 && app->ActivationRetryTimer().IsRunning(); ++round) {
            delays.push_back(app->ActivationRetryTimer().GetInterval() / 60000);
            app->ActivationRetryTimer().Stop();
            app->ActivationRetryTimer().Notify();
        }
        EXPECT_EQ((std::vector<int>{5, 15, 30, 1440, 1440, 1440}), delays);
        ASSERT_EQ(7u, started.size());
        for (const auto& argv : started) {
            EXPECT_TRUE(argv[0].ends_with("/brellocconf"));
            EXPECT_EQ(autoActivate, std::vector<std::string>(argv.begin() + 1, argv.end()));
        }
        EXPECT_EQ(6, state->GetInt("activation_retry_count", 0));
        EXPECT_EQ(1, state->GetInt("cfg_run_for_auto", 0));
        app->Command(brelloc::stat::kCommandExit);
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

TEST_F(Program, OneCopyPerUserAndEndsOnSigterm) {
    service->Start();
    testing_support::SpawnOptions options;
    options.output = testing_support::Redirection::appendTo(service->root() / "stat.txt");
    options.error = testing_support::Redirection::sameAsOutput();
    ChildGuard program{service->Spawn({"/notray"}, options, BRELLOCSTAT_PATH)};
    const fs::path socket =
        platform::desktopProgramSocket(::geteuid(), brelloc::stat::StatusProgramName());
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!fs::is_socket(socket)) {
        int status = 0;
        ASSERT_EQ(0, ::waitpid(program.pid, &status, WNOHANG))
            << readWhole(service->root() / "stat.txt");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "gave up waiting for the program's socket\n"
            << readWhole(service->root() / "stat.txt");
        ::usleep(20000);
    }
    // A second copy shows the first one's window and ends.
    int status = 0;
    ChildGuard second{service->Spawn({}, options, BRELLOCSTAT_PATH)};
    const bool secondEnded = waitForExit(second.pid, status, "the second copy's end");
    second.pid = -1;
    ASSERT_TRUE(secondEnded) << readWhole(service->root() / "stat.txt");
    EXPECT_NE(std::string::npos, readWhole(service->root() / "stat.txt").find("already running"));
    ::kill(program.pid, SIGTERM);
    const bool ended = waitForExit(program.pid, status, "the program's end on SIGTERM");
    program.pid = -1;
    ASSERT_TRUE(ended) << readWhole(service->root() / "stat.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n"
        << readWhole(service->root() / "stat.txt");
    EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the program";
}

// ---- the program on an installed system, run by scripts/package_test.sh in its throwaway root
// as an administrator (gui/testing/installed_fixture.h) ----

class InstalledStatus : public brelloc::guitesting::InstalledSystem {};

TEST_F(InstalledStatus, DISABLED_ConnectsAndFollowsABackupOfTheInstalledService) {
    auto* app = new StatusApp;
    app->SetArgumentsForTesting({"/notray"});
    app->SetLauncherForTesting([](const std::vector<std::string>&) { return true; });
    ASSERT_TRUE(brelloc::guitesting::StartToolkit(app, "brellocstat")) << "no display";
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        ASSERT_TRUE(app->OnInit());
        StatusFrame* frame = app->Frame();
        ASSERT_NE(nullptr, frame);
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the installed service"));
        ASSERT_TRUE(PumpUntil([&] { return frame->Shown().state == brelloc::stat::kPanelIdle; },
                              "the idle state"));
        ASSERT_TRUE(Redrawn(frame));
        Screenshot(frame, "installed/status-idle");
        // A backup of the small tree may end between two of the window's redraws: the program
        // has followed it once its model or its window saw it run, or once it shows its end.
        const std::optional<wxDateTime> before = app->Model().Jobs().lastSuccessfulBackup;
        bool sawBusy = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            app->CallAfter([&] {
                sawBusy = sawBusy || app->Model().Status().backingUp ||
                          (app->Frame() != nullptr && app->Frame()->Shown().busy);
            });
        });
        ASSERT_EQ(0, Cli({"/backup"})) << CliOutput();
        ASSERT_TRUE(PumpUntil(
            [&] {
                const bool ended = app->Model().Jobs().lastSuccessfulBackup != before;
                return (sawBusy || ended) && !app->Model().Status().backingUp &&
                       !frame->Shown().busy;
            },
            "the backup followed to its end"));
        EXPECT_EQ(0, app->Model().Jobs().lastResult);
        EXPECT_TRUE(app->Model().Jobs().lastSuccessfulBackup.has_value());
        ASSERT_TRUE(Redrawn(frame));
        Screenshot(frame, "installed/status-backed-up");
        frame->Close();
        ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the program's end"));
        EXPECT_EQ(0, app->OnExit());
    }
    wxEntryCleanup();
}

}  // namespace

int main(int argc, char** argv) {
    // The Program suite makes its own application objects; the window shares a plain one.
    return brelloc::guitesting::RunWindowTests(argc, argv, "Window", g_longestStall);
}
