// What the upload tests share: a settings root, the storage test service, a client of it on an
// I/O manager, files prepared from a private folder and their stored bytes deciphered.
#pragma once

#include <openssl/evp.h>
#include <wx/init.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cobrin/storage/aes_blocks.h"
#include "cobrin/storage/halvexclient.h"
#include "platform/handle.h"
#include "service/db/resume_database.h"
#include "service/helpers/osinfo.h"
#include "service/settings/settings_testing.h"
#include "service/upload/backup_file.h"
#include "service/upload/backuper.h"
#include "service/upload/prepared_file.h"
#include "service/upload/send_progress.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"
#include "veltan/http/chain.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/parallel.h"

// Writes a machine value of the "options" section (upload_options_test.cpp: the registry's
// names clash with the file layer's in one unit).
void SetUploadOption(const char* name, long value);

// Carries a test's files the whole way: bytes are written to a private folder, opened and
// prepared, sent to a local storage service and read back deciphered. Full and Patch both go
// through Open, Send puts the prepared files through one Backuper, and Deciphered and Requests
// look at what the service received. SetUp must have run without skipping first, since it creates
// the service and the resume database and sets the key. The key, the database and the history
// entry are members, so several sends in one test work on the same ones.
class UploadTest : public SettingsTestRoot {
protected:
    static constexpr unsigned long long kContainer = 42;

