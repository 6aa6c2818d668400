#include "service/upload/send_files_thread.h"

#include "service/upload/worker_threads.h"

#include <zlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "service/connect/qvl.h"

#include "platform/file.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "service/backup/backup_agent.h"
#include "service/db/file_states.h"
#include "service/db/resume_database.h"
#include "service/db/signature_store.h"
#include "service/db/sqlite_manifest.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/upload/backup_file.h"
#include "service/upload/minibackup_queue.h"
#include "service/upload/upload_fixture.h"
#include "testing/support/stream_testing.h"
#include "veltan/config.h"

namespace {

using brelloc::pipe::PipeMessageId;

class SendThreadTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        manifest = std::make_unique<SqliteManifest>(
            wxString::FromUTF8((m_root.path() / "manifest.test").string()), false, false, 0);
        ASSERT_TRUE(manifest->IsOpen());
    }

    // A connection as the job's: the owner's cancel event aborts its connections, so a stop
    // ends the uploads in flight.
    struct Plain : SendFilesThread::Connection {
        Plain(Veltan::IOManager& iom, const std::string& uri, SendFilesThread& owner)
            : ioManager(iom), cancel(owner.GetCancelEvent()) {
            Veltan::HTTP::RequestBrokerOptions options;
            options.ioManager = &iom;
            options.followRedirects = false;
            options.connectionsPerKey = 4;
            auto chain = Veltan::HTTP::createRequestBroker(options);
            storage = std::make_unique<Cobrin::HalvexClient>(
                Veltan::URI(uri), kContainer, true, chain.first,
                [](unsigned attempt) { return attempt <= 3; });
            std::weak_ptr<Veltan::HTTP::ConnectionCache> cache = chain.second;
            ioManager.registerEvent(cancel, [cache] {
                if (auto held = cache.lock()) {
                    held->abortAllConnections();
                }
            });
        }
        ~Plain() override { Shutdown(); }
        Cobrin::HalvexClient& Storage() override { return *storage; }
        void Shutdown() override {
            if (cancel != nullptr) {
                ioManager.unregisterEvent(cancel);
                cancel = nullptr;
            }
        }
        Veltan::IOManager& ioManager;
        platform::HANDLE cancel;
        std::unique_ptr<Cobrin::HalvexClient> storage;
    };

    // Runs a send thread over `queue` to its end; its result.
    int RunThread(MinibackupQueue& queue,
                  const std::function<void(SendFilesThread&)>& whileRunning = {}) {
        SendFilesThread::Job job;
        const std::string uri = server->httpUri();
        job.connect = [uri](Veltan::IOManager& iom, SendFilesThread& owner, int&) {
            return std::make_unique<Plain>(iom, uri, owner);
        };
        job.queue = &queue;
        job.manifest = manifest.get();
        job.pipeQueue = &pipe;
        job.history = &history;
        SendFilesThread thread(std::move(job));
        EXPECT_EQ(thread.Create(), wxTHREAD_NO_ERROR);
        EXPECT_EQ(thread.Run(), wxTHREAD_NO_ERROR);
        if (whileRunning) {
            whileRunning(thread);
        }
        thread.Wait();
        return thread.Result();
    }

    // Runs the prepare and send threads over `files` to their end; their result.
    // `adjust` sets more of the prepare thread's job.
    int BackUp(JobFiles& files, std::function<void(const wxString&)> compared = {},
               std::function<void(const wxString&)> opened = {},
               const std::function<void(PrepareFilesThread::Job&)>& adjust = {}) {
        PrepareFilesThread::Job prepare;
        prepare.files = &files;
        prepare.keys = keys;
        prepare.manifest = manifest.get();
        prepare.compared = std::move(compared);
        prepare.opened = std::move(opened);
        if (adjust) {
            adjust(prepare);
        }
        SendFilesThread::Job send;
        const std::string uri = server->httpUri();
        send.connect = [uri](Veltan::IOManager& iom, SendFilesThread& owner, int&) {
            return std::make_unique<Plain>(iom, uri, owner);
        };
        send.manifest = manifest.get();
        send.history = &history;
        send.details = &files;
        return DoWorkerThreads(std::move(prepare), std::move(send), nullptr);
    }

    // Pops messages until `id` comes; false when the queue went quiet... never: it waits.
    void WaitFor(PipeMessageId id) {
        std::mutex mutex;
        std::condition_variable arrived;
        bool pending = false;
        pipe.SetNotify([&] {
            std::lock_guard lock(mutex);
            pending = true;
            arrived.notify_one();
        });
        for (;;) {
            {
                std::unique_lock lock(mutex);
                arrived.wait(lock, [&] { return pending; });
                pending = false;
            }
            while (auto message = pipe.Pop()) {
                if (message->MessageId() == static_cast<std::uint32_t>(id)) {
                    pipe.SetNotify(nullptr);
                    return;
                }
            }
        }
    }

    std::unique_ptr<SqliteManifest> manifest;
    brelloc::pipe::ThreadSafePipeMessageQueue pipe;
};

