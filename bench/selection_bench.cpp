// Deciding, for every file below /usr, whether a backup set takes it: the set's trees are built
// from a table of sets and rules, the walk lists each folder and reads each file's information,
// and every file goes through the membership test (tree, rules, default exclusions). The
// reference walks the same tree with find(1) printing each size, so the ratio shows what the
// selection model adds to a walk that stats every file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/findfile.h"
#include "service/selection/backup_set.h"
#include "service/selection/default_exclusions.h"
#include "testing/support/testing.h"

namespace {

const wxString kRoot = "/usr";

BackupSet MakeSet() {
    BackupFilesystem paths(1);
    paths.SetFlags(kRoot, 0x120);
    paths.SetFlags("/usr/share/doc", 0);
    paths.SetFlags("/usr/share/doc/base-files", 0x120);
    paths.SetFlags("/usr/lib/debug", 0);
    std::vector<BackupSetRule> rules = {
        BackupSetRule::Extension({"pyc", "o", "a"}, 0, false),
        BackupSetRule::Size(BackupSetRule::kLess, 0, true, 64 << 20),
        BackupSetRule::Name(BackupSetRule::kDirectory,
                            BackupSetRule::kEquals | BackupSetRule::kRecursiveBit, 0, false,
                            {"__pycache__"}),
        BackupSetRule::Name(BackupSetRule::kFilename, BackupSetRule::kBeginsWith, 1, true,
                            {"README"})};
    return BackupSet("guid", "usr", {}, rules, paths, BackupFilesystem(1), BackupFilesystem(1),
                     true, true, false, false, false, false, -1);
}

struct Walk {
    const BackupSet& set;
    std::int64_t files = 0, taken = 0;

    void Folder(const wxString& folder) {
        platform::WIN32_FIND_DATAW data;
        platform::HANDLE find = platform::FindFirstFileW((folder + "/*").wc_str(), &data);
        if (find == platform::INVALID_HANDLE_VALUE)
            return;
        do {
            wxString path = folder + "/" + data.cFileName;
            if (data.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
                continue;
            if (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                if (set.paths.GetFlags(path) & 0x130)  // selected or partly selected below
                    Folder(path);
                continue;
            }
            FileInformation info;
            info.attributes = data.dwFileAttributes;
            info.lastWriteTime = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                 data.ftLastWriteTime.dwLowDateTime;
            info.size = static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                                  data.nFileSizeLow);
            KnownFileInfoSource source(info);
            ++files;
            taken += BackupSet::Contains(set, path, source);
        } while (platform::FindNextFileW(find, &data));
        platform::FindClose(find);
    }
};

void BM_SelectUsr(benchmark::State& state) {
    testing_support::TempDir root;
    ::setenv("BRELLOC_ROOT", root.path().c_str(), 1);
    DefaultExclusionHolder().SetFactory([] { return BuildDefaultExclusionFilesystem(true); });
    std::int64_t files = 0, taken = 0;
    for (auto _ : state) {
        BackupSet set = MakeSet();
        DefaultExclusionHolder().Get(true, false)->Release();
        Walk walk{set};
        walk.Folder(kRoot);
        files = walk.files;
        taken = walk.taken;
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["taken"] = static_cast<double>(taken);
    state.SetItemsProcessed(state.iterations() * files);
    ::unsetenv("BRELLOC_ROOT");
}
BENCHMARK(BM_SelectUsr)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindUsrReference(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system("find /usr -printf '%s' > /dev/null 2>&1") != 0)
            state.SkipWithError("find failed");
    }
}
BENCHMARK(BM_FindUsrReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
