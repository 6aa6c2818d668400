// Backups as users run them: the launcher in console mode with its data in a private root,
// signed in to the account test service, backing up a real tree to the storage test service
// over https; driven through the command line and followed on its pipe. What the storage
// service holds is checked with tools of its own (openssl, sqlite3), not with the service's
// code.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/locations.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/raw_client_test_support.h"
#include "service/secrets/userkeys.h"
#include "service/upload/upload_log.h"
#include "testing/support/account_service.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using brelloc::pipe::PipeMessageType;
using testing_support::readWhole;
using testing_support::runCommand;
using testing_support::writeWhole;
using upload::Hex;

const char kKeyText[] = "correct horse battery staple";

std::string Sha256(const std::string& data) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return Hex(std::string(reinterpret_cast<char*>(digest), size));
}

std::string Quoted(const fs::path& path) {
    return testing_support::shellWord(path.string());
}

// A new folder for the tree to back up, where the backup takes files by default.
fs::path MakeTreeFolder() {
    const fs::path base = testing_support::folderOutsideDefaultExclusions();
    std::string pattern = (base / "backup-e2e.XXXXXX").string();
    if (base.empty() || ::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return fs::weakly_canonical(pattern);
}

// What the storage test service holds for a container: the current version of every object
// that is not deleted, by name, from its folder (objects/<c>/<hex of the name>/<version>.*; a
// long name's folder is "h" and a digest, the name in its file "name").
std::map<std::string, std::string> StoredObjects(const fs::path& storageRoot,
                                                 std::string& container) {
    std::map<std::string, std::string> out;
    const fs::path objects = storageRoot / "objects";
    if (!fs::exists(objects)) {
        return out;
    }
    for (const auto& c : fs::directory_iterator(objects)) {
        container = c.path().filename().string();
        for (const auto& object : fs::directory_iterator(c.path())) {
            const std::string hex = object.path().filename().string();
            std::string name;
            if (hex[0] == 'h') {
                name = readWhole(object.path() / "name");
            }
            for (std::size_t i = 0; hex[0] != 'h' && i + 1 < hex.size(); i += 2) {
                name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            long newest = -1;
            for (const auto& version : fs::directory_iterator(object.path())) {
                if (version.path().extension() == ".json") {
                    newest = std::max(newest, std::stol(version.path().stem().string()));
                }
            }
            const fs::path base = object.path() / std::to_string(newest);
            if (readWhole(fs::path(base.string() + ".json")).find("\"deleted\": true") ==
                std::string::npos) {
                out[name] = readWhole(fs::path(base.string() + ".data"));
            }
        }
    }
    return out;
}

// Deciphers stored data with openssl: independent 4096-byte AES-256-CBC chunks (IV: eight zero
// bytes, then the chunk number big-endian), the PKCS#7 padding removed; "<bad>" when the padding
// does not check. openssl deciphers every 16-byte block at once (ECB), and the chaining is
// undone here: each block XORed with the stored block before it, or with its chunk's IV.
std::string DecipherWithOpenssl(const std::string& stored, const std::string& key,
                                const fs::path& scratch) {
    if (stored.empty() || stored.size() % 16 != 0) {
        return "<bad>";
    }
    writeWhole(scratch / "stored", stored);
    std::string plain = runCommand("openssl enc -d -aes-256-ecb -nopad -K " + Hex(key) + " -in " +
                                   Quoted(scratch / "stored"));
    if (plain.size() != stored.size()) {
        return "<bad>";
    }
    for (std::size_t at = 0; at < plain.size(); at += 16) {
        unsigned char before[16] = {};
        if (at % 4096 == 0) {
            for (int i = 0; i < 8; ++i) {
                before[15 - i] = static_cast<unsigned char>((at / 4096) >> (8 * i));
            }
        } else {
            std::copy_n(stored.data() + at - 16, 16, reinterpret_cast<char*>(before));
        }
        for (std::size_t i = 0; i < 16; ++i) {
            plain[at + i] =
                static_cast<char>(static_cast<unsigned char>(plain[at + i]) ^ before[i]);
        }
    }
    const unsigned pad = static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > 16) {
        return "<bad>";
    }
    for (std::size_t i = plain.size() - pad; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != pad) {
            return "<bad>";
        }
    }
    plain.resize(plain.size() - pad);
    return plain;
}