// Batches go up and are recorded: manifest rows, the stored files' states, the messages of a
// run in their order.
TEST_F(SendThreadTest, BatchesAreSentAndRecorded) {
    MinibackupQueue queue;
    std::vector<std::filesystem::path> paths;
    std::uint64_t stored = 0;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(Write("s" + std::to_string(i), testing_support::patterned(1000 * (i + 1))));
        auto file = Full(paths.back());
        stored += static_cast<std::uint64_t>(file->Entry().patchsize);
        queue.Add(std::move(file));
    }
    {
        FileStates states;
        states.SetStates({PathString(Name(paths[0]))}, 0, true);
    }
    queue.Put();
    queue.SetDone();
    EXPECT_EQ(RunThread(queue), 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(manifest->HasFile(Name(paths[i]))) << paths[i];
        EXPECT_EQ(Deciphered(paths[i]), testing_support::patterned(1000 * (i + 1)));
    }
    FileStates states;
    EXPECT_EQ(states.GetState(PathString(Name(paths[0]))), 1);
    std::vector<std::uint32_t> ids;
    // Progress is paced, but every file's end is told and the bytes add up to what was stored.
    std::uint64_t sentBytes = 0;
    int finished = 0;
    while (auto message = pipe.Pop()) {
        ids.push_back(message->MessageId());
        ASSERT_EQ(message->type, brelloc::pipe::PipeMessageType::PM_GENERIC);
        const auto& m = static_cast<const brelloc::pipe::PipeMessage&>(*message);
        if (m.id == PipeMessageId::QM_SEND_DATA_PROCESSED) {
            sentBytes += m.value;
        }
        finished += m.id == PipeMessageId::QM_FINISH_SEND_FILE ? 1 : 0;
    }
    EXPECT_EQ(sentBytes, stored);
    EXPECT_EQ(finished, 3);
    auto position = [&](PipeMessageId id) {
        return std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(id)) - ids.begin();
    };
    EXPECT_LT(position(PipeMessageId::QM_DELETING_HALVEX),
              position(PipeMessageId::QM_FINISH_DELETING_HALVEX));
    EXPECT_LT(position(PipeMessageId::QM_FINISH_DELETING_HALVEX),
              position(PipeMessageId::QM_UPDATING_DATABASE));
    EXPECT_LT(position(PipeMessageId::QM_UPDATING_DATABASE),
              position(PipeMessageId::QM_FINISH_UPDATING_DATABASE));
}

