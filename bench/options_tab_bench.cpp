// The Options tab in an optimised build, on a virtual display: the time to build the tab with
// every page filled from the settings store, as the main window makes it (from an event), and
// the GUI thread's longest stall from then until its network list is in. The settings live in a
// private root; the first run also pays the toolkit's first use of each control. Repeated
// BRELLOC_BENCH_RUNS times (default 5).
//
//   conf/app/run_display_test.sh HOME bench/options_tab_bench
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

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

// One opening of the tab: its build-and-fill time, and the longest stall until the network list
// is in. False when the tab did not finish.
bool Open(StallProbe& probe, double& built, long long& stall) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Options", wxDefaultPosition, wxSize(820, 640));
    frame->Show();
    OptionsPanel* panel = nullptr;
    probe.Reset();
    wxTheApp->CallAfter([&] {
        const auto begun = Clock::now();
        panel =
            new OptionsPanel(frame, [](const brelloc::pipe::PipeMessageBase&) { return false; });
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Layout();
        built = Ms(begun);
    });
    const bool done = PumpUntil([&] { return panel != nullptr && !panel->Networks().Loading(); },
                                "the options tab with its network list");
    const long ticks = probe.Samples();
    const bool probed = done && PumpUntil([&] { return probe.Samples() > ticks; }, "the probe");
    stall = probe.Longest().count();
    delete frame;
    return probed;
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
    time("schedule page", [&] { return new SchedulePage(frame, model, [] {}); });
    time("performance page", [&] {
        return new PerformancePage(
            frame, model, [] {}, [] {});
    });
    time("local backup page", [&] { return new LocalBackupPage(frame, model, [] {}); });
    time("networks page", [&] {
        return new NetworksPage(
            frame, [] {}, [] {});
    });
    time("preferences page", [&] { return new PreferencesPage(frame, model, [] {}); });
    PumpUntil([] { return true; }, "nothing");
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
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fputs("the toolkit cannot start: no display\n", stderr);
        return 1;
    }
    wxTheApp->CallOnInit();
    int status = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        StallProbe probe;
        probe.Start();
        std::vector<double> times;
        for (int run = 1; run <= runs && status == 0; ++run) {
            double built = 0;
            long long stall = 0;
            if (!Open(probe, built, stall)) {
                status = 1;
                break;
            }
            times.push_back(built);
            if (std::getenv("BRELLOC_BENCH_PARTS") != nullptr) {
                Parts();
            }
            std::printf(
                "run %d: options tab built and filled %7.1f ms   longest GUI stall %4lld ms\n", run,
                built, stall);
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            std::printf("median %.1f ms over %zu runs (fastest %.1f, slowest %.1f)\n",
                        times[times.size() / 2], times.size(), times.front(), times.back());
        }
        probe.Stop();
    }
    wxEntryCleanup();
    StateSettings::Shutdown();
    UserInfoSettings::Shutdown();
    CacheSettings::Shutdown();
    SchedulingSettings::Shutdown();
    OptionsSettings::Shutdown();
    return status;
}