// The shared launcher (the service in console mode against both test services, its data in a
// private root, from a copy whose branding names the test services and which trusts only their
// authorities, as `make run` does), with what these tests do through it.
class BackupService : public testing_support::ServiceRun {
public:
    using ServiceRun::ServiceRun;

    // Signs in with a key of our own and selects `folder`.
    void SignInAndSelect(const fs::path& folder) {
        ASSERT_EQ(Cli({"/activate", "demo@example.com", "-", "/customkeytext", "-"},
                      std::string("demo\n") + kKeyText + "\n"),
                  0)
            << CliOutput() << Log();
        writeWhole(m_scratch / "sample.set",
                   "SET\nname: Sample\nguid: {5a3e1c00-0000-4000-8000-000000000002}\nselected: "
                   "yes\n\nPATHS\ninclude: " +
                       folder.string() + "\n");
        ASSERT_EQ(Cli({"/addbackupset", (m_scratch / "sample.set").string()}), 0) << CliOutput();
        // No automatic throttling while someone works at the machine.
        ASSERT_EQ(Cli({"/performance", "100"}), 0) << CliOutput();
    }

    // Starts a backup with the command line and follows it on the pipe; its result, or
    // nullopt when `stopAt` said to stop following (the backup still runs) or the service went.
    // `stopAt` sees every message of the job.
    std::optional<int> Backup(const std::function<bool(const PipeMessage&)>& stopAt = {}) {
        return Follow({"/backup"}, PipeMessageId::QM_FINISH_BACKUP, stopAt);
    }

    // Restores a version of `file` (-1: the newest) to `target` with the command line, as a
    // user does in another process, and follows the job on the pipe; its result.
    std::optional<int> Restore(const fs::path& file, long version, const fs::path& target) {
        return Follow({"/restore", file.string(), std::to_string(version), target.string()},
                      PipeMessageId::QM_FINISH_RESTORE);
    }