// Batches are recorded beside the uploads of the next one, yet each whole and in the order
// sent: after a run of several batches every file is in the manifest with its state, and the
// manifest's running hash is the storage service's own chain over the versions it stored.
TEST_F(SendThreadTest, SeveralBatchesAreAllRecordedInTheOrderSent) {
    constexpr int kBatches = 5;
    constexpr int kPerBatch = 4;
    std::vector<std::filesystem::path> paths;
    std::vector<PathString> names;
    for (int i = 0; i < kBatches * kPerBatch; ++i) {
        paths.push_back(Write("b" + std::to_string(i), testing_support::patterned(700 + 300 * i)));
        names.emplace_back(Name(paths.back()));
    }
    {
        FileStates states;
        states.SetStates(names, 0, true);
    }
    MinibackupQueue queue;
    EXPECT_EQ(RunThread(queue,
                        [&](SendFilesThread&) {
                            for (std::size_t i = 0; i < paths.size(); ++i) {
                                queue.Add(Full(paths[i]));
                                if ((i + 1) % kPerBatch == 0) {
                                    queue.Put();
                                }
                            }
                            queue.SetDone();
                        }),
              0);
    FileStates states;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_TRUE(manifest->HasFile(Name(paths[i])));
        EXPECT_EQ(states.GetState(names[i]), 1);
    }
    std::string served;
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        Veltan::HTTP::RequestBrokerOptions options;
        options.ioManager = &iom;
        options.followRedirects = false;
        Cobrin::HalvexClient storage(Veltan::URI(server->httpUri()), kContainer, true,
                                     Veltan::HTTP::createRequestBroker(options).first,
                                     [](unsigned attempt) { return attempt <= 3; });
        served = testing_support::readAll(*storage.getManifest());
    });
    const std::size_t at = served.find("_hash|");
    ASSERT_NE(at, std::string::npos) << served;
    EXPECT_EQ(std::string(manifest->GetHash().utf8_str()), served.substr(at + 6, 40));
}

// Files gone from disk are deleted on the service before any batch: a listed file gets a
// DELETE and a deletion version, one the manifest does not list gets no request, one the
// service no longer holds counts as deleted (and the manifest is fetched again next time).
TEST_F(SendThreadTest, DeletionPassDeletesListedFilesOnly) {
    const auto kept = Write("gone/listed", "listed");
    const auto unknown = Write("gone/unlisted", "x");
    const auto vanished = Write("gone/vanished", "v");
    std::vector<std::unique_ptr<PreparedFile>> first;
    first.push_back(Full(kept));
    first.push_back(Full(vanished));
    std::vector<PreparedFile*> sent;
    ASSERT_EQ(Send({first[0].get(), first[1].get()}, sent), EC_SUCCESS);
    ASSERT_TRUE(PreparedFile::AddToManifest(sent, *manifest));
    first.clear();
    // The service loses one object behind the client's back.
    std::filesystem::remove_all(server->root() / "objects" / std::to_string(kContainer) / [&] {
        std::string hex;
        for (unsigned char c : vanished.string()) {
            static const char* d = "0123456789abcdef";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        return hex;
    }());
    {
        FileStates states;
        states.SetStates(
            {PathString(Name(kept)), PathString(Name(unknown)), PathString(Name(vanished))}, 2,
            true);
    }
    StateSettings::SetRedownloadManifest(false);
    MinibackupQueue queue;
    queue.SetDone();
    EXPECT_EQ(RunThread(queue), 0);
    EXPECT_EQ(Requests({"\"DELETE\""}).size(), 2u);
    EXPECT_EQ(Requests({"\"DELETE\"", "unlisted"}).size(), 0u);
    EXPECT_TRUE(server->stored(kContainer, kept.string()).empty());
    auto latest = manifest->GetPatchInfo(nullptr, Name(kept), -1);
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->IsDeletion());
    FileStates states;
    for (const auto& p : {kept, unknown, vanished}) {
        EXPECT_EQ(states.GetState(PathString(Name(p))), FileStates::kUnknownState) << p;
    }
    EXPECT_TRUE(StateSettings::GetRedownloadManifest());
}

// At the end of a run, resume rows stay for files backed up whole or patched (states 0 and 1)
// and go for files the states do not know.
TEST_F(SendThreadTest, EndOfRunKeepsResumeRowsOfKnownFilesOnly) {
    const struct {
        const char* name;
        int state;  // -1: no state row
        bool kept;
    } files[] = {{"/r/whole", 0, true}, {"/r/patched", 1, true}, {"/r/unknown", -1, false}};
    {
        FileStates states;
        ResumeDatabase resume;
        for (const auto& f : files) {
            if (f.state >= 0) {
                ASSERT_TRUE(states.SetStates({PathString(f.name)}, f.state, false));
            }
            ASSERT_TRUE(resume.StoreBackupInfo(f.name, std::string(20, 'h'), "token"));
        }
    }
    MinibackupQueue queue;
    queue.SetDone();
    EXPECT_EQ(RunThread(queue), 0);
    ResumeDatabase resume;
    const wxArrayString left = resume.GetFileNames();
    for (const auto& f : files) {
        EXPECT_EQ(left.Index(f.name) != wxNOT_FOUND, f.kept) << f.name;
    }
}

