// The restore tab over a large manifest copy: the time from building the tab to its root listed,
// to a folder of files listed (and to its first rows in the list), to a folder with files of its
// own and every file below it (its subfolders) listed, and to a search by part of a name
// answered, with the GUI thread's longest stall and the CPU time it used over each. The service
// runs signed in to the account and storage test services; the manifest copy (BRELLOC_BENCH_FILES
// files of three versions each, default 1,000,000, in BRELLOC_BENCH_FOLDERS folders, default 997;
// 10 gives folders of 100,000 files) is imported into its data folder before the program starts.
//
//   conf/app/run_display_test.sh HOME bench/restore_tab_bench
//
// run_display_test.sh gives it a virtual display, a session bus and a user other than root.
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/wxsqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include "bench/conf_program.h"
#include "bench/manifest_rows.h"
#include "bench/program_bench.h"
#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/restore/restore_panel.h"
#include "gui/widgets/stall_probe.h"
#include "service/db/sqlite_manifest.h"
#include "service/pipe/pipe_message.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using brelloc::conf::ConfApp;
using brelloc::conf::RestorePanel;

constexpr char kTop[] = "/home/user";  // the folder of the manifest's folders
constexpr int kOwnFiles = 3;

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The CPU time the GUI thread has used: on a loaded machine a stall also holds the time the
// thread (or the display server) waited for a core, this only the thread's own work.
double GuiCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Serves the toolkit's events until `done`, at most three minutes; false then.
bool PumpUntil(const std::function<bool()>& done) {
    return program_bench::PumpFor(done, std::chrono::minutes(3), 10);
}

