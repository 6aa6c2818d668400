// The configuration program on a virtual display, as a person uses it: the application object
// in this process against the real service (console mode, a private root) signed in to the
// account and storage test services; the program itself as a child for SIGTERM. Every window
// leaves a screenshot in screenshots/conf/ of the build folder. The test runs as a user other
// than root (the program refuses root); CMake starts it so.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/app/splash.h"
#include "conf/app/start_sign_in.h"
#include "conf/app/welcome_panel.h"
#include "conf/controls/background_panel.h"
#include "conf/controls/busy_animation.h"
#include "conf/controls/layout_sizers.h"
#include "conf/controls/seed_device_list.h"
#include "conf/controls/segmented_gauge.h"
#include "conf/controls/skinned_button.h"
#include "conf/controls/small_controls.h"
#include "conf/controls/tabbed_view.h"
#include "conf/files/file_list.h"
#include "conf/files/files_panel.h"
#include "conf/model/model_loader.h"
#include "conf/options/error_dialog.h"
#include "conf/options/options_panel.h"
#include "conf/restore/restore_panel.h"
#include "conf/selection/selection_session.h"
#include "conf/sets/sets_panel.h"
#include "conf/shellitems/item_look.h"
#include "conf/startup/single_instance.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/hyperlink.h"
#include "gui/widgets/stall_probe.h"
#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/helpers/privileges.h"
#include "service/pipe/pipe_events.h"
#include "service/selection/configuration_store.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "testing/support/account_service.h"
#include "testing/support/announcing_child.h"
#include "testing/support/beside_program.h"
#include "testing/support/kerberos_realm.h"
#include "testing/support/service_run.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::AnimatedBitmap;
using brelloc::conf::ConfApp;
using brelloc::conf::GradientPanel;
using brelloc::conf::MainFrame;
using brelloc::conf::SegmentedGauge;
using brelloc::conf::SkinnedButton;
using brelloc::conf::TabbedView;
using WrappingSizer = brelloc::conf::wxWrappingSizer;
using brelloc::conf::TabId;
using brelloc::conf::Throbber;
using brelloc::guitesting::ClickButton;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::ChildGuard;
using testing_support::kWaitBound;
using testing_support::readWhole;
using testing_support::waitForExit;
using testing_support::writeWhole;

std::chrono::milliseconds g_longestStall{0};

// ---- the controls, in a gallery window ----

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "Controls", wxDefaultPosition, wxSize(640, 420));
        frame->SetName("gallery");
    }
    void TearDown() override { frame->Destroy(); }
    wxFrame* frame = nullptr;
};

TEST_F(Controls, SegmentedGaugeWidths) {
    auto* gauge = new SegmentedGauge(frame, 401);
    gauge->AddSegment(*wxBLUE);
    gauge->AddSegment(*wxGREEN);
    int changes = 0;
    gauge->Bind(brelloc::conf::wxEVT_SEGMENTED_GAUGE_CHANGED, [&](wxCommandEvent&) { ++changes; });
    struct Case {
        float first, second;
        int clientWidth;
        bool marker;
        std::vector<int> widths;
        bool full;
    } cases[] = {
        {250, 0, 401, false, {100, 0}, false},    // a quarter of 400 pixels of bar from x = 1
        {1, 1, 2001, false, {2, 2}, false},       // a tiny share still shows two pixels
        {800, 400, 401, false, {320, 79}, true},  // past the range: cut at the right border
        {500, 0, 500, true, {190, 0}, false},     // the marker takes the right part of the bar
    };
    for (const Case& c : cases) {
        gauge->ShowMarker(c.marker);
        gauge->SetSegmentValue(0, c.first);
        gauge->SetSegmentValue(1, c.second);
        const std::vector<int> widths = gauge->SegmentWidths(c.clientWidth);
        EXPECT_EQ(c.widths, widths) << c.first << "+" << c.second << " on " << c.clientWidth;
        EXPECT_EQ(c.full, gauge->Full(c.clientWidth)) << c.first;
    }
    EXPECT_GT(changes, 0);
    const int before = changes;
    gauge->SetSegmentValue(0, gauge->GetSegmentValue(0));  // unchanged: no event
    gauge->SetSegmentValue(7, 3);                          // out of range: ignored
    EXPECT_EQ(before, changes);
    EXPECT_EQ(0.0f, gauge->GetSegmentValue(7));
}

TEST_F(Controls, GradientsButtonsTabsAndTheBusyAnimation) {
    auto* panel = new GradientPanel(frame);
    EXPECT_FALSE(panel->SetGradient({0, 50}, {*wxBLACK, *wxWHITE}));  // no 100
    EXPECT_FALSE(panel->SetGradient({0, 100}, {*wxBLACK}));           // a colour short
    EXPECT_FALSE(panel->SetGradient({0, 60, 40, 100}, std::vector<wxColour>(6, *wxRED)));
    ASSERT_TRUE(panel->SetGradient({0, 50, 100}, {*wxBLACK, *wxWHITE, *wxRED, *wxBLUE}));
    EXPECT_EQ(*wxBLACK, panel->ColourAt(0, 100));
    EXPECT_EQ(wxColour(128, 128, 128), panel->ColourAt(25, 100));
    EXPECT_EQ(*wxRED, panel->ColourAt(50, 100));
    EXPECT_EQ(*wxBLACK, panel->ColourAt(0, 0));  // an empty panel

    // A strip's frames: its count when it divides the width, else square frames.
    const wxBitmap strip(160, 16);
    struct Geometry {
        int given;
        int frames;
        int width;
    };
    for (const Geometry& g : {Geometry{10, 10, 16}, Geometry{7, 10, 16}, Geometry{-1, 10, 16},
                              Geometry{4, 4, 40}, Geometry{1, 1, 160}}) {
        AnimatedBitmap animation(frame, strip, g.given, 50);
        EXPECT_EQ(g.frames, animation.Frames()) << g.given;
        EXPECT_EQ(wxSize(g.width, 16), animation.FrameSize()) << g.given;
        EXPECT_EQ(wxSize(g.width, 16), animation.GetSize()) << g.given;
    }
    AnimatedBitmap still(frame, strip, 10, 0);
    still.Play();
    EXPECT_FALSE(still.Playing()) << "no interval, no play";
    AnimatedBitmap ten(frame, strip, 10, 50);
    ten.Stop();
    EXPECT_FALSE(ten.Playing());
    ten.Play();
    EXPECT_TRUE(ten.Playing());
    for (int i = 0; i < 11; ++i) {
        ten.Step();
    }
    EXPECT_EQ(1, ten.CurrentFrame()) << "round after the last frame";
    ten.Stop();
    EXPECT_EQ(0, ten.CurrentFrame());
    frame->Show();
    ten.Refresh();
    ASSERT_TRUE(PumpUntil([&] { return !ten.CompositeStale(); }, "the first paint"));
    ten.SetAnimation(wxBitmap(48, 24), 2);
    EXPECT_TRUE(ten.CompositeStale()) << "a new strip is painted over the background anew";
    EXPECT_EQ(wxSize(24, 24), ten.GetSize());

    // The throbber: the brand's busy strip, hidden while stopped, and the still picture of work
    // done that the next start turns back into the busy strip from its first frame.
    Throbber throbber(frame);
    const int busyFrames = throbber.Frames();
    EXPECT_GT(busyFrames, 1);
    throbber.Start();
    EXPECT_TRUE(throbber.IsShown());
    EXPECT_TRUE(throbber.Playing());
    throbber.Step();
    throbber.ShowDone();
    EXPECT_TRUE(throbber.Done());
    EXPECT_FALSE(throbber.Playing());
    EXPECT_EQ(1, throbber.Frames());
    EXPECT_TRUE(throbber.IsShown()) << "shown as it was";
    throbber.Start();
    EXPECT_FALSE(throbber.Done());
    EXPECT_EQ(busyFrames, throbber.Frames());
    EXPECT_EQ(0, throbber.CurrentFrame());
    EXPECT_TRUE(throbber.Playing());
    throbber.Stop();
    EXPECT_FALSE(throbber.IsShown());
    EXPECT_FALSE(throbber.Playing());

    auto* button = new SkinnedButton(frame, wxID_ANY, "Back up now");
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    ClickButton(button);
    EXPECT_EQ(1, clicks);
    EXPECT_EQ(SkinnedButton::Look::Hover, button->CurrentLook());
    button->Disable();
    ClickButton(button);
    EXPECT_EQ(1, clicks) << "a disabled button sends nothing";
    EXPECT_EQ(SkinnedButton::Look::Disabled, button->CurrentLook());

    auto* tabs = new TabbedView(frame, 20, 0);
    tabs->AddPage(7, "First", new wxPanel(tabs));
    tabs->AddPage(9, "Second", new wxPanel(tabs));
    tabs->AddPage(3, "Nothing", nullptr);
    EXPECT_EQ(2u, tabs->Count());
    EXPECT_EQ(-1, tabs->GetSelection());
    std::vector<int> changed;
    bool veto = true;
    tabs->Bind(brelloc::conf::wxEVT_TABVIEW_CHANGING,
               [&](brelloc::conf::TabViewChangingEvent& event) {
                   if (veto) {
                       event.Veto();
                   }
               });
    tabs->Bind(brelloc::conf::wxEVT_TABVIEW_CHANGED,
               [&](wxCommandEvent& event) { changed.push_back(event.GetId()); });
    tabs->SelectTab(42);  // no such tab: the first
    EXPECT_EQ(7, tabs->GetSelection());
    ClickButton(tabs->Button(9));
    EXPECT_EQ(7, tabs->GetSelection()) << "the owner vetoed the change";
    EXPECT_EQ(SkinnedButton::Look::Normal, tabs->Button(9)->CurrentLook())
        << "a clicked tab is no longer shown as pointed at";
    EXPECT_FALSE(tabs->Button(9)->FocusShown()) << "the mouse alone shows no focus rectangle";
    veto = false;
    ClickButton(tabs->Button(9));
    EXPECT_EQ(9, tabs->GetSelection());
    EXPECT_EQ((std::vector<int>{7, 9}), changed);
    EXPECT_TRUE(tabs->Button(9)->IsSelected());
    EXPECT_FALSE(tabs->Button(7)->IsSelected());

    // Pages made when first selected (or asked for), once, as children of the view.
    std::vector<int> made;
    const auto later = [&](int id) {
        return [&made, id](wxWindow* parent) {
            made.push_back(id);
            return new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0,
                               "later" + std::to_string(id));
        };
    };
    tabs->AddLazyPage(4, "Later", later(4));
    tabs->AddLazyPage(5, "Asked for", later(5));
    EXPECT_EQ(4u, tabs->Count());
    EXPECT_TRUE(made.empty());
    ClickButton(tabs->Button(4));
    ASSERT_EQ(std::vector<int>{4}, made);
    wxWindow* shown = tabs->FindShownPage();
    ASSERT_NE(nullptr, shown);
    EXPECT_EQ("later4", shown->GetName());
    EXPECT_EQ(tabs, shown->GetParent());
    wxWindow* asked = tabs->Page(5);
    ASSERT_NE(nullptr, asked);
    EXPECT_FALSE(asked->IsShown()) << "made, not selected";
    EXPECT_EQ(shown, tabs->FindShownPage());
    ClickButton(tabs->Button(9));
    ClickButton(tabs->Button(5));
    ClickButton(tabs->Button(4));
    EXPECT_EQ(shown, tabs->FindShownPage());
    EXPECT_FALSE(asked->IsShown());
    EXPECT_EQ(asked, tabs->Page(5));
    EXPECT_EQ((std::vector<int>{4, 5}), made) << "each made once";
    EXPECT_EQ(nullptr, tabs->Page(3)) << "no such tab";
    tabs->AddLazyPage(6, "Asks for itself", [&](wxWindow* parent) {
        EXPECT_EQ(nullptr, tabs->Page(6)) << "still being made";
        return new wxPanel(parent);
    });
    EXPECT_NE(nullptr, tabs->Page(6));
}

