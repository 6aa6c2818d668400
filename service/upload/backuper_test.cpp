#include "service/upload/backuper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <wx/buffer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "service/settings/statesettings.h"
#include "service/upload/held_bytes.h"
#include "service/upload/upload_fixture.h"
#include "service/upload/upload_log.h"

namespace {

std::string Edit(std::string data, std::size_t at, std::size_t length) {
    for (std::size_t i = at; i < at + length && i < data.size(); ++i) {
        data[i] = static_cast<char>(data[i] ^ 0x5A);
    }
    return data;
}

// Whether a descriptor of this process names `path` (still there or removed since).
bool OpenHere(const std::filesystem::path& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target == path.string() || target == path.string() + " (deleted)") {
            return true;
        }
    }
    return false;
}

std::vector<PreparedFile*> Pointers(const std::vector<std::unique_ptr<PreparedFile>>& files) {
    std::vector<PreparedFile*> out;
    for (const auto& f : files) {
        out.push_back(f.get());
    }
    return out;
}

// Every stored object, deciphered with the user's key, is its source byte for byte; the small
// ones are also deciphered block by block by `openssl enc`, the storage format's reference.
TEST_F(UploadTest, StoredObjectsDecipherToTheirSources) {
    const std::vector<std::size_t> sizes = {0, 16, 4095, 65536, 300000, 1300000};
    std::vector<std::filesystem::path> paths;
    std::vector<std::unique_ptr<PreparedFile>> prepared;
    for (std::size_t size : sizes) {
        paths.push_back(Write("tree/f" + std::to_string(size), testing_support::patterned(size)));
        prepared.push_back(Full(paths.back()));
        ASSERT_TRUE(prepared.back());
        EXPECT_EQ(prepared.back()->Entry().filesize,
                  static_cast<std::int64_t>(size + 16 - size % 16));
    }
    std::vector<PreparedFile*> sent;
    ASSERT_EQ(Send(Pointers(prepared), sent), EC_SUCCESS);
    EXPECT_EQ(sent.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(Deciphered(paths[i]), testing_support::patterned(sizes[i])) << paths[i];
        EXPECT_NE(prepared[i]->Entry().backuptime, 0u);
        // Sent, a file holds neither its open file nor its stream's buffers until the batch
        // is recorded.
        EXPECT_FALSE(prepared[i]->Data()) << paths[i];
    }
    const std::string stored = server->stored(kContainer, paths[2].string());
    const std::string hexKey = upload::Hex(keys.aes);
    std::string viaOpenssl;
    for (std::size_t at = 0, block = 0; at < stored.size(); at += 4096, ++block) {
        const std::string part = stored.substr(at, 4096);
        testing_support::writeWhole(files / "block", part);
        unsigned char iv[16];
        Cobrin::AesBlockIv(block, iv);
        viaOpenssl += testing_support::runCommand(
            "openssl enc -d -aes-256-cbc -nopad -K " + hexKey + " -iv " +
            upload::Hex(std::string(reinterpret_cast<char*>(iv), 16)) + " -in " +
            (files / "block").string());
    }
    EXPECT_EQ(viaOpenssl.substr(0, 4095), testing_support::patterned(4095));
    EXPECT_EQ(viaOpenssl.substr(4095), std::string(1, '\x01'));
}

