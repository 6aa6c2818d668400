// The storage client against the storage test service over https: every request sequence the
// client sends, each ending with the stored bytes compared with what was sent.
#include "cobrin/storage/halvexclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cobrin/storage/test_data.h"
#include "cobrin/storage/upload_body.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/chain.h"
#include "veltan/http/client.h"
#include "veltan/parallel.h"
#include "veltan/streams/file.h"
#include "veltan/string.h"

namespace {

using Cobrin::HalvexClient;
using Cobrin::Metadata;
using testing_support::onIOManager;
using testing_support::readAll;
using testing_support::StorageServer;
using testing_support::TempDir;
using Veltan::IOManager;
using Veltan::URI;

using storage_testing::randomBytes;

// Records every notification; hands out an object id when asked.
class Progress : public HalvexClient::ProgressNotify {
public:
    // Each notification is kept as one line of text, number included, so a test can compare an
    // upload's whole history or look for one step. The wording here is repeated literally in the
    // tests' expectations and has to change together with them.
    void setSize(std::uint64_t size) override { events.push_back("size " + std::to_string(size)); }
    // The upload location is random, so the event holds just the word and the URI is kept apart
    // for tests that look inside it.
    void setResumeUri(const URI& uri) override {
        location = uri;
        events.push_back("location");
    }
    // Printed as a signed number: a resume point with all 64 bits set shows up as "resuming -1"
    // and not as a twenty-digit value.
    void resuming(std::uint64_t point) override {
        events.push_back("resuming " + std::to_string(static_cast<std::int64_t>(point)));
    }
    void restart() override { events.push_back("restart"); }
    // Empty unless the test fills `id`. The delta resume test sets it to 20 raw bytes and expects
    // them as 40 hex digits in the resumed request.
    std::string objectId() override { return id; }
    void sendStart(std::uint64_t offset) override {
        events.push_back("start " + std::to_string(offset));
    }
    // Adds up without recording an event, so the event list doesn't depend on how many pieces the
    // body was sent in.
    void progress(std::uint32_t bytes) override { sent += bytes; }
    void sendFailed() override { events.push_back("failed"); }
    void sendComplete() override { events.push_back("complete"); }
    void finished(const std::int32_t& status) override {
        events.push_back("finished " + std::to_string(status));
    }
    void retry() override { events.push_back("retry"); }

    // Matches a whole event, wherever it stands in the order: "start 1" is not found in "start
    // 150001". Tests that care about the order compare `events` itself.
    bool saw(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::vector<std::string> events;
    URI location;
    std::string id;
    std::uint64_t sent = 0;
};

// The expected request paths spell this number out as "/namedObjects/42/...", so a change here
// must be made in those strings too.
constexpr std::uint64_t kContainer = 42;

// Gives each test its own server, store directory and TLS context. A typical test plants faults
// with `server->faults()`, runs the client inside `onIOManager()`, and afterwards compares
// `sequence()` and `server->stored()` with what it expects. Members are destroyed in reverse
// order, so `dir` outlives the server and the files made in it.
class StorageClientTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here and GoogleTest then leaves out the test body, so the bodies can
    // use `server` and `tls` without testing them for null.
    void SetUp() override {
        if (!StorageServer::available()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        server = std::make_unique<StorageServer>(serverOptions());
        tls.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        // A new SSL_CTX trusts no authority. Certificate checks made with this context can succeed
        // because the authority file of the test server is loaded into it, which also covers the
        // servers that borrow its certificates through `certificatesOf`.
        SSL_CTX_load_verify_locations(tls.get(), server->authority().c_str(), nullptr);
    }

    // Called from SetUp() before `server` exists, so an override can't use that member. SetUp()
    // runs on the finished object, which is why a derived class's version would be reached.
    virtual StorageServer::Options serverOptions() { return {}; }

    // A second instance over the same store, standing in for another host of the service.
    std::unique_ptr<StorageServer> otherHost() {
        // Sharing the root means that what one instance stores can be read through the other, so
        // tests check uploads to either host with `server->stored()`. Taking the certificates of
        // `server` lets the one TLS context of the fixture accept both.
        StorageServer::Options options;
        options.root = server->root();
        options.certificatesOf = server.get();
        return std::make_unique<StorageServer>(options);
    }

    // The kind of chain the connector builds: cached keep-alive connections, no redirects
    // followed below the client (307 belongs to the upload protocol).
    Veltan::HTTP::RequestBroker::ptr chain(IOManager& iom) {
        // The options take bare pointers to the IOManager and the TLS context, so both must
        // outlive the chain. Clients made inside an `onIOManager()` callback meet this, as they
        // are gone before the fixture is torn down.
        Veltan::HTTP::RequestBrokerOptions options;
        options.ioManager = &iom;
        options.followRedirects = false;
        options.tlsContext = tls.get();
        return Veltan::HTTP::createRequestBroker(options).first;
    }

    // `attempts` is the number of retries allowed, not of tries: the callback says yes to retry
    // numbers 1 to `attempts`, so 5 permits up to six tries and 0 permits one. It is captured by
    // value because the client calls it long after this function has returned. An empty `base`
    // selects the fixture's server, and each call builds a chain of its own.
    std::unique_ptr<HalvexClient> client(IOManager& iom, unsigned attempts = 5,
                                         const std::string& base = std::string()) {
        return std::make_unique<HalvexClient>(
            URI(base.empty() ? server->httpsUri() : base), kContainer, true, chain(iom),
            [attempts](unsigned attempt) { return attempt <= attempts; });
    }

    // Writes the data to a new file and opens that, so the client reads a real seekable file, as
    // it must when it resumes. The counter gives the files distinct names (source0, source1, ...),
    // which lets the same data be passed to several uploads. It is a plain int: the tests with
    // several threads make all their sources before they start the fibers.
    Veltan::Stream::ptr source(const std::string& data) {
        const auto path = dir / ("source" + std::to_string(sources++));
        testing_support::writeWhole(path, data);
        return std::make_shared<Veltan::FileStream>(path.string(), Veltan::FileStream::READ,
                                                    Veltan::FileStream::OPEN_EXISTING);
    }

    // Method and path of every request the service received, in order.
    std::vector<std::string> sequence() const {
        // Rebuilt from the server's log on each call, so it covers the whole test so far. Tests
        // that look at one upload remember the size beforehand and start from there.
        std::vector<std::string> out;
        for (const std::string& line : server->requests()) {
            // Picks a string field out of a log line by text search. The 5 counts the characters
            // around the name: the opening quote and the four of `": "`. For "path" the value thus
            // starts 9 characters after the match. It ends at the next quote, so this suits fields
            // without escaped quotes, and the line must contain the field.
            auto field = [&](const std::string& name) {
                const auto start = line.find("\"" + name + "\": \"") + name.size() + 5;
                return line.substr(start, line.find('"', start) - start);
            };
            std::string path = field("path");
            // Upload locations are random: keep their kind.
            if (path.rfind("/partialObjects/", 0) == 0) {
                path = "/partialObjects/...";
            }
            out.push_back(field("method") + " " + path);
        }
        return out;
    }

    // `at()` throws when fewer requests were made than the test expects, which ends the test with
    // an error where plain indexing would read past the end.
    std::string requestLine(std::size_t index) const { return server->requests().at(index); }

    TempDir dir;
    int sources = 0;
    std::unique_ptr<StorageServer> server;
    std::shared_ptr<SSL_CTX> tls;
};

// Adds the SHA-1 of the data as 20 raw bytes, not as hex. `metadata` is taken by value, so the
// caller's entries stay and a "filehash" already among them is replaced. The client doesn't send
// this entry with the other metadata: the plain PUT test finds X-Meta without it.
Metadata withHash(const std::string& data, Metadata metadata = {}) {
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    metadata["filehash"] = std::string(reinterpret_cast<char*>(digest), 20);
    return metadata;
}

// The upload isn't encrypted, so its 300000 bytes go in one PUT although they are far above the
// size at which encrypted uploads switch to the resumable protocol. The slash in the name is sent
// as %2F, which keeps the name a single path segment.
TEST_F(StorageClientTest, PlainPutStoresTheBytesWithItsHeaders) {
    const std::string data = randomBytes(300000, 1);
    Progress progress;
    std::int64_t versionId = 0;
    std::string objectId;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        storage->put("dir/file.bin", source(data), nullptr,
                     withHash(data, {{"mtime", std::uint64_t(5)}, {"a b", std::string("x")}}), "",
                     URI(), &versionId, &objectId, false, "", &progress);
    });
    EXPECT_EQ(sequence(), std::vector<std::string>{"PUT /namedObjects/42/dir%2Ffile.bin"});
    EXPECT_EQ(server->stored(kContainer, "dir/file.bin"), data);
    const std::string line = requestLine(0);
    // The log is JSON, so quotes inside a header value appear with a backslash. Unescaped, the
    // header reads `"a b"=x, mtime=5`: the name with a space is quoted, the plain one is not. The
    // closing quote in the pattern proves that nothing follows, the hash included.
    EXPECT_NE(line.find("\"X-Meta\": \"\\\"a b\\\"=x, mtime=5\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"X-Objectid\": \"" + objectId + "\""), std::string::npos) << line;
    EXPECT_EQ(objectId.size(), 40u);
    EXPECT_GT(versionId, 0);
    EXPECT_EQ(progress.sent, data.size());
    // Comparing the complete list also shows what did not happen: there is no "location", "failed"
    // or "retry" between the start and the 201.
    EXPECT_EQ(progress.events,
              (std::vector<std::string>{"size 300000", "start 0", "complete", "finished 201"}));
}