// A stop while a batch is sent, its files one after another or side by side, each on a
// connection of its own: the run ends with -9, the files the storage service answered are
// recorded, and the one still waiting for its answer is neither recorded nor stored.
TEST_F(SendThreadTest, StopDuringABatchRecordsTheAnsweredFilesOnly) {
    for (const int depth : {1, 500}) {
        SCOPED_TRACE(depth);
        MinibackupQueue queue;
        std::vector<std::filesystem::path> paths;
        for (int i = 0; i < 4; ++i) {
            paths.push_back(Write(std::to_string(depth) + "/s" + std::to_string(i),
                                  testing_support::patterned(20000 + i)));
            queue.Add(Full(paths.back()));
        }
        queue.Put();
        queue.SetDone();
        SetOption("pipelinedepth", depth);
        // The last file's answer never comes before the stop; the others' come at once.
        server->faults(R"([{"method": "PUT", "path": "s3", "delay_ms": 600000}])");
        const int result = RunThread(queue, [&](SendFilesThread& thread) {
            WaitFor(PipeMessageId::QM_WAIT_ACK);
            thread.RequestCancel();
        });
        EXPECT_EQ(result, EC_CANCELLED);
        for (int i = 0; i < 4; ++i) {
            const bool answered = i != 3;
            EXPECT_EQ(manifest->HasFile(Name(paths[i])), answered) << i;
            EXPECT_EQ(server->stored(kContainer, paths[i].string()).empty(), !answered) << i;
        }
    }
}

}  // namespace

namespace {

// The prepare and send threads run together: a tree goes up end to end. Its files have no
// file-state row yet, and go up whole; one gone before its turn loses its entry.
TEST_F(SendThreadTest, WorkerThreadsBackUpATree) {
    JobFiles files;
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 20; ++i) {
        const std::size_t size = 1000 + 5000 * i;
        paths.push_back(Write("tree/" + std::to_string(i), testing_support::patterned(size)));
        HistoryDetailsEntry detail;
        detail.path = PathString(Name(paths.back()));
        detail.flags = 0x4;
        files.Put(detail);
        files.Queue(size + 16, detail.path);
    }
    const std::size_t gone = 17;
    std::filesystem::remove(paths[gone]);
    EXPECT_EQ(BackUp(files), 0);
    EXPECT_EQ(files.QueuedCount(), 0u);
    EXPECT_FALSE(files.Find(PathString(Name(paths[gone]))));
    EXPECT_FALSE(manifest->HasFile(Name(paths[gone])));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i == gone) {
            continue;
        }
        EXPECT_EQ(Deciphered(paths[i]), testing_support::patterned(1000 + 5000 * i)) << i;
        EXPECT_TRUE(manifest->HasFile(Name(paths[i])));
        // Prepared and sent, as the history records it.
        const auto detail = files.Find(PathString(Name(paths[i])));
        ASSERT_TRUE(detail) << i;
        EXPECT_EQ(detail->flags & 0x7u, 0x7u) << i;
    }
}

// A file whose volume has a snapshot is read there; one read live is not: the snapshot's time
// is asked only for the first (a live read's version is the time it is read), and the read
// path is given the option "openfile" as the batch read it.
TEST_F(SendThreadTest, SnapshotTimeIsAskedOnlyOfFilesReadFromTheSnapshot) {
    JobFiles files;
    const auto snapped = Write("vol/snapped", "as it was when the snapshot was taken");
    const auto live = Write("live/file", testing_support::patterned(5000));
    const auto copy = Write("snapshot/vol/snapped", "the snapshot's copy");
    for (const auto& path : {snapped, live}) {
        HistoryDetailsEntry detail;
        detail.path = PathString(Name(path));
        files.Put(detail);
        files.Queue(100, detail.path);
    }
    std::vector<wxString> timed;
    std::vector<bool> openFile;
    EXPECT_EQ(BackUp(files, {}, {},
                     [&](PrepareFilesThread::Job& job) {
                         job.readPath = [&](const wxString& path, bool open) {
                             openFile.push_back(open);
                             return path == Name(snapped) ? Name(copy) : path;
                         };
                         job.readPathTime = [&](const wxString& path) {
                             timed.push_back(path);
                             return std::uint64_t{133000000000000000};
                         };
                     }),
              0);
    EXPECT_EQ(Deciphered(snapped), "the snapshot's copy");
    EXPECT_EQ(Deciphered(live), testing_support::patterned(5000));
    EXPECT_EQ(timed, std::vector<wxString>{Name(snapped)});
    EXPECT_EQ(openFile, std::vector<bool>(2, OptionsSettings::GetOpenFile()));
}

