// The restore job against the storage test service: versions planted as the upload pipeline
// stores them come back byte for byte; wrong keys, damaged data and full disks fail clearly
// with the existing target untouched; links are never followed; a user's restore writes with
// that user's rights only; a job killed mid-file resumes from its part file.

#include "service/restore/restore_agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/service.h"
#include "platform/targetfolder.h"
#include "service/db/backup_time_hashes.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/restore_queue.h"
#include "service/db/resume_database.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"
#include "service/pipe/pipe_thread.h"
#include "service/pipe/progress_pacer.h"
#include "service/restore/restore_start.h"
#include "service/restore/restore_test_support.h"
#include "service/restore/restorestream.h"
#include "service/secrets/userkeys.h"
#include "testing/support/beside_program.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"
#include "veltan/streams/file.h"

namespace brelloc::restore {
namespace {

namespace fs = std::filesystem;
using test_support::Encipher;
using test_support::NextRequest;
using test_support::Plant;
using test_support::RandomBytes;
using test_support::Sha256;
using testing_support::readWhole;
using testing_support::StorageServer;
using testing_support::writeWhole;

constexpr uid_t kNobody = 65534;

// Part files left in a folder (names with a leading dot and ".part").
std::vector<std::string> PartFiles(const fs::path& folder) {
    std::vector<std::string> parts;
    for (const std::string& name : testing_support::folderEntries(folder)) {
        if (name.size() > 5 && name[0] == '.' && name.substr(name.size() - 5) == ".part") {
            parts.push_back(name);
        }
    }
    return parts;
}

struct Outcome {
    std::int32_t result = 0;
    std::vector<std::unique_ptr<pipe::PipeMessage>> messages;

    const pipe::PipeMessage* Last(pipe::PipeMessageId id) const {
        const pipe::PipeMessage* found = nullptr;
        for (const auto& m : messages) {
            if (m->id == id) {
                found = m.get();
            }
        }
        return found;
    }
};

class RestoreJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!StorageServer::available()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        SetDatabaseSettings(&m_settings);
        ASSERT_TRUE(CheckStateDb());
        // One service for the suite: its start-up and its certificates took longer than most
        // cases. Each case plants versions of its own and reads only the requests it caused.
        if (!s_server) {
            s_server = std::make_unique<StorageServer>();
        }
        m_server = s_server.get();
        m_server->faults("[]");
        m_requestsBefore = m_server->requests().size();
        m_tls = test_support::TrustingAuthority(m_server->authority());
        m_work = m_root.path() / "work";
        fs::create_directories(m_work);
        // Other users reach what the tests give them below it.
        fs::permissions(m_root.path(), fs::perms(0755));
        fs::permissions(m_work, fs::perms(0755));
        m_keys.aes = RandomBytes(32, 1);
        m_keys.blowfish = {RandomBytes(56, 2), RandomBytes(16, 3)};
    }
    void TearDown() override {
        platform::clearInjectedFaults();
        SetDatabaseSettings(nullptr);
    }
    static void TearDownTestSuite() { s_server.reset(); }

    // The requests the storage service received since this case began.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines = m_server->requests();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(m_requestsBefore, lines.size())));
        return lines;
    }

    // Plants `plain` under `name`, enciphered with key `key` of `keys` (-1 AES); its version.
    std::int64_t PlantFile(const std::string& name, const std::string& plain, int key,
                           const RestoreKeys& keys) {
        const std::string stored =
            key == -1 ? Encipher(plain, *keys.aes, true, m_root.path() / "scratch")
                      : Encipher(plain, keys.blowfish[static_cast<std::size_t>(key)], false,
                                 m_root.path() / "scratch");
        return PlantStored(name, stored);
    }
    std::int64_t PlantStored(const std::string& name, const std::string& stored) {
        return Plant(*m_server, m_tls.get(), name, stored, m_root.path() / "scratch");
    }

    // What the manifest lists as the size of `plain` bytes stored with key `key` (-1 AES): the
    // stored size, padding included.
    static std::int64_t Stored(const std::string& plain, int key) {
        const std::int64_t block = key == -1 ? 16 : 8;
        return static_cast<std::int64_t>(plain.size()) / block * block + block;
    }

    RestoreFileEntry Entry(const std::string& name, const fs::path& target, std::int64_t size,
                           std::int64_t version, bool overwrite = true) {
        return RestoreFileEntry(wxString::FromUTF8(name), wxString::FromUTF8(target.string()), size,
                                overwrite, 0, 1600000000, version, 0, 0);
    }

    std::int64_t Queue(const std::vector<RestoreFileEntry>& files, uid_t requester = 0) {
        RestoreQueue queue;
        const std::int64_t id = queue.StartRequest("m-1", "alias", std::string(), requester);
        return queue.AddFiles(files, id);
    }

    RestoreDownloadsFactory Downloads() {
        const std::string uri = m_server->httpsUri();
        auto tls = m_tls;
        return [uri, tls] { return std::make_unique<test_support::TestDownloads>(uri, tls); };
    }

    // Runs the next pending request as an administrator's, with `keys`.
    Outcome RunNext(const RestoreKeys& keys, std::shared_ptr<LocalRestoreSource> local = {}) {
        return Run(std::make_unique<RestoreAgent>(NextRequest(keys), m_token, &m_pipe, Downloads(),
                                                  std::move(local)));
    }

    Outcome Run(std::unique_ptr<RestoreAgent> agent) {
        Outcome outcome;
        outcome.result = agent->Entry();
        while (auto message = m_pipe.Pop()) {
            if (auto* generic = dynamic_cast<pipe::PipeMessage*>(message.get())) {
                message.release();
                outcome.messages.emplace_back(generic);
            }
        }
        return outcome;
    }

    TempDataRoot m_root;
    MemoryDatabaseSettings m_settings;
    static inline std::unique_ptr<StorageServer> s_server;
    StorageServer* m_server = nullptr;
    std::size_t m_requestsBefore = 0;
    std::shared_ptr<SSL_CTX> m_tls;
    fs::path m_work;
    RestoreKeys m_keys;
    pipe::JobToken m_token;
    pipe::ThreadSafePipeMessageQueue m_pipe;
};