TEST_F(StorageClientTest, EncryptedUploadIsAnnouncedThenSentToTheLocation) {
    // 65536 encrypted bytes still go plain; one more uses the resumable protocol.
    const std::string small = randomBytes(65536, 2);
    // One byte over the limit. Both uploads use the same client, so request 0 is the small object,
    // request 1 the announcement of the large one and request 2 its data.
    const std::string large = randomBytes(65537, 3);
    Progress progress;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        storage->put("small", source(small), nullptr, {}, "", URI(), nullptr, nullptr, true, "",
                     nullptr);
        storage->put("large", source(large), nullptr, withHash(large), "", URI(), nullptr, nullptr,
                     true, "", &progress);
    });
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"PUT /namedObjects/42/small", "PUT /namedObjects/42/large",
                                        "PUT /partialObjects/..."}));
    EXPECT_EQ(server->stored(kContainer, "small"), small);
    EXPECT_EQ(server->stored(kContainer, "large"), large);
    const std::string announce = requestLine(1);
    EXPECT_NE(announce.find("\"X-Eventual-Content-Length\": \"65537\""), std::string::npos);
    EXPECT_NE(announce.find("\"X-Eventual-Content-Encoding\": \"x-ciphertext\""),
              std::string::npos);
    // The opening quote in the pattern matters. Without it the search would also hit the end of
    // "X-Eventual-Content-Encoding", which the announcement does carry.
    EXPECT_EQ(announce.find("\"Content-Encoding\""), std::string::npos) << announce;
    EXPECT_NE(requestLine(2).find("\"Content-Encoding\": \"x-ciphertext\""), std::string::npos);
    EXPECT_TRUE(progress.saw("location"));
    // The path is absolute, so index 0 is the empty segment before its leading slash and index 1
    // the first name.
    EXPECT_EQ(progress.location.path.segments.at(1), "partialObjects");
}

// `drop_after` is the number of body bytes the service takes before it drops the connection. The
// client then asks with HEAD how much is held and sends the rest. Each planted fault hits one
// request, so the second data PUT goes through.
TEST_F(StorageClientTest, CutUploadsResumeWhereTheServiceStopped) {
    const std::string data = randomBytes(300000, 4);
    // Cut after the first byte, at a chunk boundary, in the middle and before the last byte.
    for (std::uint64_t cut : {1ull, 65536ull, 150001ull, 299999ull}) {
        SCOPED_TRACE(cut);
        const std::string name = "cut" + std::to_string(cut);
        server->faults("[{\"method\": \"PUT\", \"path\": \"/partialObjects/\", \"drop_after\": " +
                       std::to_string(cut) + "}]");
        Progress progress;
        onIOManager([&](IOManager& iom) {
            client(iom)->put(name, source(data), nullptr, withHash(data), "", URI(), nullptr,
                             nullptr, true, "", &progress);
        });
        EXPECT_EQ(server->stored(kContainer, name), data);
        // Two separate steps: "resuming" reports the offset learned from the service, "start" the
        // offset from which the body is really sent. Both have to equal the cut.
        EXPECT_TRUE(progress.saw("resuming " + std::to_string(cut)));
        EXPECT_TRUE(progress.saw("start " + std::to_string(cut)));
    }
    const std::vector<std::string> one = {"PUT /namedObjects/42/cut1", "PUT /partialObjects/...",
                                          "HEAD /partialObjects/...", "PUT /partialObjects/..."};
    const std::vector<std::string> seen = sequence();
    // The log holds the uploads of all four cuts. Its first four requests belong to the cut after
    // one byte, which is also why request 3 is the resumed one below.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), one);
    const std::string resumed = requestLine(3);
    // The last position of a Content-Range is inclusive: with 1 of 300000 bytes held, the rest is
    // 1-299999, which makes 299999 bytes of body.
    EXPECT_NE(resumed.find("\"Content-Range\": \"bytes 1-299999/300000\""), std::string::npos)
        << resumed;
    EXPECT_NE(resumed.find("\"Content-Length\": \"299999\""), std::string::npos);
}

TEST_F(StorageClientTest, UploadWhoseAnswerWasLostEndsWithAnEmptyDataPut) {
    const std::string data = randomBytes(100000, 5);
    // With `cut_answer` the service takes the whole body and closes without replying. The client
    // can't tell this from a failed upload until HEAD reports 100000 bytes held. Nothing is left
    // to send, but it still needs an answer with the version id, hence the second data PUT.
    server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "cut_answer": true}])");
    std::int64_t versionId = 0;
    onIOManager([&](IOManager& iom) {
        client(iom)->put("lost", source(data), nullptr, {}, "", URI(), &versionId, nullptr, true,
                         "", nullptr);
    });
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"PUT /namedObjects/42/lost", "PUT /partialObjects/...",
                                        "HEAD /partialObjects/...", "PUT /partialObjects/..."}));
    const std::string last = requestLine(3);
    // The form for a body without bytes: a star in place of the range, followed by the total.
    EXPECT_NE(last.find("\"Content-Range\": \"bytes */100000\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"Content-Length\": \"0\""), std::string::npos) << last;
    EXPECT_EQ(server->stored(kContainer, "lost"), data);
    // The first answer was lost, so the id can have come just from the answer to the empty PUT.
    EXPECT_GT(versionId, 0);
}

