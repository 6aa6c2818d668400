// Files chosen in the restore tab against the command line's "/restore" of the same files: the
// time from the tab's Restore click to the service's first restored file (and to the last), and
// from the first of one "/restore" per file, run one after another as a script runs them, to
// the first restored file (and to the last). The figure is the ratio of the two first-file
// times. The same service restores both, from the same backup, into folders of their own, in
// turns.
//
//   conf/app/run_display_test.sh HOME bench/restore_request_bench [--runs N]
//
// BRELLOC_BENCH_RESTORE_FILES sets how many files (default 1,000, of 4 KiB each, in one folder
// of HOME); they are backed up once through the account and storage test services. A restored
// file counts when it appears whole in its target folder (made beforehand, watched by inotify).
// Each timed restore starts with nothing of the steps before left to write (sync): the service
// makes restored files durable with a flush of their file system, which also writes whatever
// else waits there.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/conf_program.h"
#include "bench/program_bench.h"
#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/restore/restore_panel.h"
#include "conf/restore/restore_progress.h"
#include "service/db/restore_queue.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brelloc::conf::ConfApp;
using brelloc::conf::RestorePanel;
using program_bench::PumpFor;

constexpr std::chrono::seconds kBound{600};

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the files named `names` appear whole in `folder`: the first and the last. The folder
// exists beforehand; a restored file lands by a rename of its part file or by its close.
class Arrivals {
public:
    Arrivals(const fs::path& folder, const std::vector<std::string>& names)
        : m_expected(names.begin(), names.end()) {
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_fd < 0 ||
            ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            std::perror("inotify");
            std::abort();
        }
        m_thread = std::thread([this] { Watch(); });
    }
    ~Arrivals() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    bool All() const { return m_all; }
    Clock::time_point First() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_first;
    }
    Clock::time_point Last() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_last;
    }

private:
    void Watch() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd ready{m_fd, POLLIN, 0};
        while (!m_stop && !m_all) {
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            const auto now = Clock::now();
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || m_expected.erase(event->name) == 0) {
                    continue;  // a part file, or one seen already
                }
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_first == Clock::time_point()) {
                    m_first = now;
                }

                m_last = now;
            }
            m_all = m_expected.empty();
        }
    }

    std::set<std::string> m_expected;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_all{false};
    mutable std::mutex m_lock;
    Clock::time_point m_first;
    Clock::time_point m_last;
    std::thread m_thread;
};

struct Figures {
    double queued = 0;  // the tab only: the click to the request queued and its dialog up
    double first = 0;
    double last = 0;
};

void Print(const char* what, const Figures& f) {
    std::printf("%-34s first file %8.1f ms   all files %9.1f ms", what, f.first, f.last);
    if (f.queued > 0) {
        std::printf("   (request queued after %.1f ms)", f.queued);
    }
    std::printf("\n");
}

