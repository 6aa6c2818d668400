// The local backup of a copy of /usr/share to an ext4 disk on a loop device, against `rsync -a`
// of the same tree to the same disk. Needs root: the benchmark runs itself again in a private
// mount namespace (unshare -m), mounts there and leaves the host's mount table alone. Each
// side copies the whole tree once from a warm page cache, with a `sync` between them that is
// not timed; "local_vs_rsync" is the ratio of the two wall times, and "local_vs_rsync_syncfs"
// that against rsync followed by one `syncfs` of the disk (timed: the local backup's copies are
// durable when it ends).
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/locations.h"
#include "service/db/history.h"
#include "service/localbackup/local_backup_config.h"
#include "service/localbackup/local_backup_status.h"
#include "service/localbackup/local_backup_store.h"
#include "service/localbackup/local_backup_work_queue.h"
#include "service/localbackup/local_backup_work_thread.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;
using testing_support::runCommand;

namespace {

const char* const kInside = "LOCALBACKUP_BENCH_IN_NAMESPACE";

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_LocalBackupAgainstRsync(benchmark::State& state) {
    if (::geteuid() != 0 || std::system("command -v rsync unshare mkfs.ext4 >/dev/null") != 0) {
        state.SkipWithError("needs root, rsync, unshare and mkfs.ext4");
        return;
    }
    if (std::getenv(kInside) == nullptr) {
        // The measurement happens in the child, which prints its own figures.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const int status =
            std::system((std::string(kInside) + "=1 unshare -m --propagation private " + self +
                         " --benchmark_filter=BM_LocalBackupAgainstRsync")
                            .c_str());
        for (auto _ : state) {
        }
        if (status != 0)
            state.SkipWithError("the run in the mount namespace failed");
        return;
    }
    wxInitializer toolkit;
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    fs::create_directories(platform::serviceDataDir());
    OptionsSettings::Init();
    StateSettings::Init();
    CacheSettings::Init();
    const fs::path tree = root.path() / "share";
    const fs::path image = root.path() / "disk.img";
    const fs::path mount = root.path() / "mnt";
    runCommand("cp -a /usr/share " + tree.string() + " 2>/dev/null || true");
    runCommand("truncate -s 4G " + image.string() + " && mkfs.ext4 -q -F " + image.string());
    fs::create_directories(mount);
    runCommand("mount -o loop " + image.string() + " " + mount.string());
    OptionsSettings::SetLocalBackupUserEnabled(true);
    OptionsSettings::SetLocalBackupPath(wxString::FromUTF8(mount.string()));
    RootSettings::SetLocalBackupDirectoryName("Backups");
    RootSettings::SetMachineName("pc");

    double local = 0, rsync = 0, syncfs = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        runCommand("tar cf - -C " + root.path().string() + " share > /dev/null; sync");
        auto start = std::chrono::steady_clock::now();
        runCommand("rsync -a " + tree.string() + "/ " + (mount / "rsync").string() + "/");
        rsync = Seconds(start);
        // The local backup's copies are durable when it ends, rsync's are not: the reference
        // pays for one pass of the disk's file system as well.
        start = std::chrono::steady_clock::now();
        runCommand("sync -f " + mount.string());
        syncfs = Seconds(start);
        runCommand("sync");

        LocalBackupConfig config;
        LocalBackupStatus status;
        HistoryDetailsMap details;
        LocalBackupStore store(config.GetStoreLocation(), wxString(), details, true);
        LocalBackupWorkQueue queue;
        queue.SetDiskPath(config.GetWorkQueueFile());
        start = std::chrono::steady_clock::now();
        std::vector<wxString> paths;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (entry.symlink_status(ignored).type() == fs::file_type::regular)
                paths.push_back(wxString::FromUTF8(entry.path().string()));
        }
        queue.AddToQueue(paths, {});
        queue.SetComplete(true);
        if (!store.Attach()) {
            state.SkipWithError("the store could not be attached");
            break;
        }
        LocalBackupWorkThread worker(queue, store, status, config, details, nullptr, 0);
        worker.Start();
        worker.Wait();
        local = Seconds(start);
        files = worker.FilesWritten();
        runCommand("sync");
    }
    runCommand("umount " + mount.string());
    CacheSettings::Shutdown();
    StateSettings::Shutdown();
    OptionsSettings::Shutdown();
    state.counters["files"] = static_cast<double>(files);
    state.counters["local_s"] = local;
    state.counters["rsync_s"] = rsync;
    state.counters["syncfs_s"] = syncfs;
    state.counters["local_vs_rsync"] = rsync > 0 ? local / rsync : 0;
    state.counters["local_vs_rsync_syncfs"] = rsync + syncfs > 0 ? local / (rsync + syncfs) : 0;
}
BENCHMARK(BM_LocalBackupAgainstRsync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
