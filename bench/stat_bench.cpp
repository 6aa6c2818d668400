// The status program's window: the time from its start to the window shown and filled from the
// service's first state (against a bare toolkit frame with a label, shown the same way), and
// the program's longest GUI-thread stall while it follows a backup it started itself.
//
//   conf/app/run_display_test.sh HOME bench/stat_bench [--runs N] [--tree DIR]
//
// run_display_test.sh gives it a virtual display, a session bus and a user other than root (the
// program refuses root). The service runs against the storage and account test services with
// the demo account; the tree (default: a copy of /usr/share/doc in HOME, made once, since the
// service leaves /usr out) is backed up once, after the last run.
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/program_bench.h"
#include "gui/testing/display.h"
#include "gui/widgets/stall_probe.h"
#include "stat/app/stat_app.h"
#include "stat/app/status_frame.h"
#include "stat/tray/tray_icon.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Served often: the figures are times to the window.
bool PumpFor(const std::function<bool()>& done, std::chrono::seconds bound) {
    return program_bench::PumpFor(done, bound, 5);
}

// Seconds from the toolkit's start to a plain frame with a label shown.
double Bare() {
    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char name[] = "bare";
    char* argv[] = {name, nullptr};
    const auto start = Clock::now();
    if (!wxEntryStart(argc, argv)) {
        std::exit(1);
    }
    double seconds = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        wxFrame* frame = program_bench::ShowBareFrame();
        if (frame == nullptr) {
            std::exit(1);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        frame->Destroy();
        wxTheApp->ProcessPendingEvents();
    }
    wxEntryCleanup();
    return seconds;
}

struct ProgramRun {
    double seconds = 0;
    long long stallMs = -1;  // while following the backup, when asked
    long samples = 0;
};

// The program with its window from the start ("/show", no tray): seconds until the window is
// shown and shows the service's state; with `follow`, it then starts a backup from its own
// button and follows it to its end.
ProgramRun Program(bool follow) {
    auto* app = new brelloc::stat::StatusApp;
    app->SetArgumentsForTesting({"/notray", "/show"});
    wxApp::SetInstance(app);
    int argc = 1;
    char name[] = "brellocstat";
    char* argv[] = {name, nullptr};
    const auto start = Clock::now();
    if (!wxEntryStart(argc, argv)) {
        std::exit(1);
    }
    ProgramRun run;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        if (!app->OnInit()) {
            std::exit(1);
        }
        const bool shown = PumpFor(
            [&] {
                return app->Frame() != nullptr && app->Connected() &&
                       app->Frame()->IsShownOnScreen() &&
                       app->Frame()->Shown().state == brelloc::stat::kPanelIdle;
            },
            std::chrono::seconds(120));
        if (!shown) {
            std::fputs("the status window never showed the service's state\n", stderr);
            std::exit(1);
        }
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (follow) {
            brelloc::guitesting::Settle(app->Frame());
            app->Probe().Start();
            app->Command(brelloc::stat::kCommandBackup);
            const bool began =
                PumpFor([&] { return app->Model().Status().backingUp; }, std::chrono::seconds(300));
            const bool ended = began && PumpFor([&] { return !app->Model().Status().backingUp; },
                                                std::chrono::seconds(3600));
            if (!ended) {
                std::fputs("the backup did not run to its end\n", stderr);
                std::exit(1);
            }
            run.stallMs = static_cast<long long>(app->Probe().Longest().count());
            run.samples = app->Probe().Samples();
        }
        app->Command(brelloc::stat::kCommandExit);
        app->OnExit();
    }
    wxEntryCleanup();
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const program_bench::Arguments arguments =
        program_bench::ReadArguments(argc, argv, "/usr/share/doc");
    const int runs = arguments.runs;
    const fs::path& tree = arguments.tree;
    testing_support::DemoServices services(BRELLOCSVC_PATH);
    if (!program_bench::SelectTree(services, tree)) {
        return 1;
    }
    std::vector<double> bare, program;
    ProgramRun last;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(Bare());
        last = Program(i + 1 == runs);
        program.push_back(last.seconds);
    }
    std::printf("window shown and filled: program %.3f s, bare frame %.3f s (median of %d)\n",
                Median(program), Median(bare), runs);
    std::printf("longest GUI-thread stall following a backup of %s: %lld ms (%ld samples)\n",
                tree.c_str(), last.stallMs, last.samples);
    return 0;
}