// Stores three versions, each patch naming the object id of the version it builds on: `baseId` for
// the first patch, `patchedId` for the legacy one. If a patch were applied to the wrong base, or a
// range misplaced, the final comparison with `legacyAfter` would fail.
TEST_F(StorageClientTest, PatchesApplyToThePreviousVersion) {
    const std::string before = randomBytes(1000, 6);
    std::string after = before + randomBytes(200, 7);
    // Both ends of a range are inclusive, so the lengths are 10, 10 and 200, together the 220
    // announced as patch length. The third range covers the bytes appended to the old 1000.
    const Cobrin::DirtyRanges ranges = {{0, 9}, {100, 109}, {1000, 1199}};
    for (const auto& [first, last] : ranges) {
        // XOR with a nonzero value changes each byte for certain, whereas new random bytes could
        // repeat an old one and hide a range that was not applied.
        for (auto i = first; i <= last; ++i) {
            after[i] = static_cast<char>(after[i] ^ 0x5A);
        }
    }
    std::string legacyAfter = after;
    legacyAfter[500] ^= 1;
    const Cobrin::DirtyRanges legacyRanges = {{500, 500}};
    // One changed byte in 1200 gives the header "2\n500:0:1\n1200:2:0\n", 19 bytes long. Together
    // with the changed byte the upload is 20 bytes, and that is `total`.
    const std::string header = Cobrin::legacyPatchHeader(legacyRanges, legacyAfter.size());
    const std::string total = std::to_string(header.size() + 1);
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        std::string baseId;
        storage->put("doc", source(before), nullptr, {}, "", URI(), nullptr, &baseId, false, "",
                     nullptr);
        std::string patchedId;
        storage->put("doc", source(after), &ranges, {}, baseId, URI(), nullptr, &patchedId, false,
                     "", nullptr);
        // The legacy form: the header in front of the range bytes, cut inside the header.
        server->faults(R"([{"path": "/partialObjects/", "drop_after": 3}])");
        storage->put("doc", source(legacyAfter), &legacyRanges, {}, patchedId, URI(), nullptr,
                     nullptr, false, header, nullptr);
    });
    EXPECT_EQ(server->stored(kContainer, "doc"), legacyAfter);
    // The requests in order: 0 the base version, 1 and 2 announcement and data of the first patch,
    // 3 the legacy announcement, 4 its data cut after 3 bytes, 5 the HEAD, 6 the resumed data.
    // Patches are announced even when they are as small as these.
    const auto requests = server->requests();
    const std::string announce = requests.at(1);
    EXPECT_NE(announce.find("\"X-Eventual-Patch-Length\": \"220\""), std::string::npos) << announce;
    const std::string legacy = requests.at(3);
    EXPECT_NE(legacy.find("\"X-Halvex-Legacy-Patch-Headers\": \"true\""), std::string::npos);
    EXPECT_NE(legacy.find("\"X-Eventual-Patch-Length\": \"" + total + "\""), std::string::npos)
        << legacy;
    // Header and range bytes are counted as one body. With a 19-byte header and one byte of data
    // the range is "bytes 3-19/20": the last position, `total - 1`, equals the header's size.
    EXPECT_NE(requests.at(6).find("\"Content-Range\": \"bytes 3-" + std::to_string(header.size()) +
                                  "/" + total + "\""),
              std::string::npos)
        << requests.at(6);
}

// Where an interrupted upload picks up again, for a whole upload and for a legacy patch (header
// text, then the bytes of each range): the data PUT after the status query starts at the bytes
// held and says so in Content-Range; a service that holds everything (its answer was lost) gets
// an empty data PUT; one that claims more than the data is restarted from the beginning.
TEST_F(StorageClientTest, ResumedUploadsContinueAtTheHeldOffset) {
    constexpr std::uint64_t kBlock = 4096;
    // 20 * 4096 + 500 = 82420 bytes. This is above 65536, so the encrypted whole uploads take the
    // resumable path, and the odd 500 bytes make the last block a partial one.
    const std::string whole = randomBytes(20 * kBlock + 500, 13);
    const std::string before = randomBytes(5 * kBlock, 14);
    // Two separate whole blocks, bytes 4096-8191 and 12288-16383, so a resumed patch has to skip
    // the unchanged block between them when it crosses from one range to the next.
    const Cobrin::DirtyRanges ranges = {{kBlock, 2 * kBlock - 1}, {3 * kBlock, 4 * kBlock - 1}};
    std::string after = before;
    for (const auto& [first, last] : ranges) {
        for (auto i = first; i <= last; ++i) {
            after[i] = static_cast<char>(after[i] ^ 0xA5);
        }
    }
    const std::string header = Cobrin::legacyPatchHeader(ranges, after.size());
    const std::uint64_t h = header.size();
    // The header here is "3\n4096:0:4096\n12288:0:4096\n20480:2:0\n", 37 bytes, so a patch upload
    // has 37 + 8192 = 8229. Offsets below 37 fall into the header, and 37 is the first byte of the
    // first range.
    const std::uint64_t patchTotal = h + 2 * kBlock;
    const std::uint64_t wholeTotal = whole.size();

    // How the first data PUT goes wrong: the connection drops after `at` bytes, the answer is lost
    // once everything was received, or the connection drops and the status query then reports more
    // bytes than exist.
    enum Cut { kDrop, kLostAnswer, kClaimsMore };
    // Turns a count of held bytes into the header for the rest. For 20580 held of 82420 it gives
    // "bytes 20580-82419/82420".
    auto rangeFrom = [](std::uint64_t first, std::uint64_t total) {
        return "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" +
               std::to_string(total);
    };
    struct Row {
        std::string name;
        bool patch;
        Cut cut;
        std::uint64_t at;   // bytes the service holds, or claims to
        std::string range;  // Content-Range of the resumed data PUT ("": none)
    };
    // Each group walks over the places where an offset by one would show: nothing held, inside a
    // piece, on a border, one byte short, complete, and one too many. At 0 the whole body is sent,
    // so no range is expected. For the rows beyond the end the range isn't consulted, since the
    // loop moves on before that check.
    const std::vector<Row> rows = {
        {"whole at 0", false, kDrop, 0, ""},
        {"whole mid-block", false, kDrop, 5 * kBlock + 100,
         rangeFrom(5 * kBlock + 100, wholeTotal)},
        {"whole block boundary", false, kDrop, 8 * kBlock, rangeFrom(8 * kBlock, wholeTotal)},
        {"whole last byte", false, kDrop, wholeTotal - 1, rangeFrom(wholeTotal - 1, wholeTotal)},
        {"whole end", false, kLostAnswer, wholeTotal, "bytes */" + std::to_string(wholeTotal)},
        {"whole beyond end", false, kClaimsMore, wholeTotal + 1, ""},
        {"patch at 0", true, kDrop, 0, ""},
        {"patch in the header", true, kDrop, h / 2, rangeFrom(h / 2, patchTotal)},
        {"patch header end", true, kDrop, h, rangeFrom(h, patchTotal)},
        {"patch mid-block", true, kDrop, h + 100, rangeFrom(h + 100, patchTotal)},
        {"patch block boundary", true, kDrop, h + kBlock, rangeFrom(h + kBlock, patchTotal)},
        {"patch last byte", true, kDrop, patchTotal - 1, rangeFrom(patchTotal - 1, patchTotal)},
        {"patch end", true, kLostAnswer, patchTotal, "bytes */" + std::to_string(patchTotal)},
        {"patch beyond end", true, kClaimsMore, patchTotal + 1, ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A name for each row keeps the rows apart: `stored()` can't pick up a version left by an
        // earlier one.
        const std::string name = "resume" + std::to_string(index++);
        const std::uint64_t total = row.patch ? patchTotal : wholeTotal;
        const std::string expected = row.patch ? after : whole;
        std::string baseId;
        // A patch needs a version to apply to. For whole uploads `baseId` stays empty.
        if (row.patch) {
            onIOManager([&](IOManager& iom) {
                client(iom)->put(name, source(before), nullptr, {}, "", URI(), nullptr, &baseId,
                                 false, "", nullptr);
            });
        }
        switch (row.cut) {
            case kDrop:
                server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": )" +
                               std::to_string(row.at) + "}]");
                break;
            case kLostAnswer:
                server->faults(
                    R"([{"method": "PUT", "path": "/partialObjects/", "cut_answer": true}])");
                break;
            case kClaimsMore:
                // Two faults are needed: the drop after 10 bytes makes the client ask, and the
                // false `held` value is what it gets told.
                server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": 10},
                                   {"method": "HEAD", "path": "/partialObjects/", "held": )" +
                               std::to_string(row.at) + "}]");
                break;
        }
        // Beyond the end only the delta protocol starts again; the plain one gives up.
        const bool drp = row.cut == kClaimsMore;
        // The refusal without the delta protocol comes first. It must leave the store as it was:
        // the base version for a patch, nothing for a whole upload. It also uses up both faults,
        // so they are planted again for the real run below.
        if (drp) {
            onIOManager([&](IOManager& iom) {
                try {
                    client(iom)->put(name, source(row.patch ? after : whole),
                                     row.patch ? &ranges : nullptr, {}, baseId, URI(), nullptr,
                                     nullptr, !row.patch, row.patch ? header : "", nullptr);
                    // Reached when put() returns normally. ADD_FAILURE records that without
                    // throwing, so the code after the callback still runs.
                    ADD_FAILURE() << "no exception";
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "Resume point is larger than object");
                }
            });
            EXPECT_EQ(server->stored(kContainer, name), row.patch ? before : "");
            server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": 10},
                               {"method": "HEAD", "path": "/partialObjects/", "held": )" +
                           std::to_string(row.at) + "}]");
        }
        // Requests of earlier rows, and of the refused upload just made, are already in the log.
        // The search for the HEAD starts behind them.
        const std::size_t attempt = server->requests().size();
        Progress progress;
        onIOManager([&](IOManager& iom) {
            // Whole data goes as encrypted, which is what makes it resumable at this size. Patches
            // go unencrypted with their ranges and the legacy header.
            client(iom)->put(name, source(expected), row.patch ? &ranges : nullptr, {}, baseId,
                             URI(), nullptr, nullptr, !row.patch, row.patch ? header : "",
                             &progress, ~0ull, false, drp);
        });
        EXPECT_EQ(server->stored(kContainer, name), expected);
        const std::vector<std::string> seen = sequence();
        const auto head = std::find(seen.begin() + static_cast<std::ptrdiff_t>(attempt), seen.end(),
                                    "HEAD /partialObjects/...");
        // ASSERT and not EXPECT, because the position of the HEAD is used to index the log right
        // after this; without one the test has to stop here.
        ASSERT_NE(head, seen.end());
        const std::string resumed = requestLine(static_cast<std::size_t>(head - seen.begin()) + 1);
        // A claim beyond the data is refused before it is taken as a resume point.
        EXPECT_EQ(progress.saw("resuming " + std::to_string(row.at)), !drp);
        if (drp) {
            // Announced again from the start, then the whole data in one data PUT.
            EXPECT_TRUE(progress.saw("restart"));
            // In these rows the request after the HEAD is a new announcement in place of a data
            // PUT, and the data follows from its first byte.
            EXPECT_EQ(seen.at(static_cast<std::size_t>(head - seen.begin()) + 1),
                      "PUT /namedObjects/42/" + name);
            EXPECT_EQ(seen.back(), "PUT /partialObjects/...");
            EXPECT_NE(server->requests().back().find("\"Content-Length\": \"" +
                                                     std::to_string(total) + "\""),
                      std::string::npos);
            continue;
        }
        if (row.range.empty()) {
            EXPECT_EQ(resumed.find("\"Content-Range\""), std::string::npos) << resumed;
        } else {
            EXPECT_NE(resumed.find("\"Content-Range\": \"" + row.range + "\""), std::string::npos)
                << resumed;
        }
        // The length is what remains: the full total for a cut at 0, 1 for the last byte, 0 when
        // everything is held.
        EXPECT_NE(resumed.find("\"Content-Length\": \"" + std::to_string(total - row.at) + "\""),
                  std::string::npos)
            << resumed;
    }
}