// A key as the window system delivers it to `target`: a key-down, or the hook every window
// above the focused one sees first.
bool Key(wxWindow* target, wxEventType type, int code, int modifiers = wxMOD_NONE) {
    wxKeyEvent event(type);
    event.m_keyCode = code;
    event.SetControlDown((modifiers & wxMOD_CONTROL) != 0);
    event.SetShiftDown((modifiers & wxMOD_SHIFT) != 0);
    event.SetEventObject(target);
    return target->GetEventHandler()->ProcessEvent(event);
}

// Tabs reached by the keyboard alone: Control+Tab from inside a page round the tabs, the arrows
// and Home/End on a focused tab up to the ends, disabled tabs passed over, the owner's veto kept.
TEST_F(Controls, TabsAndButtonsByKeyboard) {
    auto* tabs = new TabbedView(frame, 5, 80);
    auto* first = new wxPanel(tabs);
    auto* edit = new wxTextCtrl(first, wxID_ANY, "in the first page");
    for (int id = 1; id <= 4; ++id) {
        tabs->AddPage(id, wxString::Format("Tab %d", id), id == 1 ? first : new wxPanel(tabs));
    }
    tabs->Button(3)->Disable();
    bool vetoFour = false;
    tabs->Bind(brelloc::conf::wxEVT_TABVIEW_CHANGING,
               [&](brelloc::conf::TabViewChangingEvent& event) {
                   if (vetoFour && event.GetId() == 4) {
                       event.Veto();
                   }
               });
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tabs, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    tabs->SelectTab(1);

    // The tabs come before the pages in the focus order.
    const wxWindowList& children = tabs->GetChildren();
    EXPECT_LT(children.IndexOf(tabs->Button(4)), children.IndexOf(first));
    EXPECT_TRUE(tabs->Button(1)->AcceptsFocusFromKeyboard());
    EXPECT_FALSE(tabs->Button(3)->AcceptsFocusFromKeyboard());

    struct Case {
        const char* what;
        int from;  // 0: the page's text control, else the tab button of that id
        int key;
        int modifiers;
        int tab;  // current afterwards
    } cases[] = {
        {"Control+Tab", 0, WXK_TAB, wxMOD_CONTROL, 2},
        {"past a disabled tab", 0, WXK_TAB, wxMOD_CONTROL, 4},
        {"round to the first", 0, WXK_TAB, wxMOD_CONTROL, 1},
        {"Control+Shift+Tab round to the last", 0, WXK_TAB, wxMOD_CONTROL | wxMOD_SHIFT, 4},
        {"Control+Page Down stops at the last", 0, WXK_PAGEDOWN, wxMOD_CONTROL, 4},
        {"left", 4, WXK_LEFT, 0, 2},
        {"up", 2, WXK_UP, 0, 1},
        {"left stops at the first", 1, WXK_LEFT, 0, 1},
        {"End", 1, WXK_END, 0, 4},
        {"Home", 4, WXK_HOME, 0, 1},
        {"right", 1, WXK_RIGHT, 0, 2},
    };
    for (const Case& c : cases) {
        wxWindow* target = c.from == 0 ? static_cast<wxWindow*>(edit) : tabs->Button(c.from);
        Key(target, c.from == 0 ? wxEVT_CHAR_HOOK : wxEVT_KEY_DOWN, c.key, c.modifiers);
        EXPECT_EQ(c.tab, tabs->GetSelection()) << c.what;
        EXPECT_TRUE(tabs->Button(c.tab)->IsSelected()) << c.what;
    }
    // A keyboard change is the user's: the owner may still refuse it.
    vetoFour = true;
    Key(tabs->Button(2), wxEVT_KEY_DOWN, WXK_END);
    EXPECT_EQ(2, tabs->GetSelection()) << "vetoed";
    // A key the view does not take goes on to the page.
    EXPECT_FALSE(Key(edit, wxEVT_CHAR_HOOK, 'A', wxMOD_CONTROL));
    tabs->Button(2)->SetFocusFromKbd();
    Settle(frame);
    Screenshot(frame, "conf/tabs-keyboard");

    // The skinned button: Enter clicks on key down, Space once on key up; a disabled button
    // takes no key; a press released outside clicks nothing.
    auto* button = new SkinnedButton(frame, wxID_ANY, "Back up now");
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    Key(button, wxEVT_KEY_DOWN, WXK_RETURN);
    EXPECT_EQ(1, clicks);
    Key(button, wxEVT_KEY_DOWN, WXK_SPACE);
    EXPECT_EQ(1, clicks) << "not before the key comes up";
    EXPECT_EQ(SkinnedButton::Look::Pressed, button->CurrentLook());
    Key(button, wxEVT_KEY_UP, WXK_SPACE);
    EXPECT_EQ(2, clicks);
    Key(button, wxEVT_KEY_UP, WXK_SPACE);
    EXPECT_EQ(2, clicks) << "one click a press";
    for (wxEventType type : {wxEVT_ENTER_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEAVE_WINDOW}) {
        wxMouseEvent event(type);
        button->GetEventHandler()->ProcessEvent(event);
    }
    EXPECT_NE(SkinnedButton::Look::Pressed, button->CurrentLook()) << "shown released outside";
    wxMouseEvent up(wxEVT_LEFT_UP);
    up.SetPosition(wxPoint(-5, -5));
    button->GetEventHandler()->ProcessEvent(up);
    EXPECT_EQ(2, clicks) << "released outside";
    button->Disable();
    Key(button, wxEVT_KEY_DOWN, WXK_RETURN);
    EXPECT_EQ(2, clicks);

    // A long label wraps within the face; one that cannot fit the face's height even on one
    // line stays on one line and the button grows.
    auto* tall =
        new SkinnedButton(frame, wxID_ANY, "Change the encryption key now", wxSize(90, 60));
    EXPECT_TRUE(tall->WrappedLabel().Contains("\n")) << tall->WrappedLabel();
    EXPECT_EQ(60, tall->GetBestSize().y) << "the face keeps its height";
    auto* low = new SkinnedButton(frame, wxID_ANY, "Change the encryption key now", wxSize(90, 8));
    EXPECT_FALSE(low->WrappedLabel().Contains("\n")) << low->WrappedLabel();
    EXPECT_GT(low->GetBestSize().x, 90);
}