    // Runs the command line with `args` and follows the job it starts on the pipe until
    // `finish` brings its result.
    std::optional<int> Follow(const std::vector<std::string>& args, PipeMessageId finish,
                              const std::function<bool(const PipeMessage&)>& stopAt = {}) {
        brelloc::pipe::RawClient client(pipePath());
        if (!client.connected() || !client.Receive("the service's state")) {
            ADD_FAILURE() << "no state from the service";
            return std::nullopt;
        }
        const int started = Cli(args);
        EXPECT_EQ(started, 0) << CliOutput();
        if (started != 0) {
            return std::nullopt;
        }
        const std::string what = "the end of the job of " + args.front();
        while (auto message = client.Receive(what)) {
            if (message->type != PipeMessageType::PM_GENERIC) {
                continue;
            }
            const auto& generic = static_cast<const PipeMessage&>(*message);
            if (generic.id == finish) {
                return static_cast<int>(generic.int1);
            }
            if (stopAt && stopAt(generic)) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // The newest version's padded size of every file the service's current manifest copy
    // lists, read with the sqlite3 tool.
    std::map<std::string, long long> ManifestFiles() const {
        std::map<std::string, long long> out;
        const std::string number =
            runCommand("ls -t " + Quoted(dataFolder()) + " | grep -m1 '^manifest\\.dat[.0-9]*$'");
        const fs::path manifest = dataFolder() / number.substr(0, number.find('\n'));
        const std::string rows = testing_support::sqliteShell(
            manifest,
            "SELECT f.filename, p.filesize FROM files f JOIN patches p ON p.file_id = f.rowid"
            " WHERE p.backuptime = (SELECT MAX(backuptime) FROM patches WHERE file_id = f.rowid)"
            " AND p.filesize >= 0");
        std::istringstream lines(rows);
        std::string line;
        while (std::getline(lines, line)) {
            const auto bar = line.rfind('|');
            out[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
        }
        return out;
    }

    // Every SQLite store of the service passes integrity_check.
    void ExpectStoresIntact() const {
        for (const fs::path& folder : {dataFolder(), root() / "etc/brelloc"}) {
            if (!fs::exists(folder)) {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (!entry.is_regular_file() || name.find(".dat") == std::string::npos ||
                    name.find("-journal") != std::string::npos) {
                    continue;
                }
                const std::string head = readWhole(entry.path()).substr(0, 15);
                if (head != "SQLite format 3") {
                    continue;
                }
                EXPECT_EQ(testing_support::sqliteShell(entry.path(), "PRAGMA integrity_check"),
                          "ok\n")
                    << entry.path();
            }
        }
    }

private:
    testing_support::TempDir m_scratch;
};

class BackupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        SKIP_WITHOUT_PEER(testing_support::StorageServer::available(), "python3 is missing");
        m_tree = MakeTreeFolder();
        ASSERT_FALSE(m_tree.empty()) << "no folder outside the default exclusions";
        runCommand("sqlite3 " + Quoted(m_scratch / "config.db") +
                   " \"CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL,"
                   " forced INTEGER NOT NULL); INSERT INTO params VALUES"
                   " ('userinfo.allowed_encryption_key_sources',"
                   " 'DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX', 0),"
                   " ('options.speedcap', '-1', 0),"  // no cap of 1 Mbit/s on uploads
                   // As many attempts as by default, 10 ms apart at first instead of 500: a
                   // refused upload's ten attempts take five seconds, not four minutes.
                   " ('options.noninteractiveretryparams', '10:10:2.0', 0);\"");
        storage = std::make_unique<testing_support::StorageServer>();
        account = std::make_unique<testing_support::AccountService>(
            "{\"users\": [{\"user\": \"demo@example.com\", \"password\": \"demo\"}],"
            " \"new_machines\": {\"quota\": 10737418240},"
            " \"config\": {\"body_file\": \"" +
            (m_scratch / "config.db").string() + "\"}}");
        service = std::make_unique<BackupService>(BRELLOCSVC_PATH, *storage, *account);
        std::string legacy, cut;
        DeriveKeyFromText(&m_key, wxString::FromUTF8(kKeyText), &legacy, &cut);
        m_key.resize(32);
    }

    void TearDown() override {
        if (HasFailure() && service) {
            std::cerr << service->Log().substr(0, 200000);
        }
        service.reset();
        if (!m_tree.empty()) {
            fs::remove_all(m_tree);
        }
    }

    fs::path Write(const std::string& name, const std::string& data) {
        const fs::path path = m_tree / name;
        fs::create_directories(path.parent_path());
        writeWhole(path, data);
        return path;
    }

    // A tree of sizes around the cipher's and the protocol's limits, names with spaces and
    // non-ASCII letters, and an empty folder.
    void WriteTree() {
        const std::string data = testing_support::patterned(3 << 20);
        const std::vector<std::pair<std::string, std::size_t>> files = {
            {"empty", 0},           {"one byte", 1},
            {"a/15", 15},           {"a/16", 16},
            {"a/4095", 4095},       {"a/4096", 4096},
            {"a/b/4097", 4097},     {"a/b/65536", 65536},
            {"a/b/65537", 65537},   {"été/1 MiB+3", (1 << 20) + 3},
            {"big/3 MiB", 3 << 20},
        };
        for (std::size_t i = 0; i < files.size(); ++i) {
            Write(files[i].first, data.substr(i * 7, files[i].second));
        }
        for (int i = 0; i < 20; ++i) {
            Write("many/file" + std::to_string(i), data.substr(i * 1000, 100 + i * 300));
        }
        fs::create_directories(m_tree / "empty folder");
    }

    // Every file of the tree is stored, and deciphers with the user's key to its source; the
    // service's manifest lists exactly what the storage service holds.
    void ExpectTreeStored() {
        std::string container;
        const std::map<std::string, std::string> stored = StoredObjects(storage->root(), container);
        std::size_t checked = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_tree)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const std::string name = entry.path().string();
            const auto found = stored.find(name);
            ASSERT_NE(found, stored.end()) << name << " is not stored";
            EXPECT_EQ(Sha256(DecipherWithOpenssl(found->second, m_key, m_scratch.path())),
                      Sha256(readWhole(entry.path())))
                << name;
            ++checked;
        }
        EXPECT_GT(checked, 0u);
        std::map<std::string, long long> listed;
        for (const auto& [name, data] : stored) {
            listed[name] = static_cast<long long>(data.size());
        }
        EXPECT_EQ(service->ManifestFiles(), listed);
    }

    testing_support::TempDir m_scratch;
    fs::path m_tree;
    std::string m_key;
    std::unique_ptr<testing_support::StorageServer> storage;
    std::unique_ptr<testing_support::AccountService> account;
    std::unique_ptr<BackupService> service;
};

