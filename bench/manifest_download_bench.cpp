// The backup's manifest download (check, download over https from the storage test service,
// import into a fresh file, switch) against curl fetching the same manifest plus the sqlite3
// shell inserting the same rows into the same schema. Runs once; the counters give both times
// and their ratio. BRELLOC_BENCH_FILES sets the number of files of three versions each
// (default 1,000,000).
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/manifest_rows.h"
#include "service/connect/manifest_sync.h"
#include "service/connect/veltan_connector.h"
#include "service/db/crc32c.h"
#include "service/db/manifest_entry.h"
#include "service/db/settings_access.h"
#include "service/secrets/openssl_helper.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"
#include "veltan/iomanager_iocp.h"

namespace fs = std::filesystem;

namespace {

using bench_support::FileCount;
using bench_support::Name;
using bench_support::Version;

// The manifest text (as the service sends it) and the shell's script of the same rows.
void WriteInputs(int files, const fs::path& manifest, const fs::path& script) {
    std::ofstream text(manifest, std::ios::binary);
    std::ofstream sql(script);
    sql << "PRAGMA page_size=4096;\n"
           "CREATE TABLE user (key TEXT NOT NULL PRIMARY KEY, value);\n"
           "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY, checksum INTEGER);\n"
           "CREATE TABLE patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime "
           "INTEGER NOT NULL, ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize "
           "INTEGER NOT NULL, hash BLOB NOT NULL, patchsize INTEGER NOT NULL, attribs INTEGER NOT "
           "NULL, PRIMARY KEY (file_id, backuptime));\n"
           "BEGIN;\n";
    text << "FILES\n";
    for (int i = 0; i < files; ++i) {
        const std::string name = Name(i);
        // One running CRC per file: it starts from all ones with the name, without its newline,
        // goes on over the versions in order, and is inverted when printed.
        std::uint32_t crc = crc32cUpdate(0xFFFFFFFFu, name.data(), name.size());
        text << name << "\n";
        // The rowid is given explicitly as i + 1, so the patches rows below can use the same
        // number as file_id without a lookup.
        sql << "INSERT INTO files(rowid, filename, checksum) VALUES(" << i + 1 << ",'" << name
            << "'," << i << ");\n";
        for (int v = 0; v < 3; ++v) {
            const std::string line = Version(i, v);
            // The checksum leaves out the backup time and its colon: of
            // "1700000000:1699999900:..." it covers the text from "1699999900" on, without the
            // newline.
            const std::string covered = line.substr(line.find(':') + 1);
            crc = crc32cUpdate(crc, covered.data(), covered.size());
            text << line << "\n";
            ManifestEntry e;
            // The SQL values are read back from the manifest line, so both inputs describe the
            // same row; the hash digits become a blob through the X'...' literal.
            ParseManifestEntry(line, e);
            sql << "INSERT INTO patches VALUES(" << i + 1 << "," << e.backuptime << "," << e.mtime
                << "," << e.ctime << "," << e.filesize << "," << e.compressedsize << ",X'" << e.hash
                << "'," << e.patchsize << "," << e.attribs << ");\n";
        }
        // Eight hex digits, two newlines and the terminator take 11 of the 16 bytes. The second
        // newline leaves the empty line that ends a file's block.
        char sum[16];
        std::snprintf(sum, sizeof sum, "%08x\n\n", ~crc);
        text << sum;
    }
    // Coming after the last file's empty line, the leading newline adds a second one, which
    // separates the USER section from the files.
    text << "\nUSER\n_hash|bench-manifest\n\n";
    sql << "INSERT INTO user VALUES('_hash','bench-manifest');\nCOMMIT;\n";
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Times a command from before its spawn until it has been waited for, so process start and exit
// are included. A failure is only printed; the elapsed time is returned either way.
double Run(const std::vector<std::string>& args, const testing_support::SpawnOptions& options) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = testing_support::spawnProcess(args, options);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
    return Seconds(start);
}

// The manifest number lives in the state settings, as in the service.
class BenchDatabaseSettings : public MemoryDatabaseSettings {
public:
    int GetManifestNumber() override {
        return static_cast<int>(StateSettings::GetManifestNumber());
    }
};

void BM_ManifestDownloadVsCurlAndShell(benchmark::State& state) {
    const int files = FileCount();
    // Declared before the server and the settings object, so it is destroyed after them and the
    // files below it outlast their users.
    testing_support::TempDir dir;
    ::setenv("BRELLOC_ROOT", (dir / "root").c_str(), 1);
    fs::create_directories(dir / "root");
    // The root variable and its directory are in place before this and before the first Init, so
    // that the settings are opened under the temporary root.
    ResetSettingsFoldersForTesting();
    OptionsSettings::Init();
    CacheSettings::Init();
    UserInfoSettings::Init();
    StateSettings::Init();
    BenchDatabaseSettings settings;
    // Registers the address of a local object, which is why it is replaced by null before this
    // function returns.
    SetDatabaseSettings(&settings);

    testing_support::StorageServer::Options serverOptions;
    serverOptions.noCompression = true;
    testing_support::StorageServer server(serverOptions);
    // The file name, the container number set below and the end of the curl URL are all 42 and
    // have to change together.
    const fs::path manifestText = server.root() / "manifests" / "42";
    fs::create_directories(manifestText.parent_path());
    WriteInputs(files, manifestText, dir / "inserts.sql");
    // The same authority file is given to curl as --cacert, so both sides verify the server
    // against one certificate.
    InitSslContextFrom(server.authority(), dir / "no-system-certs");
    OptionsSettings::Section()->SetString("thost", wxString::FromUTF8(server.httpsUri()));
    StateSettings::SetContainer(42);
    const std::string url = server.httpsUri() + "/manifest/42";

    for (auto _ : state) {
        // Set again for each pass, since the sync is meant to fetch the whole manifest and not
        // settle for one already there.
        StateSettings::SetRedownloadManifest(true);
        auto start = std::chrono::steady_clock::now();
        // Starts as a failure, so a connector that does not initialise and returns early is
        // reported like a failed download.
        int code = -1;
        {
            // The block ends before the clock is read, so our time includes starting and stopping
            // the manager and setting up the connector. The scheduled function writes to code by
            // reference, hence the stop before code is examined.
            Veltan::IOManager iom;
            iom.schedule([&] {
                VeltanConnector connector(&iom, true, false);
                if (connector.Init(nullptr, false, nullptr, nullptr, {}) != 0)
                    return;
                ManifestHandle manifest;
                code = SyncManifest(manifest, *connector.GetStorageClient(), nullptr);
            });
            iom.stop();
        }
        const double ours = Seconds(start);
        if (code != 0)
            state.SkipWithError("the download failed");

        testing_support::SpawnOptions quiet;
        const double curl = Run({"curl", "-sS", "--fail", "--cacert", server.authority().string(),
                                 "-o", (dir / "fetched").string(), url},
                                quiet);
        // The script creates its tables unconditionally and would fail on a database left by an
        // earlier pass. The removal falls outside both timed runs.
        fs::remove(dir / "shell.db");
        testing_support::SpawnOptions fromScript;
        fromScript.input = testing_support::Redirection::file(dir / "inserts.sql");
        const double shell = Run({"sqlite3", "-batch", (dir / "shell.db").string()}, fromScript);
        state.counters["ours_s"] = ours;
        state.counters["curl_s"] = curl;
        state.counters["shell_s"] = shell;
        // Curl and the shell run one after the other, so their times add up: 6 s against 2 s + 4 s
        // gives 1.0, and less than 1 means ours was faster.
        state.counters["ratio"] = ours / (curl + shell);
        state.counters["MiB"] = static_cast<double>(fs::file_size(manifestText)) / 1048576.0;
    }
    SetDatabaseSettings(nullptr);
    ShutdownSsl();
    // The settings are shut down in the reverse of the order in which they were initialised.
    StateSettings::Shutdown();
    UserInfoSettings::Shutdown();
    CacheSettings::Shutdown();
    OptionsSettings::Shutdown();
    ::unsetenv("BRELLOC_ROOT");
}
BENCHMARK(BM_ManifestDownloadVsCurlAndShell)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
