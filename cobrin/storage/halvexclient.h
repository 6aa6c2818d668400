// HalvexClient: the client of the storage protocol, through which every stored file version,
// every listing and the machine's manifest travel.
//
// The client owns no thread and no connection. It wraps the caller's request broker in its own:
//   HostFallbackRequestBroker  sends every request to the current storage host, follows 301
//                              (moving the whole client to the new host) and 302 (this request
//                              only), goes back to the base host when an answer says
//                              "Connection: close" or when connecting to a moved-to host fails.
//                              A redirect never leaves https, and a request to any host but the
//                              base host carries none of the record's credentials
//                              (Authorization, Proxy-Authorization, Cookie).
//   BadHalvexRequestBroker     retries 500 and 503 answers while `delay` allows (not the 500 of
//                              an upload-status HEAD, which the caller reads).
//   RetryRequestBroker         retries network failures while `delay` allows.
// The latter two exist only when a delay callback is given. The caller's chain must not follow
// redirects itself: 307 answers belong to the upload protocol.
//
// Operations: list (paged listing of objects and versions), getManifest, get, getCiphertext
// (random-access HTTPStreams that issue their own ranged GETs), status and the two resume-point
// finders (how much of an interrupted upload the service holds), _delete, and put (plain PUT,
// or an announcing PUT, a 307 to an upload location and data PUTs that resume where the service
// stopped).
//
// Threads: calls run on the caller's fiber and block it. One client may be used by several
// fibers on several threads at once: the retry count is updated atomically and the current
// host is guarded by a lock (never held across I/O).
//
// Throws: the Veltan and HTTP exceptions (HTTP::InvalidResponseException with the texts of each
// operation), CircularRedirectException, std::invalid_argument "Invalid XML!", std::logic_error
// "Resume point is larger than object"; OperationAbortedException always passes out unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "cobrin/storage/metadata.h"
#include "veltan/config.h"
#include "veltan/http/broker.h"
#include "veltan/http/httpstream.h"
#include "veltan/uri.h"

namespace Cobrin {

// "halvexclient.maxnonresumablesize", "halvexclient.idletimeout" and
// "halvexclient.progressthreshold", registered on first use.
const Veltan::ConfigVar<std::uint64_t>::ptr& maxNonResumableSize();
const Veltan::ConfigVar<std::uint64_t>::ptr& idleTimeout();
const Veltan::ConfigVar<std::uint32_t>::ptr& progressThreshold();

// One object of a listing, with the versions that were asked for.
struct NamedObject {
    struct Version {
        enum Type { baseline = 0, patch = 1, otherType = 2 };
        enum Format { bindiff = 0, vbi = 1, otherFormat = 2 };

        std::string versionId;
        std::uint64_t size = ~0ull;
        std::uint64_t patchSize = ~0ull;
        std::uint64_t monotonicOrdinal = ~0ull;
        std::int64_t stime = 0;
        std::int64_t ctime = 0;
        std::int64_t mtime = 0;
        bool deleted = false;
        bool invalidFile = false;
        std::map<std::string, std::string> metadata;
        Type type = otherType;
        Format format = otherFormat;
    };
    struct ByStime {};
    struct ByMtime {};
    // Ordered by stime and by mtime; versions stored within the same second are all kept.
    using Versions = boost::multi_index_container<
        Version, boost::multi_index::indexed_by<
                     boost::multi_index::ordered_non_unique<
                         boost::multi_index::tag<ByStime>,
                         boost::multi_index::member<Version, std::int64_t, &Version::stime>>,
                     boost::multi_index::ordered_non_unique<
                         boost::multi_index::tag<ByMtime>,
                         boost::multi_index::member<Version, std::int64_t, &Version::mtime>>>>;