TEST_F(BackupEndToEnd, FirstBackupStoresEveryFileEncipheredAndTheManifestListsThem) {
    WriteTree();
    // A name near the longest a folder entry takes: its restore's part file must fit as well.
    const std::string longName(250, 'n');
    const std::string longData = testing_support::patterned(5000);
    Write(longName, longData);
    service->Start();
    service->SignInAndSelect(m_tree);
    ASSERT_EQ(service->Backup(), 0) << service->Log();
    ExpectTreeStored();
    service->ExpectStoresIntact();
    {
        // A job that uploads sends the set membership beside the files.
        std::string container;
        EXPECT_EQ(StoredObjects(storage->root(), container).count("simple.map"), 1u);
    }

    // Restores through the command line: a resumable-sized file elsewhere, and a file of whole
    // cipher blocks deleted from its origin and brought back there.
    const fs::path elsewhere = m_scratch / "restored/1 MiB+3";
    ASSERT_EQ(service->Restore(m_tree / "été/1 MiB+3", -1, elsewhere), 0) << service->Log();
    EXPECT_EQ(Sha256(readWhole(elsewhere)), Sha256(readWhole(m_tree / "été/1 MiB+3")));
    const std::string whole = readWhole(m_tree / "a/4096");
    fs::remove(m_tree / "a/4096");
    ASSERT_EQ(service->Restore(m_tree / "a/4096", -1, m_tree / "a/4096"), 0) << service->Log();
    EXPECT_EQ(Sha256(readWhole(m_tree / "a/4096")), Sha256(whole));
    fs::remove(m_tree / longName);
    ASSERT_EQ(service->Restore(m_tree / longName, -1, m_tree / longName), 0) << service->Log();
    EXPECT_EQ(readWhole(m_tree / longName), longData);

    // Deleting backed-up files: the next backup deletes them on the storage service too.
    fs::remove(m_tree / "a/15");
    fs::remove_all(m_tree / "many");
    ASSERT_EQ(service->Backup(), 0) << service->Log();
    std::string container;
    const auto stored = StoredObjects(storage->root(), container);
    EXPECT_EQ(stored.count((m_tree / "a/15").string()), 0u);
    EXPECT_EQ(stored.count((m_tree / "many/file3").string()), 0u);
    ExpectTreeStored();
}

// Each suite below is a test of its own in CTest, so that two cores run them side by side.
class BackupEndToEndStop : public BackupEndToEnd {};