TEST_F(StorageClientTest, ListsPagesVersionsAndDeletions) {
    // Names that extend one another; the service sends no NextBeginName, so the client must
    // continue right after the last name of each page.
    testing_support::writeWhole(server->root() / "omit-next-begin-name", "");
    // Already in byte order, which is the order the listing has to return: "." (0x2E) sorts before
    // "/" (0x2F), and both of these names before "filf". The list doubles as the expected result.
    const std::vector<std::string> names = {"a", "file", "file.txt", "file/x", "filf", "z"};
    std::vector<std::string> listed;
    std::map<std::string, std::size_t> versions;
    std::map<std::string, bool> deleted;
    Veltan::HTTP::Date date;
    std::int64_t deletion = 0;
    // Starts at a value other than the expected 0, so the check below shows that list() wrote to
    // it.
    std::uint64_t ordinal = 5;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        // Default options send exactly the eight flags.
        storage->list(
            HalvexClient::ListOptions(), [](const Cobrin::NamedObject&) {}, ~0ull, &ordinal);
        for (const std::string& name : names) {
            storage->put(name, source(name), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                         nullptr);
        }
        // Two more versions, stored within the same second as likely as not.
        storage->put("file", source("v2"), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                     nullptr);
        storage->put("file", source("v3"), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                     nullptr);
        // The name stays listed after this: its deletion counts as a version of its own, so "z"
        // ends with two versions and the deleted flag. Deleting a name that was not stored throws.
        storage->_delete("z", &deletion);
        EXPECT_THROW(storage->_delete("never", nullptr), Veltan::HTTP::InvalidResponseException);
        HalvexClient::ListOptions options;
        options.recurse = true;
        options.includeVersions = true;
        // Bounds one page and not the whole listing: all six names still arrive, but the client
        // has to continue from "file" to "file.txt", and from "file/x" to "filf", by itself.
        options.limit = 2;
        date = storage->list(options, [&](const Cobrin::NamedObject& object) {
            listed.push_back(object.fullpath);
            versions[object.fullpath] = object.versions.size();
            deleted[object.fullpath] = object.deleted;
        });
    });
    // The query is compared as one string, with the flags in alphabetical order and no parameter
    // for options left unset, such as the limit.
    EXPECT_EQ(sequence().at(0),
              "GET /namedObjects/42?ExcludeDeletedFiles=0&ExcludeDeletedVersions=0&"
              "IncludeDirectories=1&IncludeMetadata=0&IncludeObjectId=0&IncludeVersions=0&"
              "Recurse=0&ReverseVersionOrder=0");
    EXPECT_EQ(ordinal, 0u);
    EXPECT_EQ(listed, names);
    // The first put plus "v2" and "v3". Versions stored within one second must still get ids of
    // their own for this to hold.
    EXPECT_EQ(versions["file"], 3u);
    EXPECT_EQ(versions["z"], 2u);
    EXPECT_TRUE(deleted["z"]);
    EXPECT_FALSE(deleted["a"]);
    EXPECT_GT(deletion, 0);
    EXPECT_FALSE(date.is_not_a_date_time());
    const auto seen = sequence();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "DELETE /namedObjects/42/z"), seen.end());
}

TEST_F(StorageClientTest, ManifestIsReadThenAnswered304UntilItChanges) {
    std::string text;
    // Both flags start at the opposite of what is expected, so a check that did not run would fail
    // the test.
    bool changedBefore = true;
    bool changedAfter = false;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        storage->put("one", source("1"), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                     nullptr);
        auto manifest = storage->getManifest();
        text = readAll(*manifest);
        // The tag belongs to the answer the text was read from. Setting it on a new stream turns
        // checkModified() into a question against that state: false while the store is unchanged,
        // true once "two" has been added.
        const Veltan::HTTP::ETag tag = manifest->lastResponse().response.eTag;
        auto again = storage->getManifest();
        again->eTag(tag);
        changedBefore = again->checkModified();
        storage->put("two", source("2"), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                     nullptr);
        auto later = storage->getManifest();
        later->eTag(tag);
        changedAfter = later->checkModified();
    });
    // `rfind` with position 0 looks at the start alone, so this tests that the text begins with
    // these lines.
    EXPECT_EQ(text.rfind("FILES\none\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nUSER\n_hash|"), std::string::npos) << text;
    EXPECT_FALSE(changedBefore);
    EXPECT_TRUE(changedAfter);
}

