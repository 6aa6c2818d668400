// The configuration program against a bare toolkit program: the time from a process's start to
// its main window shown (for the program: filled from the service's first state message), the
// peak resident memory of each, and the program's longest GUI-thread stall while the service
// backs up a tree and the program follows it.
//
//   conf/app/run_display_test.sh HOME bench/conf_bench [--runs N] [--tree DIR]
//
// run_display_test.sh gives it a virtual display, a session bus and a user other than root (the
// program refuses root). The service runs against the storage and account test services with
// the demo account; both programs are children of this one, started the same way, and report
// "ready" on their standard output. The tree (default: a copy of /usr/share in HOME, made once,
// since the service leaves /usr out) is backed up once, during the program's last run.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <string>
#include <vector>

#include "bench/conf_program.h"
#include "bench/program_bench.h"
#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "gui/testing/display.h"
#include "gui/widgets/stall_probe.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

using program_bench::PumpFor;

// True once the parent has closed this program's standard input.
bool InputEnded() {
    pollfd input{0, POLLIN, 0};
    char c;
    return ::poll(&input, 1, 0) == 1 && ::read(0, &c, 1) <= 0;
}

// With `probe`, the bare program stays up until its standard input ends and prints its own
// longest GUI-thread stall over that time: what the machine's load alone costs the event loop.
int Bare(bool probe) {
    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char name[] = "bare";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        return 1;
    }
    wxTheApp->CallOnInit();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        wxFrame* frame = program_bench::ShowBareFrame();
        if (frame == nullptr) {
            return 1;
        }
        brelloc::guitesting::Settle(frame);
        Ready();
        if (probe) {
            StallProbe stalls;
            stalls.Start();
            PumpFor(InputEnded, std::chrono::seconds(3600));
            std::printf("stall %lld samples %ld\n",
                        static_cast<long long>(stalls.Longest().count()), stalls.Samples());
            std::fflush(stdout);
            stalls.Stop();
        }
        frame->Destroy();
        wxTheApp->ProcessPendingEvents();
    }
    wxEntryCleanup();
    return 0;
}

// The program as it starts; with `follow`, it then follows one backup to its end and prints
// its longest GUI-thread stall over that time.
int Program(bool follow) {
    brelloc::conf::ConfApp* app = bench_support::StartConfProgram();
    if (app == nullptr) {
        return 1;
    }
    int result = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        if (!app->OnInit()) {
            return 1;
        }
        const bool shown = PumpFor(
            [&] {
                return app->Frame() != nullptr && app->Connected() && app->ModelLoaded() &&
                       app->Frame()->IsShownOnScreen() && !app->Frame()->Shown().text.empty();
            },
            std::chrono::seconds(120));
        if (!shown) {
            std::fputs("the main window never came\n", stderr);
            return 1;
        }
        brelloc::guitesting::Settle(app->Frame());
        Ready();
        if (follow) {
            app->Probe().Reset();
            const bool began =
                PumpFor([&] { return app->State().backingUp; }, std::chrono::seconds(300));
            const bool ended = began && PumpFor([&] { return !app->State().backingUp; },
                                                std::chrono::seconds(3600));
            std::printf("stall %lld samples %ld\n",
                        static_cast<long long>(app->Probe().Longest().count()),
                        app->Probe().Samples());
            std::fflush(stdout);
            result = ended ? 0 : 1;
        }
        app->SetExitOnFrameDelete(false);
        app->Frame()->Close(true);
        PumpFor([&] { return app->Frame() == nullptr; }, std::chrono::seconds(60));
        app->OnExit();
    }
    wxEntryCleanup();
    return result;
}

// The children's standard error, in HOME (the dropped user cannot write the build folder).
fs::path LogPath() {
    const char* home = std::getenv("HOME");
    return fs::path(home == nullptr ? "." : home) / "conf_bench.log";
}

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    std::string lines;  // what it printed after "ready"
};