// A stop signal during a backup and after one ends the service by itself, promptly: every
// thread of the job hears the stop (a service that hangs here is ended by the test's time-out).
TEST_F(BackupEndToEndStop, StopSignalDuringAndAfterABackupEndsTheService) {
    WriteTree();
    service->Start();
    service->SignInAndSelect(m_tree);
    ASSERT_EQ(service->Backup(), 0) << service->Log();
    int status = service->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << service->Log();
    EXPECT_NE(service->Log().find("Service stopped"), std::string::npos) << service->Log();

    Write("more/3 MiB", testing_support::patterned(3 << 20));
    service->Start();
    bool stopped = false;
    service->Backup([&](const PipeMessage& m) {
        if (m.id == PipeMessageId::QM_SEND_DATA_PROCESSED) {
            status = service->Stop(SIGTERM);
            stopped = true;
        }
        return stopped;
    });
    ASSERT_TRUE(stopped) << service->Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << service->Log();
    service->ExpectStoresIntact();
}

// The requests the storage service received whose line holds every one of `parts`.
std::vector<std::string> RequestsWith(const testing_support::StorageServer& storage,
                                      const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const std::string& line : storage.requests()) {
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return line.find(part) != std::string::npos;
            })) {
            out.push_back(line);
        }
    }
    return out;
}

// The text of a JSON string member of a request line ("" when absent).
std::string Member(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto begin = at + key.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

// Per partial upload, one data PUT from its start at the most (later ones carry Content-Range
// from what the service held); returns how many PUTs resumed an upload.
int ResumedUploads(const testing_support::StorageServer& storage) {
    std::map<std::string, int> fromStart;
    int resumed = 0;
    for (const std::string& put : RequestsWith(storage, {"\"PUT\"", "/partialObjects/"})) {
        const std::string range = Member(put, "Content-Range");
        if (range.empty() || range.rfind("bytes 0-", 0) == 0) {
            ++fromStart[Member(put, "path")];
        } else if (range.rfind("bytes */", 0) != 0) {
            ++resumed;
        }
    }
    for (const auto& [path, count] : fromStart) {
        EXPECT_EQ(count, 1) << path << " was sent from its start " << count << " times";
    }
    return resumed;
}

// Without a change monitor the service has no record of the changed blocks: it compares the file
// with the signature it kept of the stored version, whose blocks are 4 MiB for a local file of
// this size. A suite of its own: the 100 MiB pass takes minutes in the sanitized build.
class BackupEndToEndPatch : public BackupEndToEnd {};

TEST_F(BackupEndToEndPatch, ChangedMiddleOfALargeFileGoesUpAsAPatchTheServiceRebuildsExactly) {
    std::string data = testing_support::patterned(100u << 20);
    const fs::path big = Write("large/100 MiB", data);
    service->Start();
    service->SignInAndSelect(m_tree);
    ASSERT_EQ(service->Backup(), 0) << service->Log();
    const std::size_t before = storage->requests().size();

    // 1 MiB in the middle, not aligned to a block.
    const std::size_t at = (50u << 20) + 1000;
    for (std::size_t i = at; i < at + (1u << 20); ++i) {
        data[i] = static_cast<char>(~data[i]);
    }
    writeWhole(big, data);
    ASSERT_EQ(service->Backup(), 0) << service->Log();

    const std::vector<std::string> all = storage->requests();
    long long sent = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (line.find("\"PUT\"") != std::string::npos &&
            line.find("/partialObjects/") != std::string::npos) {
            sent += std::stoll(
                Member(line, "Content-Length").empty() ? "0" : Member(line, "Content-Length"));
        }
    }
    // The one signature block the change lies in ([48 MiB, 52 MiB)), with the range text and
    // the cipher's last block: nothing near the file's size.
    EXPECT_GE(sent, 4 << 20);
    EXPECT_LT(sent, (4 << 20) + 3 * 4096);
    std::string container;
    const auto stored = StoredObjects(storage->root(), container);
    ASSERT_EQ(stored.count(big.string()), 1u);
    EXPECT_EQ(Sha256(DecipherWithOpenssl(stored.at(big.string()), m_key, m_scratch.path())),
              Sha256(data));
}