    std::string id;
    std::string fullpath;
    bool isDirectory = false;
    bool deleted = false;
    Versions versions;
};

// Changed byte ranges of new content: (first, last), both included.
using DirtyRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class HalvexClient {
public:
    using ptr = std::shared_ptr<HalvexClient>;
    // Given the attempt number (from 1): true when another attempt may be made; may pause the
    // fiber first.
    using DelayCallback = std::function<bool(unsigned int attempt)>;
    using ListCallback = std::function<void(const NamedObject&)>;

    struct ListOptions {
        std::string prefix;
        bool recurse = false;
        std::string beginName;
        std::uint64_t limit = ~0ull;
        bool includeVersions = false;
        std::uint64_t versionLimit = ~0ull;
        std::uint64_t lowerMonotonicLimit = ~0ull;
        bool reverseVersionOrder = false;
        bool includeDirectories = true;
        bool excludeDeletedFiles = false;
        bool excludeDeletedVersions = false;
        bool includeObjectId = false;
        bool includeMetadata = false;
        std::string filterValidFiles;
        std::string modifiedSince;
        std::string modifiedBefore;
        std::set<std::string> fullPaths;
    };

    // How the caller follows and steers an upload. The object belongs to the caller of put.
    class ProgressNotify {
    public:
        // Once at the start: the source size, or the sum of the dirty-range lengths.
        virtual void setSize(std::uint64_t size) = 0;
        // The upload location after a 307, to be kept for a later resume.
        virtual void setResumeUri(const Veltan::URI& uri) = 0;
        // After every upload-status query; all ones: nothing held.
        virtual void resuming(std::uint64_t resumePoint) = 0;
        // The upload starts again from the beginning.
        virtual void restart() = 0;
        // The raw 20-byte object id to send when resuming above 0, or empty.
        virtual std::string objectId() = 0;
        virtual void sendStart(std::uint64_t offset) = 0;
        virtual void progress(std::uint32_t bytes) = 0;
        virtual void sendFailed() = 0;
        virtual void sendComplete() = 0;
        virtual void finished(const std::int32_t& status) { (void)status; }
        virtual void retry() = 0;

    protected:
        ~ProgressNotify() = default;
    };

    // `baseUri` keeps only its scheme and authority (no userinfo). A client without `delay`
    // has no retrying brokers.
    HalvexClient(const Veltan::URI& baseUri, std::uint64_t container, bool retryBadAnswers,
                 Veltan::HTTP::RequestBroker::ptr parent, DelayCallback delay);
    HalvexClient(const HalvexClient&) = delete;
    HalvexClient& operator=(const HalvexClient&) = delete;

    // Calls `callback` with each object, page after page; the Date of the first answer that
    // had one (not-a-date-time when none did). `nextMonotonicOrdinal` receives the first
    // page's NextMonotonicOrdinal (all ones when none). Container all ones: the client's.
    Veltan::HTTP::Date list(const ListOptions& options, const ListCallback& callback,
                            std::uint64_t container = ~0ull,
                            std::uint64_t* nextMonotonicOrdinal = nullptr);

    Veltan::HTTP::HTTPStream::ptr getManifest();
    // Version all ones: the current one. The container is used as given.
    Veltan::HTTP::HTTPStream::ptr get(const std::string& path, const std::string& coding,
                                      std::uint64_t versionId, std::uint64_t container);
    Veltan::HTTP::HTTPStream::ptr getCiphertext(const std::string& path,
                                                std::uint64_t versionId = ~0ull);

    // Bytes held under an upload location (all ones: none); the location follows the host that
    // answered.
    std::uint64_t status(Veltan::URI& uploadUri);
    std::uint64_t findBaselineResumePoint(Veltan::URI& uploadUri, std::uint64_t size);
    std::uint64_t findPatchResumePoint(Veltan::URI& uploadUri, std::uint32_t& headerOffset,
                                       std::uint64_t& rangeOffset, std::size_t& position,
                                       const DirtyRanges& ranges, std::uint32_t headerLength);
    void _delete(const std::string& path, std::int64_t* versionId = nullptr);

    // Stores one version of `path` (see the file comment). `dirtyRanges` null: the whole
    // source; else a patch of those ranges. `resumeUri`: the location of an interrupted earlier
    // attempt, or an empty URI.
    void put(const std::string& path, const Veltan::Stream::ptr& stream,
             const DirtyRanges* dirtyRanges, const Metadata& metadata,
             const std::string& previousObjectId, Veltan::URI resumeUri, std::int64_t* versionId,
             std::string* objectId, bool encrypted, std::string legacyPatchHeader,
             ProgressNotify* progress, std::uint64_t container = ~0ull, bool skipStore = false,
             bool drpEnabled = false, double estimateFactor = 0.0,
             std::int32_t estimateMaxIncrement = 0, std::int64_t firstDirtyBlock = -1,
             std::int32_t blockSize = 0);

    // Inside a handler during an upload: whether the exception in flight may be retried (and
    // the retry count advanced); exceptions it does not know pass out of it.
    bool isRetryable();

    Veltan::URI baseUri() const { return m_baseUri; }
    Veltan::URI currentUri() const;
    std::uint64_t container() const { return m_container; }
    unsigned int retries() const;

    // The host requests go to now, shared with the client's HostFallbackRequestBroker.
    class Hosts {
    public:
        explicit Hosts(Veltan::URI base) : m_base(std::move(base)), m_current(m_base) {}
        const Veltan::URI& base() const { return m_base; }
        Veltan::URI current() const;
        void current(const Veltan::URI& uri);

    private:
        const Veltan::URI m_base;
        mutable std::mutex m_mutex;
        Veltan::URI m_current;
    };

private:
    struct Upload;  // one call of put

    Veltan::URI objectUri(std::uint64_t container, const std::string& path) const;
    void resetRetries();

    Veltan::HTTP::RequestBroker::ptr m_requestBroker;
    Veltan::HTTP::RequestBroker::ptr m_fallbackBroker;
    Veltan::URI m_baseUri;
    std::shared_ptr<Hosts> m_hosts;
    std::uint64_t m_container;
    DelayCallback m_delay;
    unsigned int m_retries = 0;  // only through std::atomic_ref
};

class HostFallbackRequestBroker : public Veltan::HTTP::RequestBrokerFilter {
public:
    HostFallbackRequestBroker(Veltan::HTTP::RequestBroker::ptr parent,
                              std::shared_ptr<HalvexClient::Hosts> hosts,
                              std::uint32_t maxRedirects = 70)
        : RequestBrokerFilter(std::move(parent)),
          m_maxRedirects(maxRedirects),
          m_hosts(std::move(hosts)) {}

