// What the restore tests share: a storage connection to the storage test service, and stored
// versions planted there as the upload pipeline stores them (AES-256-CBC or Blowfish per
// 4096-byte chunk with the user's key, PKCS#7 padding at the end).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "cobrin/storage/cipherstream.h"
#include "cobrin/storage/halvexclient.h"
#include "platform/locations.h"
#include "service/db/database.h"
#include "service/db/restore_queue.h"
#include "service/restore/restore_agent.h"
#include "testing/support/storage_server.h"
#include "testing/support/stream_testing.h"
#include "testing/support/testing.h"
#include "veltan/http/chain.h"
#include "veltan/http/connectioncache.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/file.h"

namespace brelloc::restore::test_support {

inline constexpr std::uint64_t kContainer = 42;

// `size` bytes of a sequence that `seed` chooses.
inline std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

// A new private staging folder below the service's data folder, as a system-state restore
// finds it once the program has restored its data there; empty on failure.
inline std::filesystem::path NewStagingFolder() {
    namespace fs = std::filesystem;
    const fs::path root = DataFilePath("vssrestore");
    std::error_code error;
    fs::create_directories(root, error);
    fs::permissions(root, fs::perms::owner_all, error);
    for (int n = 1; n < 100000 && !error; ++n) {
        const fs::path folder =
            root / (platform::productCodeName() + "restore_" + std::to_string(n));
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, error);
            return error ? fs::path() : folder;
        }
    }
    return {};
}

// The next pending request of the queue as an administrator's, with `keys`.
inline RestoreRequest NextRequest(const RestoreKeys& keys) {
    RestoreRequest request;
    RestoreQueue queue;
    wxString machine;
    std::string key;
    EXPECT_TRUE(queue.GetNextRequest(request.files, machine, key, request.restoreId,
                                     request.internalFlags));
    request.keys = keys;
    request.requesterIsAdmin = true;
    return request;
}

// A broker to the storage test service, and its connections.
inline std::pair<Veltan::HTTP::RequestBroker::ptr, Veltan::HTTP::ConnectionCache::ptr> TestChain(
    Veltan::IOManager& iom, SSL_CTX* tls) {
    Veltan::HTTP::RequestBrokerOptions options;
    options.ioManager = &iom;
    options.followRedirects = false;
    options.tlsContext = tls;
    // A read that waits longer fails: a test that waits on a stalled service ends.
    options.readTimeout = 30000000;
    return Veltan::HTTP::createRequestBroker(options);
}

inline Veltan::HTTP::RequestBroker::ptr TestBroker(Veltan::IOManager& iom, SSL_CTX* tls) {
    return TestChain(iom, tls).first;
}

inline std::shared_ptr<SSL_CTX> TrustingAuthority(const std::filesystem::path& authority) {
    std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(tls.get(), authority.c_str(), nullptr);
    return tls;
}

// The job's connection, straight to the storage test service; the job's cancel event aborts
// its connections, as the service's connection does.
class TestDownloads : public RestoreDownloads {
public:
    TestDownloads(std::string uri, std::shared_ptr<SSL_CTX> tls)
        : m_uri(std::move(uri)), m_tls(std::move(tls)) {}
    ~TestDownloads() override { Close(); }

    std::int32_t Open(Veltan::IOManager& iom, platform::HANDLE cancelEvent) override {
        auto [broker, cache] = TestChain(iom, m_tls.get());
        m_storage =
            std::make_unique<Cobrin::HalvexClient>(Veltan::URI(m_uri), kContainer, true, broker,
                                                   [](unsigned attempt) { return attempt <= 2; });
        if (cancelEvent) {
            m_iom = &iom;
            m_cancelEvent = cancelEvent;
            std::weak_ptr<Veltan::HTTP::ConnectionCache> held = cache;
            iom.registerEvent(cancelEvent, [held] {
                if (auto connections = held.lock()) {
                    connections->abortAllConnections();
                }
            });
        }
        m_cache = std::move(cache);
        return 0;
    }
    Cobrin::HalvexClient& Storage() override { return *m_storage; }
    void Close() noexcept override {
        if (m_iom) {
            m_iom->unregisterEvent(m_cancelEvent);
            m_iom = nullptr;
        }
        m_storage.reset();
        m_cache.reset();
    }

private:
    std::string m_uri;
    std::shared_ptr<SSL_CTX> m_tls;
    std::unique_ptr<Cobrin::HalvexClient> m_storage;
    Veltan::HTTP::ConnectionCache::ptr m_cache;
    Veltan::IOManager* m_iom = nullptr;
    platform::HANDLE m_cancelEvent = nullptr;
};

// Stored form of `plain`: key index -1 enciphers with AES (`key` of 32 bytes), else Blowfish.
inline std::string Encipher(const std::string& plain, const std::string& key, bool aes,
                            const std::filesystem::path& scratch) {
    testing_support::writeWhole(scratch, plain);
    std::string out;
    testing_support::onIOManager([&](Veltan::IOManager&) {
        auto file = std::make_shared<Veltan::FileStream>(scratch.string(), Veltan::FileStream::READ,
                                                         Veltan::FileStream::OPEN_EXISTING);
        std::shared_ptr<Cobrin::CryptoStream> cipher;
        if (aes) {
            cipher = std::make_shared<Cobrin::AESStream>(file, key, true);
        } else {
            cipher = std::make_shared<Cobrin::BlowfishStream>(file, key, true);
        }
        out = testing_support::readAll(*cipher);
    });
    return out;
}

// Stores `stored` as a new version of `name`; its version id.
inline std::int64_t Plant(const testing_support::StorageServer& server, SSL_CTX* tls,
                          const std::string& name, const std::string& stored,
                          const std::filesystem::path& scratch) {
    testing_support::writeWhole(scratch, stored);
    std::int64_t version = 0;
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        Cobrin::HalvexClient storage(Veltan::URI(server.httpsUri()), kContainer, true,
                                     TestBroker(iom, tls),
                                     [](unsigned attempt) { return attempt <= 3; });
        storage.put(name,
                    std::make_shared<Veltan::FileStream>(scratch.string(), Veltan::FileStream::READ,
                                                         Veltan::FileStream::OPEN_EXISTING),
                    nullptr, {}, "", Veltan::URI(), &version, nullptr, false, "", nullptr);
    });
    return version;
}

inline std::string Digest(const std::string& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

inline std::string Sha256(const std::string& data) {
    return Digest(data, EVP_sha256());
}

}  // namespace brelloc::restore::test_support