TEST_F(RestoreJobTest, NewestAndOlderVersionsComeBackToOriginAndElsewhere) {
    const std::string older = RandomBytes(3000, 10);
    const std::string newer = RandomBytes(kResumableSize + 5000, 11);
    const std::string legacy = RandomBytes(70000, 12);
    const std::int64_t v1 = PlantFile("/home/a/report.txt", older, -1, m_keys);
    const std::int64_t v2 = PlantFile("/home/a/report.txt", newer, -1, m_keys);
    // Stored with a legacy key: found by trying the job's other keys.
    const std::int64_t v3 = PlantFile("/home/a/old.dat", legacy, 1, m_keys);
    const std::int64_t v4 = PlantFile("/home/a/empty", std::string(), -1, m_keys);
    // Backup-time hashes of every version: taken on the way, or read again for the file whose
    // first key proved wrong.
    {
        BackupTimeHashDatabase hashes;
        std::vector<BackupTimeHashDatabase::Record> rows;
        for (const auto& [name, version, plain] : {std::tuple{"/home/a/report.txt", v1, older},
                                                   {"/home/a/report.txt", v2, newer},
                                                   {"/home/a/old.dat", v3, legacy},
                                                   {"/home/a/empty", v4, std::string()}}) {
            rows.push_back({wxString::FromUTF8(name), version,
                            wxString(test_support::Digest(plain, EVP_md5()))});
        }
        ASSERT_TRUE(hashes.AddHash(rows));
    }

    const fs::path origin = m_work / "origin";
    fs::create_directories(origin);
    writeWhole(origin / "report.txt", "what the file holds now");
    const fs::path other = m_work / "other" / "deeper";
    const std::int64_t id =
        Queue({Entry("/home/a/report.txt", origin / "report.txt", Stored(newer, -1), v2),
               Entry("/home/a/report.txt", other / "report.txt", Stored(older, -1), v1),
               Entry("/home/a/old.dat", origin / "old.dat", Stored(legacy, 1), v3),
               Entry("/home/a/empty", origin / "empty", Stored("", -1), v4)});

    const Outcome outcome = RunNext(m_keys);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Sha256(readWhole(origin / "report.txt")), Sha256(newer));
    EXPECT_EQ(Sha256(readWhole(other / "report.txt")), Sha256(older));
    EXPECT_EQ(Sha256(readWhole(origin / "old.dat")), Sha256(legacy));
    EXPECT_EQ(fs::file_size(origin / "empty"), 0u);
    EXPECT_TRUE(PartFiles(origin).empty());
    EXPECT_TRUE(PartFiles(other).empty());
    struct stat st {};
    ASSERT_EQ(::stat((origin / "report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);

    ASSERT_FALSE(outcome.messages.empty());
    EXPECT_EQ(outcome.messages.front()->id, pipe::PipeMessageId::QM_BEGIN_RESTORE);
    const pipe::PipeMessage* size = outcome.Last(pipe::PipeMessageId::QM_RESTORE_SIZE);
    ASSERT_NE(size, nullptr);
    const auto total = static_cast<std::uint64_t>(Stored(newer, -1) + Stored(older, -1) +
                                                  Stored(legacy, 1) + Stored("", -1));
    EXPECT_EQ(size->value, total);
    EXPECT_EQ(size->int2, 4u);
    const pipe::PipeMessage* finish = outcome.Last(pipe::PipeMessageId::QM_FINISH_RESTORE);
    ASSERT_NE(finish, nullptr);
    EXPECT_EQ(finish->int1, 0u);
    EXPECT_EQ(finish->value, total);
    EXPECT_EQ(finish->int2, 4u);
    int result = -1;
    RestoreQueue queue;
    EXPECT_TRUE(queue.CheckRestoreStatus(id, result));
    EXPECT_EQ(result, 0);
}

// A local store's plain copy of every version asked for: one file; the job thread's nice value
// when it was asked.
struct PlainLocalFile : LocalRestoreSource {
    fs::path file;
    int nice = -100;
    static std::shared_ptr<PlainLocalFile> Holding(const fs::path& file, const std::string& plain) {
        auto local = std::make_shared<PlainLocalFile>();
        local->file = file;
        writeWhole(file, plain);
        return local;
    }
    Veltan::Stream::ptr Open(const RestoreFileEntry&) override {
        nice = platform::getThreadNice();
        return std::make_shared<Veltan::FileStream>(file.string(), Veltan::FileStream::READ,
                                                    Veltan::FileStream::OPEN_EXISTING);
    }
};

// A local store holding the version gives its plain content, whose length pads to the stored
// size the manifest lists; nothing is fetched from the storage service.
TEST_F(RestoreJobTest, AVersionTheLocalStoreHoldsComesFromThere) {
    const std::string plain = RandomBytes(5000, 90);
    auto local = PlainLocalFile::Holding(m_root.path() / "held-locally", plain);
    const fs::path target = m_work / "local" / "f.bin";
    Queue({Entry("/home/a/local.bin", target, Stored(plain, -1), 1234)});
    const Outcome outcome = RunNext(m_keys, local);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Sha256(readWhole(target)), Sha256(plain));
    for (const std::string& line : Requests()) {
        EXPECT_EQ(line.find("local.bin"), std::string::npos) << line;
    }
}

// The job's thread, which runs the downloads, runs at normal priority while the service's
// other threads stay in the background, and goes back to its own priority when the job ends.
TEST_F(RestoreJobTest, TheJobsThreadRunsAtNormalPriorityUntilItEnds) {
    const std::string plain = RandomBytes(3000, 91);
    auto local = PlainLocalFile::Holding(m_root.path() / "held-locally", plain);
    const fs::path target = m_work / "priority" / "f.bin";
    Queue({Entry("/home/a/priority.bin", target, Stored(plain, -1), 1234)});
    int expected = -100;
    int after = -100;
    Outcome outcome;
    std::thread([&] {
        // The service's background priority; a raise is refused without the privilege, and
        // the job then runs at the priority it was given.
        ASSERT_TRUE(platform::setThreadNice(5));
        expected = platform::setThreadNice(4) ? 0 : 5;
        ASSERT_TRUE(platform::setThreadNice(5));
        outcome = RunNext(m_keys, local);
        after = platform::getThreadNice();
    }).join();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Sha256(readWhole(target)), Sha256(plain));
    EXPECT_EQ(local->nice, expected);
    EXPECT_EQ(after, 5);
}