TEST_F(Controls, Gallery) {
    auto* panel = new brelloc::conf::GreyGradientPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* gauge = new SegmentedGauge(panel, 400);
    gauge->AddSegment(wxColour(31, 95, 168));
    gauge->AddSegment(wxColour(140, 182, 230));
    gauge->SetSegmentValue(0, 420);
    gauge->SetSegmentValue(1, 180);
    auto* marked = new SegmentedGauge(panel, 400);
    marked->AddSegment(wxColour(31, 95, 168));
    marked->SetSegmentValue(0, 700);
    marked->ShowMarker(true);
    auto* disabled = new SegmentedGauge(panel, 400);
    disabled->AddSegment(wxColour(31, 95, 168));
    disabled->SetSegmentValue(0, 300);
    disabled->Disable();
    sizer->Add(new wxStaticText(panel, wxID_ANY, "Segmented gauge: normal, marker, disabled"), 0,
               wxALL, 6);
    for (auto* g : {gauge, marked, disabled}) {
        sizer->Add(g, 0, wxLEFT | wxBOTTOM, 6);
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* normal = new SkinnedButton(panel, wxID_ANY, "Normal");
    auto* selected = new SkinnedButton(panel, wxID_ANY, "Selected");
    selected->SetSelected(true);
    auto* off = new SkinnedButton(panel, wxID_ANY, "Disabled");
    off->Disable();
    auto* busy = new Throbber(panel);
    busy->Start();
    busy->Step();
    busy->Step();
    auto* done = new Throbber(panel);
    done->Start();
    done->ShowDone();
    wxImage red(16, 16);
    red.SetRGB(wxRect(0, 0, 16, 16), 220, 40, 40);
    auto* greyed = new brelloc::conf::TDSBitmap(panel, red);
    greyed->Disable();
    auto* strip = new brelloc::conf::wxStaticGradient(panel);
    strip->SetStops({{0, wxColour(255, 255, 255)}, {100, wxColour(31, 95, 168)}});
    strip->SetMinSize(wxSize(60, 16));
    for (wxWindow* w : std::vector<wxWindow*>{normal, selected, off, busy, done, greyed, strip}) {
        buttons->Add(w, 0, wxALL | wxALIGN_CENTER_VERTICAL, 6);
    }
    sizer->Add(buttons);
    auto* tabs = new TabbedView(panel, 5, 80);
    tabs->AddPage(1, "Sub one", new wxStaticText(tabs, wxID_ANY, "First page"));
    tabs->AddPage(2, "Sub two", new wxStaticText(tabs, wxID_ANY, "Second page"));
    tabs->SelectTab(2);
    sizer->Add(tabs, 0, wxALL, 6);
    auto* seeds = new brelloc::conf::SeedDeviceList(panel);
    seeds->SetDevices(
        {{"/media/usb1", "USB disk", "12.5 GB", true}, {"/media/usb2", "", "1.0 TB", false}});
    EXPECT_EQ((std::vector<wxString>{"/media/usb1"}), seeds->ChosenPaths());
    sizer->Add(seeds, 0, wxALL, 6);
    panel->SetSizer(sizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    frame->SetSizer(frameSizer);
    frame->Show();
    Screenshot(frame, "conf/gallery");
}

// The splash under the product's brand: its logo beside the version line, the status line and
// the brand's closing text.
TEST_F(Controls, TheSplashShowsTheBrandsLogoAndVersion) {
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
    InitBrandedSettingsDefaults();  // the version, as the program's start reads it
    auto* splash = new brelloc::conf::SplashScreen("Brelloc Backup");
    splash->SetMessage("Loading configuration...");
    splash->Show();
    EXPECT_TRUE(splash->HasLogo());
    EXPECT_TRUE(splash->VersionLine().StartsWith("Version ")) << splash->VersionLine();
    EXPECT_FALSE(splash->VersionLine().Contains("%")) << splash->VersionLine();
    auto* notice = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("notice", splash));
    ASSERT_NE(nullptr, notice);
    EXPECT_EQ(Branding::GetText(1019), notice->GetLabel());
    Screenshot(splash, "conf/splash");
    splash->Destroy();
    Branding::Unload();
}

// ---- the layout sizers, on real windows ----

const wxString kLongText =
    "Every file that you choose is copied to your account once a day, and changed files again "
    "whenever they change, so that nothing you chose is ever lost.";

wxFontMetrics MetricsOf(wxWindow* window) {
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return dc.GetFontMetrics();
}

wxSize ExtentOf(wxWindow* window, const wxString& text) {
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return dc.GetTextExtent(text);
}

// A text in a wrapping sizer 10 px inside a panel of the frame, with a window under the row
// that shows where the panel's layout put the row's bottom.
struct WrappedRow {
    wxPanel* panel;
    wxStaticText* text;
    WrappingSizer* row;
    wxWindow* below;
};

WrappedRow MakeWrappedRow(wxFrame* frame, const wxString& label, int limit, int textFlags,
                          int width) {
    WrappedRow r;
    r.panel = new wxPanel(frame);
    r.text = new wxStaticText(r.panel, wxID_ANY, label);
    r.row = new WrappingSizer(r.text, limit, 6);
    r.row->GetItem(static_cast<size_t>(0))->SetFlag(textFlags);
    r.below = new wxPanel(r.panel, wxID_ANY, wxDefaultPosition, wxSize(20, 20));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(r.row, 0, wxEXPAND | wxALL, 10);
    column->Add(r.below);
    r.panel->SetSizer(column);
    frame->SetClientSize(width + 20, 400);
    frame->Show();
    frame->SendSizeEvent();  // the frame's size may be as it was: the new panel fills it all the
                             // same
    Settle(frame);
    return r;
}

TEST_F(Controls, TheWrappingSizerWrapsItsTextToItsWidthAndPlacesIt) {
    {
        // Before its first layout it asks for no width; once wrapped, for the text's.
        auto* text = new wxStaticText(frame, wxID_ANY, kLongText);
        WrappingSizer fresh(text);
        EXPECT_EQ(wxSize(10, text->GetBestSize().y), fresh.CalcMin());
        fresh.Detach(text);
        text->Destroy();
    }
    struct Case {
        const char* what;
        wxString label;
        int flags;
        bool broken;
        int x;  // -1: centred, -2: at the right
    } cases[] = {
        {"a long text at the left", kLongText, 0, true, 10},
        {"a short text centred", "Short.", wxALIGN_CENTER_HORIZONTAL, false, -1},
        {"a broken text is not centred", kLongText, wxALIGN_CENTER_HORIZONTAL, true, 10},
        {"a short text at the right", "Short.", wxALIGN_RIGHT, false, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WrappedRow r = MakeWrappedRow(frame, c.label, 0, c.flags, 300);
        const wxString shown = r.text->GetLabel();
        EXPECT_EQ(c.broken, shown.Contains("\n")) << shown;
        for (const wxString& line : wxSplit(shown, '\n', '\0')) {
            EXPECT_LE(ExtentOf(r.text, line).x, 300) << line;
        }
        EXPECT_EQ(c.label, r.row->GetLabel()) << "the label stays unwrapped";
        EXPECT_EQ(c.label, [&] {
            wxString joined = shown;
            joined.Replace("\n", " ");
            return joined;
        }()) << "only line feeds for white space";
        const wxRect at = r.text->GetRect();
        const int x = c.x == -1 ? 10 + (300 - at.width) / 2 : c.x == -2 ? 310 - at.width : c.x;
        EXPECT_EQ(x, at.x);
        EXPECT_EQ(10, at.y);
        EXPECT_EQ(r.text->GetBestSize(), r.row->CalcMin());
        // The new height reached the panel's layout: what follows starts under the text.
        EXPECT_EQ(at.GetBottom() + 1 + 10, r.below->GetPosition().y);
        r.panel->Destroy();
    }
    {
        // Expand: the text takes the row whole.
        WrappedRow r = MakeWrappedRow(frame, kLongText, 0, wxEXPAND, 300);
        EXPECT_EQ(wxRect(10, 10, 300, r.row->GetSize().y), r.text->GetRect());
        r.panel->Destroy();
    }
}

TEST_F(Controls, TheWrappingSizerKeepsItsLineLimitAndTheRest) {
    wxArrayString lines;
    for (int i = 1; i <= 12; ++i) {
        lines.Add(wxString::Format("line %d", i));
    }
    const wxString twelve = wxJoin(lines, '\n', '\0');
    WrappedRow r = MakeWrappedRow(frame, twelve, 10, 0, 300);
    lines.RemoveAt(10, 2);
    EXPECT_EQ(wxJoin(lines, '\n', '\0'), r.text->GetLabel());
    EXPECT_EQ("line 11\nline 12", r.row->GetRest());

    // A new label is wrapped and cut at once, to the width the row has.
    r.row->SetLabel(kLongText + "\nlast");
    EXPECT_TRUE(r.text->GetLabel().Contains("\n"));
    EXPECT_TRUE(r.text->GetLabel().EndsWith("\nlast"));
    EXPECT_EQ("last", r.row->GetRest()) << "fewer lines than the limit: the last line";
    r.panel->Destroy();

    struct Case {
        wxString text;
        int limit;
        wxString kept, rest;
    } cases[] = {
        {"a\nb\nc", 2, "a\nb", "c"},
        {"a\nb\nc", 3, "a\nb\nc", "c"},
        {"a\nb\nc", 0, "a\nb\nc", "c"},
        {"one line", 1, "one line", "one line"},
        {"", 1, "", ""},
    };
    for (const Case& c : cases) {
        wxString rest;
        EXPECT_EQ(c.kept, brelloc::conf::KeepLines(c.text, c.limit, &rest)) << c.text;
        EXPECT_EQ(c.rest, rest) << c.text;
    }
}

// Links after a text: one that fits sits on the text's last line on its base line; one that
// does not starts the next line at the left edge, and the next that fits goes to its right.
TEST_F(Controls, TheWrappingSizerFlowsLinksAfterTheTextsLastLine) {
    auto* panel = new wxPanel(frame);
    auto* text = new wxStaticText(panel, wxID_ANY, kLongText + "\nEnd.");
    auto* row = new WrappingSizer(text, 0, 6);
    const auto link = [panel](const wxString& label, int larger) {
        auto* l = new wxHyperLink;
        EXPECT_TRUE(l->Create(panel, wxID_ANY, label));
        wxFont font = l->GetFont();
        font.SetPointSize(font.GetPointSize() + larger);
        l->SetFont(font);
        l->SetInitialSize();
        return l;
    };
    wxHyperLink* fits = link("Learn more", 4);
    wxHyperLink* wide = link("Too long for the rest of it", 0);
    wxHyperLink* next = link("Help", 0);
    for (wxWindow* w : {static_cast<wxWindow*>(fits), static_cast<wxWindow*>(wide),
                        static_cast<wxWindow*>(next)}) {
        row->AddWindow(w);
    }
    EXPECT_TRUE(row->IsFlowing());
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(row, 0, wxEXPAND | wxALL, 10);
    panel->SetSizer(column);
    frame->SetClientSize(320, 400);
    frame->Show();
    Settle(frame);

    const int used = ExtentOf(text, "End.").x + 6 + fits->GetBestSize().x;
    ASSERT_GE(used + 6 + wide->GetBestSize().x, 300) << "the second link does not fit";
    ASSERT_LT(wide->GetBestSize().x + 6 + next->GetBestSize().x, 300) << "the third does";
    EXPECT_EQ("End.", row->GetRest());
    const int lineHeight = ExtentOf(text, "End.").y;
    const int lineY = text->GetPosition().y + text->GetClientSize().y - lineHeight;
    const wxPoint first = fits->GetPosition();
    EXPECT_EQ(10 + ExtentOf(text, "End.").x + 6, first.x);
    EXPECT_NE(lineHeight, fits->GetBestSize().y) << "the larger font makes the base line count";
    EXPECT_EQ(lineY + MetricsOf(text).ascent, first.y + MetricsOf(fits).ascent)
        << "one base line with the text";
    const wxPoint second = wide->GetPosition();
    EXPECT_EQ(10, second.x);
    EXPECT_EQ(lineY + lineHeight, second.y) << "the line under the text's last";
    EXPECT_EQ(wxPoint(10 + wide->GetBestSize().x + 6, second.y), next->GetPosition());
    EXPECT_EQ(wxSize(300, text->GetBestSize().y + wide->GetBestSize().y), row->CalcMin());
    Screenshot(frame, "conf/flowed-links");
}

TEST_F(Controls, TheOverlappingSizerSharesItsLengthByProportion) {
    auto* panel = new wxPanel(frame);
    const auto box = [panel](int w, int h) {
        auto* b = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(w, h));
        b->SetMinSize(wxSize(w, h));
        return b;
    };
    struct Case {
        int orientation;
        wxSize size;
        int fixedFlags;
        wxSize min;
        wxRect one, two, fixed;
    } cases[] = {
        // Proportions 1 and 2 in a 300 px column: 150 and 300, both from the top.
        {wxVERTICAL, wxSize(200, 300), wxALIGN_RIGHT, wxSize(50, 80), wxRect(0, 0, 200, 150),
         wxRect(0, 0, 200, 300), wxRect(170, 0, 30, 20)},
        {wxHORIZONTAL, wxSize(300, 100), wxALIGN_CENTER_VERTICAL, wxSize(80, 50),
         wxRect(0, 0, 150, 100), wxRect(0, 0, 300, 100), wxRect(0, 40, 30, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation == wxVERTICAL ? "column" : "row");
        wxWindow* one = box(40, 40);
        wxWindow* two = box(50, 50);
        wxWindow* fixed = box(30, 20);
        wxWindow* hidden = box(500, 500);
        brelloc::conf::wxOverlappingSizer sizer(c.orientation);
        sizer.Add(one, 1, wxEXPAND);
        sizer.Add(two, 2, wxEXPAND);
        sizer.Add(fixed, 0, c.fixedFlags);
        sizer.Add(hidden, 3, wxEXPAND);
        sizer.Hide(hidden);
        // Along the orientation the minimum gives each item its own at its share: 40 at half
        // of 80, 50 at all of it.
        EXPECT_EQ(c.min, sizer.CalcMin());
        sizer.SetDimension(wxPoint(0, 0), c.size);
        EXPECT_EQ(c.one, one->GetRect());
        EXPECT_EQ(c.two, two->GetRect());
        EXPECT_EQ(c.fixed, fixed->GetRect());
        sizer.Clear(true);
    }
    brelloc::conf::wxOverlappingSizer empty(wxVERTICAL);
    EXPECT_EQ(wxSize(10, 10), empty.CalcMin());
}

// The Welcome panel at a small screen's width, about the header's and a wide one: every text
// follows the width it gets, wrapped once (each line fits its window, which the window system
// then has nothing left to wrap), none cut; the help link follows the help text's last line,
// on its base line, where it fits, and starts the next line at the left edge where it does not.
TEST_F(Controls, TheWelcomePanelWrapsItsTextsAtEveryWidth) {
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string brand = readWhole(fs::path(source) / "branding" / "oem.dat");
    const testing_support::TempDir folder;
    fs::create_directory_symlink(fs::path(source) / "branding" / "images", folder / "images");
    struct Case {
        const char* help;  // the help text, or the brand's own
        int width;
        const char* screenshot;
    } cases[] = {
        {nullptr, 380, "conf/welcome-380"},
        {nullptr, 500, "conf/welcome-500"},
        {nullptr, 800, "conf/welcome-800"},
        {"Questions about what is kept, for how long, and how to bring files back? Every "
         "answer is in the pages",
         800, "conf/welcome-long-help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screenshot);
        const fs::path oem = folder.path() / "oem.dat";
        // Lines that come later replace earlier ones.
        writeWhole(oem, brand + (c.help ? std::string("\nstring - 20157 ") + c.help + "\n" : ""));
        ASSERT_TRUE(Branding::LoadFrom(oem));
        InitBrandedSettingsDefaults();
        auto* window = new wxFrame(nullptr, wxID_ANY, "Welcome");
        auto* welcome = new brelloc::conf::WelcomePanel(window, "Brelloc Backup");
        window->SetClientSize(c.width, 460);
        window->Show();
        Settle(window);
        auto* rule = wxWindow::FindWindowByName("rule", welcome);
        ASSERT_NE(nullptr, rule);
        for (const char* name : {"title", "subtitle", "description"}) {
            SCOPED_TRACE(name);
            auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(name, welcome));
            ASSERT_NE(nullptr, text);
            auto* row = dynamic_cast<WrappingSizer*>(text->GetContainingSizer());
            ASSERT_NE(nullptr, row) << "wrapped by the sizer, to the width it gets";
            EXPECT_EQ(ExtentOf(text, row->GetLabel()).x >= row->GetSize().x,
                      text->GetLabel().Contains("\n"))
                << text->GetLabel() << " in " << row->GetSize().x;
            for (const wxString& line : wxSplit(text->GetLabel(), '\n', '\0')) {
                EXPECT_LE(ExtentOf(text, line).x, text->GetSize().x) << line;
            }
            EXPECT_GE(text->GetSize().y, text->GetBestSize().y) << "every line shows";
            EXPECT_LE(text->GetRect().GetRight(), welcome->GetClientSize().x) << "none cut";
        }
        EXPECT_LE(wxWindow::FindWindowByName("subtitle", welcome)->GetRect().GetBottom(),
                  rule->GetPosition().y)
            << "the header is as tall as its wrapped texts";

        auto* help = welcome->HelpLink();
        auto* helpText = wxWindow::FindWindowByName("helptext", welcome);
        ASSERT_TRUE(help != nullptr && helpText != nullptr);
        EXPECT_FALSE(help->GetFont().GetUnderlined());
        auto* row = dynamic_cast<WrappingSizer*>(helpText->GetContainingSizer());
        ASSERT_NE(nullptr, row);
        const wxString last = helpText->GetLabel().AfterLast('\n');
        const int lineHeight = ExtentOf(helpText, last).y;
        const int lineY = helpText->GetPosition().y + helpText->GetClientSize().y - lineHeight;
        const bool fits = ExtentOf(helpText, last).x + 6 + help->GetBestSize().x < row->GetSize().x;
        EXPECT_EQ(c.help == nullptr, fits) << "the brand's help line is whole; the long one "
                                              "leaves no room after its last line";
        if (fits) {
            EXPECT_EQ(helpText->GetPosition().x + ExtentOf(helpText, last).x + 6,
                      help->GetPosition().x);
            EXPECT_EQ(lineY + MetricsOf(helpText).ascent,
                      help->GetPosition().y + MetricsOf(help).ascent)
                << "on the text's base line";
        } else {
            EXPECT_EQ(helpText->GetPosition().x, help->GetPosition().x);
            EXPECT_EQ(lineY + lineHeight, help->GetPosition().y) << "on the next line";
        }
        EXPECT_LE(help->GetRect().GetRight(), help->GetParent()->GetClientSize().x);
        EXPECT_LE(help->GetRect().GetBottom(),
                  wxWindow::FindWindowByName("version", welcome)->GetPosition().y);
        Screenshot(window, c.screenshot);
        window->Destroy();
        Settle(frame);
    }
    Branding::Unload();
}

// Under the pointer a topic other than the chosen one is underlined in its own font and keeps
// its colour; the chosen one stays as it is, and one chosen under the pointer loses the
// underline at once.
TEST_F(Controls, TheWelcomePanelsTopicsUnderlineUnderThePointerButTheChosenOne) {
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
    auto* welcome = new brelloc::conf::WelcomePanel(frame, "Brelloc Backup");
    frame->Show();
    Settle(frame);
    const auto send = [](wxWindow* window, wxEventType type) {
        wxMouseEvent event(type);
        event.SetEventObject(window);
        window->GetEventHandler()->ProcessEvent(event);
    };
    wxHyperLink* chosen = welcome->Topic(101);
    wxHyperLink* other = welcome->Topic(102);
    const wxColour colour = other->GetForegroundColour();
    send(other, wxEVT_ENTER_WINDOW);
    EXPECT_TRUE(other->IsHovered());
    EXPECT_EQ(colour, other->GetForegroundColour());
    EXPECT_TRUE(other->GetHoverFont().GetUnderlined());
    EXPECT_EQ(other->GetFont().GetPointSize(), other->GetHoverFont().GetPointSize());
    Settle(frame);
    Screenshot(frame, "conf/welcome-topic-hover");
    send(other, wxEVT_LEAVE_WINDOW);
    EXPECT_FALSE(other->IsHovered());
    send(chosen, wxEVT_ENTER_WINDOW);
    EXPECT_FALSE(chosen->IsHovered());
    send(other, wxEVT_ENTER_WINDOW);
    ClickButton(other);
    EXPECT_EQ(102, welcome->SelectedTopic());
    EXPECT_FALSE(other->IsHovered());
    welcome->Destroy();
    Branding::Unload();
}

// ---- the program against the real service ----

class Program : public brelloc::guitesting::ProgramWithService {
protected:
    Program() : ProgramWithService(BRELLOCSVC_PATH) {}

    fs::path MakeTree() { return ProgramWithService::MakeTree("conf-tree"); }

    // A folder in HOME of one item of each kind a list draws apart: a PDF, a text file, an
    // executable without extension, and a subfolder (with a file, so that it is backed up).
    static fs::path MakeItemTree() {
        std::string pattern = (fs::path(std::getenv("HOME")) / "item-kinds.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return {};
        }
        const fs::path tree = pattern;
        fs::create_directories(tree / "papers");
        writeWhole(tree / "report.pdf", "%PDF-1.4\n%%EOF\n");
        writeWhole(tree / "notes.txt", "notes\n");
        writeWhole(tree / "run", "#!/bin/sh\necho run\n");
        fs::permissions(tree / "run", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        writeWhole(tree / "papers" / "draft.txt", "draft\n");
        return tree;
    }

    // `tree` backed up to the end, as the service logs it: the manifest copy holds its files, so
    // the Restore tab is there.
    [[nodiscard]] bool BackedUp(const fs::path& tree) {
        if (!SelectForBackup(tree, "Kinds", "{5a3e1c00-0000-4000-8000-00000000000b}")) {
            return false;
        }
        EXPECT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
        const auto until = std::chrono::steady_clock::now() + kWaitBound;
        while (service->Log().find("Finished backup with code: 0x00000000") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the backup never ended";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return !HasFailure();
    }
};

struct Sample {
    bool busy = false;
    wxString text;
    float sent = 0;
};

TEST_F(Program, StartsConnectsShowsEveryTabFollowsABackupReconnectsAndCloses) {
    const fs::path tree = MakeTree();
    ASSERT_FALSE(tree.empty()) << "no folder to back up in HOME";
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(SelectForBackup(tree, "Sample", "{5a3e1c00-0000-4000-8000-000000000002}"));

    // Under the product's brand (the program finds none beside the test).
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    Branding::Load();
    ASSERT_TRUE(Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/restore"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(app->OnInit());
    EXPECT_NE(nullptr, app->Splash()) << "the splash comes first";

    ASSERT_TRUE(
        PumpUntil([&] { return app->Frame() != nullptr && app->Connected(); }, "the main window"));
    MainFrame* frame = app->Frame();
    EXPECT_EQ(nullptr, app->Splash());
    EXPECT_TRUE(app->ModelLoaded());
    EXPECT_TRUE(app->SignedInAtStart());
    // The kept account signed in again at the start (answered later only when the service was
    // slower than the program's wait).
    EXPECT_TRUE(PumpUntil([&] { return app->StartSignInAnswer() != -1; }, "the sign-in's answer"));
    EXPECT_EQ(0, app->StartSignInAnswer());
    // Nothing backed up yet: no Restore tab, and the switch that names it gets the first tab.
    EXPECT_EQ(nullptr, frame->Tabs().Button(static_cast<int>(TabId::Restore)));
    EXPECT_EQ(TabId::Welcome, frame->CurrentTab());
    const std::pair<TabId, const char*> tabs[] = {{TabId::Welcome, "welcome"},
                                                  {TabId::Sets, "sets"},
                                                  {TabId::Files, "files"},
                                                  {TabId::Options, "options"},
                                                  {TabId::History, "history"}};
    for (const auto& [tab, tabName] : tabs) {
        ClickButton(frame->Tabs().Button(static_cast<int>(tab)));
        EXPECT_EQ(tab, frame->CurrentTab()) << tabName;
        Screenshot(frame, std::string("conf/main-") + tabName);
    }
    EXPECT_EQ("Files", frame->Tabs().Button(static_cast<int>(TabId::Files))->GetLabel());
    EXPECT_EQ("Welcome to Brelloc Backup",
              frame->Tabs().Button(static_cast<int>(TabId::Welcome))->GetToolTipText());

    // The Welcome tab: the first topic's description at first; another by a click, or by
    // Enter on a topic that has the focus.
    brelloc::conf::WelcomePanel* welcome = frame->Welcome();
    ASSERT_NE(nullptr, welcome);
    EXPECT_TRUE(welcome->VersionLine().StartsWith("Version ")) << welcome->VersionLine();
    EXPECT_NE(nullptr, welcome->HelpLink()) << "the brand names a help site";
    const auto described = [&](int topic) {
        return welcome->SelectedTopic() == topic && !welcome->Description().empty() &&
               !welcome->Description().Contains("%");
    };
    EXPECT_TRUE(described(101)) << welcome->Description();
    EXPECT_TRUE(welcome->Description().Contains("30")) << "the days files are kept";
    ClickButton(welcome->Topic(103));
    EXPECT_TRUE(described(103)) << welcome->Description();
    Key(welcome->Topic(102), wxEVT_KEY_DOWN, WXK_RETURN);
    EXPECT_TRUE(described(102)) << welcome->Description();
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Welcome)));
    Screenshot(frame, "conf/main-welcome-topic");

    // While the Files tab shows, the status bar says what the selection's worker does: a
    // scan of a large tree, with the files it found so far.
    {
        const fs::path large = fs::path(std::getenv("HOME")) / "conf-large-tree";
        constexpr int kFolders = 60;
        constexpr int kSubfolders = 50;
        // The status bar reads the worker's count at its ticks (about three a second): an
        // optimised scan of the smaller tree ends before the first one.
#if defined(__OPTIMIZE__)
        constexpr int kFilesEach = 50;
#else
        constexpr int kFilesEach = 2;
#endif
        for (int i = 0; i < kFolders; ++i) {
            for (int j = 0; j < kSubfolders; ++j) {
                const fs::path folder = large / std::to_string(i) / std::to_string(j);
                fs::create_directories(folder);
                for (int k = 0; k < kFilesEach; ++k) {
                    writeWhole(folder / ("f" + std::to_string(k) + ".txt"), "");
                }
            }
        }
        auto* selection = dynamic_cast<brelloc::conf::SelectionSession*>(frame->GetClientObject());
        ASSERT_NE(nullptr, selection);
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Files)));
        const auto scheduled = std::chrono::steady_clock::now();
        selection->Schedule(brelloc::conf::ScanRequest(large.string(), true));
        // "Scanning 1234 ": each count the status bar showed, in order.
        std::vector<long long> counts;
        bool shot = false;
        const auto scanning = [&] {
            const wxString text = frame->Shown().text;
            wxString rest;
            long long count = 0;
            if (text.StartsWith("Scanning ", &rest) && rest.Trim().ToLongLong(&count) &&
                (counts.empty() || counts.back() != count)) {
                counts.push_back(count);
                if (!shot && count > 0) {
                    shot = true;
                    EXPECT_TRUE(frame->Shown().busy);
                    Screenshot(frame, "conf/main-files-scanning");
                }
            }
            return text.StartsWith("Scanning");
        };
        EXPECT_TRUE(PumpUntil(scanning, "the scan in the status bar"));
        EXPECT_TRUE(PumpUntil([&] { return !scanning(); }, "the scan's end in the status bar"));
        ASSERT_FALSE(counts.empty()) << "no count shown while the scan went";
        // A scan that outlasted several ticks shows its count grow.
        if (std::chrono::steady_clock::now() - scheduled > std::chrono::seconds(2)) {
            EXPECT_GE(counts.size(), 2u) << "the count did not grow as the scan went";
        }
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << "the count went back";
        EXPECT_LE(counts.back(), kFolders * kSubfolders * kFilesEach);
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::History)));
        fs::remove_all(large);
    }

    // A later copy hands over its tab and ends: Schedule is the Options tab at its schedule
    // page, whichever page was used last.
    auto* options = dynamic_cast<brelloc::conf::OptionsPanel*>(
        frame->Tabs().Page(static_cast<int>(TabId::Options)));
    ASSERT_NE(nullptr, options);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Options)));
    ClickButton(options->Pages().Button(brelloc::conf::OptionsPanel::kPreferencesPage));
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Welcome)));
    {
        brelloc::conf::SingleInstance later;
        EXPECT_EQ(brelloc::conf::SingleInstance::Outcome::HandedOver,
                  later.Claim(brelloc::conf::StartTab::Schedule, [](auto, const auto&) {}));
        EXPECT_TRUE(PumpUntil([&] { return frame->CurrentTab() == TabId::Options; },
                              "the handed-over tab"));
        EXPECT_EQ(brelloc::conf::OptionsPanel::kSchedulePage, options->Pages().GetSelection());
    }

    // A backup started from the command line shows in the status bar and its gauge: sampled
    // after the program has handled each of the service's messages.
    std::vector<Sample> samples;
    bool shot = false;
    app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
        event.Skip();
        app->CallAfter([&] {
            if (app->Frame() == nullptr) {
                return;
            }
            const auto& shown = app->Frame()->Shown();
            samples.push_back({shown.busy, shown.text, app->Frame()->Gauge().GetSegmentValue(0)});
            if (!shot && shown.sent > 0 && shown.sent < 1000) {
                shot = true;
                Screenshot(app->Frame(), "conf/main-backup");
            }
        });
    });
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Welcome)));
    ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
    ASSERT_TRUE(PumpUntil(
        [&] {
            bool began = false;
            for (const Sample& s : samples) {
                began = began || s.busy;
            }
            return began && !app->State().backingUp && !frame->Shown().busy;
        },
        "the backup's end"));
    bool sawText = false;
    bool sawBusy = false;
    bool sawIdleAmid = false;
    float mostSent = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        sawText = sawText || s.text.StartsWith("Backing up");
        sawBusy = sawBusy || s.busy;
        mostSent = std::max(mostSent, s.sent);
        // Between the backup's first and last busy sample every phase reads as the backup.
        sawIdleAmid = sawIdleAmid || (sawBusy && !s.busy &&
                                      std::any_of(samples.begin() + i, samples.end(),
                                                  [](const Sample& later) { return later.busy; }));
    }
    EXPECT_TRUE(sawText);
    EXPECT_TRUE(sawBusy) << "the busy animation ran while the backup did";
    EXPECT_FALSE(sawIdleAmid) << "a phase of the backup showed as idle";
    EXPECT_GT(mostSent, 0.0f) << "the gauge followed the upload";
    EXPECT_LE(mostSent, static_cast<float>(brelloc::conf::kGaugeRange));
    EXPECT_EQ("Idle", frame->Shown().text);
    EXPECT_EQ(0.0f, frame->Gauge().GetSegmentValue(0)) << "the gauge empties with the backup";
    if (!shot) {
        Screenshot(frame, "conf/main-backup");
    }
    // The first backup ended: there is something to restore now, and the tab comes.
    ASSERT_TRUE(
        PumpUntil([&] { return frame->Tabs().Button(static_cast<int>(TabId::Restore)) != nullptr; },
                  "the Restore tab after the first backup"));
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Restore)));
    EXPECT_EQ(TabId::Restore, frame->CurrentTab());
    Screenshot(frame, "conf/main-restore");

    // The service restarts: the program notices and connects again by itself.
    const int connections = app->Connections();
    service->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !app->Connected(); }, "the lost connection"));
    EXPECT_EQ("Not connected to the backup service", frame->Shown().text);
    Screenshot(frame, "conf/main-disconnected");
    service->Start();
    ASSERT_TRUE(PumpUntil([&] { return app->Connected() && app->Connections() > connections; },
                          "the connection again"));
    ASSERT_TRUE(PumpUntil([&] { return frame->Shown().text == "Idle"; }, "the new state"));

    // The file manager's "restore previous versions" of a backed-up file, with the program
    // running: the later copy hands over the item, and the restore tab opens at its folder with
    // the file's row selected.
    {
        brelloc::conf::SingleInstance later;
        EXPECT_EQ(brelloc::conf::SingleInstance::Outcome::HandedOver,
                  later.Claim(
                      brelloc::conf::StartTab::Restore, [](auto, const auto&) {}, {},
                      wxString((tree / "file3").string())));
    }
    auto* restore =
        dynamic_cast<brelloc::conf::RestorePanel*>(wxWindow::FindWindowByName("restore", frame));
    ASSERT_NE(nullptr, restore);
    ASSERT_TRUE(PumpUntil(
        [&] {
            return frame->RestoreOpenedAt() == tree.string() && restore->Idle() &&
                   restore->CurrentFolder() == tree.string();
        },
        "the restore tab at the item's folder"))
        << frame->RestoreOpenedAt() << " / " << restore->CurrentFolder();
    // The file's own row is selected there, with its versions.
    const auto selectedRow = [&]() -> wxString {
        const long at =
            restore->FileList()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        return at < 0 || static_cast<std::size_t>(at) >= restore->Rows().size()
                   ? wxString()
                   : restore->Rows()[at].path;
    };
    EXPECT_TRUE(PumpUntil(
        [&] {
            return selectedRow() == (tree / "file3").string() && restore->Idle() &&
                   !restore->ShownVersions().empty();
        },
        "the file's row selected with its versions"))
        << selectedRow();
    EXPECT_EQ(TabId::Restore, frame->CurrentTab());
    Screenshot(frame, "conf/main-restore-at");

    // Closing the window, as its close button does. (No main loop runs here for the last
    // window's end to stop: the test ends the program itself.)
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    g_longestStall = std::max(g_longestStall, app->Probe().Longest());
    EXPECT_EQ(0, app->OnExit());
}