    void SetUp() override {
        SettingsTestRoot::SetUp();
        // GTEST_SKIP returns from SetUp, so server and resumeDb stay null. The test body does not
        // run then, but TearDown does, and resetting a null pointer there does nothing.
        if (!testing_support::StorageServer::available()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        testing_support::StorageServer::Options options;
        options.tls = false;
        server = std::make_unique<testing_support::StorageServer>(options);
        // 32 bytes, the key length of the AES-256 cipher that Deciphered sets up. Open hands the
        // same key to the prepare step, so the two sides match.
        keys.aes = std::string(32, '\x42');
        resumeDb = std::make_unique<ResumeDatabase>();
    }

    void TearDown() override {
        // Released before the base class tears down, the reverse of the order in SetUp.
        resumeDb.reset();
        SettingsTestRoot::TearDown();
    }

    static void SetOption(const char* name, long value) { SetUploadOption(name, value); }

    std::filesystem::path Write(const std::string& name, const std::string& data) {
        const auto path = files / name;
        // The name may hold folders: for "a/b.txt" the folder "a" is made first.
        std::filesystem::create_directories(path.parent_path());
        testing_support::writeWhole(path, data);
        return path;
    }

    static wxString Name(const std::filesystem::path& path) {
        return wxString::FromUTF8(path.string());
    }

    // Opens and prepares a whole file; fails the test when it cannot.
    std::unique_ptr<PreparedFile> Full(const std::filesystem::path& path) {
        PrepareInput input;
        if (!Open(path, input)) {
            return nullptr;
        }
        std::uint32_t checksum = ChecksumSeed(input.name, std::nullopt);
        std::unique_ptr<PreparedFile> out;
        const int code = PrepareFull(input, checksum, out);
        if (code != 0) {
            // A failed prepare leaves the handle to this helper. After a success it is not closed
            // here.
            platform::CloseHandle(input.handle);
        }
        // EXPECT and not ASSERT, which needs a function returning void. The test therefore goes
        // on, and callers should check the pointer before using it.
        EXPECT_EQ(code, 0) << path;
        return out;
    }

    // Same path as Full, but prepared against a baseline entry and a set of blocks. The baseline
    // is passed on by address, so it must live at least through this call.
    std::unique_ptr<PreparedFile> Patch(const std::filesystem::path& path,
                                        const ManifestEntry& baseline,
                                        std::set<std::uint64_t> blocks) {
        PrepareInput input;
        if (!Open(path, input)) {
            return nullptr;
        }
        std::uint32_t checksum = ChecksumSeed(input.name, std::nullopt);
        std::unique_ptr<PreparedFile> out;
        const int code = PreparePatch(input, &baseline, std::move(blocks), -1, checksum, out);
        if (code != 0) {
            platform::CloseHandle(input.handle);
        }
        EXPECT_EQ(code, 0) << path;
        return out;
    }

    bool Open(const std::filesystem::path& path, PrepareInput& input) {
        // Points at the fixture's member and copies nothing, so the keys must stay in place while
        // the input is in use.
        input.keys = &keys;
        input.name = Name(path);
        const std::wstring wide = input.name.ToStdWstring();
        input.handle = OpenFileForBackup(input.name);
        EXPECT_NE(input.handle, platform::INVALID_HANDLE_VALUE) << path;
        EXPECT_TRUE(GetFileAttributesExCompat(wide.c_str(), &input.attributes));
        // The handle alone decides the result. A failed attribute read fails the test through its
        // EXPECT but still returns true.
        return input.handle != platform::INVALID_HANDLE_VALUE;
    }

    // Sends the batch through one Backuper on an I/O manager, as the send thread does; the
    // result is the batch's first error code.
    BrellocErrorCode Send(const std::vector<PreparedFile*>& batch, std::vector<PreparedFile*>& sent,
                          JobFiles* details = nullptr, int depth = 4, unsigned attempts = 0) {
        BrellocErrorCode result = EC_SUCCESS;
        Veltan::IOManager iom;
        iom.schedule([&] {
            Veltan::HTTP::RequestBrokerOptions options;
            options.ioManager = &iom;
            options.followRedirects = false;
            // The last argument decides on retries: with attempts = 2 it accepts n = 1 and 2 and
            // refuses 3, and with the default 0 it refuses each n from 1 up.
            Cobrin::HalvexClient storage(Veltan::URI(server->httpUri()), kContainer, true,
                                         Veltan::HTTP::createRequestBroker(options).first,
                                         [attempts](unsigned n) { return n <= attempts; });
            SendWaitNotice notice(nullptr);
            Backuper backuper(&notice, &storage, resumeDb.get(), &sent, &history, details, nullptr);
            try {
                // std::ref makes the whole batch share one Backuper, so Result speaks for all of
                // it. An exception ends the batch, and the error code is still taken from the
                // Backuper.
                Veltan::parallel_for(batch.begin(), batch.end(), std::ref(backuper), depth);
            } catch (const BrellocException&) {
            }
            result = backuper.Result();
        });
        // The scheduled work writes result and uses the caller's arguments by reference, so it has
        // to end here before result is read.
        iom.stop();
        return result;
    }

    // The stored bytes of `name` deciphered with the test key, padding removed; "<bad>" when
    // they do not decipher.
    std::string Deciphered(const std::filesystem::path& path) {
        const std::string stored = server->stored(kContainer, path.string());
        if (stored.empty() || stored.size() % 16 != 0) {
            return "<bad>";
        }
        std::string plain(stored.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(keys.aes.data()), nullptr, 0);
        Cobrin::AesCbcBlocks(reinterpret_cast<const unsigned char*>(stored.data()),
                             reinterpret_cast<unsigned char*>(plain.data()), false, stored.size(),
                             ctx, 0);
        EVP_CIPHER_CTX_free(ctx);
        // PKCS#7 padding is at least one byte, so 0 can only mean a bad ending. Five plain bytes
        // are stored as 16 with a padding of 11; 16 plain bytes are stored as 32 with a padding of
        // 16.
        const std::size_t pad = Cobrin::CheckPkcs7Padding(
            16, plain.size(), reinterpret_cast<const unsigned char*>(plain.data()));
        if (pad == 0) {
            return "<bad>";
        }
        plain.resize(plain.size() - pad);
        return plain;
    }

    // Requests the service received whose line holds every one of `parts`.
    std::vector<std::string> Requests(const std::vector<std::string>& parts) const {
        std::vector<std::string> out;
        for (const std::string& line : server->requests()) {
            bool all = true;
            for (const std::string& part : parts) {
                // A plain substring test, so the parts may stand in any order. An empty list of
                // parts matches every request.
                all = all && line.find(part) != std::string::npos;
            }
            if (all) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Declared first, so the toolkit starts before the other members of this class and ends after
    // them.
    wxInitializer toolkit;
    testing_support::TempDir files;
    std::unique_ptr<testing_support::StorageServer> server;
    UploadKeys keys;
    std::unique_ptr<ResumeDatabase> resumeDb;
    HistoryEntry history;
};