TEST_F(RestoreJobTest, NoFittingKeyOrDamagedDataFailsAndLeavesTheTargetAlone) {
    struct Case {
        const char* what;
        std::size_t size;
        std::function<std::string(std::string stored)> damage;
        RestoreKeys keys;
        bool recordHash;
    };
    RestoreKeys other;
    other.blowfish = {RandomBytes(56, 40)};
    const std::vector<Case> cases = {
        {"a key the job does not hold", 5000, [](std::string s) { return s; }, other, false},
        {"the last block damaged", kResumableSize + 100,
         [](std::string s) {
             s.back() ^= 0x5a;
             return s;
         },
         m_keys, false},
        {"a middle chunk damaged, caught by the backup-time hash", 20000,
         [](std::string s) {
             s[s.size() / 2] ^= 0x01;
             return s;
         },
         m_keys, true},
        {"the object cut short", 9000, [](std::string s) { return s.substr(0, s.size() - 4096); },
         m_keys, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "/d/f" + std::to_string(n);
        const std::string plain = RandomBytes(c.size, 50 + n);
        const std::string stored =
            c.damage(Encipher(plain, *m_keys.aes, true, m_root.path() / "scratch"));
        const std::int64_t version = PlantStored(name, stored);
        if (c.recordHash) {
            BackupTimeHashDatabase hashes;
            ASSERT_TRUE(hashes.AddHash({{wxString::FromUTF8(name), version,
                                         wxString(test_support::Digest(plain, EVP_md5()))}}));
        }
        const fs::path folder = m_work / ("t" + std::to_string(n++));
        fs::create_directories(folder);
        writeWhole(folder / "t.txt", "kept");
        Queue({Entry(name, folder / "t.txt", Stored(plain, -1), version)});
        const Outcome outcome = RunNext(c.keys);
        EXPECT_EQ(outcome.result, kRestoreDecryptFailed);
        EXPECT_EQ(readWhole(folder / "t.txt"), "kept");
        EXPECT_EQ(testing_support::folderEntries(folder), std::vector<std::string>{"t.txt"});
    }
}

TEST_F(RestoreJobTest, FullDiskFailsWithoutTouchingTheTarget) {
    const std::string big = RandomBytes(kResumableSize * 2, 60);
    const std::string small = RandomBytes(5000, 62);
    const std::int64_t bigVersion = PlantFile("/d/big", big, -1, m_keys);
    const std::int64_t smallVersion = PlantFile("/d/small", small, -1, m_keys);
    // "FlushFileBuffers": the flushes that make whole files durable before they take their
    // names, the file system's and then the file's own (a disk that fails both). A failed
    // write or flush keeps a resumable part for the next run; a failed reservation, or a file
    // too small to resume, leaves none.
    const struct Case {
        const char* call;
        bool resumable;
        std::size_t parts;
        unsigned failures = 1;
    } cases[] = {{"SetEndOfFile", true, 0},
                 {"WriteFile", true, 1},
                 {"FlushFileBuffers", true, 1, 2},
                 {"WriteFile", false, 0},
                 {"FlushFileBuffers", false, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.resumable ? " resumable" : " small"));
        const std::string& plain = c.resumable ? big : small;
        const std::string name = c.resumable ? "/d/big" : "/d/small";
        const fs::path folder = m_work / (std::string(c.call) + (c.resumable ? "-big" : "-small"));
        fs::create_directories(folder);
        writeWhole(folder / "f", "kept");
        Queue({Entry(name, folder / "f", Stored(plain, -1),
                     c.resumable ? bigVersion : smallVersion)});
        platform::injectFault(c.call, platform::ERROR_DISK_FULL, c.failures);
        const Outcome outcome = RunNext(m_keys);
        platform::clearInjectedFaults();
        EXPECT_EQ(outcome.result, kDiskFull);
        EXPECT_EQ(readWhole(folder / "f"), "kept");
        EXPECT_EQ(PartFiles(folder).size(), c.parts);
    }
}

// A batch of whole files is made durable by one flush of their file system where that flush
// reaches the disk. When it fails, the write-back that failed may be any program's: each file's
// own flush tells, and only a file whose own flush fails is lost, its target untouched.
TEST_F(RestoreJobTest, AFailedFileSystemFlushFailsOnlyTheFilesWhoseOwnFlushFails) {
    writeWhole(m_work / "probe", "x");
    const int probe = platform::TargetFolder::open(m_work.string(), false).openForReading("probe");
    ASSERT_GE(probe, 0);
    platform::FileSystemFacts facts;
    ASSERT_TRUE(platform::fileSystemOf(probe, &facts));
    platform::closeFile(probe);
    // Where the file system's flush does not reach the disk, each file has only its own.
    const unsigned systemFlushes = facts.flushesWhole ? 1 : 0;
    std::vector<std::string> plains;
    std::vector<std::int64_t> versions;
    for (int i = 0; i < 3; ++i) {
        plains.push_back(RandomBytes(3000 + i, 70 + i));
        versions.push_back(PlantFile("/d/flush" + std::to_string(i), plains.back(), -1, m_keys));
    }
    for (const unsigned failures : {1u, 2u}) {
        SCOPED_TRACE(failures);
        const fs::path folder = m_work / ("flush" + std::to_string(failures));
        fs::create_directories(folder);
        std::vector<RestoreFileEntry> entries;
        for (int i = 0; i < 3; ++i) {
            const fs::path target = folder / ("f" + std::to_string(i));
            writeWhole(target, "kept");
            entries.push_back(
                Entry("/d/flush" + std::to_string(i), target, Stored(plains[i], -1), versions[i]));
        }
        Queue(entries);
        platform::injectFault("FlushFileBuffers", platform::ERROR_DISK_FULL, failures);
        const Outcome outcome = RunNext(m_keys);
        platform::clearInjectedFaults();
        const unsigned lost = failures - systemFlushes;
        EXPECT_EQ(outcome.result, lost == 0 ? 0 : kDiskFull);
        unsigned kept = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string content = readWhole(folder / ("f" + std::to_string(i)));
            if (content == "kept") {
                ++kept;
            } else {
                EXPECT_EQ(Sha256(content), Sha256(plains[i]));
            }
        }
        EXPECT_EQ(kept, lost);
        EXPECT_TRUE(PartFiles(folder).empty());
    }
}