// SIGKILL at points of a first backup chosen at random (the seed is printed): every restart's
// backup goes on where the last one stopped, the stores stay whole, and once a backup completes
// the storage service holds the tree exactly as the manifest says. A partial upload is never
// sent again from its start.
// Twenty kills in four chains of five, each chain a suite of its own (CTest runs each suite as
// one test): two cores run them side by side, where one chain of twenty took most of the time
// limit alone in the sanitized build.
constexpr int kKillsPerChain = 5;

class BackupEndToEndKilled : public BackupEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(BackupEndToEndKilled, KilledAtRandomPointsTheNextBackupResumesAndCompletes) {
    // Resumable files (1 MiB and more) and small ones: a few of each show every kind of kill.
    const std::string data = testing_support::patterned(4u << 20);
    for (int i = 0; i < 4; ++i) {
        Write("big/file" + std::to_string(i), data.substr(i * 4099, (2u << 20) + i * 777));
    }
    for (int i = 0; i < 12; ++i) {
        Write("small/file" + std::to_string(i), data.substr(i * 313, 1 + i * 97));
    }
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("chain " + std::to_string(GetParam()) + " seed " + std::to_string(seed));
    std::mt19937 random(seed);
    service->Start();
    service->SignInAndSelect(m_tree);
    int completed = 0;
    for (int point = 0; point < kKillsPerChain; ++point) {
        if (point > 0) {
            service->Start();
        }
        const int after = std::uniform_int_distribution<int>(1, 60)(random);
        int seen = 0;
        const std::optional<int> result =
            service->Backup([&](const PipeMessage&) { return ++seen >= after; });
        if (result) {
            EXPECT_EQ(*result, 0) << service->Log();
            ++completed;
        }
        service->Stop(SIGKILL);
        service->ExpectStoresIntact();
        if (HasFailure()) {
            return;
        }
    }
    service->Start();
    ASSERT_EQ(service->Backup(), 0) << service->Log();
    ExpectTreeStored();
    service->ExpectStoresIntact();

    RecordProperty("completed_before_the_end", completed);
    RecordProperty("resumed_puts", ResumedUploads(*storage));
}

INSTANTIATE_TEST_SUITE_P(Chain1, BackupEndToEndKilled, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Chain2, BackupEndToEndKilled, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Chain3, BackupEndToEndKilled, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Chain4, BackupEndToEndKilled, ::testing::Values(4));

class BackupEndToEndFaults : public BackupEndToEnd {};

// A storage service that refuses uploads or cuts them fails the job with its error, and the next
// backup completes; a cancelled backup ends with -9 and the next one completes too.
TEST_F(BackupEndToEndFaults, RefusedCutAndCancelledBackupsCompleteOnTheNextRun) {
    const std::string data = testing_support::patterned(6u << 20);
    for (int i = 0; i < 6; ++i) {
        Write("f" + std::to_string(i), data.substr(i * 1000, (1u << 20) + i));
    }
    service->Start();
    service->SignInAndSelect(m_tree);

    storage->faults(
        "[{\"method\": \"PUT\", \"path\": \"/namedObjects/\", \"status\": 500,"
        " \"count\": 1000}]");
    const std::optional<int> refused = service->Backup();
    ASSERT_TRUE(refused);
    EXPECT_NE(*refused, 0);
    storage->faults(
        "[{\"method\": \"PUT\", \"path\": \"/partialObjects/\","
        " \"drop_after\": 300000, \"count\": 3}]");
    const std::optional<int> cut = service->Backup();
    ASSERT_TRUE(cut);
    storage->faults("[]");
    const std::size_t afterCut = storage->requests().size();

    bool cancelled = false;
    const std::optional<int> stopped = service->Backup([&](const PipeMessage& m) {
        if (!cancelled && m.id == PipeMessageId::QM_SEND_DATA_PROCESSED) {
            cancelled = true;
            EXPECT_EQ(service->Cli({"/cancel"}), 0);
        }
        return false;
    });
    ASSERT_TRUE(stopped);
    if (cancelled) {
        EXPECT_TRUE(*stopped == -9 || *stopped == 0) << *stopped;
    }
    ASSERT_EQ(service->Backup(), 0) << service->Log();
    ExpectTreeStored();
    // The uploads the cut job left partial were resumed by the jobs after it, not sent again
    // from their start.
    EXPECT_GT(storage->requests().size(), afterCut);
    EXPECT_GT(ResumedUploads(*storage), 0);
}

