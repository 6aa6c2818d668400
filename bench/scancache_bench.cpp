// The configuration program's scan cache: scanning /usr/share into it against find(1) printing
// size and modification time of the same tree (processor time of each, and their ratio), the
// bare scan and the scan as the program's selection model makes it; and a
// folder of 100,000 files in the Files tab's list: the worker's time to the list's first page
// (what the list paints first) for a folder not scanned yet and for one in the cache, and to
// the whole list (the list paints the first page; the worker reads the rest meanwhile). Each
// benchmark runs once; the counters give the figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "conf/scancache/folder_scan.h"
#include "conf/scancache/scan_cache.h"
#include "conf/selection/file_selection_model.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;
using namespace brelloc::conf;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// find over /usr/share, then `scan` of it: their processor times and the ratio.
void AgainstFind(benchmark::State& state, const std::function<FolderScanResult()>& scan) {
    const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
    const auto findStart = std::chrono::steady_clock::now();
    if (std::system("find /usr/share -xdev -printf '%s %T@\\n' > /dev/null 2>&1") == -1) {
        state.SkipWithError("find cannot run");
        return;
    }
    const double find = Seconds(findStart);
    const double findCpu = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    const double selfBefore = CpuSeconds(RUSAGE_SELF);
    const auto scanStart = std::chrono::steady_clock::now();
    const FolderScanResult result = scan();
    const double scanSeconds = Seconds(scanStart);
    const double scanCpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
    state.counters["files"] = static_cast<double>(result.files);
    state.counters["scan_s"] = scanSeconds;
    state.counters["find_s"] = find;
    state.counters["scan_cpu_s"] = scanCpu;
    state.counters["find_cpu_s"] = findCpu;
    state.counters["cpu_scan_vs_find"] = findCpu > 0 ? scanCpu / findCpu : 0;
}

void BM_ScanUsrShareAgainstFind(benchmark::State& state) {
    wxInitializer toolkit;
    for (auto _ : state) {
        testing_support::TempDir folder;
        ScanCache cache;
        if (!cache.Open(folder.path() / "scancache.dat")) {
            state.SkipWithError("the scan cache cannot be opened");
            return;
        }
        AgainstFind(state, [&] { return ScanFolderTree(cache, "/usr/share", {}); });
    }
}
BENCHMARK(BM_ScanUsrShareAgainstFind)->Iterations(1)->Unit(benchmark::kSecond);

// The same scan as the program makes it: each new file's check state and default exclusion
// worked out as it is listed, and the counters made whole after.
void BM_ModelScanUsrShareAgainstFind(benchmark::State& state) {
    wxInitializer toolkit;
    for (auto _ : state) {
        testing_support::TempDir folder;
        FileSelectionModel model;
        if (!model.Open(folder.path() / "scancache.dat")) {
            state.SkipWithError("the scan cache cannot be opened");
            return;
        }
        AgainstFind(state, [&] { return model.ScanFolder("/usr/share"); });
    }
}
BENCHMARK(BM_ModelScanUsrShareAgainstFind)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HundredThousandFileFolder(benchmark::State& state) {
    wxInitializer toolkit;
    for (auto _ : state) {
        testing_support::TempDir folder;
        const fs::path big = folder.path() / "many";
        fs::create_directories(big);
        for (int i = 0; i < 100000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-%06d.txt", i);
            const int fd = ::open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) {
                state.SkipWithError("the folder cannot be made");
                return;
            }
            ::close(fd);
        }
        ScanCache cache;
        if (!cache.Open(folder.path() / "scancache.dat")) {
            state.SkipWithError("the scan cache cannot be opened");
            return;
        }
        const wxString path = wxString::FromUTF8(big.string());
        FolderScanOptions options;
        options.recursive = false;
        // A folder not scanned yet: its first page is taken ahead of the listing, as the worker
        // does (the page and one more).
        auto start = std::chrono::steady_clock::now();
        std::size_t page = 0;
        options.listedFirst = 101;
        options.listed = [&](const std::vector<ScanFileRow>& files) {
            page = std::min<std::size_t>(100, files.size());
            state.counters["new_first_page_ms"] = Seconds(start) * 1000;
        };
        ScanFolderTree(cache, path, options);
        state.counters["new_scanned_ms"] = Seconds(start) * 1000;
        options.listed = nullptr;
        const std::optional<PathEntry> entry = cache.FindPath(path);
        start = std::chrono::steady_clock::now();
        if (entry) {
            cache.GetFolderFiles(entry->id, 100);
        }
        state.counters["cached_first_page_ms"] = Seconds(start) * 1000;
        start = std::chrono::steady_clock::now();
        const std::size_t all = entry ? cache.GetFolderFiles(entry->id).size() : 0;
        state.counters["whole_list_ms"] = Seconds(start) * 1000;
        start = std::chrono::steady_clock::now();
        ScanFolderTree(cache, path, options);
        state.counters["rescan_ms"] = Seconds(start) * 1000;
        state.counters["page_rows"] = static_cast<double>(page);
        state.counters["rows"] = static_cast<double>(all);
    }
}
BENCHMARK(BM_HundredThousandFileFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