// The first key proving wrong, the key that fits is found on the stored last chunk and the
// file comes back whole whether it fits one copy buffer, takes several, or is large enough to
// keep resume points; the backup-time hash is checked over the content that was kept.
TEST_F(RestoreJobTest, AFileOfALegacyKeyComesBackWholeAtEverySize) {
    for (const std::size_t size : {std::size_t{70000}, std::size_t{400000},
                                   static_cast<std::size_t>(kResumableSize + 70000)}) {
        SCOPED_TRACE(size);
        const std::string name = "/d/legacy" + std::to_string(size);
        const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
        const std::int64_t version = PlantFile(name, plain, 1, m_keys);
        BackupTimeHashDatabase hashes;
        ASSERT_TRUE(hashes.AddHash({{wxString::FromUTF8(name), version,
                                     wxString(test_support::Digest(plain, EVP_md5()))}}));
        const fs::path folder = m_work / ("legacy" + std::to_string(size));
        Queue({Entry(name, folder / "f", Stored(plain, 1), version)});
        const Outcome outcome = RunNext(m_keys);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(Sha256(readWhole(folder / "f")), Sha256(plain));
        EXPECT_TRUE(PartFiles(folder).empty());
    }
}

// A request mixing files of two legacy keys: each file that finds its own key keeps it, though
// the files beside it find the other one meanwhile.
TEST_F(RestoreJobTest, FilesOfDifferentKeysInOneRequestEachKeepTheKeyTheyFound) {
    // Whole AES blocks stored (a multiple of 16): every file tries the AES key first.
    std::vector<std::string> plains;
    std::vector<RestoreFileEntry> entries;
    for (int i = 0; i < 64; ++i) {
        const int key = i % 2;
        plains.push_back(RandomBytes(3000, 200 + static_cast<unsigned>(i)));
        const std::string name = "/k/f" + std::to_string(i);
        const std::int64_t version = PlantFile(name, plains.back(), key, m_keys);
        ASSERT_EQ(Stored(plains.back(), key) % 16, 0);
        entries.push_back(
            Entry(name, m_work / "keys" / std::to_string(i), Stored(plains.back(), key), version));
    }
    Queue(entries);
    const Outcome outcome = RunNext(m_keys);
    EXPECT_EQ(outcome.result, 0);
    for (std::size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(readWhole(m_work / "keys" / std::to_string(i)), plains[i]) << i;
    }
}

// Bytes turned over to the key that fits are claimed by a resume row only once they are on the
// disk: with every flush failing, no row claims any byte, and the next run brings the file
// back whole from its start.
TEST_F(RestoreJobTest, KeyRecoveryClaimsTheTurnedOverBytesOnlyOnceFlushed) {
    const std::string plain = RandomBytes(9 * 1048576 + 1000, 90);
    const std::string name = "/d/recovered.bin";
    const std::int64_t version = PlantFile(name, plain, 1, m_keys);
    ASSERT_EQ(Stored(plain, 1) % 16, 0);  // the AES key is tried, and written, first
    const fs::path folder = m_work / "recovered";
    Queue({Entry(name, folder / "f", Stored(plain, 1), version)});
    platform::injectFault("FlushFileBuffers", platform::ERROR_DISK_FULL, 1000);
    const Outcome failed = RunNext(m_keys);
    platform::clearInjectedFaults();
    EXPECT_NE(failed.result, 0);
    {
        ResumeDatabase resume;
        wxString part;
        int key = 0;
        std::int64_t offset = 0;
        if (resume.GetRestoreInfo(wxString::FromUTF8(name), version, Stored(plain, 1), part, key,
                                  offset)) {
            EXPECT_EQ(offset, 0) << "a row claims bytes never flushed, under key " << key;
        }
    }
    // Asked again, as a user does after a failure.
    Queue({Entry(name, folder / "f", Stored(plain, 1), version)});
    const Outcome outcome = RunNext(m_keys);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Sha256(readWhole(folder / "f")), Sha256(plain));
    EXPECT_TRUE(PartFiles(folder).empty());
}

// Names up to the longest a folder entry takes come back: the part file's name is cut to fit,
// on a whole character, and a part file left by a failed run is taken up again from its resume
// point.
TEST_F(RestoreJobTest, NamesUpToTheLongestComeBackAndResume) {
    struct Case {
        std::string name;
        std::size_t size;
    };
    // 255 bytes: the cut for the part name falls inside the two bytes of "é".
    const std::vector<Case> cases = {
        {std::string(250, 'n'), 3000},
        {std::string(243, 'a') + "\xc3\xa9" + std::string(10, 'z'), 8 * 1048576 + 70000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string name = "/long/" + std::to_string(n);
        const std::string plain = RandomBytes(c.size, 70 + static_cast<unsigned>(n));
        const std::int64_t version = PlantFile(name, plain, -1, m_keys);
        const fs::path folder = m_work / ("long" + std::to_string(n++));
        Queue({Entry(name, folder / c.name, Stored(plain, -1), version)});
        const bool resumable = static_cast<std::int64_t>(c.size) >= kResumableSize;
        std::size_t requestsBefore = 0;
        if (resumable) {
            // The file is whole but cannot take its name: its part file stays for the next run.
            platform::injectFault("MoveFileExW", platform::ERROR_ACCESS_DENIED, 1000);
            const Outcome failed = RunNext(m_keys);
            platform::clearInjectedFaults();
            EXPECT_EQ(failed.result, kRestoreWriteFailed);
            ASSERT_EQ(PartFiles(folder).size(), 1u);
            requestsBefore = m_server->requests().size();
            Queue({Entry(name, folder / c.name, Stored(plain, -1), version)});
        }
        const Outcome outcome = RunNext(m_keys);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(Sha256(readWhole(folder / c.name)), Sha256(plain));
        EXPECT_TRUE(PartFiles(folder).empty());
        if (resumable) {
            const std::vector<std::string> requests = m_server->requests();
            bool ranged = false;
            for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
                ranged = ranged ||
                         requests[i].find("\"Range\": \"bytes=8388608-\"") != std::string::npos;
            }
            EXPECT_TRUE(ranged) << "the second run did not resume at its resume point";
        }
    }
}