// One step: its time and the longest stall of the GUI thread while it ran; with `shown`, also
// the time to the first turn of the loop that found it true (the list's first rows in).
bool Measure(ConfApp* app, const char* what, const std::function<void()>& start,
             const std::function<bool()>& done, const std::function<bool()>& shown = {}) {
    app->Probe().Reset();
    const auto begun = Clock::now();
    const double busy = GuiCpuMs();
    double first = -1;
    start();
    if (!PumpUntil([&] {
            if (shown && first < 0 && shown()) {
                first = Ms(begun);
            }
            return done();
        })) {
        std::printf("%s: did not end\n", what);
        return false;
    }
    const double took = Ms(begun);
    const double used = GuiCpuMs() - busy;
    // A stall at the step's end shows only in the probe's next tick: taken here, it counts for
    // this step rather than for the next.
    const long ticks = app->Probe().Samples();
    PumpUntil([&] { return app->Probe().Samples() > ticks; });
    std::printf("%-34s %9.1f ms   longest GUI stall %4lld ms   GUI busy %6.1f ms", what, took,
                static_cast<long long>(app->Probe().Longest().count()), used);
    if (first >= 0) {
        std::printf("   first rows %7.1f ms", first);
    }
    std::printf("\n");
    return true;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    if (::geteuid() == 0) {
        std::fputs("run as a user other than root (the program refuses root)\n", stderr);
        return 2;
    }
    testing_support::DemoServices services(BRELLOCSVC_PATH);
    testing_support::ServiceRun& service = services.service();
    service.Start();
    if (services.Activate() != 0) {
        std::fprintf(stderr, "activation failed: %s\n", service.CliOutput().c_str());
        return 1;
    }
    ConfApp* app = bench_support::StartConfProgram();
    if (app == nullptr) {
        return 1;
    }
    int status = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        if (!app->OnInit() ||
            !PumpUntil([&] { return app->Frame() != nullptr && app->Connected(); })) {
            std::fputs("the program did not start\n", stderr);
            return 1;
        }
        // Made once the program runs, in the data folder it reads.
        const int files = bench_support::FileCount();
        {
            const auto begun = Clock::now();
            SqliteManifest* manifest = SqliteManifest::Open(nullptr, "", false, false);
            const unsigned base = static_cast<unsigned>(std::time(nullptr)) - 4 * 86400;
            const bool imported =
                manifest != nullptr &&
                // Versions of the last days: within what the retention setting shows.
                manifest->Import(std::make_shared<bench_support::ManifestGenerator>(files, base));
            // Files of its own beside the folders that hold all the others.
            if (imported) {
                wxSQLite3Database& db = manifest->database();
                for (int i = 0; i < kOwnFiles; ++i) {
                    wxSQLite3Statement file =
                        db.PrepareStatement("INSERT INTO files (filename, checksum) VALUES (?, 0)");
                    file.Bind(1, wxString::Format("%s/own%d.dat", kTop, i));
                    file.ExecuteUpdate();
                    wxSQLite3Statement version = db.PrepareStatement(
                        "INSERT INTO patches VALUES (?, ?, ?, ?, 1000, 500, zeroblob(20), 100, "
                        "33188)");
                    version.Bind(1, wxLongLong(db.GetLastRowId()));
                    version.Bind(2, wxLongLong(base));
                    version.Bind(3, wxLongLong(base - 100));
                    version.Bind(4, wxLongLong(base - 200));
                    version.ExecuteUpdate();
                }
            }
            if (manifest != nullptr) {
                manifest->Release();
            }
            if (!imported) {
                std::fputs("the manifest could not be made\n", stderr);
                return 1;
            }
            std::printf("manifest of %d files x 3 versions made in %.1f s\n", files,
                        Ms(begun) / 1000);
        }
        // The probe's late ticks of the import go before the first figure.
        const long ticks = app->Probe().Samples();
        PumpUntil([&] { return app->Probe().Samples() > ticks + 1; });
        wxFrame* frame = app->Frame();
        // A tab of its own in a window of its own, as large as the main window's.
        auto* window =
            new wxFrame(nullptr, wxID_ANY, "restore tab", wxDefaultPosition, frame->GetSize());
        window->SetSizer(new wxBoxSizer(wxVERTICAL));
        window->Show();
        RestorePanel* panel = nullptr;
        const auto send = [](const brelloc::pipe::PipeMessageBase&) { return true; };
        const wxString folder = "/home/user/dir5";
        const int folders = bench_support::FolderCount();
        const int inFolder = files / folders + (files % folders > 5 ? 1 : 0);
        const bool measured =
            Measure(
                app, "tab built, root listed",
                [&] {
                    panel = new RestorePanel(window, send);
                    window->GetSizer()->Add(panel, 1, wxEXPAND);
                    window->Layout();
                },
                [&] { return panel->Idle() && panel->HasBackups() && !panel->Rows().empty(); }) &&
            Measure(
                app, "folder of the files listed", [&] { panel->OpenFolder(folder); },
                [&] {
                    return panel->Idle() && panel->CurrentFolder() == folder &&
                           static_cast<int>(panel->Rows().size()) == inFolder;
                },
                // Its first rows: a large folder's others follow.
                [&] {
                    return panel->CurrentFolder() == folder && !panel->Rows().empty() &&
                           panel->Rows().front().path.StartsWith(folder + "/");
                }) &&
            Measure(
                app, "folder with its own and 1M below", [&] { panel->OpenFolder(kTop); },
                [&] {
                    return panel->Idle() && panel->CurrentFolder() == kTop &&
                           static_cast<int>(panel->Rows().size()) == folders + kOwnFiles;
                },
                [&] { return static_cast<int>(panel->Rows().size()) == folders + kOwnFiles; }) &&
            Measure(
                app, "search by part of a name",
                [&] {
                    panel->SearchText()->ChangeValue("file12345");
                    wxCommandEvent click(wxEVT_BUTTON, panel->SearchButton()->GetId());
                    click.SetEventObject(panel->SearchButton());
                    panel->SearchButton()->ProcessWindowEvent(click);
                },
                [&] { return panel->Idle() && panel->Message().Contains("found for"); });
        std::printf("%s\n", panel != nullptr ? panel->Message().utf8_string().c_str() : "");
        status = measured ? 0 : 1;
        window->Destroy();
        app->SetExitOnFrameDelete(false);
        frame->Close();
        PumpUntil([&] { return app->Frame() == nullptr; });
        app->OnExit();
    }
    wxEntryCleanup();
    return status;
}
