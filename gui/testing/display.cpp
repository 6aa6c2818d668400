/*
 * Starts the toolkit for a test program and lets tests act on real windows while they turn its
 * event loop by hand. RunInToolkit and ProgramRun make a loop active, and PumpUntil and Settle
 * work on whichever loop is active, so one must exist before they are called. Screenshot and
 * TooltipAt wait through PumpUntil before they read pixels back. Clicks, commands and keys go
 * straight to the window's handlers, which have run by the time the call returns. DialogDriver and
 * AlertAnswers hook into dialogs for their own lifetime.
 */
#include "gui/testing/display.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "gui/widgets/alert_box.h"
#include "gui/widgets/stall_probe.h"

#include "testing/support/network_manager_stand_in.h"
#include "testing/support/service_run.h"

namespace fs = std::filesystem;

namespace brelloc::guitesting {

// The condition is tested before the deadline, so one that already holds returns true without
// serving any event.
bool PumpUntil(const std::function<bool()>& done, const char* what) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kWaitBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "gave up waiting for " << what;
            return false;
        }
        // Waits at most 50 ms for an event, so a condition that changes without one is still
        // noticed. Pending events and idle work are served by hand because nothing here calls the
        // loop's Run.
        loop->DispatchTimeout(50);
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
    return true;
}

void Settle(wxWindow* window) {
    // One kind of work can queue another: a pending event may ask for a layout, which idle time
    // does and GTK then paints. A few rounds let such chains run out.
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase::GetActive()->ProcessIdle();
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
    }
    window->Update();
    // Returns once the display server has handled the requests sent so far, so a picture taken
    // next includes them.
    gdk_display_sync(gdk_display_get_default());
}

// The ASSERT macros return from this function only: the test is marked failed, but the caller runs
// on.
void Screenshot(wxWindow* window, const std::string& name) {
    ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }, "a window on the screen"))
        << name;
    window->Raise();
    Settle(window);
    GdkWindow* gdk = gtk_widget_get_window(window->GetHandle());
    ASSERT_NE(nullptr, gdk) << name;
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                   gdk_window_get_height(gdk));
    ASSERT_NE(nullptr, pixels) << name;
    const fs::path path = fs::current_path() / "screenshots" / (name + ".png");
    // The parent is taken from the full path, so a name such as "conf/welcome" gets its folder
    // screenshots/conf made too.
    fs::create_directories(path.parent_path());
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr))
        << name << ": " << (error ? error->message : "");
    if (error) {
        g_error_free(error);
    }
    g_object_unref(pixels);
}

void ScreenshotOfScreen(const wxRect& area, const std::string& name) {
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y,
                                                   area.width, area.height);
    ASSERT_NE(nullptr, pixels) << name;
    const fs::path path = fs::current_path() / "screenshots" / (name + ".png");
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr)) << name;
    g_object_unref(pixels);
}

namespace {

// The tooltip window the toolkit shows now; null when none.
GtkWidget* ShownTooltip() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* shown = nullptr;
    for (GList* window = windows; window != nullptr; window = window->next) {
        GtkWidget* widget = GTK_WIDGET(window->data);
        // A tooltip window can exist without being on screen, hence the mapped check. GTK keeps
        // its class private, so it is known by type name.
        if (gtk_widget_get_mapped(widget) &&
            std::string(G_OBJECT_TYPE_NAME(widget)) == "GtkTooltipWindow") {
            shown = widget;
        }
    }
    // The caller owns the list but not the widgets in it, so `shown` stays usable after this.
    g_list_free(windows);
    return shown;
}

// The texts of the labels in `widget`, one after the other (`text`: a std::string).
void CollectLabels(GtkWidget* widget, gpointer text) {
    if (GTK_IS_LABEL(widget)) {
        *static_cast<std::string*>(text) += gtk_label_get_text(GTK_LABEL(widget));
    } else if (GTK_IS_CONTAINER(widget)) {
        // Calls this same function for each child, so nested labels are reached; forall also
        // visits the internal children that foreach leaves out.
        gtk_container_forall(GTK_CONTAINER(widget), CollectLabels, text);
    }
}

}  // namespace