// A storage service that stops answering holds no stop: the job's stop aborts the download it
// waits on, the job ends as stopped, and nothing is asked again (the test's connection gives up
// a read after 30 s: without the stop the download would be tried again). Only downloads are
// counted: the planting's upload names the file too, and counting it stopped the job at a
// moment of its own, before or after its download was asked.
TEST_F(RestoreJobTest, AStopEndsADownloadThatWaitsOnTheNetwork) {
    const std::string plain = RandomBytes(300000, 95);
    const std::string name = "/d/stalled.bin";
    const std::int64_t version = PlantFile(name, plain, -1, m_keys);
    const fs::path folder = m_work / "stalled";
    fs::create_directories(folder);
    writeWhole(folder / "t", "kept");
    Queue({Entry(name, folder / "t", Stored(plain, -1), version)});
    m_server->faults(R"([{"method": "GET", "path": "stalled.bin", "stall_after": 0}])");
    const auto asked = [&] {
        std::size_t count = 0;
        for (const std::string& line : Requests()) {
            count += line.find(R"("method": "GET")") != std::string::npos &&
                             line.find("stalled.bin") != std::string::npos
                         ? 1
                         : 0;
        }
        return count;
    };
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m_server->root().c_str(), IN_MODIFY | IN_CREATE), 0);

    pipe::JobToken token;
    ASSERT_TRUE(token.TryTake());
    RestoreAgent agent(NextRequest(m_keys), token, &m_pipe, Downloads());
    agent.Run();
    // Stops the job once the service has the request it will not answer.
    while (asked() == 0) {
        pollfd fds{watch, POLLIN, 0};
        ASSERT_GT(::poll(&fds, 1, 120000), 0) << "the download never reached the service";
        char events[4096];
        ASSERT_GE(::read(watch, events, sizeof events), 0);
    }
    ::close(watch);
    agent.SetStopCode(pipe::kDefaultStopCode);
    agent.RequestStop();
    agent.Wait();
    m_server->faults("[]");
    EXPECT_EQ(agent.Result(), kRestoreCancelled);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(readWhole(folder / "t"), "kept");
    EXPECT_TRUE(PartFiles(folder).empty());
}

// Downloads are written a whole copy buffer (256 KiB) at a time and the last, part-filled one
// with the file's flush: files ending on either side of a buffer's end, exactly at it, or
// empty come back whole, their backup-time hash taken over every piece.
TEST_F(RestoreJobTest, FilesEndingAroundTheCopyBufferComeBackWholeAndChecked) {
    constexpr std::size_t kBuffer = 256 * 1024;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBuffer - 4097, kBuffer - 4096,
                                   kBuffer, kBuffer + 1, 2 * kBuffer}) {
        SCOPED_TRACE(size);
        const std::string name = "/d/edge" + std::to_string(size);
        const std::string plain = RandomBytes(size, static_cast<unsigned>(size + 7));
        const std::int64_t version = PlantFile(name, plain, -1, m_keys);
        BackupTimeHashDatabase hashes;
        ASSERT_TRUE(hashes.AddHash({{wxString::FromUTF8(name), version,
                                     wxString(test_support::Digest(plain, EVP_md5()))}}));
        const fs::path folder = m_work / ("edge" + std::to_string(size));
        Queue({Entry(name, folder / "f", Stored(plain, -1), version)});
        const Outcome outcome = RunNext(m_keys);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(Sha256(readWhole(folder / "f")), Sha256(plain));
        EXPECT_TRUE(PartFiles(folder).empty());
    }
}