// An edit of 1 MiB in the middle of a large file goes up as a patch of the changed blocks
// (and the padding's), and the storage service's reconstruction of the new version is exact.
TEST_F(UploadTest, EditedFileGoesUpAsAPatchOfItsChangedBlocks) {
    const std::size_t size = 16u << 20;
    const std::string before = testing_support::patterned(size);
    const auto path = Write("big.bin", before);
    auto first = Full(path);
    ASSERT_TRUE(first);
    std::vector<PreparedFile*> sent;
    ASSERT_EQ(Send({first.get()}, sent), EC_SUCCESS);
    const ManifestEntry baseline = first->Entry();
    first.reset();

    const std::size_t at = 8u << 20, length = 1u << 20;
    const std::string after = Edit(before, at, length);
    testing_support::writeWhole(path, after);
    std::set<std::uint64_t> blocks;
    for (std::uint64_t b = at / 4096; b < (at + length) / 4096; ++b) {
        blocks.insert(b);
    }
    auto patch = Patch(path, baseline, blocks);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->GetBaselineHash(), baseline.hash);
    sent.clear();
    ASSERT_EQ(Send({patch.get()}, sent), EC_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    const auto announced = Requests({"\"PUT\"", "X-Eventual-Patch-Length"});
    ASSERT_EQ(announced.size(), 1u);
    const std::string key = "\"X-Eventual-Patch-Length\": \"";
    const std::size_t from = announced[0].find(key) + key.size();
    const std::uint64_t patchLength = std::stoull(announced[0].substr(from));
    EXPECT_GE(patchLength, length);
    EXPECT_LT(patchLength, length + 4 * 4096 + 200);
    EXPECT_EQ(patch->Entry().patchsize, static_cast<std::int64_t>(length + 16));
    EXPECT_EQ(Deciphered(path), after);
}

// Data PUTs the service cuts are continued where the service stopped (an upload-status HEAD,
// then the rest with Content-Range), never sent again from the start, and the stored object is
// exact; the resume row goes once the file is stored.
TEST_F(UploadTest, CutUploadResumesWhereTheServiceStopped) {
    const std::string data = testing_support::patterned(3u << 20);
    const auto path = Write("resume.bin", data);
    server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": 1000000,
                        "count": 2}])");
    auto prepared = Full(path);
    ASSERT_TRUE(prepared);
    std::vector<PreparedFile*> sent;
    ASSERT_EQ(Send({prepared.get()}, sent, nullptr, 4, 3), EC_SUCCESS);
    EXPECT_EQ(Requests({"\"HEAD\"", "/partialObjects/"}).size(), 2u);
    const auto data_puts = Requests({"\"PUT\"", "/partialObjects/"});
    ASSERT_EQ(data_puts.size(), 3u);
    for (std::size_t i = 1; i < data_puts.size(); ++i) {
        EXPECT_NE(data_puts[i].find("\"Content-Range\": \"bytes "), std::string::npos);
        EXPECT_EQ(data_puts[i].find("\"Content-Range\": \"bytes 0-"), std::string::npos);
    }
    EXPECT_EQ(Deciphered(path), data);
    EXPECT_TRUE(resumeDb->GetResumeToken(Name(path), prepared->GetHash()).empty());
}

// A service that refuses every upload: files fail one by one and the fifth failure in a row
// stops the batch with the first error code.
TEST_F(UploadTest, RefusedUploadsStopTheBatchAfterFiveFailuresInARow) {
    server->faults(R"([{"method": "PUT", "status": 409, "count": 100}])");
    std::vector<std::unique_ptr<PreparedFile>> prepared;
    for (int i = 0; i < 7; ++i) {
        prepared.push_back(Full(Write("r" + std::to_string(i), "content " + std::to_string(i))));
        ASSERT_TRUE(prepared.back());
    }
    std::vector<PreparedFile*> sent;
    const BrellocErrorCode result = Send(Pointers(prepared), sent, nullptr, 1);
    EXPECT_NE(result, EC_SUCCESS);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Requests({"\"PUT\""}).size(), 5u);
}

// A file rewritten, grown or cut between its preparation and its upload: what was sent is not
// what was hashed, so the version is not recorded as stored and the next job sends the file
// whole.
TEST_F(UploadTest, FileChangedAfterPreparationIsNotRecordedAsStored) {
    const std::string data = testing_support::patterned(200000);
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
        {"rewritten",
         [](const std::string& path) {
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(1000);
             f.write("changed", 7);
         }},
        {"grew",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
         }},
        {"cut", [](const std::string& path) { std::filesystem::resize_file(path, 150000); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const auto path = Write(std::string("moving-") + name, data);
        auto prepared = Full(path);
        ASSERT_TRUE(prepared);
        ASSERT_FALSE(prepared->DataHeld());
        change(path);
        std::vector<PreparedFile*> sent;
        EXPECT_EQ(Send({prepared.get()}, sent), EC_OPEN_FILES_SKIPPED);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(prepared->Entry().backuptime, 0u);
        EXPECT_NE(prepared->Kind() & PreparedFile::kReset, 0);
    }
}