// Starts this program with `mode`; the time to its "ready", then waits for its end. `during`
// runs once it is ready.
Run Measure(const char* self, const char* mode, const std::function<void()>& during = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    testing_support::SpawnOptions options;
    options.output = testing_support::Redirection::descriptor(out[1]);
    options.error = testing_support::Redirection::appendTo(LogPath());
    const auto start = Clock::now();
    const pid_t child = testing_support::spawnProcess({self, mode}, options);
    ::close(out[1]);
    Run run;
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1) {
        text += c;
        if (run.seconds == 0 && text.size() >= 6 &&
            text.compare(text.size() - 6, 6, "ready\n") == 0) {
            run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            text.clear();
            if (during) {
                during();
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (run.seconds == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d): see %s\n", mode, status, LogPath().c_str());
        std::exit(1);
    }
    run.peakKiB = usage.ru_maxrss;
    run.lines = text;
    return run;
}

// A bare program with its stall probe, running beside the program's last run.
class BareProbe {
public:
    void Start(const std::string& self) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            std::perror("pipe2");
            std::exit(1);
        }
        testing_support::SpawnOptions options;
        options.input = testing_support::Redirection::descriptor(in[0]);
        options.output = testing_support::Redirection::descriptor(out[1]);
        options.error = testing_support::Redirection::appendTo(LogPath());
        m_pid = testing_support::spawnProcess({self, "--bare-probe"}, options);
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        m_output = out[0];
        std::string text;
        char c;
        while (text.find("ready\n") == std::string::npos && ::read(m_output, &c, 1) == 1) {
            text += c;
        }
    }
    // Ends it; what it printed.
    std::string Finish() {
        ::close(m_input);
        std::string text;
        char c;
        while (::read(m_output, &c, 1) == 1) {
            text += c;
        }
        ::close(m_output);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return text;
    }
    ~BareProbe() {
        if (m_pid > 0) {
            Finish();
        }
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--bare" || mode == "--bare-probe") {
        return Bare(mode == "--bare-probe");
    }
    if (mode == "--program" || mode == "--program-follow") {
        return Program(mode == "--program-follow");
    }
    const program_bench::Arguments arguments =
        program_bench::ReadArguments(argc, argv, "/usr/share");
    const int runs = arguments.runs;
    const fs::path& tree = arguments.tree;
    testing_support::DemoServices services(BRELLOCSVC_PATH);
    testing_support::ServiceRun& service = services.service();
    if (!program_bench::SelectTree(services, tree)) {
        return 1;
    }

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> bareSeconds, programSeconds;
    long barePeak = 0, programPeak = 0;
    std::string stall, bareStall;
    for (int i = 0; i < runs; ++i) {
        const Run bare = Measure(self.c_str(), "--bare");
        bareSeconds.push_back(bare.seconds);
        barePeak = std::max(barePeak, bare.peakKiB);
        const bool last = i + 1 == runs;
        BareProbe alongside;
        if (last) {
            alongside.Start(self);
        }
        const Run program = last ? Measure(self.c_str(), "--program-follow",
                                           [&] {
                                               if (service.Cli({"/backup"}) != 0) {
                                                   std::fprintf(stderr, "backup refused: %s\n",
                                                                service.CliOutput().c_str());
                                               }
                                           })
                                 : Measure(self.c_str(), "--program");
        programSeconds.push_back(program.seconds);
        programPeak = std::max(programPeak, program.peakKiB);
        if (last) {
            stall = program.lines;
            bareStall = alongside.Finish();
        }
    }
    const double bareStart = Median(bareSeconds);
    const double programStart = Median(programSeconds);
    std::printf(
        "start to the main window (median of %d): program %.3f s, bare %.3f s, ratio "
        "%.2f (goal <= 2)\n",
        runs, programStart, bareStart, programStart / bareStart);
    std::printf("peak RSS: program %ld KiB, bare %ld KiB, ratio %.2f (goal <= 2)\n", programPeak,
                barePeak, static_cast<double>(programPeak) / static_cast<double>(barePeak));
    std::printf("GUI thread while the service backs up %s: program %s", tree.c_str(),
                stall.c_str());
    std::printf("the same time, a bare program beside it: %s", bareStall.c_str());
    return 0;
}