wxString TooltipAt(const wxPoint& point, const wxRect& area, const std::string& shot) {
    wxUIActionSimulator pointer;
    if (!pointer.MouseMove(point)) {
        ADD_FAILURE() << "the pointer did not move";
        return wxString();
    }
    GtkWidget* tip = nullptr;
    if (!PumpUntil([&] { return (tip = ShownTooltip()) != nullptr; }, "a tooltip shown")) {
        return wxString();
    }
    // Drawn once mapped: the loop's turns for a few frames of the window system.
    const auto drawn = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < drawn) {
        wxEventLoopBase::GetActive()->DispatchTimeout(20);
        wxEventLoopBase::GetActive()->ProcessIdle();
    }
    gdk_display_sync(gdk_display_get_default());
    GtkAllocation size;
    gtk_widget_get_allocation(tip, &size);
    int x = 0;
    int y = 0;
    // The allocation supplies only the size; the place on the screen comes from the GDK window's
    // origin.
    gdk_window_get_origin(gtk_widget_get_window(tip), &x, &y);
    // The union grows the picture to hold a tooltip that sticks out: an area of 100 by 50 at (0,
    // 0) and a tooltip of 60 by 20 at (80, 40) give 140 by 60.
    ScreenshotOfScreen(area.Union(wxRect(x, y, size.width, size.height)), shot);
    std::string text;
    CollectLabels(tip, &text);
    // The pointer leaves only after the labels are read, since leaving may hide the tooltip.
    pointer.MouseMove(0, 0);
    return wxString::FromUTF8(text);
}

