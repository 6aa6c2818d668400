// The manifest importer against the manifest text the storage test service builds from what a
// client uploaded: both sides of the format, written apart, must agree on names, versions,
// deletions, record sums and the hash.

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "cobrin/storage/halvexclient.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"
#include "testing/support/storage_server.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/chain.h"
#include "veltan/streams/file.h"

namespace {

using testing_support::StorageServer;

// Uploads five files, then a second version of one and a deletion of another, imports the manifest
// the service answers with and reads the versions back through GetPatchLines.
TEST(ManifestFromService, ImportsWhatTheServiceLists) {
    if (!StorageServer::available()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
    // Import fetches the settings through GetDatabaseSettings, so they are set before the manifest
    // is opened and taken away only after its Release.
    SetDatabaseSettings(&settings);
    StorageServer server;
    std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(tls.get(), server.authority().c_str(), nullptr), 1);

    // Names that a format or a query could garble: pattern characters, a line feed (which a
    // listing carries as the three-character mark), UTF-8 beyond ASCII, and both kinds of quotes.
    const std::vector<std::string> names = {"/d/plain.txt", "/d/100%_done [1].txt",
                                            "/d/line\nbreak", "/d/caf\xc3\xa9", "/d/it's \"q\""};
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, "", false, false);
    bool imported = false;
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        Veltan::HTTP::RequestBrokerOptions options;
        options.ioManager = &iom;
        options.followRedirects = false;
        // A plain pointer; `tls` lives outside the lambda and so outlasts the broker and the
        // client made here.
        options.tlsContext = tls.get();
        Cobrin::HalvexClient storage(Veltan::URI(server.httpsUri()), 42, true,
                                     Veltan::HTTP::createRequestBroker(options).first,
                                     [](unsigned attempt) { return attempt <= 3; });
        int sources = 0;
        auto put = [&](const std::string& name, const std::string& data) {
            // The counter gives each upload a source file of its own, so a later version does not
            // overwrite an earlier one's source.
            const auto path = root.path() / ("source" + std::to_string(sources++));
            testing_support::writeWhole(path, data);
            storage.put(
                name,
                std::make_shared<Veltan::FileStream>(path.string(), Veltan::FileStream::READ,
                                                     Veltan::FileStream::OPEN_EXISTING),
                nullptr, {}, "", Veltan::URI(), nullptr, nullptr, false, "", nullptr);
        };
        for (const std::string& name : names) {
            put(name, "first " + name);
        }
        // names[0] ends up with two versions, and so does names[1], because the deletion is listed
        // as a version too; the other names keep one.
        put(names[0], "second version, longer");
        storage._delete(names[1]);
        imported = manifest->Import(storage.getManifest());
    });
    ASSERT_TRUE(imported);
    EXPECT_EQ(manifest->GetHash().length(), 40u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<ManifestEntry> lines;
        manifest->GetPatchLines(lines, wxString::FromUTF8(name));
        const std::size_t expected = name == names[0] || name == names[1] ? 2 : 1;
        // Must stop here on a mismatch: back() on an empty list is undefined.
        ASSERT_EQ(lines.size(), expected);
        // Newest first: the oldest is the first upload.
        EXPECT_EQ(lines.back().filesize, static_cast<std::int64_t>(("first " + name).size()));
        EXPECT_EQ(lines.back().hash.size(), 40u);
    }
    std::vector<ManifestEntry> first;
    manifest->GetPatchLines(first, wxString::FromUTF8(names[0]));
    // "second version, longer" is 22 bytes.
    EXPECT_EQ(first[0].filesize, 22);
    // backuptime identifies a version, so the two uploads must have got different ones.
    EXPECT_GT(first[0].backuptime, first[1].backuptime);
    std::vector<ManifestEntry> deleted;
    manifest->GetPatchLines(deleted, wxString::FromUTF8(names[1]));
    EXPECT_TRUE(deleted[0].IsDeletion());
    manifest->Release();
    SetDatabaseSettings(nullptr);
}

}  // namespace