// A writer changes a block of a file after its blocks were compared with its stored signature
// and before its patch: the patch's new signature must not claim that block, or no later backup
// would send it. The next backup finds it, and the stored version is the file byte for byte.
TEST_F(SendThreadTest, BlockWrittenDuringAPatchGoesUpWithTheNextBackup) {
    const std::size_t size = 4u << 20;
    std::string content = testing_support::patterned(size);
    const auto path = Write("patched.doc", content);
    auto write = [&](std::size_t at, const std::string& text) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        content.replace(at, text.size(), text);
    };
    auto backup = [&](std::function<void(const wxString&)> compared,
                      std::function<void(const wxString&)> opened = {}) {
        JobFiles files;
        HistoryDetailsEntry detail;
        detail.path = PathString(Name(path));
        detail.flags = 0x4;
        files.Put(detail);
        files.Queue(size + 16, detail.path);
        EXPECT_EQ(BackUp(files, std::move(compared), std::move(opened)), 0);
    };
    const PathString name(Name(path));
    FileStates states;
    // The file's state row, as the job's choice of files makes it.
    ASSERT_TRUE(states.SetStates({name}, 0, false));
    backup({});
    ASSERT_TRUE(Deciphered(path) == content);
    // What a patch starts from: the block signature, and the state of a file to patch.
    SignatureHeader header;
    wxMemoryBuffer digests;
    ASSERT_TRUE(ReadAdsSignature(name, states, header, digests));
    ASSERT_TRUE(states.SetStates({name}, 1, false));
    write(100000, "an edit the comparison finds");
    int patched = 0;
    backup([&](const wxString&) {
        ++patched;
        write(3000000, "an edit after the comparison");
    });
    ASSERT_EQ(patched, 1);
    ASSERT_TRUE(states.SetStates({name}, 1, false));
    backup({});
    // Compared whole, not printed: the file is 4 MiB.
    EXPECT_TRUE(Deciphered(path) == content);

    // A file in the patch state that grows once opened: the patch is of what the comparison
    // read, its size that read's, not the size the open file had.
    ASSERT_TRUE(states.SetStates({name}, 1, false));
    write(200000, "an edit before the open");
    backup({}, [&](const wxString&) {
        std::ofstream(path, std::ios::app | std::ios::binary) << std::string(10000, 'g');
        content += std::string(10000, 'g');
    });
    EXPECT_EQ(Deciphered(path).size(), content.size());
    EXPECT_TRUE(Deciphered(path) == content);
}