// The stored attributes carry the read-only bit and no mode: a restored file is its owner's
// alone, without write permission when it was read-only, whatever stood at its place before
// (an open or set-id file there gives it nothing).
TEST_F(RestoreJobTest, RestoredFilesAreNeverMoreOpenThanTheirOwnersAlone) {
    struct Case {
        const char* name;
        int attributes;
        std::optional<unsigned> before;  // mode of a file at the target, replaced
        unsigned expected;
    };
    const Case cases[] = {
        {"plain", 0, std::nullopt, 0600},
        {"readonly", 0x1, std::nullopt, 0400},
        {"over-open", 0x20, 0755, 0600},
        {"over-setid", 0, 06775, 0600},
        {"over-sticky-readonly", 0x1, 01777, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("/modes/") + c.name;
        const std::string plain = RandomBytes(5000, 33);
        const std::int64_t version = PlantFile(name, plain, -1, m_keys);
        const fs::path folder = m_work / "modes";
        fs::create_directories(folder);
        const fs::path target = folder / c.name;
        if (c.before) {
            writeWhole(target, "before");
            ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
        }
        RestoreFileEntry entry = Entry(name, target, Stored(plain, -1), version);
        entry.attributes = c.attributes;
        Queue({entry});
        EXPECT_EQ(RunNext(m_keys).result, 0);
        EXPECT_EQ(Sha256(readWhole(target)), Sha256(plain));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
    }
}

TEST_F(RestoreJobTest, ANameThatCannotBeTakenLeavesTheTargetAndNoStrayPart) {
    // Part files are closed once durable, before they take their names: a failed rename still
    // removes one, unless it is kept for resuming.
    struct Case {
        std::size_t size;
        std::size_t parts;
    };
    for (const Case c : {Case{3000, 0}, Case{kResumableSize * 2, 1}}) {
        SCOPED_TRACE(c.size);
        const std::string name = "/d/n" + std::to_string(c.size);
        const std::string plain = RandomBytes(c.size, 61);
        const std::int64_t version = PlantFile(name, plain, -1, m_keys);
        const fs::path folder = m_work / ("n" + std::to_string(c.size));
        fs::create_directories(folder);
        writeWhole(folder / "t", "kept");
        Queue({Entry(name, folder / "t", Stored(plain, -1), version)});
        platform::injectFault("MoveFileExW", platform::ERROR_ACCESS_DENIED, 1000);
        const Outcome outcome = RunNext(m_keys);
        platform::clearInjectedFaults();
        EXPECT_EQ(outcome.result, kRestoreWriteFailed);
        EXPECT_EQ(readWhole(folder / "t"), "kept");
        EXPECT_EQ(PartFiles(folder).size(), c.parts);
    }
}

TEST_F(RestoreJobTest, ManyFilesComeBackWholeAndEachIsRecorded) {
    // More files than one flush takes at once, sharing a few stored versions.
    std::vector<std::string> plains;
    std::vector<std::int64_t> versions;
    for (int i = 0; i < 3; ++i) {
        plains.push_back(RandomBytes(static_cast<std::size_t>(100 + 3000 * i), 80 + i));
        versions.push_back(PlantFile("/m/f" + std::to_string(i), plains.back(), -1, m_keys));
    }
    constexpr int kFiles = 300;
    std::vector<RestoreFileEntry> entries;
    std::uint64_t expectedBytes = 0;
    for (int n = 0; n < kFiles; ++n) {
        const std::size_t i = static_cast<std::size_t>(n % 3);
        expectedBytes += plains[i].size();
        entries.push_back(Entry("/m/f" + std::to_string(i),
                                m_work / "many" / std::to_string(n % 7) / std::to_string(n),
                                Stored(plains[i], -1), versions[i]));
    }
    const std::int64_t id = Queue(entries);
    const Outcome outcome = RunNext(m_keys);
    EXPECT_EQ(outcome.result, 0);
    for (int n = 0; n < kFiles; ++n) {
        const fs::path target = m_work / "many" / std::to_string(n % 7) / std::to_string(n);
        ASSERT_EQ(readWhole(target), plains[static_cast<std::size_t>(n % 3)]) << n;
    }
    for (int folder = 0; folder < 7; ++folder) {
        EXPECT_TRUE(PartFiles(m_work / "many" / std::to_string(folder)).empty());
    }
    // Files' ends come a batch at a time, each with the count so far; the bytes add up. The
    // first file is placed on its own, as soon as a request of one file would be.
    std::uint32_t progress = 0;
    std::uint64_t bytes = 0;
    for (const auto& message : outcome.messages) {
        if (message->id == pipe::PipeMessageId::QM_FINISH_RESTORE_FILE) {
            if (progress == 0) {
                EXPECT_EQ(message->int2, 1u) << "the first file waited for others";
            }
            EXPECT_GT(message->int2, progress);
            progress = message->int2;
        } else if (message->id == pipe::PipeMessageId::QM_RESTORE_DATA_PROCESSED) {
            bytes += message->value;
        }
    }
    EXPECT_EQ(progress, static_cast<std::uint32_t>(kFiles));
    EXPECT_EQ(bytes, expectedBytes);
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
    EXPECT_EQ(db.ExecuteScalar(wxString::Format("SELECT COUNT(*) FROM restore_files WHERE "
                                                "restore_id = %lld AND restore_time IS NOT NULL",
                                                static_cast<long long>(id))),
              kFiles);
}

TEST_F(RestoreJobTest, FilesOfMoreFoldersThanStayOpenComeBackInAnyOrder) {
    // The request's files go from folder to folder, through more folders than are kept open,
    // returning to folders closed meanwhile and to folders below others.
    const std::string plain = RandomBytes(700, 90);
    const std::int64_t version = PlantFile("/w/f", plain, -1, m_keys);
    constexpr int kFiles = 600;
    auto targetOf = [&](int n) {
        return m_work / "wide" / std::to_string(n % 7) / std::to_string(n % 140) /
               std::to_string(n);
    };
    std::vector<RestoreFileEntry> entries;
    for (int n = 0; n < kFiles; ++n) {
        entries.push_back(Entry("/w/f", targetOf(n), Stored(plain, -1), version));
    }
    Queue(entries);
    EXPECT_EQ(RunNext(m_keys).result, 0);
    for (int n = 0; n < kFiles; ++n) {
        ASSERT_EQ(readWhole(targetOf(n)), plain) << n;
        ASSERT_TRUE(PartFiles(targetOf(n).parent_path()).empty()) << n;
    }
}

TEST_F(RestoreJobTest, AFolderThatCannotBeMadeFailsOnlyItsOwnFiles) {
    // Folders are made ahead of their files, many in one go: one that cannot be made (a file or
    // a link where it should be) fails its own files only, and the folders made with it serve.
    const std::string plain = RandomBytes(500, 91);
    const std::int64_t version = PlantFile("/b/f", plain, -1, m_keys);
    const fs::path top = m_work / "blocked";
    fs::create_directories(top);
    writeWhole(top / "5", "a file where a folder is wanted");
    fs::create_directories(m_work / "outside");
    fs::create_directory_symlink(m_work / "outside", top / "9");
    constexpr int kFolders = 80;
    auto targetOf = [&](int n) {
        return top / std::to_string(n % kFolders) / "sub" / std::to_string(n);
    };
    std::vector<RestoreFileEntry> entries;
    for (int n = 0; n < 3 * kFolders; ++n) {
        entries.push_back(Entry("/b/f", targetOf(n), Stored(plain, -1), version));
    }
    Queue(entries);
    EXPECT_EQ(RunNext(m_keys).result, kRestoreDirectoryFailed);
    for (int n = 0; n < 3 * kFolders; ++n) {
        if (n % kFolders == 5 || n % kFolders == 9) {
            continue;
        }
        ASSERT_EQ(readWhole(targetOf(n)), plain) << n;
        ASSERT_TRUE(PartFiles(targetOf(n).parent_path()).empty()) << n;
    }
    EXPECT_EQ(readWhole(top / "5"), "a file where a folder is wanted");
    EXPECT_TRUE(fs::is_symlink(top / "9"));
    EXPECT_TRUE(testing_support::folderEntries(m_work / "outside").empty());
}

// The service runs as root here; the requester is another user.
TEST_F(RestoreJobTest, AUsersRestoreLandsOnlyWhereThatUserMayWriteAndFollowsNoLink) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act with another user's rights";
    }
    RestoreKeys builtIn;
    BlowfishKeySchedule schedule;
    MakeBuiltInBlowfishKey(schedule);
    builtIn.blowfish = {schedule.key};
    const std::string plain = RandomBytes(10000, 70);
    const std::int64_t version = PlantFile("/home/n/f", plain, 0, builtIn);

    const fs::path mine = m_work / "mine";  // the user's own folder
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    const fs::path rootOnly = m_work / "rootonly";  // readable, not writable by the user
    fs::create_directories(rootOnly);
    // Writable through root's group alone: the service's own groups open no door for a user.
    const fs::path rootGroup = m_work / "rootgroup";
    fs::create_directories(rootGroup);
    fs::permissions(rootGroup, fs::perms::owner_all | fs::perms::group_all);
    const fs::path elsewhere = m_work / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNobody), 0);
    fs::create_directory_symlink(elsewhere, m_work / "via-link");
    // A link the user planted where the target is, pointing at a file of root's.
    writeWhole(m_work / "secret", "root's");
    fs::create_symlink(m_work / "secret", mine / "linked");
    // A file of root's in the user's folder: only an administrator may replace it.
    writeWhole(mine / "roots.txt", "root's file");

    const std::int64_t size = Stored(plain, 0);
    Queue({Entry("/home/n/f", mine / "new.txt", size, version),
           Entry("/home/n/f", mine / "linked", size, version),
           Entry("/home/n/f", mine / "roots.txt", size, version),
           Entry("/home/n/f", rootOnly / "no.txt", size, version),
           Entry("/home/n/f", rootGroup / "no.txt", size, version),
           Entry("/home/n/f", m_work / "via-link" / "no.txt", size, version),
           Entry("/home/n/f", mine / "made" / "deeper" / "new.txt", size, version)},
          kNobody);
    pipe::ThreadSafePipeMessageQueue* pipeQueue = &m_pipe;
    std::unique_ptr<RestoreAgent> agent =
        CreateNextRestoreJob(m_token, pipeQueue, Downloads(), "sudo");
    ASSERT_NE(agent, nullptr);
    const Outcome outcome = Run(std::move(agent));
    EXPECT_NE(outcome.result, 0);

    struct stat st {};
    ASSERT_EQ(::stat((mine / "new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(Sha256(readWhole(mine / "new.txt")), Sha256(plain));
    // The link stays a link, what it points at is untouched, the restore lies beside.
    EXPECT_TRUE(fs::is_symlink(mine / "linked"));
    EXPECT_EQ(readWhole(m_work / "secret"), "root's");
    EXPECT_EQ(Sha256(readWhole(mine / "linked (1)")), Sha256(plain));
    EXPECT_EQ(readWhole(mine / "roots.txt"), "root's file");
    EXPECT_EQ(Sha256(readWhole(mine / "roots (1).txt")), Sha256(plain));
    EXPECT_TRUE(testing_support::folderEntries(rootOnly).empty());
    EXPECT_TRUE(testing_support::folderEntries(rootGroup).empty());
    EXPECT_TRUE(testing_support::folderEntries(elsewhere).empty());
    EXPECT_TRUE(PartFiles(mine).empty());
    // Folders made for the user are the user's, as the files in them.
    for (const fs::path& made : {mine / "made", mine / "made" / "deeper"}) {
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, kNobody) << made;
    }
    EXPECT_EQ(Sha256(readWhole(mine / "made" / "deeper" / "new.txt")), Sha256(plain));
}

// The service runs as root here; the requester is another user, who gets back only what that
// user may read where it was backed up from.
TEST_F(RestoreJobTest, AUsersRestoreOfFilesThatUserMayNotReadIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act with another user's rights";
    }
    RestoreKeys builtIn;
    BlowfishKeySchedule schedule;
    MakeBuiltInBlowfishKey(schedule);
    builtIn.blowfish = {schedule.key};
    const fs::path source = m_work / "source";
    fs::create_directories(source / "closed");
    fs::permissions(source / "closed", fs::perms::owner_all);
    struct Case {
        fs::path original;
        const char* content;  // null: gone from the disk since the backup
        fs::perms mode;
        bool restored;
    } cases[] = {
        // The first file is looked at before the job starts, the others after it.
        {source / "private.txt", "root's only", fs::perms(0600), false},
        {source / "open.txt", "anyone may read this", fs::perms(0644), true},
        {source / "closed" / "inside.txt", "in root's closed folder", fs::perms(0644), false},
        {source / "gone.txt", nullptr, {}, true},  // its folder is readable
        {source / "closed" / "gone.txt", nullptr, {}, false},
    };
    const fs::path mine = m_work / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    std::vector<RestoreFileEntry> files;
    std::uint64_t restorable = 0;
    int n = 0;
    for (const Case& c : cases) {
        const std::string plain = std::string("content of ") + c.original.string();
        const std::int64_t version = PlantFile(c.original.string(), plain, 0, builtIn);
        if (c.content != nullptr) {
            writeWhole(c.original, c.content);
            fs::permissions(c.original, c.mode);
        }
        files.push_back(
            Entry(c.original.string(), mine / std::to_string(n++), Stored(plain, 0), version));
        restorable += c.restored ? files.back().size : 0;
    }
    const std::int64_t id = Queue(files, kNobody);
    std::unique_ptr<RestoreAgent> agent =
        CreateNextRestoreJob(m_token, &m_pipe, Downloads(), "sudo");
    ASSERT_NE(agent, nullptr);
    const Outcome outcome = Run(std::move(agent));
    EXPECT_EQ(outcome.result, kRestoreAccessDenied);
    // The size last announced leaves the refused files out.
    const pipe::PipeMessage* size = outcome.Last(pipe::PipeMessageId::QM_RESTORE_SIZE);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->value, restorable);
    n = 0;
    for (const Case& c : cases) {
        const fs::path target = mine / std::to_string(n++);
        EXPECT_EQ(fs::exists(target), c.restored) << c.original;
        if (c.restored) {
            EXPECT_EQ(readWhole(target), std::string("content of ") + c.original.string());
        }
    }
    int result = 0;
    RestoreQueue queue;
    EXPECT_TRUE(queue.CheckRestoreStatus(id, result));
    EXPECT_EQ(result, kRestoreAccessDenied);
}

