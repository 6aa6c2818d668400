// The local stores against the sqlite3 shell doing the same work on the same schema: the import
// of a manifest text (files of three versions each) and file-state lookups and updates. Each
// benchmark runs once; the counters give both times, their ratio and peak memory.
// BRELLOC_BENCH_FILES sets the number of files (default 1,000,000).
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "bench/manifest_rows.h"
#include "service/db/crc32c.h"
#include "service/db/database.h"
#include "service/db/file_states.h"
#include "service/db/manifest_entry.h"
#include "service/db/sqlite_manifest.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;

namespace {

using bench_support::FileCount;
using bench_support::ManifestGenerator;
using bench_support::Name;
using bench_support::Version;

// Reads the steady clock, so a change of the system time during a long run cannot distort the
// result.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs the sqlite3 shell on `db` with `script` as input; its time and peak memory (KiB).
double RunShell(const fs::path& db, const fs::path& script, long& peakKiB) {
    // The clock starts before the spawn, so the result includes the shell's own start, its parsing
    // of the script and its exit.
    auto start = std::chrono::steady_clock::now();
    testing_support::SpawnOptions options;
    options.input = testing_support::Redirection::file(script);
    pid_t pid = testing_support::spawnProcess({"sqlite3", "-batch", db.string()}, options);
    int status = 0;
    // Filled by wait4 for this one child, so the peak is not mixed with that of shells run
    // earlier.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    peakKiB = usage.ru_maxrss;
    return Seconds(start);
}

// The high-water mark of this process over its whole life: it never falls, so work done before the
// call counts too.
long OwnPeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The page size comes first because SQLite applies it only while the database is still empty. The
// file_id of a patch row is the rowid of its files row.
const char* const kSchema =
    "PRAGMA page_size=4096;\n"
    "CREATE TABLE user (\n    key   TEXT NOT NULL PRIMARY KEY,\n    value\n);\n"
    "CREATE TABLE files (\n    filename TEXT NOT NULL PRIMARY KEY,\n    checksum INTEGER);\n"
    "CREATE TABLE patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime INTEGER "
    "NOT NULL, ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize INTEGER NOT "
    "NULL, hash BLOB NOT NULL, patchsize INTEGER NOT NULL, attribs INTEGER NOT NULL, PRIMARY KEY "
    "(file_id, backuptime));\n"
    "CREATE TABLE deleted_patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime "
    "INTEGER NOT NULL, ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize INTEGER "
    "NOT NULL, hash BLOB NOT NULL, patchsize INTEGER NOT NULL, attribs INTEGER NOT NULL, PRIMARY "
    "KEY (file_id, backuptime));\n";

// Writes the shell's script before any timing, then times the store's import and the shell's run
// one after the other on the same generated rows.
void BM_ManifestImportVsShell(benchmark::State& state) {
    const int files = FileCount();
    testing_support::TempDir dir;
    ::setenv("BRELLOC_ROOT", dir.path().c_str(), 1);
    // The shell's script: the same rows as INSERT statements in one transaction.
    fs::path script = dir / "inserts.sql";
    {
        // The enclosing block closes the stream, so the whole script is on disk before the shell
        // reads it.
        std::ofstream out(script);
        out << kSchema << "BEGIN;\n";
        for (int i = 0; i < files; ++i) {
            // The rowid is given explicitly so that the patch rows can name it without a lookup:
            // file 0 gets rowid 1, and its three versions carry file_id 1.
            out << "INSERT INTO files(rowid, filename, checksum) VALUES(" << i + 1 << ",'"
                << Name(i) << "'," << i << ");\n";
            for (int v = 0; v < 3; ++v) {
                ManifestEntry e;
                ParseManifestEntry(Version(i, v), e);
                // The hash goes out as a blob literal, X'...', so it has to be hexadecimal text
                // here.
                out << "INSERT INTO patches VALUES(" << i + 1 << "," << e.backuptime << ","
                    << e.mtime << "," << e.ctime << "," << e.filesize << "," << e.compressedsize
                    << ",X'" << e.hash << "'," << e.patchsize << "," << e.attribs << ");\n";
            }
        }
        out << "INSERT INTO user VALUES('_hash','bench');\nCOMMIT;\n";
    }
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        SqliteManifest* m = SqliteManifest::Open(nullptr, "", false, false);
        bool ok = m->Import(std::make_shared<ManifestGenerator>(files));
        // Released before the clock is read, so whatever the release does counts as part of the
        // import.
        m->Release();
        double ours = Seconds(start);
        if (!ok)
            state.SkipWithError("import failed");
        long shellPeak = 0;
        double shell = RunShell(dir / "shell.db", script, shellPeak);
        state.counters["import_s"] = ours;
        state.counters["shell_s"] = shell;
        // Below 1 the store is faster: 6 s against the shell's 8 s gives 0.75.
        state.counters["ratio"] = ours / shell;
        state.counters["import_peak_MiB"] = OwnPeakKiB() / 1024.0;
        state.counters["shell_peak_MiB"] = shellPeak / 1024.0;
    }
    ::unsetenv("BRELLOC_ROOT");
}
// One iteration only: the script creates its tables in shell.db, and a second run would find them
// there already.
BENCHMARK(BM_ManifestImportVsShell)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FileStatesVsShell(benchmark::State& state) {
    const int files = FileCount();
    const int operations = 100000;
    testing_support::TempDir dir;
    ::setenv("BRELLOC_ROOT", dir.path().c_str(), 1);
    {
        // Lives only in this block, so the object is gone before its file is copied.
        FileStates states;
        std::vector<FileStates::ScanRecord> scan;
        scan.reserve(files);
        for (int i = 0; i < files; ++i)
            scan.push_back({PathString(Name(i)), 1000 + i, i, 1});
        states.UpdateFromScan(scan);
    }
    fs::path stateFile = DataFilePath("state.dat");
    // The shell works on its own copy, so both sides start from the same rows and neither sees the
    // other's updates.
    fs::copy_file(stateFile, dir / "shell.db");
    // A fixed seed gives the same picks on every run with the same number of files; a file may be
    // picked more than once.
    std::mt19937 random(7);
    std::vector<int> picks(operations);
    for (int& p : picks)
        p = random() % files;
    fs::path lookups = dir / "lookups.sql";
    fs::path updates = dir / "updates.sql";
    {
        std::ofstream l(lookups), u(updates);
        // Discards the rows found, so the shell does not flood the benchmark's output.
        l << ".output /dev/null\n";
        // One transaction for all updates, which spares the shell a commit per statement.
        u << "BEGIN;\n";
        for (int p : picks) {
            l << "SELECT state FROM file_states WHERE filename='" << Name(p) << "';\n";
            u << "UPDATE file_states SET state = 0, patchtime = 4008636142 WHERE filename = '"
              << Name(p) << "';\n";
        }
        u << "COMMIT;\n";
    }
    for (auto _ : state) {
        FileStates states;
        // Opened before the clock starts, so the lookup time holds only the lookups and the making
        // of their paths.
        states.Open();
        auto start = std::chrono::steady_clock::now();
        // Summed and handed to DoNotOptimize so that the compiler has to keep the results.
        long sum = 0;
        for (int p : picks)
            sum += states.GetState(PathString(Name(p)));
        double lookupSeconds = Seconds(start);
        benchmark::DoNotOptimize(sum);
        // Built before the clock restarts, so the update time covers the SetStates call alone.
        std::vector<PathString> paths;
        for (int p : picks)
            paths.emplace_back(Name(p));
        start = std::chrono::steady_clock::now();
        states.SetStates(paths, 0, true);
        double updateSeconds = Seconds(start);
        long peak = 0;
        // Lookups run before updates, as on the store's side, so they read the states as the scan
        // left them.
        double shellLookups = RunShell(dir / "shell.db", lookups, peak);
        double shellUpdates = RunShell(dir / "shell.db", updates, peak);
        // 100000 lookups in 0.5 s give 200000 per second.
        state.counters["lookups_per_s"] = operations / lookupSeconds;
        state.counters["shell_lookups_per_s"] = operations / shellLookups;
        state.counters["updates_per_s"] = operations / updateSeconds;
        state.counters["shell_updates_per_s"] = operations / shellUpdates;
    }
    ::unsetenv("BRELLOC_ROOT");
}
BENCHMARK(BM_FileStatesVsShell)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
