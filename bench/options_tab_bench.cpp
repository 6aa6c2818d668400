// The Options tab in an optimised build, on a virtual display, as a person meets it: in a frame
// standing in for the main window, the tab built with the window as the main window builds it
// ("built"), the window up and drawn on its first tab, then a click on the Options tab until its
// page is drawn ("opened"). With BRELLOC_BENCH_ON_START=1, as when the program starts on the
// tab: the window up without it, then from one event the tab built ("built", the handler's time)
// and selected, until its page is drawn ("opened"). Either way each other page is then opened by
// a click on its tab, until drawn (the networks page until its list is in as well), and the GUI
// thread's longest stall is taken from the opening to the last page. The settings live in a
// private root; the first run also pays the toolkit's first use of each control. Repeated
// BRELLOC_BENCH_RUNS times (default 5); BRELLOC_BENCH_PARTS=1 adds what each page costs to build
// alone.
//
//   conf/app/run_display_test.sh HOME bench/options_tab_bench
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/options/option_pages.h"
#include "conf/options/options_panel.h"
#include "gui/testing/display.h"
#include "gui/widgets/stall_probe.h"
#include "platform/locations.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace brelloc::conf;
using brelloc::guitesting::PumpUntil;

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Whether `window` painted since this began watching it; the loop's pass that painted it ends
// the draw. Goes before the window.
class Drawn {
public:
    explicit Drawn(wxWindow* window) : m_window(window) {
        m_window->Bind(wxEVT_PAINT, &Drawn::OnPaint, this);
    }
    ~Drawn() { m_window->Unbind(wxEVT_PAINT, &Drawn::OnPaint, this); }
    Drawn(const Drawn&) = delete;
    Drawn& operator=(const Drawn&) = delete;
    bool operator()() const { return m_drawn; }

private:
    void OnPaint(wxPaintEvent& event) {
        m_drawn = true;
        event.Skip();
    }
    wxWindow* m_window;
    bool m_drawn = false;
};

struct Opening {
    double built = 0;
    double opened = 0;
    std::vector<std::pair<std::string, double>> pages;  // each other page's first opening
    long long stall = 0;
};

constexpr int kOptionsTab = 2;

OptionsPanel* MakeOptionsTab(TabbedView* tabs) {
    auto* panel =
        new OptionsPanel(tabs, [](const brelloc::pipe::PipeMessageBase&) { return false; });
    tabs->AddPage(kOptionsTab, "Options", panel);
    return panel;
}

// The main window's stand-in: its tab view with a first page, and with `options` the Options
// tab built with it (`built` its time), up and drawn. Null when it never was.
TabbedView* MainWindow(OptionsPanel** options, double& built) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Main", wxDefaultPosition, wxSize(960, 600));
    auto* tabs = new TabbedView(frame);
    auto* welcome = new wxPanel(tabs);
    new wxStaticText(welcome, wxID_ANY, "Welcome");
    tabs->AddPage(1, "Welcome", welcome);
    if (options != nullptr) {
        const auto begun = Clock::now();
        *options = MakeOptionsTab(tabs);
        built = Ms(begun);
    }
    tabs->SelectTab(1);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tabs, 1, wxEXPAND);
    frame->SetSizer(sizer);
    const Drawn drawn(welcome);
    frame->Show();
    if (!PumpUntil([&] { return drawn(); }, "the main window")) {
        delete frame;
        return nullptr;
    }
    return tabs;
}