// Versions of the same names stored over many connections at once (which the service answers
// from several processes) still make one chain: the manifest's hash is the one a client
// computes over every listed version in the order of their ids.
TEST_F(StorageClientTest, VersionsStoredOverManyConnectionsAtOnceMakeOneChain) {
    constexpr unsigned kConnections = 8;
    constexpr unsigned kNames = 5;
    std::vector<Veltan::Stream::ptr> sources;
    // All sources are made here, on one thread, before the fibers start.
    for (unsigned i = 0; i < kConnections * kNames; ++i) {
        sources.push_back(source("content " + std::to_string(i)));
    }
    std::string text;
    IOManager iom(4);
    iom.schedule([&] {
        std::vector<std::unique_ptr<HalvexClient>> clients;
        for (unsigned c = 0; c < kConnections; ++c) {
            clients.push_back(client(iom));  // a chain, and so a connection, of its own
        }
        std::vector<std::function<void()>> uploads;
        for (unsigned i = 0; i < kConnections * kNames; ++i) {
            uploads.push_back([&, i] {
                // Upload 13 goes through client 13 / 5 = 2 to the name "n" + 13 % 5 = "n3". Each
                // client thus sends five names at once, and each name receives one version from
                // each of the eight clients. `i` is captured by value because the loop has moved
                // on by the time the upload runs.
                clients[i / kNames]->put("n" + std::to_string(i % kNames), sources[i], nullptr, {},
                                         "", URI(), nullptr, nullptr, false, "", nullptr);
            });
        }
        // Returns when the uploads are done, so the manifest read next contains all of them, and
        // the clients captured by reference stay alive for as long as they are used.
        Veltan::parallel_do(uploads);
        text = readAll(*clients[0]->getManifest());
    });
    // Waits for the scheduled work. `text` is written on one of the manager's threads and may be
    // read here just because of this.
    iom.stop();

    // FILES, then per object its name, "id:mtime:ctime:size:size:objectid:patchsize:0" lines and
    // a sum; then USER and "_hash|<hash>".
    std::map<std::uint64_t, std::string> chained;  // id -> name and object id
    std::string hash;
    std::istringstream lines(text);
    std::string line;
    std::string name;
    while (std::getline(lines, line)) {
        if (line.rfind("_hash|", 0) == 0) {
            // Seven colons make the eight fields of a version line. The names used here have none,
            // so no name is mistaken for a version.
            hash = line.substr(6);
        } else if (std::count(line.begin(), line.end(), ':') == 7) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) {
                fields.push_back(field);
            }
            // `emplace` leaves an existing entry alone and returns false, so two versions with the
            // same id are reported and not silently merged. The version belongs to the name line
            // read last.
            EXPECT_TRUE(chained.emplace(std::stoull(fields[0]), name + fields[5]).second)
                << "two versions with one id: " << line;
        } else if (line.rfind("n", 0) == 0) {
            name = line;
        }
    }
    ASSERT_EQ(chained.size(), kConnections * kNames) << text;
    std::string chain;
    // The map iterates in ascending id order, and each step hashes the previous result together
    // with the next name and object id. Swapping two versions or leaving one out changes the final
    // hash.
    for (const auto& [id, link] : chained) {
        chain = Veltan::sha1Hex(chain + link);
    }
    EXPECT_EQ(hash, chain) << text;
}

// Version ids run ahead of the clock when many versions are stored in one second. A service
// started again on the same store goes on after them: the newest version is the one stored
// last, and none of the earlier ones is overwritten.
TEST_F(StorageClientTest, VersionIdsGoOnAfterTheServiceStartsAgain) {
    StorageServer::Options options;
    // A store of its own, apart from the one the fixture's server uses. The certificates are still
    // borrowed from that server, so `tls` accepts both instances made here.
    options.root = dir / "kept";
    options.certificatesOf = server.get();
    auto before = std::make_unique<StorageServer>(options);
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom, 5, before->httpsUri());
        // Twenty versions in quick succession, to push the ids past the clock before the service
        // stops.
        for (int i = 0; i < 20; ++i) {
            storage->put("same", source("v" + std::to_string(i)), nullptr, {}, "", URI(), nullptr,
                         nullptr, false, "", nullptr);
        }
    });
    // The first instance has to be gone before the second one starts on the same root, or this
    // would test two running hosts instead of a restart.
    before.reset();
    StorageServer after(options);
    onIOManager([&](IOManager& iom) {
        client(iom, 5, after.httpsUri())
            ->put("same", source("after the start"), nullptr, {}, "", URI(), nullptr, nullptr,
                  false, "", nullptr);
    });
    EXPECT_EQ(after.stored(kContainer, "same"), "after the start");
    std::size_t records = 0;
    // Each version has one .json record in the folder named after the object, which is its name in
    // hex ("same" is 73 61 6d 65). The comparison adds 1 for a record and 0 for other files. 20
    // versions before the restart and one after it make 21; a reused id would have overwritten a
    // record and left fewer.
    for (const auto& entry : std::filesystem::directory_iterator(
             options.root / "objects" / std::to_string(kContainer) / "73616d65")) {
        records += entry.path().extension() == ".json";
    }
    EXPECT_EQ(records, 21u);
}

TEST_F(StorageClientTest, ReadsAnyVersionWithRanges) {
    const std::string first = randomBytes(20000, 8);
    const std::string second = randomBytes(30000, 9);
    std::int64_t firstId = 0;
    std::string firstTail;
    std::string current;
    std::string ciphertext;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        storage->put("f", source(first), nullptr, {}, "", URI(), &firstId, nullptr, false, "",
                     nullptr);
        storage->put("f", source(second), nullptr, {}, "", URI(), nullptr, nullptr, true, "",
                     nullptr);
        // An explicit id selects the older version; ~0ull, used further down, selects the newest.
        auto old = storage->get("f", "", static_cast<std::uint64_t>(firstId), kContainer);
        // Seeking before the first read lets the stream ask for the bytes from 5000 on, so 15000
        // of the 20000 are fetched.
        old->seek(5000, Veltan::Stream::BEGIN);
        firstTail = readAll(*old);
        current = readAll(*storage->get("f", "", ~0ull, kContainer));
        ciphertext = readAll(*storage->getCiphertext("f"));
    });
    EXPECT_EQ(firstTail, first.substr(5000));
    EXPECT_EQ(current, second);
    // The second version was stored as encrypted, yet both ways of reading return the bytes as
    // they were sent: the client passes them through and decrypts nothing.
    EXPECT_EQ(ciphertext, second);
    bool sawRange = false;
    for (const std::string& line : server->requests()) {
        // The right bytes alone wouldn't tell a ranged request from one that reads everything and
        // throws the start away, so the header itself is looked for.
        sawRange = sawRange || line.find("\"Range\": \"bytes=5000-\"") != std::string::npos;
    }
    EXPECT_TRUE(sawRange);
}

TEST_F(StorageClientTest, OverloadAnswersAreRetriedWithinTheDelayBudget) {
    const std::string data = randomBytes(100000, 10);
    // The two faults hit different stages. A refused announcement is simply sent again; after a
    // refused data PUT the client first asks with HEAD what is held. This accounts for the five
    // requests expected below.
    server->faults(R"([{"method": "PUT", "path": "/namedObjects/", "status": 503},
                       {"method": "PUT", "path": "/partialObjects/", "status": 500}])");
    onIOManager([&](IOManager& iom) {
        client(iom)->put("busy", source(data), nullptr, {}, "", URI(), nullptr, nullptr, true, "",
                         nullptr);
    });
    EXPECT_EQ(server->stored(kContainer, "busy"), data);
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"PUT /namedObjects/42/busy", "PUT /namedObjects/42/busy",
                                        "PUT /partialObjects/...", "HEAD /partialObjects/...",
                                        "PUT /partialObjects/..."}));

    // Without budget the 503 reaches the caller.
    server->faults(R"([{"method": "PUT", "status": 503}])");
    // With 0 retries the first 503 is final and put() throws it as an InvalidResponseException.
    onIOManager([&](IOManager& iom) {
        EXPECT_THROW(client(iom, 0)->put("busy", source(data), nullptr, {}, "", URI(), nullptr,
                                         nullptr, false, "", nullptr),
                     Veltan::HTTP::InvalidResponseException);
    });
}

// The service cuts the connection right after the request head while the client is still
// writing a body larger than the socket buffers hold: the upload is sent again on a fresh
// connection, whether it goes as one plain PUT or as a data PUT to its upload location.
TEST_F(StorageClientTest, ConnectionsCutWhileSendingAreRetried) {
    const std::string data = randomBytes(8 << 20, 12);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "data PUT" : "plain PUT");
        const std::string name = encrypted ? "data" : "plain";
        const std::string cutPath = encrypted ? "/partialObjects/" : "/namedObjects/";
        // Two cuts against a budget of three retries, so the third PUT must get through. The path
        // in the fault picks the stage that is hit: the single PUT of a plain upload, or the data
        // PUT of an encrypted one.
        server->faults(R"([{"method": "PUT", "path": ")" + cutPath +
                       R"(", "drop_after": 0, "count": 2}])");
        const std::size_t before = sequence().size();
        onIOManager([&](IOManager& iom) {
            EXPECT_NO_THROW(client(iom, 3)->put(name, source(data), nullptr, {}, "", URI(), nullptr,
                                                nullptr, encrypted, "", nullptr));
        });
        EXPECT_EQ(server->stored(kContainer, name), data);
        const std::vector<std::string> seen = sequence();
        std::size_t cutPuts = 0;
        for (std::size_t k = before; k < seen.size(); ++k) {
            // Counts PUTs to the affected path alone, so the announcements and status queries of
            // the encrypted round don't enter into it. Two cut and one complete make 3 in both
            // rounds.
            cutPuts += seen[k].rfind("PUT " + cutPath, 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(cutPuts, 3u);
    }
}