TEST_F(Program, EndsCleanlyOnSigtermAndASecondCopyHandsOver) {
    service->Start();
    testing_support::SpawnOptions options;
    options.output = testing_support::Redirection::appendTo(service->root() / "conf.txt");
    options.error = testing_support::Redirection::sameAsOutput();
    ChildGuard program{service->Spawn({"/backupsets"}, options, BRELLOCCONF_PATH)};
    const fs::path socket = brelloc::conf::InstanceSocketPath();
    // The program listens for later copies once it has started.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!fs::is_socket(socket)) {
        int status = 0;
        ASSERT_EQ(0, ::waitpid(program.pid, &status, WNOHANG))
            << readWhole(service->root() / "conf.txt");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "gave up waiting for the instance's socket\n"
            << readWhole(service->root() / "conf.txt");
        ::usleep(20000);
    }
    int status = 0;
    ChildGuard second{service->Spawn({"/restore"}, options, BRELLOCCONF_PATH)};
    const bool secondEnded = waitForExit(second.pid, status, "the second copy's end");
    second.pid = -1;
    ASSERT_TRUE(secondEnded) << readWhole(service->root() / "conf.txt");
    EXPECT_TRUE(WIFEXITED(status)) << status;
    ::kill(program.pid, SIGTERM);
    const bool ended = waitForExit(program.pid, status, "the program's end on SIGTERM");
    program.pid = -1;
    ASSERT_TRUE(ended) << readWhole(service->root() / "conf.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n"
        << readWhole(service->root() / "conf.txt");
    EXPECT_FALSE(fs::exists(socket)) << "the instance's socket goes with it";
}

