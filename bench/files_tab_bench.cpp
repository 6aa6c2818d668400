// The Files tab in an optimised build, on a virtual display: a folder of 100,000 files chosen in
// the tree (the time to the list's first rows and to the whole list), its check box clicked (the
// time until the tab's totals count every file), and a scan of /usr/share (or BRELLOC_BENCH_TREE)
// into the scan cache through the tab's worker; the GUI thread's longest stall over each step.
// Repeated BRELLOC_BENCH_RUNS times (default 3), each run with a scan cache and a folder of its
// own. scancache_bench gives the scan's processor time against find(1). Each run goes once with
// no set selected and once with ten sets selected over a folder beside it (BRELLOC_BENCH_SETS
// sets instead of ten).
//
//   conf/app/run_display_test.sh HOME bench/files_tab_bench
#include <fcntl.h>
#include <unistd.h>

#include <wx/frame.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "conf/files/files_panel.h"
#include "conf/selection/selection_session.h"
#include "gui/testing/display.h"
#include "gui/widgets/stall_probe.h"
#include "platform/locations.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace brelloc::conf;
using brelloc::guitesting::PumpUntil;

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// One step: the time to `done` and the GUI thread's longest stall meanwhile.
bool Measure(StallProbe& probe, const char* what, const std::function<void()>& start,
             const std::function<bool()>& done) {
    probe.Reset();
    const auto begun = Clock::now();
    start();
    if (!PumpUntil(done, what)) {
        return false;
    }
    std::printf("%-36s %9.1f ms   longest GUI stall %4lld ms\n", what, Ms(begun),
                static_cast<long long>(probe.Longest().count()));
    return true;
}

constexpr int kCount = 100000;

bool MakeFolder(const fs::path& folder) {
    fs::create_directories(folder);
    const char* const extensions[] = {"txt", "jpg", "pdf", "mp3", "png", "zz9"};
    for (int i = 0; i < kCount; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "file-%06d.%s", i, extensions[i % 6]);
        const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
    }
    return true;
}

// A folder of its own in HOME (the default exclusions leave the temporary folder out), gone
// at the end.
class HomeFolder {
public:
    HomeFolder() {
        const char* home = std::getenv("HOME");
        std::string pattern =
            (fs::path(home != nullptr ? home : ".") / "files-tab.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~HomeFolder() {
        std::error_code ignored;
        if (!m_path.empty()) {
            fs::remove_all(m_path, ignored);
        }
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// `count` sets over `folder`, each of one extension, selected.
bool AddSets(SelectionSession& session, const fs::path& folder, int count) {
    const char* const extensions[] = {"txt", "jpg", "pdf", "mp3", "png", "zz9", "doc", "odt"};
    for (int i = 0; i < count; ++i) {
        BackupFilesystem paths(1);
        paths.SetFlags(W(folder), kSelMarked | kSelRecursive);
        const wxString guid = wxString::Format("{6b1f0c00-0000-4000-8000-%012d}", i);
        BackupSet set(guid, wxString::Format("Set %d", i), {},
                      {BackupSetRule::Extension({extensions[i % 8]}, 0, true)}, paths,
                      BackupFilesystem(1), BackupFilesystem(1), true, true, false, false, false,
                      false, -1);
        session.PutSet(set, true);
    }
    return PumpUntil([&] { return session.Sets().size() == static_cast<std::size_t>(count); },
                     "the sets added");
}

bool Run(StallProbe& probe, const fs::path& scanned, int sets) {
    std::printf("%d sets selected\n", sets);
    HomeFolder tree;
    const fs::path big = tree.path() / "many";
    if (tree.path().empty() || !MakeFolder(big)) {
        std::fputs("the folder cannot be made\n", stderr);
        return false;
    }
    SelectionSession session(tree.path() / "scancache.dat", false);
    session.Start();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Files", wxDefaultPosition, wxSize(900, 600));
    auto* files = new FilesPanel(frame, session, {W(tree.path())});
    frame->Show();
    bool scanDone = false;
    const int listener = session.Listen([&](const SelectionResult& result) {
        if (result.kind == RequestKind::ScanFolders && result.folder == W(scanned)) {
            scanDone = true;
        }
    });
    bool measured = PumpUntil([&] { return session.Loaded(); }, "the selection's load") &&
                    (sets == 0 || (fs::create_directories(tree.path() / "other"),
                                   AddSets(session, tree.path() / "other", sets)));
    // The probe's late ticks of the start go before the first figure.
    const long ticks = probe.Samples();
    measured = measured && PumpUntil([&] { return probe.Samples() > ticks + 1; }, "the probe");
    measured =
        measured &&
        Measure(
            probe, "new folder: first rows", [&] { files->ShowFolder(W(big)); },
            [&] { return files->List().GetItemCount() > 0; }) &&
        Measure(
            probe, "new folder: the rest", [] {},
            [&] { return files->List().GetItemCount() == kCount; }) &&
        Measure(
            probe, "its check box: totals counted",
            [&] { files->ToggleItem(files->FindItem(W(big))); },
            [&] { return session.Totals().files == kCount && !files->Waiting(); }) &&
        Measure(
            probe, "scan of the tree", [&] { session.Schedule(ScanRequest(W(scanned), true)); },
            [&] { return scanDone; });
    session.Unlisten(listener);
    delete frame;  // before the session its panel listens to
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    const char* tree = std::getenv("BRELLOC_BENCH_TREE");
    const fs::path scanned = tree != nullptr ? tree : "/usr/share";
    const char* runsText = std::getenv("BRELLOC_BENCH_RUNS");
    const int runs = runsText != nullptr ? std::atoi(runsText) : 3;
    const char* setsText = std::getenv("BRELLOC_BENCH_SETS");
    const int sets = setsText != nullptr ? std::atoi(setsText) : 10;
    // The selection's store (conf.dat) in a root of the bench's own: the tab changes only a
    // selection it may save.
    const HomeFolder root;
    if (root.path().empty() || std::getenv(platform::kLocationRootVariable) != nullptr) {
        std::fputs("no root of its own for the store\n", stderr);
        return 1;
    }
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    return brelloc::guitesting::RunInToolkit(argc, argv, [&](StallProbe& probe) {
        for (int run = 1; run <= runs; ++run) {
            std::printf("run %d\n", run);
            if (!Run(probe, scanned, 0) || !Run(probe, scanned, sets)) {
                return 1;
            }
        }
        return 0;
    });
}