// N planted faults against a budget of B retries: exactly min(N + 1, B + 1) attempts, then the
// upload is stored, or the caller hears the fault itself (the connection's loss, or the refusal)
// rather than a failure of the exchange that only followed from it. Cuts while the body is
// still being written (the body is larger than the socket buffers hold) are the ones whose
// failure meets the body writer and the response reader at once.
TEST_F(StorageClientTest, EveryKindOfFaultCountsAgainstTheRetryBudget) {
    const std::string data = randomBytes(8 << 20, 13);
    enum Outcome { stored, lost, refused };
    // Indexed by `Outcome`, so the order has to match the enum.
    const char* const outcomeText[] = {"none", "lost", "refused"};
    struct Case {
        const char* kind;
        const char* fault;
        unsigned planted;
        unsigned budget;
        Outcome outcome;
    };
    // The pairs lie on both sides of the limit. Three faults with a budget of three is the closest
    // success: min(4, 4) = 4 attempts, the last one stored. A hundred faults stand for a fault
    // that doesn't go away: min(101, 4) = 4 attempts, then an error. With budget 0 it is a single
    // attempt.
    const Case cases[] = {
        {"cut after the head", R"("drop_after": 0)", 2, 3, stored},
        {"cut after the head", R"("drop_after": 0)", 100, 3, lost},
        {"cut mid-body", R"("drop_after": 300000)", 3, 3, stored},
        {"cut mid-body", R"("drop_after": 300000)", 100, 3, lost},
        {"cut mid-body", R"("drop_after": 300000)", 100, 0, lost},
        {"cut instead of the answer", R"("cut_answer": true)", 1, 3, stored},
        {"cut instead of the answer", R"("cut_answer": true)", 100, 2, lost},
        {"refused", R"("status": 503)", 2, 3, stored},
        {"refused", R"("status": 500)", 100, 3, refused},
    };
    int row = 0;
    for (const Case& c : cases) {
        const unsigned expected = std::min(c.planted + 1, c.budget + 1);
        SCOPED_TRACE(std::string(c.kind) + ", " + std::to_string(c.planted) + " faults, budget " +
                     std::to_string(c.budget));
        const std::string name = "budget" + std::to_string(row++);
        server->faults(R"([{"method": "PUT", "path": "/namedObjects/", )" + std::string(c.fault) +
                       ", \"count\": " + std::to_string(c.planted) + "}]");
        const std::size_t before = sequence().size();
        // Turned into text inside the callback so no exception leaves it. A lost connection may
        // surface as any of three exceptions, depending on whether reading or writing notices it
        // first, and all three count as "lost". PriorRequestFailedException gets a text that
        // matches no outcome, so it fails the row.
        std::string failure = "none";
        onIOManager([&](IOManager& iom) {
            try {
                client(iom, c.budget)
                    ->put(name, source(data), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                          nullptr);
            } catch (const Veltan::HTTP::InvalidResponseException&) {
                failure = "refused";
            } catch (const Veltan::HTTP::PriorRequestFailedException&) {
                failure = "prior request failed";
            } catch (const Veltan::UnexpectedEofException&) {
                failure = "lost";
            } catch (const Veltan::SocketException&) {
                failure = "lost";
            } catch (const Veltan::BrokenPipeException&) {
                failure = "lost";
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        // Clears what is left of the plan: of 100 faults with 4 attempts, 96 have not been used.
        server->faults("[]");
        const std::vector<std::string> seen = sequence();
        const auto attempts =
            static_cast<unsigned>(std::count(seen.begin() + static_cast<std::ptrdiff_t>(before),
                                             seen.end(), "PUT /namedObjects/42/" + name));
        EXPECT_EQ(attempts, expected);
        EXPECT_EQ(failure, outcomeText[c.outcome]);
        if (c.outcome == stored) {
            // Compared inside EXPECT_TRUE, so a mismatch doesn't print two strings of 8 MiB.
            EXPECT_TRUE(server->stored(kContainer, name) == data);
        }
    }
}

// A 404 on a data PUT means the upload location is gone, so there is nothing to ask about and the
// client announces the object again without a HEAD. Two such answers give three rounds of
// announcement and data, the 6 requests expected below.
TEST_F(StorageClientTest, UploadsLostByTheServiceRestartABoundedNumberOfTimes) {
    const std::string data = randomBytes(70000, 11);
    server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "status": 404, "count": 2}])");
    onIOManager([&](IOManager& iom) {
        client(iom)->put("lost", source(data), nullptr, {}, "", URI(), nullptr, nullptr, true, "",
                         nullptr);
    });
    EXPECT_EQ(server->stored(kContainer, "lost"), data);
    EXPECT_EQ(sequence().size(), 6u);

    server->faults(
        R"([{"method": "PUT", "path": "/partialObjects/", "status": 404, "count": 100}])");
    // With the 404 repeated without end in sight the client gives up by itself and throws, and no
    // version may appear under the name.
    onIOManager([&](IOManager& iom) {
        EXPECT_THROW(client(iom)->put("gone", source(data), nullptr, {}, "", URI(), nullptr,
                                      nullptr, true, "", nullptr),
                     Veltan::HTTP::InvalidResponseException);
    });
    EXPECT_EQ(server->stored(kContainer, "gone"), "");

    // An upload-status query answered 500 means nothing is held: announced again, not retried.
    server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": 1000},
                       {"method": "HEAD", "status": 500}])");
    // The new plan replaces the old one: the many 404s not yet used up no longer apply, or this
    // upload would fail as well.
    onIOManager([&](IOManager& iom) {
        client(iom)->put("again", source(data), nullptr, {}, "", URI(), nullptr, nullptr, true, "",
                         nullptr);
    });
    EXPECT_EQ(server->stored(kContainer, "again"), data);
}

TEST_F(StorageClientTest, DeltaResumeNegotiatesEstimatesAndMarksInvalidBlocks) {
    const std::string data = randomBytes(100000, 12);
    server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": 9000}])");
    Progress progress;
    // Twenty bytes of 1, easy to tell from the real hash in withHash(). They come back as "01"
    // repeated twenty times in the resumed request, which shows where that id was taken from.
    progress.id = std::string(20, '\x01');
    bool invalid = false;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        // The trailing arguments turn on the delta protocol, allow a growth of 5 percent or 100
        // bytes, and name block 1 of 4096-byte blocks as the first dirty one. That block starts at
        // byte 4096, so an upload cut after 9000 bytes has already sent old content from it.
        storage->put("drp", source(data), nullptr, withHash(data), "", URI(), nullptr, nullptr,
                     true, "", &progress, ~0ull, false, true, 0.05, 100, 1, 4096);
        HalvexClient::ListOptions options;
        options.includeVersions = true;
        options.fullPaths = {"drp"};
        storage->list(options, [&](const Cobrin::NamedObject& object) {
            // Read back through a listing narrowed to this one name, to see that the mark sent
            // with the resumed request was stored with the version.
            invalid = object.versions.begin()->invalidFile;
        });
    });
    EXPECT_EQ(server->stored(kContainer, "drp"), data);
    const auto requests = server->requests();
    // Two announcements, the data PUT that is cut, the HEAD, the resumed PUT, and the GET of the
    // listing. The indices below rely on this order.
    ASSERT_EQ(sequence().size(), 6u);
    EXPECT_NE(requests[0].find("\"X-Eventual-Content-Length\": \"100000\""), std::string::npos);
    EXPECT_NE(requests[0].find("\"X-Objectid\""), std::string::npos);
    // The second announcement: the estimate (the smaller growth) and no object id.
    EXPECT_NE(requests[1].find("\"X-Estimated-Content-Length\": \"100100\""), std::string::npos)
        << requests[1];
    EXPECT_EQ(requests[1].find("\"X-Objectid\""), std::string::npos);
    EXPECT_NE(requests[2].find("\"X-Objectid\""), std::string::npos);
    // Resumed past the first dirty block: the object id of the progress object and the mark.
    EXPECT_NE(requests[4].find("\"X-Objectid\": \"0101010101010101010101010101010101010101\""),
              std::string::npos)
        << requests[4];
    EXPECT_NE(requests[4].find("filesystem.invalid_file=true"), std::string::npos);
    EXPECT_TRUE(invalid);
    EXPECT_TRUE(progress.saw("retry"));

    // A refused estimate (extended error 10) is announced again without growth.
    server->faults(R"([{"method": "PUT", "path": "/namedObjects/", "status": 400,
                        "headers": {"X-Extended-Error-Code": "10"}}])");
    // The 400 is not an error for the caller: put() has to return normally and leave the object
    // stored. Here -1 says that there is no dirty block.
    onIOManager([&](IOManager& iom) {
        client(iom)->put("drp2", source(data), nullptr, withHash(data), "", URI(), nullptr, nullptr,
                         true, "", nullptr, ~0ull, false, true, 0.05, 100, -1, 0);
    });
    EXPECT_EQ(server->stored(kContainer, "drp2"), data);
}