// The service is down and the configuration takes longer to load than the splash waits for the
// service: the main window opens once it has loaded, and says that the service is not there.
class SlowStart : public Program {};

TEST_F(SlowStart, TheMainWindowOpensWhenTheModelLoadsAfterTheWaitForTheService) {
    ASSERT_TRUE(StartSignedIn());
    service->Stop();
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({});
    app->SetConnectWaitForTesting(10, 50);
    std::atomic<bool> loadMayEnd{false};
    app->SetModelLoaderForTesting([&loadMayEnd] {
        while (!loadMayEnd) {
            ::usleep(1000);
        }
        return brelloc::conf::LoadModel();
    });
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    // Declared after the run: a failed check lets the load end before the worker is joined.
    struct LoadEnds {
        std::atomic<bool>& flag;
        ~LoadEnds() { flag = true; }
    } ends{loadMayEnd};
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(app->OnInit());
    ASSERT_TRUE(PumpUntil([&] { return app->ConnectWaitOver(); }, "the end of the service wait"));
    ASSERT_NE(nullptr, app->Splash()) << "the splash stays while the model loads";
    EXPECT_EQ(nullptr, app->Frame());
    Screenshot(app->Splash(), "conf/splash-loading");
    loadMayEnd = true;
    ASSERT_TRUE(PumpUntil([&] { return app->Frame() != nullptr; }, "the main window"));
    EXPECT_EQ(nullptr, app->Splash());
    EXPECT_FALSE(app->Connected());
    EXPECT_EQ("Not connected to the backup service", app->Frame()->Shown().text);
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
}

