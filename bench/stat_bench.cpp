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
//
// While it follows the backup, a watchdog says where the GUI thread was when its event loop was
// late: a heartbeat timer on the GUI thread, and a thread that, while the heartbeat is more than
// 50 ms late, takes the GUI thread's stack every 10 ms (a signal to it, whose handler records its
// own stack) with its scheduler state (R running, S sleeping, D in the disk's wait). Each stall
// is printed with the stacks seen in it, most frequent first.
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// The GUI thread's stack, taken in its own signal handler for the watchdog.
constexpr int kMaxFrames = 48;
void* g_frames[kMaxFrames];
std::atomic<int> g_depth{-1};

void TakeStack(int) {
    g_depth.store(backtrace(g_frames, kMaxFrames), std::memory_order_release);
}

class StallWatchdog {
public:
    static constexpr auto kLate = std::chrono::milliseconds(50);
    static constexpr auto kShotEvery = std::chrono::milliseconds(10);

    StallWatchdog() : m_gui(pthread_self()), m_guiTid(static_cast<pid_t>(::syscall(SYS_gettid))) {
        // The first backtrace loads the unwinder: never in the handler.
        void* warm[4];
        backtrace(warm, 4);
        struct sigaction action {};
        action.sa_handler = &TakeStack;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
        m_heartbeat.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Beat(); });
    }
    ~StallWatchdog() { Stop(); }

    void Start() {
        Beat();
        m_heartbeat.Start(5);
        m_running = true;
        m_thread = std::thread([this] { Watch(); });
    }
    void Stop() {
        m_heartbeat.Stop();
        if (m_thread.joinable()) {
            m_running = false;
            m_thread.join();
        }
    }

    // Each stall over 50 ms with the stacks taken in it.
    void Print(std::FILE* out) const {
        std::fprintf(out, "stalls of the GUI thread over %lld ms: %zu\n",
                     static_cast<long long>(kLate.count()), m_stalls.size());
        for (const Stall& stall : m_stalls) {
            std::fprintf(out,
                         "\n== stall of %lld ms at %.3f s, %zu stacks; after its first 50 ms "
                         "%.0f ms running, %.0f ms waiting for a processor\n",
                         static_cast<long long>(stall.longest.count()), stall.at,
                         stall.shots.size(), (stall.end.running - stall.begin.running) / 1e6,
                         (stall.end.waiting - stall.begin.waiting) / 1e6);
            std::map<std::string, int> counts;
            for (const Shot& shot : stall.shots) {
                ++counts[Describe(shot)];
            }
            std::vector<std::pair<int, std::string>> sorted;
            for (const auto& [text, count] : counts) {
                sorted.emplace_back(count, text);
            }
            std::sort(sorted.rbegin(), sorted.rend());
            for (const auto& [count, text] : sorted) {
                std::fprintf(out, "-- %d of %zu:\n%s", count, stall.shots.size(), text.c_str());
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Shot {
        char state = '?';
        std::vector<void*> frames;
    };
    // The GUI thread's time on a processor and waiting for one (the kernel's schedstat), in
    // nanoseconds: what of a stall the machine's load made.
    struct CpuTimes {
        long long running = 0;
        long long waiting = 0;
    };
    struct Stall {
        double at = 0;  // seconds from Start
        std::chrono::milliseconds longest{0};
        CpuTimes begin, end;
        std::vector<Shot> shots;
    };

    void Beat() { m_beat.store(Clock::now().time_since_epoch().count()); }

    CpuTimes Times() const {
        std::ifstream stat("/proc/self/task/" + std::to_string(m_guiTid) + "/schedstat");
        CpuTimes times;
        stat >> times.running >> times.waiting;
        return times;
    }

    char State() const {
        std::ifstream stat("/proc/self/task/" + std::to_string(m_guiTid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    }

    void Watch() {
        const auto start = Clock::now();
        bool inStall = false;
        auto lastShot = start;
        while (m_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = Clock::now();
            const auto beat = Clock::time_point(Clock::duration(m_beat.load()));
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - beat);
            if (late <= kLate) {
                if (inStall) {
                    m_stalls.back().end = Times();
                }
                inStall = false;
                continue;
            }
            if (!inStall) {
                inStall = true;
                m_stalls.push_back(
                    {std::chrono::duration<double>(beat - start).count(), late, Times(), {}, {}});
                lastShot = now - kShotEvery;
            }
            Stall& stall = m_stalls.back();
            stall.longest = std::max(stall.longest, late);
            if (now - lastShot < kShotEvery) {
                continue;
            }
            lastShot = now;
            Shot shot;
            shot.state = State();
            g_depth.store(-1);
            pthread_kill(m_gui, SIGUSR2);
            const auto asked = Clock::now();
            while (g_depth.load(std::memory_order_acquire) < 0 &&
                   Clock::now() - asked < std::chrono::milliseconds(200)) {
                std::this_thread::yield();
            }
            const int depth = g_depth.load(std::memory_order_acquire);
            shot.frames.assign(g_frames, g_frames + std::max(depth, 0));
            stall.shots.push_back(std::move(shot));
        }
        if (inStall) {
            m_stalls.back().end = Times();
        }
    }

    // The stack as text, without the handler's own frames.
    static std::string Describe(const Shot& shot) {
        std::string text = std::string("   state ") + shot.state + "\n";
        if (shot.frames.empty()) {
            return text + "   (no stack)\n";
        }
        char** names = backtrace_symbols(shot.frames.data(), static_cast<int>(shot.frames.size()));
        for (std::size_t i = 1; i < shot.frames.size(); ++i) {
            text += "   ";
            text += names != nullptr ? names[i] : "?";
            text += "\n";
        }
        std::free(names);
        return text;
    }

    wxTimer m_heartbeat;
    pthread_t m_gui;
    pid_t m_guiTid;
    std::atomic<Clock::rep> m_beat{0};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::vector<Stall> m_stalls;
};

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
    std::unique_ptr<StallWatchdog> watchdog;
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
            watchdog = std::make_unique<StallWatchdog>();
            watchdog->Start();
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
            watchdog->Stop();
            watchdog->Print(stdout);
        }
        app->Command(brelloc::stat::kCommandExit);
        watchdog.reset();  // its timer goes before the toolkit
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
