// The file manager's marks: the module loaded as Files loads it, over a manifest of 1,000,000
// files and a change log of 100,000 rows, asked for the three marks of 10,000 files of one
// folder. Figures: a path's three questions warm, the first question on a new thread (its
// stores opened and read), and the memory the stores add to the host.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/locations.h"
#include "platform/processmemory.h"
#include "platform/shellext.h"
#include "platform/volumes.h"
#include "shell/thread_stores.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr int kManifestFiles = 1'000'000;
constexpr int kChangedRows = 100'000;
constexpr int kFolderFiles = 10'000;

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
}

std::string FolderFile(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "/bench-shell/folder/file-%05d.txt", i);
    return name;
}

// The stores, the module and its three overlay objects, made once for the process.
struct Host {
    Host() {
        ::setenv("BRELLOC_ROOT", root.path().c_str(), 1);
        fs::create_directories(serviceDataDir());
        fs::create_directories(serviceConfigDir());
        WriteManifest();
        WriteChanges();
        sqlite3* conf = nullptr;
        sqlite3_open((serviceConfigDir() / "conf.dat").c_str(), &conf);
        Exec(conf,
             "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
             "CREATE TABLE exclusions (file TEXT NOT NULL);"
             "INSERT INTO filesystem VALUES (288, '/bench-shell');");
        sqlite3_close(conf);

        PROCESS_MEMORY_COUNTERS_EX before{};
        releaseFreeHeapMemory();
        GetProcessMemoryInfo(&before);
        baseline = before.WorkingSetSize;
        module = dlopen(SHELL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr ||
            reinterpret_cast<BOOL (*)()>(dlsym(module, "ShellModuleAttach"))() == 0) {
            std::fprintf(stderr, "module: %s\n", dlerror());
            std::abort();
        }
        auto classId =
            reinterpret_cast<BOOL (*)(int, CLSID*)>(dlsym(module, "ShellOverlayClassId"));
        auto getClassObject =
            reinterpret_cast<DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
        for (int kind = 0; kind < 3; ++kind) {
            CLSID id{};
            IClassFactory* factory = nullptr;
            IShellIconOverlayIdentifier* overlay = nullptr;
            if (!classId(kind, &id) ||
                getClassObject(id, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK ||
                factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier,
                                        reinterpret_cast<void**>(&overlay)) != S_OK) {
                std::abort();
            }
            factory->Release();
            overlays.push_back(overlay);
        }
        for (int i = 0; i < kFolderFiles; ++i) {
            const std::string path = FolderFile(i);
            paths.emplace_back(path.begin(), path.end());
        }
    }

    void WriteManifest() {
        sqlite3* db = nullptr;
        sqlite3_open((serviceDataDir() / "manifest.dat").c_str(), &db);
        Exec(db,
             "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
             // The manifest's keys as the service makes them: the shell's reads lean on them.
             "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY);"
             "CREATE TABLE patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, "
             "PRIMARY KEY (file_id, backuptime));"
             "CREATE TABLE deleted_patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT "
             "NULL, PRIMARY KEY (file_id, backuptime));");
        sqlite3_stmt* file = nullptr;
        sqlite3_stmt* patch = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO files VALUES (?)", -1, &file, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO patches VALUES (last_insert_rowid(), 100)", -1, &patch,
                           nullptr);
        for (int i = 0; i < kManifestFiles; ++i) {
            // The folder's files first, the rest spread over 1,000 folders.
            char name[80];
            if (i < kFolderFiles) {
                std::snprintf(name, sizeof name, "%s", FolderFile(i).c_str());
            } else {
                std::snprintf(name, sizeof name, "/bench-shell/tree/d%03d/file-%07d.dat", i % 1000,
                              i);
            }
            sqlite3_bind_text(file, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_step(file);
            sqlite3_reset(file);
            sqlite3_step(patch);
            sqlite3_reset(patch);
        }
        sqlite3_finalize(file);
        sqlite3_finalize(patch);
        Exec(db, "COMMIT;");
        sqlite3_close(db);
    }

    // A tenth of the folder's files changed; the other rows elsewhere.
    void WriteChanges() {
        sqlite3* db = nullptr;
        sqlite3_open((serviceDataDir() / "changes.dat").c_str(), &db);
        Exec(db,
             "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
             "CREATE TABLE files (id INTEGER PRIMARY KEY, device TEXT, filename TEXT);"
             "CREATE TABLE ops (filename_id INTEGER, timestamp INTEGER, type INTEGER, start "
             "INTEGER, end INTEGER);"
             // The change monitor's indexes.
             "CREATE INDEX files_filename_idx ON files(device, filename);"
             "CREATE INDEX ops_filename_timestamp_idx ON ops(filename_id, timestamp);");
        const auto mounts = readMountTable();
        sqlite3_stmt* file = nullptr;
        sqlite3_stmt* op = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO files (device, filename) VALUES (?, ?)", -1, &file,
                           nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO ops VALUES (last_insert_rowid(), 5, 0, 0, 0)", -1, &op,
                           nullptr);
        for (int i = 0; i < kChangedRows; ++i) {
            const std::string path = i < kFolderFiles / 10
                                         ? FolderFile(i * 10)
                                         : "/bench-shell/tree/d" + std::to_string(i % 1000) +
                                               "/changed-" + std::to_string(i);
            const auto [device, inside] = Shell::VolumeLocationOf(mounts, path);
            sqlite3_bind_text(file, 1, device.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(file, 2, inside.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(file);
            sqlite3_reset(file);
            sqlite3_step(op);
            sqlite3_reset(op);
        }
        sqlite3_finalize(file);
        sqlite3_finalize(op);
        Exec(db, "COMMIT;");
        sqlite3_close(db);
    }

    // The three marks of one path, as Files asks them.
    int Marks(const std::wstring& path) const {
        int found = 0;
        for (IShellIconOverlayIdentifier* overlay : overlays) {
            found += overlay->IsMemberOf(path.c_str(), 0) == S_OK ? 1 : 0;
        }
        return found;
    }

    testing_support::TempDir root;
    void* module = nullptr;
    std::vector<IShellIconOverlayIdentifier*> overlays;
    std::vector<std::wstring> paths;
    std::size_t baseline = 0;
};

// The stores go at the process's end all the same: each run's manifest is a hundred megabytes.
struct RemovedAtExit {
    fs::path folder;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Host& TheHost() {
    static Host* host = new Host;  // the module stays loaded to the process's end
    static const RemovedAtExit stores{host->root.path()};
    return *host;
}

// Warm: this thread's stores are open and read; each iteration is one path's three marks.
void BM_MarksWarm(benchmark::State& state) {
    Host& host = TheHost();
    for (const std::wstring& path : host.paths) {
        host.Marks(path);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.Marks(host.paths[i]));
        i = i + 1 == host.paths.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    PROCESS_MEMORY_COUNTERS_EX now{};
    GetProcessMemoryInfo(&now);
    state.counters["host_MiB_added"] =
        static_cast<double>(now.WorkingSetSize - host.baseline) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MarksWarm);

// The first question on a new thread: its stores opened and the manifest's names read.
void BM_FirstMarkOnANewThread(benchmark::State& state) {
    Host& host = TheHost();
    for (auto _ : state) {
        double seconds = 0;
        std::thread asker([&] {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(host.Marks(host.paths[0]));
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        asker.join();
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_FirstMarkOnANewThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
