// The backup job's scan of a copy of /usr/share with an empty scan cache, against find(1)
// printing size and modification time of the same tree; and a scan with nothing changed since
// the last (the change log empty) against the no-change backups of restic and borg. Each
// benchmark runs once; the counters give the times, their ratios and the process's peak memory
// (of the whole process so far: run one benchmark per process for the figure of each).
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/locations.h"
#include "service/backup/scan.h"
#include "service/db/history.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/special_folder_helper.h"
#include "service/selection/volume_location.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A private data root holding a copy of /usr/share that one backup set selects; the settings
// live while it does.
class ShareCopy {
public:
    ShareCopy() {
        ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
        fs::create_directories(platform::serviceDataDir());
        OptionsSettings::Init();
        StateSettings::Init();
        // The volumes as the service sees them after its start-up: the walk asks whether a file
        // is a mount point.
        InstallVolumeSelectionHooks();
        VolumeLocationHelper::UpdateVolumeMaps();
        // The copy lies in a temporary folder, which the default exclusions leave out.
        DefaultExclusionHolder().SetFactory([] { return new BackupFilesystem(1); });
        // SCAN_BENCH_TREE names a copy made before (left as it is) to measure again without
        // copying.
        if (const char* copy = std::getenv("SCAN_BENCH_TREE")) {
            tree = copy;
        } else {
            testing_support::runCommand("cp -a /usr/share " + tree.string() +
                                        " 2>/dev/null || true");
        }
        ConfigurationStore store;
        BackupFilesystem paths(1);
        paths.SetFlags(wxString::FromUTF8(tree.string()), kSelMarked | kSelRecursive);
        store.sets->sets = {BackupSet("11111111-1111-1111-1111-111111111111", "Share", {}, {},
                                      paths, BackupFilesystem(1), paths, true, true, false, false,
                                      false, false, 1)};
        store.Save();
    }
    ~ShareCopy() {
        SetSelectionHooks({});
        StateSettings::Shutdown();
        OptionsSettings::Shutdown();
        ::unsetenv(platform::kLocationRootVariable);
    }

    // One scan as the job runs it; `full` asks for the walks, else only the change log (empty
    // here) is merged into the cache. The seconds it took; `files` the files it gave.
    double Scan(bool full, std::size_t& files) {
        if (full) {
            StateSettings::SetSetScan(true);
            StateSettings::SetFsScan(true);
        }
        ConfigurationStore store;
        ScanEnvironment env;
        env.store = &store;
        SetRootList roots;
        CollectSetRoots(store, roots, nullptr, env.stop);
        BackupFileMap map;
        RescanPathSet rescan;
        SnapshotPathMap snapshotPaths;
        HistoryEntry history;
        const auto start = std::chrono::steady_clock::now();
        DoScan(env, roots, map, rescan, snapshotPaths, {}, history);
        const double seconds = Seconds(start);
        files = map.size();
        return seconds;
    }

    testing_support::TempDir root;
    fs::path tree = root.path() / "share";
};

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// User and system seconds of this process (`who` RUSAGE_SELF) or of its waited-for children;
// `system` the system part alone.
double CpuSeconds(int who, bool systemOnly = false) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return (systemOnly ? 0 : seconds(usage.ru_utime)) + seconds(usage.ru_stime);
}

double TimedCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    testing_support::runCommand(command);
    return Seconds(start);
}