    std::shared_ptr<Veltan::HTTP::ClientRequest> request(
        Veltan::HTTP::Request& requestHeaders, bool forceNewConnection = false,
        const Veltan::HTTP::BodyCallback& bodyCallback = {}) override;

private:
    std::uint32_t m_maxRedirects;
    std::shared_ptr<HalvexClient::Hosts> m_hosts;
};

class BadHalvexRequestBroker : public Veltan::HTTP::RequestBrokerFilter {
public:
    BadHalvexRequestBroker(Veltan::HTTP::RequestBroker::ptr parent,
                           HalvexClient::DelayCallback delay, unsigned int* retries)
        : RequestBrokerFilter(std::move(parent)), m_delay(std::move(delay)), m_retries(retries) {}

    std::shared_ptr<Veltan::HTTP::ClientRequest> request(
        Veltan::HTTP::Request& requestHeaders, bool forceNewConnection = false,
        const Veltan::HTTP::BodyCallback& bodyCallback = {}) override;

private:
    HalvexClient::DelayCallback m_delay;
    unsigned int* m_retries;
};

// Checks the answer to a PUT: 200 or 201, then "X-Versionid" (signed decimal) and "X-Objectid"
// when asked for; finishes the request.
void checkResponse(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request,
                   std::int64_t* versionId = nullptr, std::string* objectId = nullptr);

}  // namespace Cobrin