TEST_F(StorageClientTest, NamesAndMetadataWithAnyBytesRoundTrip) {
    // "end" is a literal of its own because a hex escape takes in all hex digits that follow, and
    // "\x01end" would swallow the "e". The %41 must come back as these three characters and not as
    // "A".
    const std::string name = std::string("line\r\nbreak/\xff\xfe%41 \x01") + "end";
    // The length is given because the text contains a zero byte, at which the constructor would
    // otherwise stop. The last byte alone is not valid UTF-8.
    const std::string value = std::string("v\r\n\0x%", 6) + "\xc3";
    std::map<std::string, std::string> listedMeta;
    std::string listedName;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        storage->put(name, source("content"), nullptr, {{"k\n%", value}}, "", URI(), nullptr,
                     nullptr, false, "", nullptr);
        HalvexClient::ListOptions options;
        options.recurse = true;
        options.includeVersions = true;
        options.includeMetadata = true;
        storage->list(options, [&](const Cobrin::NamedObject& object) {
            listedName = object.fullpath;
            listedMeta = object.versions.begin()->metadata;
        });
    });
    // The name passes through both the request path and the listing, the metadata through a
    // header, so each way of escaping has to be undone exactly.
    EXPECT_EQ(server->stored(kContainer, name), "content");
    EXPECT_EQ(listedName, name);
    EXPECT_EQ(listedMeta["k\n%"], value);
}

TEST_F(StorageClientTest, PermanentRedirectMovesTheClientUntilTheServiceSaysClose) {
    // Both instances have the same store, so what the client sends to the other host is found
    // through `server` below. The two are told apart by their ports.
    const std::unique_ptr<StorageServer> otherServer = otherHost();
    StorageServer& other = *otherServer;
    const std::string otherBase = "https://localhost:" + std::to_string(other.tlsPort());
    URI after301;
    URI afterClose;
    onIOManager([&](IOManager& iom) {
        auto storage = client(iom);
        server->faults("[{\"method\": \"PUT\", \"redirect\": 301, \"to\": \"" + otherBase + "\"}]");
        storage->put("moved", source("m"), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                     nullptr);
        // Read between the uploads, since the current host belongs to the client and changes with
        // each answer: a 301 moves it, and an answer that closes the connection sends it back to
        // the configured host.
        after301 = storage->currentUri();
        server->faults(R"([{"method": "PUT", "close": true}])");
        storage->put("back", source("b"), nullptr, {}, "", URI(), nullptr, nullptr, false, "",
                     nullptr);
        afterClose = storage->currentUri();
        // A redirect that leaves https is refused.
        server->faults(R"([{"method": "PUT", "redirect": 302, "to": "http://127.0.0.1:1"}])");
        EXPECT_THROW(storage->put("plain", source("p"), nullptr, {}, "", URI(), nullptr, nullptr,
                                  false, "", nullptr),
                     Veltan::HTTP::InvalidResponseException);
    });
    EXPECT_EQ(after301.authority.port(), other.tlsPort());
    EXPECT_EQ(server->stored(kContainer, "moved"), "m");
    EXPECT_EQ(server->stored(kContainer, "back"), "b");
    EXPECT_EQ(afterClose.authority.port(), server->tlsPort());
}

// The record's credentials are for the configured host: a redirect to another host carries
// none of them, and the caller gets its record back whole.
TEST_F(StorageClientTest, CredentialsStayWithTheConfiguredHost) {
    const std::unique_ptr<StorageServer> otherServer = otherHost();
    StorageServer& other = *otherServer;
    // From here on this local hides the fixture's method of the same name, so the second server
    // has to be created before it.
    const std::string otherHost = "localhost:" + std::to_string(other.tlsPort());
    server->faults("[{\"method\": \"GET\", \"redirect\": 302, \"to\": \"https://" + otherHost +
                   "\"}]");
    // Declared outside the callback so its state after the exchange can be inspected: the broker
    // changes the record for the second host and must put it back.
    Veltan::HTTP::Request record;
    int status = 0;
    onIOManager([&](IOManager& iom) {
        auto hosts = std::make_shared<HalvexClient::Hosts>(URI(server->httpsUri()));
        // The broker is used directly, without a HalvexClient, so the test can put credentials of
        // its own into the record.
        auto broker = std::make_shared<Cobrin::HostFallbackRequestBroker>(chain(iom), hosts);
        record.requestLine.method = Veltan::HTTP::GET;
        record.requestLine.uri = URI(server->httpsUri() + "/nothing/here");
        record.request.authorization.scheme = "Basic";
        record.request.authorization.param = "c2VjcmV0";
        record.request.proxyAuthorization.scheme = "Basic";
        record.request.proxyAuthorization.param = "cHJveHk=";
        record.entity.extension["Cookie"] = "session=s3cr3t";
        auto request = broker->request(record);
        status = request->response().status.status;
        request->finish();
    });
    EXPECT_NE(status, 302) << "the redirect was followed";
    std::vector<std::string> lines = server->requests();
    // One request to each host. The instances share a root, and the log read through `server`
    // shows the other one's request as well.
    ASSERT_EQ(lines.size(), 2u);
    // The first request must carry the credentials, or their absence from the second would prove
    // nothing.
    EXPECT_NE(lines[0].find("c2VjcmV0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("s3cr3t"), std::string::npos);
    EXPECT_NE(lines[1].find(otherHost), std::string::npos) << lines[1];
    // The header names are searched besides the values, so a header sent with altered content is
    // found too. "Authorization" also matches inside "Proxy-Authorization".
    for (const char* secret : {"c2VjcmV0", "cHJveHk=", "s3cr3t", "Authorization", "Cookie"}) {
        EXPECT_EQ(lines[1].find(secret), std::string::npos) << secret << " in " << lines[1];
    }
    EXPECT_EQ(record.request.authorization.param, "c2VjcmV0");
    EXPECT_EQ(record.request.proxyAuthorization.param, "cHJveHk=");
    EXPECT_EQ(record.entity.extension["Cookie"], "session=s3cr3t");
    EXPECT_EQ(record.requestLine.uri.toString(), server->httpsUri() + "/nothing/here");
}

// A request goes to the host the client was moved to, redirected or not, and the record leaves
// with the caller's URI, its scheme and host included.
TEST_F(StorageClientTest, RecordLeavesWithTheCallersUri) {
    const std::unique_ptr<StorageServer> otherServer = otherHost();
    StorageServer& other = *otherServer;
    const std::string otherBase = "https://localhost:" + std::to_string(other.tlsPort());
    // Neither scheme nor host belongs to a server of this test, so an answer can come just because
    // the broker rewrites both. The %20s have to survive as written, as the URI is compared as
    // text afterwards.
    const std::string asked = "http://127.0.0.1:1/namedObjects/" + std::to_string(kContainer) +
                              "/a/longer%20name/than%20fits/in%20place";
    struct Case {
        const char* name;
        const char* faults;
    } cases[] = {
        {"moved", "[]"},
        {"redirected", R"([{"method": "GET", "redirect": 302, "to": "/elsewhere"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        other.faults(c.faults);
        const std::size_t before = other.requests().size();
        Veltan::HTTP::Request record;
        onIOManager([&](IOManager& iom) {
            auto hosts = std::make_shared<HalvexClient::Hosts>(URI(server->httpsUri()));
            // Puts the host list into the state that an earlier redirect would have left behind.
            hosts->current(URI(otherBase));
            auto broker = std::make_shared<Cobrin::HostFallbackRequestBroker>(chain(iom), hosts);
            record.requestLine.method = Veltan::HTTP::GET;
            record.requestLine.uri = URI(asked);
            broker->request(record)->finish();
        });
        EXPECT_GT(other.requests().size(), before) << "not sent to the host moved to";
        EXPECT_EQ(record.requestLine.uri.toString(), asked);
    }
}

TEST_F(StorageClientTest, FibersOnSeveralThreadsShareOneClient) {
    std::vector<std::string> data;
    for (unsigned i = 0; i < 8; ++i) {
        // The sizes run from 50000 to 190000 in steps of 20000. The first is below the limit and
        // goes as one PUT, the other seven are announced, so both protocols run side by side on
        // one client. Each has its own seed, so mixed-up bodies would be noticed.
        data.push_back(randomBytes(50000 + i * 20000, 20 + i));
    }
    server->faults(R"([{"method": "PUT", "path": "/partialObjects/", "drop_after": 30000,
                        "count": 3}])");
    std::vector<Veltan::Stream::ptr> sources;
    for (const std::string& bytes : data) {
        sources.push_back(source(bytes));
    }
    IOManager iom(4);
    iom.schedule([&] {
        // One client for all eight fibers, with a budget of 50 retries that the three planted cuts
        // can't exhaust. It lives until parallel_do() has returned, so the fibers may hold it by
        // reference.
        auto storage = client(iom, 50);
        std::vector<std::function<void()>> uploads;
        for (unsigned i = 0; i < data.size(); ++i) {
            uploads.push_back([&, i] {
                storage->put("p" + std::to_string(i), sources[i], nullptr, {}, "", URI(), nullptr,
                             nullptr, true, "", nullptr);
            });
        }
        EXPECT_NO_THROW(Veltan::parallel_do(uploads));
    });
    iom.stop();
    // Checked after stop(), when no fiber is running any more.
    for (unsigned i = 0; i < data.size(); ++i) {
        EXPECT_EQ(server->stored(kContainer, "p" + std::to_string(i)), data[i]) << i;
    }
}

// Works on strings alone, so unlike the fixtures' tests it also runs where python3 is not
// installed.
TEST(StorageMetadata, HeaderTextAndLegacyPatchHeader) {
    std::ostringstream text;
    Cobrin::writeMetadata(
        text,
        Metadata{{"a", std::int32_t(1)},
                 {"filehash", std::string(20, 'h')},
                 {"b", std::string("x y")},
                 {"c", false},
                 {"d", std::monostate()},
                 {"t", boost::posix_time::ptime(boost::gregorian::date(1994, 11, 6),
                                                boost::posix_time::time_duration(8, 49, 37))}});
    // Entries come in key order. "filehash" is left out, text with a space is quoted, an entry
    // without a value becomes an empty quoted string, and a time is written as a quoted HTTP date.
    EXPECT_EQ(text.str(), "a=1, b=\"x y\", c=false, d=\"\", t=\"Sun, 06 Nov 1994 08:49:37 GMT\"");
    std::ostringstream escaped;
    Cobrin::writeMetadata(escaped, Metadata{{"n\r\n", std::string("%\0", 2)}});
    EXPECT_EQ(escaped.str(), "n%0D%0A=%25%00");
    // The way back yields five bytes: "n", CR, LF, "%" and the zero byte. Both strings with a zero
    // byte need their length given.
    EXPECT_EQ(Cobrin::unescapeHeaderBytes("n%0D%0A%25%00"), std::string("n\r\n%\0", 5));

    // The first line counts the lines that follow, one more than there are ranges. Each range is
    // written as offset, 0 and length, so {100, 109} becomes "100:0:10". The last line holds the
    // size of the whole object, and it is there even without ranges.
    EXPECT_EQ(Cobrin::legacyPatchHeader({{0, 9}, {100, 109}}, 1000),
              "3\n0:0:10\n100:0:10\n1000:2:0\n");
    EXPECT_EQ(Cobrin::legacyPatchHeader({}, 1000), "1\n1000:2:0\n");
}

// The service's own answers, over a plain connection: what a client sees byte by byte.
class StorageServiceWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!StorageServer::available()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        // Without TLS the test can talk to the service over a bare socket and see its answers
        // exactly as sent. The server is separate from the one in the other fixture.
        StorageServer::Options options;
        options.tls = false;
        server = std::make_unique<StorageServer>(options);
    }
    // Sends `requests` in one write; `logged` gets the requests the service had logged when
    // the first byte of its answers came. Returns every byte it sent until it closed.
    std::string exchange(const std::string& requests, std::size_t* logged = nullptr) {
        // Reads until the service closes the connection, so the last request in `requests` has to
        // ask for that with "Connection: close"; otherwise the loop would go on waiting.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, requests.data(), requests.size(), 0),
                  static_cast<ssize_t>(requests.size()));
        std::string answers;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            // True for the first piece alone, before anything has been appended, so the count is
            // taken as early as the client can observe it.
            if (answers.empty() && logged) {
                *logged = server->requests().size();
            }
            answers.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return answers;
    }
    std::unique_ptr<StorageServer> server;
};