// A refused request does not hold up the one behind it.
TEST_F(RestoreJobTest, RequestsWithoutAKnownRequesterAreRefused) {
    const std::int64_t refused = Queue({Entry("/x", m_work / "x", 1, 1)});
    const std::int64_t next = Queue({Entry("/y", m_work / "y", 1, 1)});
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
    db.ExecuteUpdate(
        wxString::Format("UPDATE restores SET requester = NULL WHERE restore_id = %lld",
                         static_cast<long long>(refused)));
    db.Close();
    const std::unique_ptr<RestoreAgent> agent =
        CreateNextRestoreJob(m_token, &m_pipe, Downloads(), "sudo");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->RequestId(), next);
    int result = 0;
    RestoreQueue queue;
    EXPECT_TRUE(queue.CheckRestoreStatus(refused, result));
    EXPECT_EQ(result, kRestoreAccessDenied);
    EXPECT_TRUE(queue.MarkRestoreComplete(next, 0));
    EXPECT_EQ(CreateNextRestoreJob(m_token, &m_pipe, Downloads(), "sudo"), nullptr);
}

// The restores thread keeps its queue open while the job runs: looking for a pending request
// must leave no read lock behind, or the job could not record its outcome.
TEST_F(RestoreJobTest, LookingForPendingRequestsLeavesTheQueueWritable) {
    const std::int64_t id = Queue({Entry("/x", m_work / "x", 1, 1)});
    SetStoreBusyTimeout(200);
    RestoreQueue watcher;
    ASSERT_TRUE(watcher.HasPendingRestore());
    RestoreQueue job;
    EXPECT_TRUE(job.MarkRestoreComplete(id, 0));
    SetStoreBusyTimeout(60000);
}

TEST_F(RestoreJobTest, QueuedKeysSurviveARestartSealed) {
    InstallRestoreKeyProtection();
    RestoreQueue first;
    const std::int64_t id = first.StartRequest("m", "a", "the request's key", 0);
    ASSERT_GT(first.AddFiles({Entry("/x", m_work / "x", 1, 1)}, id), 0);
    // A new start of the service: nothing held in memory, the protection installed anew.
    SetRestoreKeyProtection({});
    InstallRestoreKeyProtection();
    RestoreQueue after;
    std::vector<RestoreFileEntry> files;
    wxString machine;
    std::string key;
    std::int64_t taken = 0;
    int internal = 0;
    ASSERT_TRUE(after.GetNextRequest(files, machine, key, taken, internal));
    EXPECT_EQ(key, "the request's key");
    EXPECT_EQ(readWhole(DataFilePath("state.dat")).find("the request's key"), std::string::npos);
    SetRestoreKeyProtection({});
}

