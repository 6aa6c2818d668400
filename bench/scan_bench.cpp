// The backup job's scan of a copy of /usr/share with an empty scan cache, against find(1)
// printing size and modification time of the same tree. Each benchmark runs once; the counters
// give both times, their ratio and the process's peak memory.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/locations.h"
#include "service/backup/scan.h"
#include "service/db/history.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_ScanAgainstFind(benchmark::State& state) {
    wxInitializer toolkit;
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    fs::create_directories(platform::serviceDataDir());
    OptionsSettings::Init();
    StateSettings::Init();
    // The copy lies in a temporary folder, which the default exclusions leave out.
    DefaultExclusionHolder().SetFactory([] { return new BackupFilesystem(1); });
    const fs::path tree = root.path() / "share";
    testing_support::runCommand("cp -a /usr/share " + tree.string() + " 2>/dev/null || true");
    {
        ConfigurationStore store;
        BackupFilesystem paths(1);
        paths.SetFlags(wxString::FromUTF8(tree.string()), kSelMarked | kSelRecursive);
        store.sets->sets = {BackupSet("11111111-1111-1111-1111-111111111111", "Share", {}, {},
                                      paths, BackupFilesystem(1), paths, true, true, false, false,
                                      false, false, 1)};
        store.Save();
    }
    double scan = 0, find = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        testing_support::runCommand("find " + tree.string() + " -printf '%s %T@\\n' > /dev/null");
        find = Seconds(start);

        StateSettings::SetSetScan(true);
        StateSettings::SetFsScan(true);
        ConfigurationStore store;
        ScanEnvironment env;
        env.store = &store;
        SetRootList roots;
        CollectSetRoots(store, roots, nullptr, env.stop);
        BackupFileMap map;
        RescanPathSet rescan;
        SnapshotPathMap snapshotPaths;
        HistoryEntry history;
        start = std::chrono::steady_clock::now();
        DoScan(env, roots, map, rescan, snapshotPaths, {}, history);
        scan = Seconds(start);
        files = map.size();
        fs::remove(platform::serviceDataDir() / "cache.dat");
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["files"] = static_cast<double>(files);
    state.counters["scan_s"] = scan;
    state.counters["find_s"] = find;
    state.counters["scan_vs_find"] = find > 0 ? scan / find : 0;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    StateSettings::Shutdown();
    OptionsSettings::Shutdown();
    ::unsetenv(platform::kLocationRootVariable);
}
BENCHMARK(BM_ScanAgainstFind)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