// The job's own files (its log above all, many megabytes after a large backup) are copied
// into their scratch file a piece at a time, the log packed into one zlib stream; empty and
// piece-sized inputs included.
TEST_F(SendThreadTest, JobFilesAreCopiedPackedOrAsTheyAre) {
    std::string log;
    for (int line = 0; log.size() < (5u << 20) / 2; ++line) {
        log += "line " + std::to_string(line * 7919 % 100003) + " of the service's log\n";
    }
    for (const std::string& text :
         {log, std::string(), std::string(PrepareFilesThread::kCopyPiece, 'x')}) {
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(std::to_string(text.size()) + (compress ? " packed" : " as it is"));
            platform::HANDLE handle =
                CreateScratchFile(Name(m_root.path() / "scratch"), std::string());
            ASSERT_NE(handle, platform::INVALID_HANDLE_VALUE);
            std::istringstream in(text);
            std::uint64_t size = 0;
            ASSERT_TRUE(PrepareFilesThread::CopyPacked(in, handle, compress, size));
            ASSERT_TRUE(RewindFile(handle));
            std::string stored(size + 1, '\0');
            platform::DWORD got = 0;
            ASSERT_TRUE(platform::ReadFile(
                handle, stored.data(), static_cast<platform::DWORD>(stored.size()), &got, nullptr));
            platform::CloseHandle(handle);
            ASSERT_EQ(got, size);
            stored.resize(got);
            if (!compress) {
                EXPECT_TRUE(stored == text);
                continue;
            }
            EXPECT_LT(stored.size(), text.size() / 4 + 64);
            std::string unpacked(text.size() + 1, '\0');
            uLongf length = unpacked.size();
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &length,
                                 reinterpret_cast<const Bytef*>(stored.data()), stored.size()),
                      Z_OK);
            unpacked.resize(length);
            EXPECT_TRUE(unpacked == text) << "came back as " << unpacked.size() << " bytes";
        }
    }
}

// A send thread that fails ends the job with its code and stops the preparation, which is
// blocked on a full queue (one file per batch) and would otherwise never end: a connection
// refused with a code ends with that code, an exception nothing inside handles with -252,
// whether it comes while connecting or in the middle of a batch.
TEST_F(SendThreadTest, FailingSendThreadStopsThePreparation) {
    struct Case {
        const char* what;
        int expected;
        std::function<std::unique_ptr<SendFilesThread::Connection>(Veltan::IOManager&, int&)>
            connect;
    };
    struct Throwing : SendFilesThread::Connection {
        Cobrin::HalvexClient& Storage() override { throw std::runtime_error("unexpected"); }
        void Shutdown() override {}
    };
    const std::vector<Case> cases = {
        {"refused", EC_SERVICE_UNAVAILABLE,
         [](Veltan::IOManager&, int& code) {
             code = EC_SERVICE_UNAVAILABLE;
             return std::unique_ptr<SendFilesThread::Connection>();
         }},
        {"throws while connecting", EC_UNEXPECTED_EXCEPTION,
         [](Veltan::IOManager&, int&) -> std::unique_ptr<SendFilesThread::Connection> {
             throw std::runtime_error("unexpected");
         }},
        {"throws in a batch", EC_UNEXPECTED_EXCEPTION,
         [](Veltan::IOManager&, int&) { return std::make_unique<Throwing>(); }},
    };
    auto perBatch = Veltan::Config::lookup<unsigned int>("minibackup.files", 1000u,
                                                         "Maximum number of files in a minibackup");
    const std::string saved = perBatch->toString();
    perBatch->fromString("1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobFiles files;
        for (int i = 0; i < 12; ++i) {
            HistoryDetailsEntry detail;
            detail.path = PathString(Name(Write("f" + std::to_string(i), "x")));
            files.Put(detail);
            files.Queue(100, detail.path);
        }
        PrepareFilesThread::Job prepare;
        prepare.files = &files;
        prepare.manifest = manifest.get();
        SendFilesThread::Job send;
        send.connect = [&c](Veltan::IOManager& iom, SendFilesThread&, int& code) {
            return c.connect(iom, code);
        };
        send.manifest = manifest.get();
        EXPECT_EQ(DoWorkerThreads(std::move(prepare), std::move(send), nullptr), c.expected);
        EXPECT_NE(files.QueuedCount(), 0u) << "the preparation went on to the end";
    }
    perBatch->fromString(saved);
    EXPECT_TRUE(Requests({"\"PUT\""}).empty());
}

}  // namespace