TEST_F(RestoreJobTest, KilledMidFileResumesFromItsPartFile) {
    const std::string plain = RandomBytes(12 * 1048576 + 777, 80);
    const std::string name = "/d/large.bin";
    const std::int64_t version = PlantFile(name, plain, -1, m_keys);
    const fs::path folder = m_work / "resume";
    fs::create_directories(folder);
    Queue({Entry(name, folder / "large.bin", Stored(plain, -1), version)});
    {
        // A resumed file is checked whole, its earlier part read again.
        BackupTimeHashDatabase hashes;
        ASSERT_TRUE(hashes.AddHash({{wxString::FromUTF8(name), version,
                                     wxString(test_support::Digest(plain, EVP_md5()))}}));
    }
    m_server->faults(R"([{"method": "GET", "path": "/namedObjects/", "stall_after": 10485760}])");

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const fs::path resumeFile = DataFilePath("resume.dat");
    ASSERT_GE(::inotify_add_watch(watch, resumeFile.parent_path().c_str(), IN_MODIFY), 0);
    std::string keyHex;
    for (unsigned char c : *m_keys.aes) {
        static const char kHex[] = "0123456789abcdef";
        keyHex += kHex[c >> 4];
        keyHex += kHex[c & 15];
    }
    const pid_t child = testing_support::spawnProcess(
        {RESTORE_CHILD_PATH, m_server->httpsUri(), m_server->authority().string(), keyHex});
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    // Waits until the child has recorded a resume point past 8 MiB, then kills it.
    std::int64_t offset = 0;
    for (;;) {
        {
            ResumeDatabase resume;
            wxString part;
            int key = 0;
            std::int64_t found = 0;
            if (resume.GetRestoreInfo(wxString::FromUTF8(name), version, Stored(plain, -1), part,
                                      key, found) &&
                found >= 8 * 1048576) {
                offset = found;
                break;
            }
        }
        pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
        ASSERT_GT(::poll(fds, 2, -1), 0);
        ASSERT_FALSE(fds[1].revents & POLLIN) << "the child ended before its resume point";
        char events[4096];
        if ((fds[0].revents & POLLIN) != 0 && ::read(watch, events, sizeof events) < 0) {
            FAIL() << "inotify read failed";
        }
    }
    ::close(pidfd);
    ::close(watch);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(PartFiles(folder).size(), 1u);

    m_server->faults("[]");
    const Outcome outcome = RunNext(m_keys);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Sha256(readWhole(folder / "large.bin")), Sha256(plain));
    EXPECT_TRUE(PartFiles(folder).empty());
    bool ranged = false;
    for (const std::string& line : Requests()) {
        ranged = ranged || line.find("\"Range\": \"bytes=" + std::to_string(offset) + "-\"") !=
                               std::string::npos;
    }
    EXPECT_TRUE(ranged) << "the second run did not start at " << offset;
}

std::uint64_t g_restorePacerNow = 0;

std::uint64_t RestorePacerClock() {
    return g_restorePacerNow;
}

// A resumed file: its name goes at once, its offset is held as a message of its own (no rate
// sample), the bytes read are summed until the pace allows a report, and a stop ends the read.
TEST(RestoreFilterInputStream, NamesTheFileHoldsTheOffsetAndPacesTheBytes) {
    pipe::ThreadSafePipeMessageQueue queue;
    g_restorePacerNow = 1000;
    ProgressPacer pacer(&queue, pipe::PipeMessageId::QM_RESTORE_DATA_PROCESSED, &RestorePacerClock);
    const std::int32_t restored = 3;
    bool stop = false;
    RestoreFilterInputStream stream(std::make_shared<TextStream>(std::string(70000, 'x'), 65536),
                                    &pacer, "f.txt", 8192, 78192, &restored, [&] { return stop; });
    auto pop = [&queue] {
        auto message = std::unique_ptr<pipe::PipeMessageBase>(queue.Pop());
        auto* plain = dynamic_cast<pipe::PipeMessage*>(message.get());
        return plain == nullptr ? std::optional<pipe::PipeMessage>()
                                : std::optional<pipe::PipeMessage>(*plain);
    };
    std::string buffer(65536, '\0');
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 65536u);
    const auto begin = pop();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->id, pipe::PipeMessageId::QM_RESTORE_FILE);
    EXPECT_EQ(begin->text, "f.txt");
    EXPECT_EQ(begin->int2, 3u);
    EXPECT_FALSE(pop());
    EXPECT_EQ(stream.EndTime(), 0);

    g_restorePacerNow += ProgressPacer::kIntervalMs;
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 70000u - 65536u);
    const auto resumed = pop();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->id, pipe::PipeMessageId::QM_RESTORE_DATA_PROCESSED);
    EXPECT_EQ(resumed->value, 8192u);
    EXPECT_EQ(resumed->int2, 0u);
    const auto data = pop();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->value, 70000u);
    EXPECT_EQ(data->int2, ProgressPacer::kIntervalMs);
    EXPECT_NE(stream.EndTime(), 0);
    stop = true;
    EXPECT_THROW(stream.read(buffer.data(), buffer.size()), Veltan::OperationAbortedException);
}

// Deciphered data ends short of the stored size the job expects (its padding is gone): the
// end of the data ends the transfer's time, which starts before the first bytes arrive.
TEST(RestoreFilterInputStream, TheEndOfShorterDataEndsTheTransfer) {
    RestoreFilterInputStream stream(std::make_shared<TextStream>(std::string(70000, 'x'), 65536),
                                    nullptr, "f.txt", 0, 70008, nullptr, {});
    std::string buffer(65536, '\0');
    std::size_t total = 0;
    while (const std::size_t got = stream.read(buffer.data(), buffer.size())) {
        total += got;
    }
    EXPECT_EQ(total, 70000u);
    EXPECT_NE(stream.StartTime(), 0);
    EXPECT_NE(stream.EndTime(), 0);
    EXPECT_GE(stream.EndTime(), stream.StartTime());
}

}  // namespace
}  // namespace brelloc::restore