void BM_ScanAgainstFind(benchmark::State& state) {
    wxInitializer toolkit;
    ShareCopy share;
    double scan = 0, find = 0, scanCpu = 0, findCpu = 0, scanSys = 0, findSys = 0;
    long scanFaults = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        // On a loaded machine the wall times wait for the processor; the processor times of the
        // two are the steadier comparison.
        const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
        const double childrenSysBefore = CpuSeconds(RUSAGE_CHILDREN, true);
        find = TimedCommand("find " + share.tree.string() + " -printf '%s %T@\\n' > /dev/null");
        findCpu = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        findSys = CpuSeconds(RUSAGE_CHILDREN, true) - childrenSysBefore;
        const double selfBefore = CpuSeconds(RUSAGE_SELF);
        const double selfSysBefore = CpuSeconds(RUSAGE_SELF, true);
        const long faultsBefore = MinorFaults();
        scan = share.Scan(true, files);
        scanFaults = MinorFaults() - faultsBefore;
        scanCpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
        scanSys = CpuSeconds(RUSAGE_SELF, true) - selfSysBefore;
        fs::remove(platform::serviceDataDir() / "cache.dat");
    }
    state.counters["scan_cpu_s"] = scanCpu;
    state.counters["find_cpu_s"] = findCpu;
    state.counters["scan_sys_s"] = scanSys;
    state.counters["scan_page_faults"] = static_cast<double>(scanFaults);
    state.counters["find_sys_s"] = findSys;
    state.counters["cpu_scan_vs_find"] = findCpu > 0 ? scanCpu / findCpu : 0;
    state.counters["files"] = static_cast<double>(files);
    state.counters["scan_s"] = scan;
    state.counters["find_s"] = find;
    state.counters["scan_vs_find"] = find > 0 ? scan / find : 0;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ScanAgainstFind)->Iterations(1)->Unit(benchmark::kSecond);

// Bytes this process has handed to write(2) and its kin so far.
double WrittenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

// A full walk of the tree again after a first one, nothing changed between (a job without the
// change monitor walks every time): its processor time against find's, and what it wrote.
void BM_UnchangedFullScanAgainstFind(benchmark::State& state) {
    wxInitializer toolkit;
    ShareCopy share;
    std::size_t files = 0;
    share.Scan(true, files);
    double scan = 0, find = 0, scanCpu = 0, findCpu = 0, written = 0;
    for (auto _ : state) {
        const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
        find = TimedCommand("find " + share.tree.string() + " -printf '%s %T@\\n' > /dev/null");
        findCpu = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        const double selfBefore = CpuSeconds(RUSAGE_SELF);
        const double writtenBefore = WrittenBytes();
        scan = share.Scan(true, files);
        written = WrittenBytes() - writtenBefore;
        scanCpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["scan_cpu_s"] = scanCpu;
    state.counters["find_cpu_s"] = findCpu;
    state.counters["cpu_scan_vs_find"] = findCpu > 0 ? scanCpu / findCpu : 0;
    state.counters["written_MiB"] = written / (1024.0 * 1024.0);
    state.counters["scan_s"] = scan;
    state.counters["find_s"] = find;
}
BENCHMARK(BM_UnchangedFullScanAgainstFind)->Iterations(1)->Unit(benchmark::kSecond);

// A scan after a first one with nothing changed since (the change log empty), against the
// second backup of the unchanged tree by restic and by borg into local repositories.
void BM_NoChangeScanAgainstResticAndBorg(benchmark::State& state) {
    wxInitializer toolkit;
    ShareCopy share;
    const std::string tree = share.tree.string();
    const std::string repos = share.root.path().string();
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    ::setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
    testing_support::runCommand("restic init -q -r " + repos + "/restic >/dev/null 2>&1");
    testing_support::runCommand("borg init -e none " + repos + "/borg >/dev/null 2>&1");
    testing_support::runCommand("restic backup -q -r " + repos + "/restic " + tree +
                                " >/dev/null 2>&1");
    testing_support::runCommand("borg create " + repos + "/borg::first " + tree +
                                " >/dev/null 2>&1");
    std::size_t files = 0;
    share.Scan(true, files);
    double scan = 0, restic = 0, borg = 0;
    for (auto _ : state) {
        restic =
            TimedCommand("restic backup -q -r " + repos + "/restic " + tree + " >/dev/null 2>&1");
        borg = TimedCommand("borg create " + repos + "/borg::second " + tree + " >/dev/null 2>&1");
        scan = share.Scan(false, files);
    }
    ::unsetenv("RESTIC_PASSWORD");
    ::unsetenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK");
    state.counters["files"] = static_cast<double>(files);
    state.counters["scan_s"] = scan;
    state.counters["restic_s"] = restic;
    state.counters["borg_s"] = borg;
    state.counters["restic_vs_scan"] = scan > 0 ? restic / scan : 0;
    state.counters["borg_vs_scan"] = scan > 0 ? borg / scan : 0;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_NoChangeScanAgainstResticAndBorg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