// A small file is read once: its stored bytes are held from the hash pass, so a rewrite after
// its preparation neither reaches its upload nor fails it; what goes up is what was hashed.
TEST_F(UploadTest, SmallFileGoesUpAsItWasHashed) {
    const auto path = Write("small.bin", testing_support::patterned(3000));
    auto prepared = Full(path);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->DataHeld());
    testing_support::writeWhole(path, "rewritten after the preparation");
    std::vector<PreparedFile*> sent;
    EXPECT_EQ(Send({prepared.get()}, sent), EC_SUCCESS);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(Deciphered(path), testing_support::patterned(3000));
}

// A file that grew after its attributes were read is not prepared from a mix of both.
TEST_F(UploadTest, FileGrowingWhileItIsPreparedIsSkipped) {
    const auto path = Write("growing.bin", testing_support::patterned(10000));
    PrepareInput input;
    ASSERT_TRUE(Open(path, input));
    testing_support::writeWhole(path, testing_support::patterned(20000));
    std::uint32_t checksum = 0;
    std::unique_ptr<PreparedFile> out;
    EXPECT_EQ(PrepareFull(input, checksum, out), EC_OPEN_FILES_SKIPPED);
    EXPECT_FALSE(out);
    platform::CloseHandle(input.handle);
}

// A file its upload reads again waits in the queue as the open file it was prepared from, not
// as a name: removed from its folder meanwhile, it still goes up as prepared. Whichever way it
// leaves (sent, released unsent, dropped), its file is closed.
TEST_F(UploadTest, QueuedFileHoldsItsOpenFileUntilItLeaves) {
    const std::string data = testing_support::patterned(200000);
    enum class Leaves { sent, released, dropped };
    for (Leaves leaves : {Leaves::sent, Leaves::released, Leaves::dropped}) {
        const auto path = Write("queued" + std::to_string(static_cast<int>(leaves)), data);
        auto prepared = Full(path);
        ASSERT_TRUE(prepared);
        ASSERT_FALSE(prepared->DataHeld());
        EXPECT_TRUE(OpenHere(path)) << path;
        std::filesystem::remove(path);
        if (leaves == Leaves::sent) {
            std::vector<PreparedFile*> sent;
            EXPECT_EQ(Send({prepared.get()}, sent), EC_SUCCESS);
            EXPECT_EQ(Deciphered(path), data);
        } else if (leaves == Leaves::released) {
            prepared->ReleaseStreams();
            EXPECT_FALSE(prepared->Data()) << "a released file is not read again";
        } else {
            prepared.reset();
        }
        EXPECT_FALSE(OpenHere(path)) << path;
    }
}

// The metadata sent with a version is the file's attribute data as it was prepared (the hash
// was taken of that version), whether its bytes were held or are read again: a change of its
// mode or times while it waits in the queue does not reach it.
TEST_F(UploadTest, SentMetadataIsThatOfThePreparedFile) {
    for (std::size_t size : {std::size_t{3000}, std::size_t{200000}}) {
        const std::string name = ".meta" + std::to_string(size);
        const auto path = Write(name, testing_support::patterned(size));
        const timespec prepared[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), prepared, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        auto file = Full(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->DataHeld(), size < HeldBytesStream::kMaxFile) << name;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
        std::vector<PreparedFile*> sent;
        ASSERT_EQ(Send({file.get()}, sent), EC_SUCCESS);
        const auto puts = Requests({"\"PUT\"", "X-Meta", name});
        ASSERT_EQ(puts.size(), 1u) << name;
        const std::string& put = puts[0];
        for (const char* part :
             {"filesystem.read_only=true", "filesystem.hidden=true",
              "filesystem.modification_time=\\\"Sat, 03 Feb 2001 04:05:06 GMT\\\""}) {
            EXPECT_NE(put.find(part), std::string::npos) << name << ": " << part << " in " << put;
        }
    }
}

}  // namespace