class BackupEndToEndNames : public BackupEndToEnd {};

// Names a desktop has: a character beyond U+FFFF, a line feed, bytes that are not UTF-8. Each is
// backed up (the name that is not UTF-8 under its escaped text: bytes 0xE9 -> U+10FDE9) and
// restored under its exact bytes. A name holding the mark that the storage service's listing
// reads as a line feed cannot be stored: the job names it once in the log and in its messages,
// and backs up the rest.
TEST_F(BackupEndToEndNames, NamesBeyondUtf16LineEndsAndNonUtf8BytesComeBackByteExact) {
    struct Case {
        std::string name;    // on the disk
        std::string stored;  // as the storage service holds it
    };
    const std::vector<Case> cases = {
        {"smile \xF0\x9F\x98\x80.txt", "smile \xF0\x9F\x98\x80.txt"},
        {"two\nlines", "two\nlines"},
        {"caf\xE9 latin-1", "caf\xF4\x8F\xB7\xA9 latin-1"},
    };
    const std::string data = testing_support::patterned(70000);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Write("names/" + cases[i].name, data.substr(i * 11, 1000 + i * 30000));
    }
    service->Start();
    service->SignInAndSelect(m_tree);
    ASSERT_EQ(service->Backup(), 0) << service->Log();

    std::string container;
    std::map<std::string, std::string> stored = StoredObjects(storage->root(), container);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path source = m_tree / "names" / cases[i].name;
        const auto found = stored.find((m_tree / "names").string() + "/" + cases[i].stored);
        ASSERT_NE(found, stored.end()) << cases[i].stored << " is not stored";
        EXPECT_EQ(Sha256(DecipherWithOpenssl(found->second, m_key, m_scratch.path())),
                  Sha256(readWhole(source)))
            << cases[i].stored;
    }

    // Restored in place after their deletion, and elsewhere under a name given as bytes.
    std::set<std::string> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path source = m_tree / "names" / cases[i].name;
        const std::string content = readWhole(source);
        fs::remove(source);
        ASSERT_EQ(service->Restore(source, -1, source), 0) << cases[i].stored << service->Log();
        EXPECT_EQ(Sha256(readWhole(source)), Sha256(content)) << cases[i].stored;
        const fs::path elsewhere = m_scratch / "restored" / cases[i].name;
        ASSERT_EQ(service->Restore(source, -1, elsewhere), 0) << cases[i].stored;
        EXPECT_EQ(Sha256(readWhole(elsewhere)), Sha256(content)) << cases[i].stored;
        names.insert(cases[i].name);
    }
    for (const fs::path& folder : {m_tree / "names", m_scratch / "restored"}) {
        std::set<std::string> listed;
        for (const auto& entry : fs::directory_iterator(folder)) {
            listed.insert(entry.path().filename().string());
        }
        EXPECT_EQ(listed, names) << folder;
    }

    // The one name no format can carry.
    const std::string mark = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";
    const fs::path refused = Write("names/a" + mark + "b", "refused");
    Write("names/plain", "plain");
    EXPECT_EQ(service->Backup(), -7) << service->Log();
    stored = StoredObjects(storage->root(), container);
    EXPECT_EQ(stored.count((m_tree / "names/plain").string()), 1u);
    EXPECT_EQ(stored.count(refused.string()), 0u);
    const std::string log = service->Log();
    const std::string line = "Not backed up: the name cannot be stored (" + refused.string() + ")";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "named twice";
    EXPECT_EQ(testing_support::sqliteShell(
                  service->dataFolder() / "state.dat",
                  "SELECT message_id, int_param, string_param FROM history_messages"),
              "20003|123|" + refused.string() + "\n");
}

}  // namespace