namespace {

TEST_F(SendThreadTest, HistoryTakesTheTransferStatistics) {
    TransferStatistics statistics;
    HistoryEntry entry;
    FillFromTransferStatistics(entry, statistics, -9);
    EXPECT_EQ(entry.result, -9);
    EXPECT_EQ(entry.rateOverTimeMin, 0);
    EXPECT_EQ(entry.rateOverTimeAvg, 0);
    statistics.lowestRate = 1000.7;
    statistics.highestRate = 9000.2;
    statistics.rateSum = 10001.9;
    statistics.rateSamples = 2;
    statistics.bytesSent = 12345;
    statistics.fastMobileBytesSent = 5;
    FillFromTransferStatistics(entry, statistics, 0);
    EXPECT_EQ(entry.rateOverTimeMin, 1000);
    EXPECT_EQ(entry.rateOverTimeMax, 9000);
    EXPECT_EQ(entry.rateOverTimeAvg, 5000);
    EXPECT_EQ(entry.totalBytesTransfered, 12345);
    EXPECT_EQ(entry.fastmobileBytesTransfered, 5);
}

// The daily progress report: nothing before its time; when due, a type-15 copy of the job's
// entry with the upload map's counts and the statistics, the next one a day later; a report the
// service does not take leaves it due. Asked to stop in its wait, the thread ends at once.
TEST_F(SendThreadTest, ProgressReportIsSentOnceADayWithTheUploadCountsSoFar) {
    HistoryEntry history;
    history.type = 1;
    JobFiles details;
    auto detail = [](const char* path, std::uint32_t flags, std::int64_t size, std::int64_t prepare,
                     std::int64_t send) {
        HistoryDetailsEntry d;
        d.path = PathString(wxString(path));
        d.flags = flags;
        d.fileSize = size;
        d.prepareTime = prepare;
        d.sendTime = send;
        return d;
    };
    details.Put(detail("/d/sent", 0x1 | 0x4 | 0x2, 100, 5, 7));
    details.Put(detail("/d/prepared", 0x1 | 0x4, 50, 3, 0));
    details.Put(detail("/d/waiting", 0, 10, 0, 0));
    TransferStatistics statistics;
    statistics.bytesSent = 1234;
    std::vector<std::shared_ptr<HistoryEntry>> sent;
    bool acknowledge = false;
    AdditionalBackupLogTransfer::Job job;
    job.history = &history;
    job.details = &details;
    job.statistics = [&] { return statistics; };
    job.send = [&](const std::shared_ptr<HistoryEntry>& entry) {
        sent.push_back(entry);
        return acknowledge;
    };
    AdditionalBackupLogTransfer reporter(job);
    StateSettings::SetNextProgressLogtransferTime(wxDateTime::Now() + wxTimeSpan::Hours(1));
    EXPECT_FALSE(reporter.ReportIfDue());
    EXPECT_TRUE(sent.empty());

    StateSettings::SetNextProgressLogtransferTime(wxDateTime::Now() - wxTimeSpan::Minutes(1));
    EXPECT_FALSE(reporter.ReportIfDue());  // not taken: still due
    EXPECT_EQ(sent.size(), 1u);
    acknowledge = true;
    EXPECT_TRUE(reporter.ReportIfDue());
    ASSERT_EQ(sent.size(), 2u);
    const HistoryEntry& report = *sent.back();
    EXPECT_EQ(report.type, 15);
    EXPECT_EQ(history.type, 1);
    EXPECT_EQ(report.filesEncoded, 2);
    EXPECT_EQ(report.sizeEncoded, 150);
    EXPECT_EQ(report.totalPrepareTime, 8);
    EXPECT_EQ(report.fullFilesEncoded, 2);
    EXPECT_EQ(report.fullSizeEncoded, 150);
    EXPECT_EQ(report.fullFilesNotSent, 1);
    EXPECT_EQ(report.fullSizeNotSent, 50);
    EXPECT_EQ(report.filesTransferred, 1);
    EXPECT_EQ(report.sizeTransferred, 100);
    EXPECT_EQ(report.totalSendTime, 7);
    EXPECT_EQ(report.totalBytesTransfered, 1234);
    EXPECT_GE((StateSettings::GetNextProgressLogtransferTime() - wxDateTime::Now()).GetHours(), 23);
    EXPECT_FALSE(reporter.ReportIfDue());
    EXPECT_EQ(sent.size(), 2u);

    job.periodMilliseconds = 3600 * 1000;
    AdditionalBackupLogTransfer waiting(job);
    ASSERT_EQ(waiting.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(waiting.Run(), wxTHREAD_NO_ERROR);
    waiting.Delete();
    EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