bool Open(StallProbe& probe, bool onStart, Opening& opening) {
    OptionsPanel* panel = nullptr;
    TabbedView* tabs = MainWindow(onStart ? nullptr : &panel, opening.built);
    if (tabs == nullptr) {
        return false;
    }
    wxWindow* frame = tabs->GetParent();
    std::vector<std::unique_ptr<Drawn>> pages;  // the pages watched, in the order opened
    Clock::time_point begun;
    probe.Reset();
    wxTheApp->CallAfter([&] {
        begun = Clock::now();
        if (onStart) {
            panel = MakeOptionsTab(tabs);
            tabs->SelectTab(kOptionsTab);
            opening.built = Ms(begun);
        } else {
            brelloc::guitesting::ClickButton(tabs->Button(kOptionsTab));
        }
        pages.push_back(std::make_unique<Drawn>(panel->Pages().FindShownPage()));
    });
    bool done =
        PumpUntil([&] { return !pages.empty() && (*pages.back())(); }, "the options tab drawn");
    opening.opened = Ms(begun);
    const std::pair<int, const char*> others[] = {{OptionsPanel::kPerformancePage, "performance"},
                                                  {OptionsPanel::kLocalBackupPage, "local backup"},
                                                  {OptionsPanel::kNetworksPage, "networks"},
                                                  {OptionsPanel::kPreferencesPage, "preferences"}};
    for (const auto& [id, name] : others) {
        if (!done || panel->Pages().Button(id) == nullptr || panel->Pages().GetSelection() == id) {
            continue;
        }
        const auto clicked = Clock::now();
        brelloc::guitesting::ClickButton(panel->Pages().Button(id));
        pages.push_back(std::make_unique<Drawn>(panel->Pages().FindShownPage()));
        done = PumpUntil([&] { return (*pages.back())(); }, name) &&
               (id != OptionsPanel::kNetworksPage ||
                PumpUntil([&] { return !panel->Networks().Loading(); }, "the network list"));
        opening.pages.emplace_back(name, Ms(clicked));
    }
    const long ticks = probe.Samples();
    done = done && PumpUntil([&] { return probe.Samples() > ticks; }, "the probe");
    opening.stall = probe.Longest().count();
    pages.clear();
    delete frame;
    return done;
}

// What the opening is made of, each part timed alone on a frame of its own: the store read and
// each page built over it.
void Parts() {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Parts", wxDefaultPosition, wxSize(820, 640));
    frame->Show();
    OptionsModel model;
    auto begun = Clock::now();
    model.Load();
    std::printf("  settings read          %7.1f ms\n", Ms(begun));
    const auto time = [&](const char* what, const std::function<wxWindow*()>& make) {
        const auto start = Clock::now();
        make();
        std::printf("  %-22s %7.1f ms\n", what, Ms(start));
    };
    time("notifications page", [&] { return new NotificationsPage(frame, model, [] {}); });
    time("schedule page", [&] { return new SchedulePage(frame, model, [] {}); });
    time("performance page", [&] {
        return new PerformancePage(
            frame, model, [] {}, [] {});
    });
    time("local backup page", [&] {
        return new LocalBackupPage(
            frame, model, [] {}, [] {});
    });
    NetworkConnections connections;
    time("networks page", [&] {
        return new NetworksPage(
            frame, connections, [] {}, [] {});
    });
    time("preferences page", [&] { return new PreferencesPage(frame, model, [] {}); });
    wxTheApp->ProcessPendingEvents();
    delete frame;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    const char* runsText = std::getenv("BRELLOC_BENCH_RUNS");
    const int runs = runsText != nullptr ? std::max(1, std::atoi(runsText)) : 5;
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    OptionsSettings::Init();
    SchedulingSettings::Init();
    CacheSettings::Init();
    UserInfoSettings::Init();
    StateSettings::Init();
    const bool onStart = std::getenv("BRELLOC_BENCH_ON_START") != nullptr;
    std::printf("the Options tab %s\n", onStart ? "built and opened as the program starts on it"
                                                : "built with the main window, then opened");
    const int status = brelloc::guitesting::RunInToolkit(argc, argv, [&](StallProbe& probe) {
        std::vector<double> times;
        for (int run = 1; run <= runs; ++run) {
            Opening opening;
            if (!Open(probe, onStart, opening)) {
                return 1;
            }
            times.push_back(opening.opened);
            if (std::getenv("BRELLOC_BENCH_PARTS") != nullptr) {
                Parts();
            }
            std::printf(
                "run %d: options tab built %6.1f ms, opened (drawn) %6.1f ms; first opening of",
                run, opening.built, opening.opened);
            for (const auto& [name, ms] : opening.pages) {
                std::printf(" %s %.1f,", name.c_str(), ms);
            }
            std::printf(" ms; longest GUI stall %lld ms\n", opening.stall);
        }
        std::sort(times.begin(), times.end());
        std::printf("opened: median %.1f ms over %zu runs (fastest %.1f, slowest %.1f)\n",
                    times[times.size() / 2], times.size(), times.front(), times.back());
        return 0;
    });
    StateSettings::Shutdown();
    UserInfoSettings::Shutdown();
    CacheSettings::Shutdown();
    SchedulingSettings::Shutdown();
    OptionsSettings::Shutdown();
    return status;
}