// The name goes into the request line as it is, so it must not need escaping.
std::string putRequest(const std::string& name, const std::string& body) {
    return "PUT /namedObjects/42/" + name +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string getRequest(const std::string& name, bool last = false) {
    return "GET /namedObjects/42/" + name + " HTTP/1.1\r\nHost: x\r\n" +
           (last ? "Connection: close\r\n" : "") + "\r\n";
}

// The status and body of each answer, in the order sent.
std::vector<std::string> statusesAndBodies(const std::string& answers) {
    std::vector<std::string> out;
    // Walks through the answers by their lengths, since on one connection nothing else separates
    // them. An answer without Content-Length counts as having no body, and a head that was cut off
    // ends the loop.
    for (std::size_t at = 0; at < answers.size();) {
        const std::size_t head = answers.find("\r\n\r\n", at);
        if (head == std::string::npos) {
            break;
        }
        const std::string fields = answers.substr(at, head - at);
        const std::size_t length = fields.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; `stoul` stops at the CR behind the digits.
        const std::size_t size =
            length == std::string::npos ? 0 : std::stoul(fields.substr(length + 16));
        // "HTTP/1.1 " is 9 characters long, so the status is the three after it. An answer with no
        // body becomes "201 ", with the space.
        out.push_back(fields.substr(9, 3) + " " + answers.substr(head + 4, size));
        at = head + 4 + size;
    }
    return out;
}

TEST_F(StorageServiceWireTest, PipelinedRequestsAreAnsweredInOrderAfterBeingLogged) {
    std::size_t logged = 0;
    const std::string answers = exchange(
        putRequest("a", "one") + putRequest("b", "two") + getRequest("a") + getRequest("b", true),
        &logged);
    EXPECT_EQ(statusesAndBodies(answers),
              (std::vector<std::string>{"201 ", "201 ", "200 one", "200 two"}));
    // When the first answer arrives its request must already be in the log. How far the service
    // got with the others by then is open, hence "at least one".
    EXPECT_GE(logged, 1u);
    EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(StorageServiceWireTest, RecordNotYetWholeIsNoVersion) {
    // A store cut short between creating a version's record and writing it.
    exchange(putRequest("a", "one") + getRequest("a", true));
    // 61 is the name "a" in hex. The files in this folder are named after their version ids.
    const auto folder = server->root() / "objects" / "42" / "61";
    long long newest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".json") {
            newest = std::max(newest, std::stoll(entry.path().stem().string()));
        }
    }
    // An empty record and one that stops in the middle, both under an id above the newest, where a
    // whole record would win. The data file is complete, so the record alone decides that this is
    // not a version and that "one" is still served.
    for (const std::string& torn : {std::string(), std::string("{\"versionId\": 9")}) {
        testing_support::writeWhole(folder / (std::to_string(newest + 1) + ".json"), torn);
        testing_support::writeWhole(folder / (std::to_string(newest + 1) + ".data"), "two");
        EXPECT_EQ(statusesAndBodies(exchange(getRequest("a", true))),
                  (std::vector<std::string>{"200 one"}))
            << torn;
    }
}

}  // namespace