// What the options leave out or lock: no Welcome tab (the first tab then opens), no Restore tab,
// and a selection the administrator forces shown on the Sets and Files tabs but not changeable.
class Locks : public Program {};

TEST_F(Locks, TheOptionsLeaveOutTabsAndLockTheForcedSelection) {
    ASSERT_TRUE(StartSignedIn());
    {
        SettingsSection options("options", false);
        ASSERT_TRUE(options.SetInt("forcesets", 1));
        ASSERT_TRUE(options.SetInt("forcefs", 1));
        ASSERT_TRUE(options.SetInt("confrestores", 0));
        ASSERT_TRUE(options.WriteInt(options.UserKey(), "showWelcomeTab", 0));
    }
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
    MainFrame* frame = app->Frame();
    TabbedView& tabs = frame->Tabs();
    EXPECT_EQ(nullptr, tabs.Button(static_cast<int>(TabId::Welcome)));
    EXPECT_EQ(nullptr, frame->Welcome());
    EXPECT_EQ(nullptr, tabs.Button(static_cast<int>(TabId::Restore)));
    EXPECT_EQ(TabId::Sets, frame->CurrentTab()) << "the first tab, without the Welcome tab";
    for (TabId locked : {TabId::Sets, TabId::Files}) {
        ASSERT_NE(nullptr, tabs.Page(static_cast<int>(locked)));
        EXPECT_TRUE(tabs.Button(static_cast<int>(locked))->IsEnabled()) << "still shown";
    }
    EXPECT_FALSE(tabs.Page(static_cast<int>(TabId::Files))->IsEnabled());
    // The Sets tab locks itself: its sets and their files can still be looked through.
    auto* sets = dynamic_cast<brelloc::conf::SetsPanel*>(tabs.Page(static_cast<int>(TabId::Sets)));
    ASSERT_NE(nullptr, sets);
    EXPECT_TRUE(sets->IsEnabled());
    EXPECT_TRUE(sets->ReadOnly());
    Settle(frame);
    Screenshot(frame, "conf/main-locked-sets");
    EXPECT_TRUE(tabs.Page(static_cast<int>(TabId::Options))->IsEnabled());
    // A hand-over of the Restore tab finds none: the window stays as it is.
    ClickButton(tabs.Button(static_cast<int>(TabId::Files)));
    frame->ShowStartTab(brelloc::conf::StartTab::Restore);
    EXPECT_EQ(TabId::Files, frame->CurrentTab());
    Screenshot(frame, "conf/main-locked");
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
}