void ClickButton(wxWindow* button) {
    for (wxEventType type : {wxEVT_ENTER_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
        wxMouseEvent event(type);
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
}

// Carries the control's id and object, so handlers bound by id match, and a command event also
// travels up to the parents.
void SendCommand(wxWindow* control, wxEventType type, int value) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(value);
    control->ProcessWindowEvent(event);
}

bool PressKey(wxWindow* target, int code) {
    for (const wxEventType type : {wxEVT_KEY_DOWN, wxEVT_CHAR}) {
        wxKeyEvent event(type);
        event.m_keyCode = code;
        // Only codes below WXK_START stand for characters: 'A' is sent as 65, while WXK_DOWN gets
        // 0 here and is known by m_keyCode alone.
        event.m_uniChar = code < WXK_START ? static_cast<wxChar>(code) : wxChar(0);
        event.SetEventObject(target);
        if (target->GetEventHandler()->ProcessEvent(event)) {
            return true;
        }
    }
    return false;
}

wxWindow* ListKeysWindow(wxListCtrl& list) {
    for (wxWindow* child : list.GetChildren()) {
        // The inner window's class is only declared here, so its pointer cannot convert to
        // wxWindow; the addresses are compared and the matching child is returned.
        if (static_cast<void*>(child) == static_cast<void*>(list.m_mainWin)) {
            return child;
        }
    }
    return nullptr;
}

void FailOnToolkitAssert(const wxString& file, int line, const wxString& function,
                         const wxString& cond, const wxString& message) {
    ADD_FAILURE() << file << ":" << line << " " << function << ": " << cond << " " << message;
}

namespace {

// The desktop's network manager, as a person's desktop has one: the programs and the service
// they start find named connections. A test that shows them skips where it is absent.
std::unique_ptr<testing_support::NetworkManagerStandIn> DesktopNetworks() {
    if (testing_support::NetworkManagerStandIn::available()) {
        try {
            return std::make_unique<testing_support::NetworkManagerStandIn>(
                testing_support::NetworkManagerStandIn::WiredOnEveryInterface(kDesktopNetwork));
        } catch (const std::exception& e) {
            // A failed start is printed and then gives the same null as an absent one, so the run
            // goes on.
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
    return nullptr;
}

}  // namespace

int RunWindowTests(int argc, char** argv, const char* plainSuite,
                   const std::chrono::milliseconds& longestStall) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&FailOnToolkitAssert);
    // InitGoogleTest must have filled in the filter by now. With "Views" as plainSuite, "Views.*"
    // matches at position 0 and goes to RunToolkitTests, while "*" stays in this branch.
    if (plainSuite == nullptr || ::testing::GTEST_FLAG(filter).rfind(plainSuite, 0) != 0) {
        const auto networks = DesktopNetworks();
        const int result = RUN_ALL_TESTS();
        // longestStall is a reference, so this prints what the suites stored there during the run.
        std::printf("longest GUI-thread stall: %lld ms\n",
                    static_cast<long long>(longestStall.count()));
        return result;
    }
    return RunToolkitTests(argc, argv);
}

void QuietToolkit() {
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    // SetActiveTarget hands back the previous target, which the caller must delete; null is
    // harmless.
    delete wxLog::SetActiveTarget(new wxLogStderr);
}

bool StartToolkit(wxApp* app, const char* name) {
    // The toolkit keeps argv for the program's life.
    static std::string s_name;
    s_name = name;
    static char* s_argv[] = {nullptr, nullptr};
    // Set on every call, because assigning a longer name may move the string's buffer.
    s_argv[0] = s_name.data();
    int argc = 1;
    // Must come before wxEntryStart, which would otherwise create an application object itself.
    wxApp::SetInstance(app);
    if (!wxEntryStart(argc, s_argv)) {
        return false;
    }
    QuietToolkit();
    return true;
}

ProgramRun::ProgramRun(wxApp* app, const char* name) : m_started(StartToolkit(app, name)) {
    if (m_started) {
        m_loop = std::make_unique<wxEventLoop>();
        // Makes the loop the one GetActive returns, which PumpUntil and Settle depend on.
        m_active = std::make_unique<wxEventLoopActivator>(m_loop.get());
    }
}

ProgramRun::~ProgramRun() {
    // Undone in reverse: the activator refers to the loop, and both belong to a toolkit that must
    // still be up.
    m_active.reset();
    m_loop.reset();
    if (m_started) {
        wxEntryCleanup();
    }
}

DialogDriver::DialogDriver(Answer answer) : m_answer(std::move(answer)) {
    Register();
}

DialogDriver::DialogDriver(WhenShown whenShown) : m_act(std::move(whenShown.act)) {
    Register();
}

DialogDriver::~DialogDriver() {
    Unregister();
}

void DialogDriver::Exit(wxDialog* dialog) {
    lastEnd = dialog->GetReturnCode();
}

// Any result but wxID_NONE becomes ShowModal's result and the dialog never appears. In answer mode
// `shown` counts each dialog asked about, even one then let through.
int DialogDriver::Enter(wxDialog* dialog) {
    if (m_answer) {
        ++shown;
        return m_answer(*dialog);
    }
    if (dynamic_cast<gui::AlertBox*>(dialog) == nullptr) {
        ++shown;
        // Enter runs before the dialog's own loop, so the action is queued for that loop to run;
        // ending the dialog here would be too early. The driver must live until then.
        dialog->CallAfter([this, dialog] { m_act(*dialog); });
    }
    return wxID_NONE;
}

AlertAnswers::AlertAnswers(std::vector<int> given, std::string shot, int otherwise)
    : m_given(std::move(given)), m_shot(std::move(shot)), m_otherwise(otherwise) {
    gui::AlertBox::SetAnswerForTesting([this](gui::AlertBox& box) {
        asked.push_back(box.Message());
        if (!m_shot.empty()) {
            Settle(&box);
            Screenshot(&box, m_shot + "-" + std::to_string(asked.size()));
        }
        // The message is already added, so the size is this box's number from 1: with two given
        // answers, box 1 takes m_given[0] and box 3 gets m_otherwise.
        return asked.size() <= m_given.size() ? m_given[asked.size() - 1] : m_otherwise;
    });
}

AlertAnswers::~AlertAnswers() {
    // The callback holds `this`, so it must not outlast the object.
    gui::AlertBox::SetAnswerForTesting(nullptr);
}

int RunInToolkit(int argc, char** argv, const std::function<int(StallProbe& probe)>& body) {
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit cannot start: no display\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    // A message logged on the GUI thread would wait in a dialog for a click no test makes.
    QuietToolkit();
    int result = 0;
    {
        // This block ends the probe, the activator and the loop, in that order, before the toolkit
        // is cleaned up.
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        StallProbe probe;
        probe.Start();
        result = body(probe);
    }
    wxEntryCleanup();
    return result;
}

int RunToolkitTests(int argc, char** argv) {
    // Held here so that it lasts until the toolkit has shut down.
    const auto networks = DesktopNetworks();
    return RunInToolkit(argc, argv, [](StallProbe& probe) {
        const int result = RUN_ALL_TESTS();
        // The probe is read inside the body because it is destroyed before RunInToolkit returns.
        std::printf("longest GUI-thread stall: %lld ms\n",
                    static_cast<long long>(probe.Longest().count()));
        return result;
    });
}

}  // namespace brelloc::guitesting