// The service's queue has no request left: the next restore starts from a quiet service.
bool QueueDrained() {
    return PumpFor([] { return !RestoreQueue().HasPendingRestore(); }, kBound, 10);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    if (::geteuid() == 0) {
        std::fputs("run as a user other than root (the program refuses root)\n", stderr);
        return 2;
    }
    int runs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const char* count = std::getenv("BRELLOC_BENCH_RESTORE_FILES");
    const int files = count != nullptr ? std::max(1, std::atoi(count)) : 1000;
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        std::fputs("HOME is not set\n", stderr);
        return 2;
    }
    std::string pattern = (fs::path(home) / "restore-request.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path tree = work / "tree";
    fs::create_directories(tree);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        names.push_back("file" + std::to_string(i) + ".dat");
        testing_support::writeWhole(tree / names.back(),
                                    std::to_string(i) + testing_support::patterned(4096));
    }

    testing_support::DemoServices services(BRELLOCSVC_PATH);
    testing_support::ServiceRun& service = services.service();
    if (!program_bench::SelectTree(services, tree)) {
        return 1;
    }
    ConfApp* app = bench_support::StartConfProgram();
    if (app == nullptr) {
        return 1;
    }
    int status = 1;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        if (!app->OnInit() ||
            !PumpFor([&] { return app->Frame() != nullptr && app->Connected(); }, kBound)) {
            std::fputs("the program did not start\n", stderr);
            return 1;
        }
        bool backedUp = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            event.Skip();
            backedUp = backedUp ||
                       (event.GetMessage() != nullptr &&
                        event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_FINISH_BACKUP);
        });
        if (service.Cli({"/backup"}) != 0 || !PumpFor([&] { return backedUp; }, kBound)) {
            std::fprintf(stderr, "the backup did not end: %s\n", service.CliOutput().c_str());
            return 1;
        }
        std::printf("%d files of 4 KiB backed up\n", files);

        // The tab in a window of its own, as large as the main window, showing the folder.
        auto* window = new wxFrame(nullptr, wxID_ANY, "restore tab", wxDefaultPosition,
                                   app->Frame()->GetSize());
        window->SetSizer(new wxBoxSizer(wxVERTICAL));
        auto* panel = new RestorePanel(window, [app](const brelloc::pipe::PipeMessageBase& m) {
            return app->SendPipeMessage(m);
        });
        window->GetSizer()->Add(panel, 1, wxEXPAND);
        window->Show();
        window->Layout();
        const bool listed = PumpFor([&] { return panel->Idle() && panel->HasBackups(); }, kBound) &&
                            (panel->OpenFolder(tree.string()),
                             PumpFor(
                                 [&] {
                                     return panel->Idle() &&
                                            panel->CurrentFolder() == tree.string() &&
                                            panel->Rows().size() == names.size();
                                 },
                                 kBound));
        if (!listed) {
            std::fprintf(stderr, "the tab did not list the files: %s\n",
                         panel->Message().utf8_string().c_str());
            return 1;
        }
        // Every file chosen, as by a click on each row's box; restored into a folder apart.
        wxListCtrl* list = panel->FileList();
        for (long row = 0; row < list->GetItemCount(); ++row) {
            list->CheckItem(row, true);
        }
        panel->ElsewhereRadio()->SetValue(true);
        wxCommandEvent where(wxEVT_RADIOBUTTON, panel->ElsewhereRadio()->GetId());
        where.SetEventObject(panel->ElsewhereRadio());
        panel->ElsewhereRadio()->ProcessWindowEvent(where);

        std::vector<Figures> tab, command;
        bool done = true;
        for (int run = 0; done && run < runs; ++run) {
            // The tab's restore.
            {
                const fs::path target = work / ("tab" + std::to_string(run));
                const fs::path landing = target / tree.relative_path();
                fs::create_directories(landing);
                panel->TargetText()->ChangeValue(target.string());
                const std::int64_t before = panel->LastRestoreId();
                Arrivals arrivals(landing, names);
                Figures f;
                ::sync();
                const auto click = Clock::now();
                wxCommandEvent press(wxEVT_BUTTON, panel->RestoreButton()->GetId());
                press.SetEventObject(panel->RestoreButton());
                panel->RestoreButton()->ProcessWindowEvent(press);
                done = PumpFor([&] { return panel->LastRestoreId() != before; }, kBound, 1);
                f.queued = Ms(click, Clock::now());
                done = done && PumpFor(
                                   [&] {
                                       return arrivals.All() && panel->Progress() != nullptr &&
                                              panel->Progress()->Finished();
                                   },
                                   kBound, 10);
                if (!done || panel->Progress()->Result() != 0) {
                    std::fprintf(stderr, "the tab's restore did not end well: %s\n",
                                 panel->Message().utf8_string().c_str());
                    done = false;
                    break;
                }
                f.first = Ms(click, arrivals.First());
                f.last = Ms(click, arrivals.Last());
                panel->Progress()->Destroy();
                tab.push_back(f);
                Print("restore tab", f);
            }
            // One "/restore" per file, of the version the tab restored.
            {
                const fs::path target = work / ("command" + std::to_string(run));
                const fs::path landing = target / tree.relative_path();
                fs::create_directories(landing);
                std::vector<std::vector<std::string>> commands;
                for (const RestorePanel::Row& row : panel->Rows()) {
                    const std::string path = row.path.utf8_string();
                    commands.push_back({"/restore", path, std::to_string(row.version.backuptime),
                                        (target / fs::path(path).relative_path()).string()});
                }
                Arrivals arrivals(landing, names);
                std::atomic<bool> ran{false};
                std::atomic<bool> refused{false};
                ::sync();
                const auto start = Clock::now();
                std::thread script([&] {
                    for (const auto& args : commands) {
                        if (service.Cli(args) != 0) {
                            refused = true;
                            break;
                        }
                    }
                    ran = true;
                });
                done = PumpFor([&] { return ran && (refused || arrivals.All()); }, kBound, 10);
                script.join();
                if (!done || refused) {
                    std::fprintf(stderr, "the command line's restore did not end well: %s\n",
                                 service.CliOutput().c_str());
                    done = false;
                    break;
                }
                Figures f;
                f.first = Ms(start, arrivals.First());
                f.last = Ms(start, arrivals.Last());
                command.push_back(f);
                Print("one /restore per file", f);
            }
            done = QueueDrained();
        }
        if (done) {
            for (std::size_t i = 0; i < tab.size(); ++i) {
                std::printf("run %zu: tab / command line, first file %.2f (goal <= 1.2)\n", i + 1,
                            tab[i].first / command[i].first);
            }
            status = 0;
        }
        window->Destroy();
        app->SetExitOnFrameDelete(false);
        app->Frame()->Close();
        PumpFor([&] { return app->Frame() == nullptr; }, kBound);
        app->OnExit();
    }
    wxEntryCleanup();
    fs::remove_all(work);
    return status;
}