// ---- a directory account of another user ----

// The rows of the lists that show files and folders carry their shell items' icons.
class ItemIcons : public Program {
protected:
    // The image a virtual list draws in `column` of `row`.
    static int ImageOf(wxListCtrl* list, long row, int column) {
        wxListItem item;
        item.SetId(row);
        item.SetColumn(column);
        item.SetMask(wxLIST_MASK_IMAGE);
        return list->GetItem(item) ? item.GetImage() : -2;
    }
    static bool SameBitmap(const wxBitmap& a, const wxBitmap& b) {
        if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize()) {
            return false;
        }
        const wxImage x = a.ConvertToImage();
        const wxImage y = b.ConvertToImage();
        return std::equal(x.GetData(), x.GetData() + x.GetWidth() * x.GetHeight() * 3, y.GetData());
    }
};

TEST_F(ItemIcons, TheFilesAndRestoreTabsShowEachKindOfItemWithItsThemeIcon) {
    using brelloc::conf::ItemKind;
    using brelloc::conf::ItemLookOf;
    const fs::path tree = MakeItemTree();
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(BackedUp(tree));
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(brelloc::guitesting::MainWindowUp(*app));
    MainFrame* frame = app->Frame();

    const wxString folder = wxString::FromUTF8(tree.string());
    const auto path = [&](const char* name) { return folder + "/" + name; };
    // Each kind its own icon: the theme's PDF, text, executable and folder icons.
    const int pdf = ItemLookOf(path("report.pdf"), ItemKind::File).icon;
    const int text = ItemLookOf(path("notes.txt"), ItemKind::File).icon;
    const int executable = ItemLookOf(path("run"), ItemKind::File).icon;
    const int subfolder = ItemLookOf(path("papers"), ItemKind::Folder).icon;
    EXPECT_EQ(4u, (std::set<int>{pdf, text, executable, subfolder}).size())
        << pdf << " " << text << " " << executable << " " << subfolder;
    EXPECT_GE(std::min({pdf, text, executable, subfolder}), 0);

    // The Files tab: the tree's folder and the list's files.
    auto* files =
        dynamic_cast<brelloc::conf::FilesPanel*>(wxWindow::FindWindowByName("files", frame));
    ASSERT_NE(nullptr, files);
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Files)));
    files->ShowFolder(folder);
    ASSERT_TRUE(PumpUntil(
        [&] { return files->ListedFolder() == folder && files->List().GetItemCount() == 3; },
        "the folder's files"));
    files->Tree().Expand(files->FindItem(folder));
    wxTreeItemId papers;
    ASSERT_TRUE(PumpUntil(
        [&] {
            papers = files->FindItem(path("papers"));
            return papers.IsOk();
        },
        "the subfolder in the tree"));
    EXPECT_EQ(subfolder, files->Tree().GetItemImage(papers));
    EXPECT_EQ("papers", files->Tree().GetItemText(papers));
    brelloc::conf::FileList& list = files->List();
    const std::pair<const char*, int> shownFiles[] = {
        {"notes.txt", text}, {"report.pdf", pdf}, {"run", executable}};
    for (const auto& [name, icon] : shownFiles) {
        long row = -1;
        for (long i = 0; i < list.GetItemCount(); ++i) {
            row = list.Row(i)->name == name ? i : row;
        }
        ASSERT_GE(row, 0) << name;
        EXPECT_EQ(name, list.GetItemText(row)) << "the display name";
        // The list's own images hold the check boxes: the icon is a copy of the shared one.
        const int own = ImageOf(&list, row, brelloc::conf::FileList::kType);
        ASSERT_GE(own, 0) << name;
        EXPECT_TRUE(SameBitmap(brelloc::conf::ItemIcons()->GetBitmap(icon),
                               list.GetImageList(wxIMAGE_LIST_SMALL)->GetBitmap(own)))
            << name;
        EXPECT_GE(ImageOf(&list, row, brelloc::conf::FileList::kName), 0) << "its check box";
    }
    Settle(frame);
    Screenshot(frame, "conf/files/item-icons");

    // The Restore tab: the backed-up folder's rows.
    ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Restore)));
    auto* restore =
        dynamic_cast<brelloc::conf::RestorePanel*>(wxWindow::FindWindowByName("restore", frame));
    ASSERT_NE(nullptr, restore);
    ASSERT_TRUE(PumpUntil([&] { return restore->Idle() && restore->HasBackups(); }, "the backups"));
    restore->OpenFolder(folder);
    ASSERT_TRUE(PumpUntil(
        [&] {
            return restore->Idle() && restore->CurrentFolder() == folder &&
                   restore->Rows().size() == 4;
        },
        "the backed-up folder's rows"));
    // A backed-up file is drawn from its name: the disk's "run" is not asked whether it runs.
    const int named = ItemLookOf(path("run"), ItemKind::StoredFile).icon;
    EXPECT_NE(executable, named);
    const std::map<wxString, int> restored = {{path("notes.txt"), text},
                                              {path("report.pdf"), pdf},
                                              {path("run"), named},
                                              {path("papers"), subfolder}};
    for (std::size_t i = 0; i < restore->Rows().size(); ++i) {
        const wxString& shown = restore->Rows()[i].path;
        ASSERT_EQ(1u, restored.count(shown)) << shown;
        EXPECT_EQ(restored.at(shown), ImageOf(restore->FileList(), static_cast<long>(i), 0))
            << shown;
        // A folder's name ends in "/" there.
        EXPECT_EQ(shown.AfterLast('/') + (restore->Rows()[i].folder ? "/" : ""),
                  restore->FileList()->GetItemText(static_cast<long>(i)));
    }
    EXPECT_EQ(ItemLookOf(folder, ItemKind::Folder).icon,
              restore->Tree()->GetItemImage(restore->Tree()->GetSelection()))
        << "the tree's folder";
    Settle(frame);
    Screenshot(frame, "conf/restore/item-icons");
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
    fs::remove_all(tree);
}

// The account signs on through a directory and another local user validated the machine: this
// user is not the machine administrator user, which only the service can tell (it keeps the
// record sealed).
class OtherUser : public Program {
protected:
    static wxString Sid(uid_t uid) { return SharedSid::FromUser(uid).ToString(); }
    static constexpr const char* kNamed =
        "ann@corp set up the backup on this computer: only that user may restore or change it.";
};

TEST_F(OtherUser, TheRestoreTabIsRefusedWithTheBoxUntilTheServiceNamesThisUser) {
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(BackedUp(MakeItemTree()));
    ASSERT_TRUE(RecordMachineAdministrator(Sid(::geteuid() + 1), "ann@corp"));
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({"/restore"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    // Checked at every turn of the loop: the sign-in that follows asks again, and the refusal
    // must hold while the new answer is on its way.
    bool lapsed = false;
    ASSERT_TRUE(app->OnInit());
    ASSERT_TRUE(PumpUntil(
        [&] {
            lapsed = lapsed || (app->Frame() != nullptr && !(app->Mau() && app->Mau()->refused));
            return app->Frame() != nullptr && app->Connected();
        },
        "the main window"));
    MainFrame* frame = app->Frame();
    ASSERT_TRUE(app->Mau() && app->Mau()->refused) << "the service answered before the window";
    EXPECT_FALSE(lapsed) << "the refusal lapsed while the service was asked again";
    EXPECT_EQ(TabId::Welcome, frame->CurrentTab()) << "not the Restore tab the switch asked for";
    {
        brelloc::guitesting::AlertAnswers answers({wxID_OK, wxID_OK}, "conf/other-user-restore");
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Restore)));
        EXPECT_EQ(TabId::Welcome, frame->CurrentTab());
        // As the file manager's "restore previous versions" hands a path over.
        frame->OpenRestoreAt(wxString::FromUTF8(std::getenv("HOME")));
        EXPECT_EQ(TabId::Welcome, frame->CurrentTab());
        EXPECT_EQ(std::vector<wxString>(2, kNamed), answers.asked);
    }
    // This user recorded instead: the program asks again once the restarted service is back.
    ASSERT_TRUE(RecordMachineAdministrator(Sid(::geteuid()), "ann@corp"));
    ASSERT_TRUE(
        PumpUntil([&] { return app->Connections() >= 2 && app->Mau() && !app->Mau()->refused; },
                  "the service's answer for the machine administrator user"));
    {
        brelloc::guitesting::AlertAnswers answers({});
        ClickButton(frame->Tabs().Button(static_cast<int>(TabId::Restore)));
        EXPECT_EQ(TabId::Restore, frame->CurrentTab());
        EXPECT_TRUE(answers.asked.empty());
    }
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
}

TEST_F(OtherUser, AStartWithoutAKeptSignInIsRefusedWithTheBoxOverTheSplash) {
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(RecordMachineAdministrator(Sid(::geteuid() + 1), "ann@corp"));
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    // This user's own choice not to keep the sign-in (the settings exist once the program runs).
    brelloc::guitesting::AlertAnswers answers({wxID_OK}, "conf/other-user-start");
    ASSERT_TRUE(app->OnInit());
    ASSERT_TRUE(OptionsSettings::Section()->WriteInt(OptionsSettings::Section()->UserKey(),
                                                     "autologin", 0));
    ASSERT_TRUE(PumpUntil([&] { return !answers.asked.empty(); }, "the box"));
    EXPECT_EQ(std::vector<wxString>{kNamed}, answers.asked);
    EXPECT_TRUE(app->Quitting());
    EXPECT_EQ(nullptr, app->Frame()) << "no main window behind the box";
    ASSERT_TRUE(PumpUntil([&] { return app->Splash() == nullptr; }, "the splash's end"));
    EXPECT_EQ(0, app->OnExit());
}

// A directory account whose sign-in is not kept signs in at the start as this session's user:
// the program names its session to the service, which signs on for that session's user. A
// session with no user logged on is refused with the directory's alert box, and the program
// ends there (the organisation's sign-in is asked for only when the service asks for it).
class DirectorySignIn : public OtherUser {
protected:
    static constexpr const char* kPrincipal = "alice@VELTAN.TEST";

    // The organisation signs on through its directory; its token service takes an assertion
    // that names the realm's user.
    std::string Account() const override {
        return std::string(
                   "\"sso\": {\"user\": \"brelloc-backup-client\", \"password\": "
                   "\"brelloc-backup-client-public\", \"subdomains\": {\"acme\": {\"type\": "
                   "\"solvane\", \"client_endpoint\": \"localhost\", \"org_name\": \"acme\", "
                   "\"channel\": [\"native\"]}}, \"assertion_subjects\": [\"") +
               kPrincipal +
               "\"], \"token\": {\"access_token\": \"directory-token\", \"token_type\": "
               "\"bearer\", \"expires_in\": 3600}, \"token_delay_ms\": " +
               std::to_string(brelloc::conf::kSignInWatchdogMs + 1500) + "}";
    }
    void SetUp() override {
        OtherUser::SetUp();
        brelloc::conf::SetSignOnPageOpenerForTesting([this](const wxString& address) {
            opened.push_back(address);
            return true;
        });
    }
    void TearDown() override {
        ::unsetenv("BRELLOC_SSO_LIBRARY");
        brelloc::conf::SetSignOnPageOpenerForTesting(nullptr);
        OtherUser::TearDown();
    }

    // The service signed in with the directory account of subdomain "acme", this user its
    // machine administrator user; false (a failure) otherwise.
    [[nodiscard]] bool DirectoryAccount() {
        return StartSignedIn() && RecordMachineAdministrator(Sid(::geteuid()), "me@corp") &&
               StateSettings::SetSubdomain("acme") &&
               OptionsSettings::Section()->SetString("ahost", services->account().uri());
    }

    // The program's start, its sign-in not kept (this user's choice: the settings exist once
    // the program runs); false (a failure) otherwise. An error dialog is modal: one that comes
    // while the returned timer lives fails the test rather than holding it.
    [[nodiscard]] std::unique_ptr<wxTimer> StartWithoutKeptSignIn(ConfApp& app) {
        auto errors = std::make_unique<wxTimer>();
        errors->Bind(wxEVT_TIMER, [](wxTimerEvent&) {
            for (wxWindow* window : wxTopLevelWindows) {
                auto* error = dynamic_cast<brelloc::conf::ErrorDialog*>(window);
                if (error != nullptr && error->IsModal()) {
                    ADD_FAILURE() << "an error dialog: " << error->message->GetLabel();
                    error->EndModal(wxID_OK);
                }
            }
        });
        errors->Start(200);
        if (!app.OnInit() || !OptionsSettings::Section()->WriteInt(
                                 OptionsSettings::Section()->UserKey(), "autologin", 0)) {
            return nullptr;
        }
        return errors;
    }

    std::vector<wxString> opened;
};

TEST_F(DirectorySignIn, TheSessionReachesTheServiceAndARefusalHasTheDirectorysAlert) {
    ASSERT_TRUE(DirectoryAccount());
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    brelloc::guitesting::AlertAnswers answers({wxID_OK}, "conf/directory-session-refused");
    const auto errors = StartWithoutKeptSignIn(*app);
    ASSERT_TRUE(errors);
    ASSERT_TRUE(PumpUntil([&] { return !answers.asked.empty(); }, "the directory's alert"));
    // The service looks the session up only for a caller it counts as an administrator, which
    // the groups this test runs with decide; the refusal below holds either way.
    const std::uint32_t session = brelloc::conf::CurrentSessionId();
    if (service->Log().find("No user is logged on in session") != std::string::npos) {
        EXPECT_NE(std::string::npos,
                  service->Log().find("No user is logged on in session " + std::to_string(session)))
            << "the service looked for the user of the program's session " << session;
    }
    constexpr std::int32_t kNoAssertion = -78;
    EXPECT_EQ((std::vector<wxString>{
                  brelloc::conf::SignInAlertTexts(brelloc::conf::SignInAlertKind(kNoAssertion),
                                                  kNoAssertion, wxString())
                      .message}),
              answers.asked);
    // Only the organisation's web sign-in is asked for again, and only when the service asks
    // for it: this refusal ends the program once told.
    ASSERT_TRUE(PumpUntil([&] { return app->Quitting(); }, "the program's end"));
    EXPECT_EQ(nullptr, app->Renewal()) << "no sign-in asked again";
    EXPECT_EQ(nullptr, app->Frame()) << "no main window without a sign-in";
    EXPECT_FALSE(app->SignedInAtStart());
    ASSERT_TRUE(PumpUntil([&] { return app->Splash() == nullptr; }, "the splash's end"));
    EXPECT_EQ(0, app->OnExit());
}

// The session's user holds a ticket of the organisation's realm: the service signs on with it
// for that user, the token service takes the assertion, and the main window opens signed in,
// however long the directory takes.
TEST_F(DirectorySignIn, TheSessionsUserWithATicketOpensTheMainWindowSignedIn) {
    const std::string missing = testing_support::KerberosRealm::missingTools();
    SKIP_WITHOUT_PEER(missing.empty(), "Kerberos tools not installed: " + missing);
    // Made before the service starts, which takes the realm's variables (where the user's
    // tickets are) from this process.
    testing_support::KerberosRealm realm;
    realm.addUser("alice", "alice-pw");
    realm.addService("HTTP/localhost");
    realm.kinit("alice", "alice-pw");
    ::setenv("BRELLOC_SSO_LIBRARY", SSO_LIBRARY_PATH, 1);
    ASSERT_TRUE(DirectoryAccount());
    // The session's record as the login manager keeps it: this user is logged on in it.
    const std::uint32_t session = brelloc::conf::CurrentSessionId();
    const fs::path sessions = service->root() / "run/systemd/sessions";
    fs::create_directories(sessions);
    writeWhole(sessions / std::to_string(session), "UID=" + std::to_string(::geteuid()) + "\n");
    auto* app = new ConfApp;
    app->SetArgumentsForTesting({});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    brelloc::guitesting::AlertAnswers answers({});
    const auto errors = StartWithoutKeptSignIn(*app);
    ASSERT_TRUE(errors);
    // The directory answers later than a kept sign-in is waited for: checked at every turn,
    // the window never opens before the service's answer.
    bool early = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            early = early || (app->Frame() != nullptr && app->StartSignInAnswer() != 0);
            return app->Frame() != nullptr && app->Connected();
        },
        "the main window"));
    EXPECT_FALSE(early) << "the window opened before the session's user was signed in";
    EXPECT_EQ(0, app->StartSignInAnswer());
    EXPECT_TRUE(app->SignedInAtStart());
    EXPECT_TRUE(answers.asked.empty()) << answers.asked.front();
    EXPECT_EQ(std::string::npos, service->Log().find("No user is logged on in session"));
    bool assertion = false;
    for (const std::string& request : services->account().requests()) {
        assertion = assertion || request.find("assertion=") != std::string::npos;
    }
    EXPECT_TRUE(assertion) << "the token service was shown the user's assertion";
    Settle(app->Frame());
    Screenshot(app->Frame(), "conf/directory-session-signed-in");
    ASSERT_TRUE(brelloc::guitesting::CloseMainWindow(*app));
    EXPECT_EQ(0, app->OnExit());
}

}  // namespace

int main(int argc, char** argv) {
    // The Program suite makes its own application object; the controls share a plain one.
    return brelloc::guitesting::RunWindowTests(argc, argv, "Controls", g_longestStall);
}
