/*
 * Talks to the storage service over HTTP: it reads and deletes objects and uploads them whole, as
 * patches or in resumable attempts. Requests pass a chain of brokers that handle retries, bad
 * statuses and host changes; the host last learnt is kept in Hosts, the count of failures in
 * m_retries. An upload first tries a plain PUT and otherwise loops: announce, or ask the upload
 * location what it holds, then send the rest. Data PUTs skip the retrying brokers, since after a
 * failure the resume point must be asked for again.
 */
#include "cobrin/storage/halvexclient.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "cobrin/storage/upload_body.h"
#include "veltan/http/client.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Cobrin {

using Veltan::URI;
using Veltan::HTTP::ClientRequest;
using Veltan::HTTP::InvalidResponseException;
using Veltan::HTTP::Request;
using Veltan::HTTP::RequestBroker;

namespace {

Veltan::Logger::ptr& logger() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("cobrin:halvexclient");
    return log;
}

Veltan::Logger::ptr& patchHeadersLogger() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("cobrin:halvexclient:patchheaders");
    return log;
}

Veltan::Logger::ptr& legacyPatchHeadersLogger() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("cobrin:halvexclient:legacypatchheaders");
    return log;
}

// The scheme counts too, so http and https on one authority are different hosts. Withholding
// credentials and falling back to the configured host both depend on this answer.
bool sameHost(const URI& a, const URI& b) {
    return a.scheme() == b.scheme() && a.authority.compare(b.authority) == 0;
}

void takeSchemeAndAuthority(URI& target, const URI& from) {
    target.scheme(from.scheme());
    target.schemeDefined(from.schemeDefined());
    target.authority = from.authority;
}

// Tells Upload::run whether there is an upload location yet; an empty one leads to an
// announcement.
bool isEmptyUri(const URI& uri) {
    return !uri.schemeDefined() && !uri.authority.hostDefined() && uri.path.isEmpty() &&
           !uri.queryDefined() && !uri.fragmentDefined();
}

// Null means that the header is absent, which differs from a header with an empty value. The
// pointer refers into the response and must not outlive it.
const std::string* header(const Veltan::HTTP::Response& response, const char* name) {
    auto it = response.entity.extension.find(name);
    return it == response.entity.extension.end() ? nullptr : &it->second;
}

std::int64_t parseVersionId(const std::string& text,
                            const std::shared_ptr<ClientRequest>& request) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end is checked as well:
    // "12a" would otherwise pass as 12. A value beyond 64 bits comes back as an error; a leading
    // minus is accepted, a leading plus or space is not.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        VELTAN_THROW(InvalidResponseException("Invalid X-Versionid header", request));
    }
    return value;
}

int statusOf(const std::shared_ptr<ClientRequest>& request) {
    return request->response().status.status;
}

// A data PUT answered 404 (the service lost the upload) starts the upload again; a service
// that keeps doing so must not keep the caller busy for ever.
constexpr int kMaxUploadRestarts = 3;

}  // namespace

const Veltan::ConfigVar<std::uint64_t>::ptr& maxNonResumableSize() {
    static auto var = Veltan::Config::lookup<std::uint64_t>(
        "halvexclient.maxnonresumablesize", 65536,
        "Maximum size of files to send without using resumable protocols");
    return var;
}

const Veltan::ConfigVar<std::uint64_t>::ptr& idleTimeout() {
    static auto var = Veltan::Config::lookup<std::uint64_t>(
        "halvexclient.idletimeout", 30000000, "The timeout before abandoning an unused connection");
    return var;
}

const Veltan::ConfigVar<std::uint32_t>::ptr& progressThreshold() {
    static auto var = Veltan::Config::lookup<std::uint32_t>(
        "halvexclient.progressthreshold", 65536,
        "Number of bytes to report in a single progress callback message");
    return var;
}

// ---------------------------------------------------------------------------------------------
// Hosts and brokers

URI HalvexClient::Hosts::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void HalvexClient::Hosts::current(const URI& uri) {
    std::lock_guard lock(m_mutex);
    // Only scheme and authority are taken over; the path of a redirect target belongs to one
    // request and must not reach later ones.
    takeSchemeAndAuthority(m_current, uri);
}

// Loops until the parent gives an answer that is neither 301 nor 302, changing the caller's
// request in place on the way. URI and credentials are put back before the return and before an
// exception leaves, because the brokers above send the same Request object again.
std::shared_ptr<ClientRequest> HostFallbackRequestBroker::request(
    Request& requestHeaders, bool forceNewConnection,
    const Veltan::HTTP::BodyCallback& bodyCallback) {
    // Below this broker only the scheme and authority of the caller's URI change, unless a
    // redirect replaces it whole: the whole is copied only then (a URI copy and two sets of
    // visited URIs per request showed in a first backup's profile).
    const URI::Authority callerAuthority = requestHeaders.requestLine.uri.authority;
    const std::string callerScheme = requestHeaders.requestLine.uri.scheme();
    const bool callerSchemeDefined = requestHeaders.requestLine.uri.schemeDefined();
    std::optional<URI> redirectedFrom;
    auto callerUri = [&] {
        if (redirectedFrom) {
            return *redirectedFrom;
        }
        URI uri = requestHeaders.requestLine.uri;
        uri.scheme(callerScheme);
        uri.schemeDefined(callerSchemeDefined);
        uri.authority = callerAuthority;
        return uri;
    };
    const URI& base = m_hosts->base();
    // The record's credentials are for the configured host only.
    struct Withheld {
        Veltan::HTTP::AuthParams authorization;
        Veltan::HTTP::AuthParams proxyAuthorization;
        std::optional<std::string> cookie;
    };
    std::optional<Withheld> withheld;
    auto guardCredentials = [&] {
        // A second save would overwrite the saved credentials with the emptied fields, so the save
        // happens at most once per call.
        if (withheld || sameHost(requestHeaders.requestLine.uri, base)) {
            return;
        }
        Withheld saved{
            requestHeaders.request.authorization, requestHeaders.request.proxyAuthorization, {}};
        auto cookie = requestHeaders.entity.extension.find("Cookie");
        if (cookie != requestHeaders.entity.extension.end()) {
            saved.cookie = cookie->second;
            requestHeaders.entity.extension.erase(cookie);
        }
        requestHeaders.request.authorization = {};
        requestHeaders.request.proxyAuthorization = {};
        withheld = std::move(saved);
    };
    auto restore = [&] {
        if (redirectedFrom) {
            requestHeaders.requestLine.uri = *redirectedFrom;
        } else {
            URI& uri = requestHeaders.requestLine.uri;
            uri.scheme(callerScheme);
            uri.schemeDefined(callerSchemeDefined);
            uri.authority = callerAuthority;
        }
        if (withheld) {
            requestHeaders.request.authorization = withheld->authorization;
            requestHeaders.request.proxyAuthorization = withheld->proxyAuthorization;
            if (withheld->cookie) {
                requestHeaders.entity.extension["Cookie"] = *withheld->cookie;
            }
        }
    };

    // Starts at the host last learnt; the authority in the caller's URI is replaced without being
    // looked at.
    takeSchemeAndAuthority(requestHeaders.requestLine.uri, m_hosts->current());
    // Each holds the URI asked first and those redirected to; `seeded` false stands for both
    // holding only the URI asked now, which a first redirect writes down.
    std::set<URI> visited301;
    std::set<URI> visited302;
    bool seeded = false;
    std::uint32_t count301 = 0;
    std::uint32_t count302 = 0;
    try {
        for (;;) {
            guardCredentials();
            std::shared_ptr<ClientRequest> request;
            try {
                request = parent()->request(requestHeaders, forceNewConnection, bodyCallback);
            } catch (const Veltan::SocketException& e) {
                const auto* source = Veltan::HTTP::exceptionSource(e);
                // A failure past the connecting stage is passed on, as the request may already
                // have reached the host. The configured host has no fallback behind it, so its
                // failure is passed on too, which also keeps this loop from turning for ever.
                if (!source || *source != Veltan::HTTP::CONNECTING ||
                    sameHost(requestHeaders.requestLine.uri, base)) {
                    throw;
                }
            } catch (const Veltan::UnexpectedEofException& e) {
                const auto* source = Veltan::HTTP::exceptionSource(e);
                if (!source || *source != Veltan::HTTP::CONNECTING ||
                    sameHost(requestHeaders.requestLine.uri, base)) {
                    throw;
                }
            }
            if (!request) {
                // Connecting to a host we were sent to failed: back to the configured one.
                m_hosts->current(base);
                takeSchemeAndAuthority(requestHeaders.requestLine.uri, base);
                // The visited sets start afresh, since the configured host may redirect to the
                // same place again. The two counts are kept, so redirects that alternate with
                // failed connections still run into the limit.
                visited301.clear();
                visited302.clear();
                seeded = false;
                continue;
            }
            const auto& response = request->response();
            const int status = response.status.status;
            // A 307 is not followed here: Upload::announce takes it as the upload location.
            if (status == 301 || status == 302) {
                if (!seeded) {
                    visited301 = {requestHeaders.requestLine.uri};
                    visited302 = visited301;
                    seeded = true;
                }
                if (!redirectedFrom) {
                    redirectedFrom = callerUri();
                }
                std::uint32_t& count = status == 301 ? count301 : count302;
                std::set<URI>& visited = status == 301 ? visited301 : visited302;
                // The count goes up before the test, so with a limit of 5 four redirects of one
                // status are followed and the fifth throws.
                if (++count >= m_maxRedirects) {
                    VELTAN_THROW(Veltan::HTTP::CircularRedirectException(callerUri()));
                }
                const URI& current = requestHeaders.requestLine.uri;
                URI next = URI::resolveReference(current, response.response.location);
                if (current.scheme() == "https" && next.scheme() != "https") {
                    VELTAN_THROW(
                        InvalidResponseException("redirect away from https refused", request));
                }
                if (!visited.insert(next).second) {
                    VELTAN_THROW(Veltan::HTTP::CircularRedirectException(callerUri()));
                }
                // A 301 moves later requests of the client as well, through the shared Hosts; a
                // 302 holds for this request alone. The checks above come first, so a refused
                // target leaves Hosts unchanged.
                if (status == 301) {
                    m_hosts->current(next);
                }
                requestHeaders.requestLine.uri = next;
                request->finish();
                continue;
            }
            // An answer with the connection token "close" makes the following requests start at
            // the configured host again.
            for (const std::string& token : response.general.connection) {
                if (boost::iequals(token, "close")) {
                    m_hosts->current(base);
                    visited301.clear();
                    visited302.clear();
                    seeded = true;
                }
            }
            restore();
            return request;
        }
    } catch (...) {
        restore();
        throw;
    }
}

// Repeats a request answered 500 or 503 for as long as the delay callback agrees, then throws.
// Without a callback the first such answer throws.
std::shared_ptr<ClientRequest> BadHalvexRequestBroker::request(
    Request& requestHeaders, bool forceNewConnection,
    const Veltan::HTTP::BodyCallback& bodyCallback) {
    std::atomic_ref<unsigned int> retries(*m_retries);
    for (;;) {
        std::shared_ptr<ClientRequest> request =
            parent()->request(requestHeaders, forceNewConnection, bodyCallback);
        const int status = statusOf(request);
        const auto& segments = requestHeaders.requestLine.uri.path.segments;
        // A 500 to this HEAD is an answer in its own right: HalvexClient::status reads it as an
        // upload the service does not know, so it is neither retried nor counted. The size test
        // comes first because segments[1] may not exist.
        if (status == 500 && requestHeaders.requestLine.method == Veltan::HTTP::HEAD &&
            segments.size() >= 3 && segments[1] == "partialObjects") {
            return request;
        }
        if (status == 500 || status == 503) {
            const unsigned int attempt = retries.fetch_add(1) + 1;
            if (m_delay && m_delay(attempt)) {
                request->finish();
                continue;
            }
            VELTAN_THROW(InvalidResponseException(request));
        }
        // An answer with another status, a 404 included, ends the run of failures.
        // Upload::findResumePoint saves the counter beforehand because of this reset.
        retries.store(0);
        return request;
    }
}

// A null versionId or objectId means that the caller does not want the value, and its header may
// then be missing. The request is finished after the headers have been read.
void checkResponse(const std::shared_ptr<ClientRequest>& request, std::int64_t* versionId,
                   std::string* objectId) {
    const auto& response = request->response();
    const int status = response.status.status;
    if (status != 200 && status != 201) {
        VELTAN_THROW(InvalidResponseException("Unable to PUT file", request));
    }
    if (versionId) {
        const std::string* value = header(response, "X-Versionid");
        if (!value) {
            VELTAN_THROW(InvalidResponseException("Missing X-Versionid header", request));
        }
        *versionId = parseVersionId(*value, request);
    }
    if (objectId) {
        const std::string* value = header(response, "X-Objectid");
        if (!value) {
            VELTAN_THROW(InvalidResponseException("Missing X-Objectid header", request));
        }
        *objectId = *value;
    }
    request->finish();
}

// ---------------------------------------------------------------------------------------------
// The client

HalvexClient::HalvexClient(const URI& baseUri, std::uint64_t container, bool retryBadAnswers,
                           RequestBroker::ptr parent, DelayCallback delay)
    : m_baseUri(Veltan::HTTP::withoutUserinfo(Veltan::HTTP::schemeAndAuthority(baseUri))),
      m_container(container),
      m_delay(std::move(delay)) {
    // From the outside in the chain is RetryRequestBroker, BadHalvexRequestBroker,
    // HostFallbackRequestBroker, parent. The fallback broker is also kept by itself for the data
    // PUTs, which do their own retrying. Without a delay callback the two retrying brokers are
    // left out.
    m_hosts = std::make_shared<Hosts>(m_baseUri);
    m_fallbackBroker = std::make_shared<HostFallbackRequestBroker>(std::move(parent), m_hosts);
    m_requestBroker = m_fallbackBroker;
    if (m_delay) {
        if (retryBadAnswers) {
            m_requestBroker =
                std::make_shared<BadHalvexRequestBroker>(m_requestBroker, m_delay, &m_retries);
        }
        auto retry = std::make_shared<Veltan::HTTP::RetryRequestBroker>(m_requestBroker, m_delay);
        // Brokers and client count in the same variable through its address, so the brokers must
        // not be used once the client is gone.
        retry->retryCounter = &m_retries;
        m_requestBroker = retry;
    }
    // Registered with the client, so that the settings layer finds them.
    maxNonResumableSize();
    idleTimeout();
    progressThreshold();
}

URI HalvexClient::currentUri() const {
    return m_hosts->current();
}

unsigned int HalvexClient::retries() const {
    // atomic_ref needs a non-const object here, hence the cast; the load changes nothing.
    return std::atomic_ref<unsigned int>(const_cast<unsigned int&>(m_retries)).load();
}

void HalvexClient::resetRetries() {
    std::atomic_ref<unsigned int>(m_retries).store(0);
}

URI HalvexClient::objectUri(std::uint64_t container, const std::string& path) const {
    // The host set here is the one last learnt, but the fallback broker sets it anew when the
    // request goes out.
    URI uri = currentUri();
    uri.path.append("namedObjects");
    uri.path.append(std::to_string(container));
    uri.path.append(path);
    return uri;
}

// Must be called inside a catch handler, as it rethrows the current exception to find its type;
// with none being handled the program ends. An exception of a type not listed leaves this function
// and so reaches the caller's callers as if rethrown there. True means that the delay callback
// agreed to another attempt.
bool HalvexClient::isRetryable() {
    std::atomic_ref<unsigned int> retries(m_retries);
    auto onExchange = [](const boost::exception& e) {
        const auto* source = Veltan::HTTP::exceptionSource(e);
        return source && *source == Veltan::HTTP::EXCHANGE;
    };
    try {
        throw;
    } catch (const InvalidResponseException& e) {
        auto request = e.request();
        const int status = request ? statusOf(request) : 0;
        if ((status == 500 || status == 503) && m_delay) {
            return m_delay(retries.fetch_add(1) + 1);
        }
        return false;
    } catch (const Veltan::HTTP::PriorRequestFailedException& e) {
        // The two prior failures are not added to the counter, while the socket, end-of-file and
        // pipe failures below are. The callback still gets the number that the next failure would
        // have.
        return onExchange(e) && m_delay && m_delay(retries.load() + 1);
    } catch (const Veltan::HTTP::PriorConnectionFailedException& e) {
        return onExchange(e) && m_delay && m_delay(retries.load() + 1);
    } catch (const Veltan::SocketException& e) {
        return onExchange(e) && m_delay && m_delay(retries.fetch_add(1) + 1);
    } catch (const Veltan::UnexpectedEofException& e) {
        return onExchange(e) && m_delay && m_delay(retries.fetch_add(1) + 1);
    } catch (const Veltan::BrokenPipeException& e) {
        return onExchange(e) && m_delay && m_delay(retries.fetch_add(1) + 1);
    }
}

Veltan::HTTP::HTTPStream::ptr HalvexClient::getManifest() {
    Request request;
    request.requestLine.uri = currentUri();
    request.requestLine.uri.path.append("manifest");
    request.requestLine.uri.path.append(std::to_string(m_container));
    request.request.te.emplace_back("deflate");
    request.request.te.emplace_back("trailers");
    auto stream = std::make_shared<Veltan::HTTP::HTTPStream>(request, m_requestBroker, m_delay);
    // The stream is given the address of the client's counter, so the client must outlive the
    // stream.
    stream->retryCounter(&m_retries);
    return stream;
}

Veltan::HTTP::HTTPStream::ptr HalvexClient::get(const std::string& path, const std::string& coding,
                                                std::uint64_t versionId, std::uint64_t container) {
    Request request;
    request.requestLine.uri = objectUri(container, path);
    // All bits set means that no version was chosen, and the query is left out; 0 is sent like
    // other numbers.
    if (versionId != ~0ull) {
        URI::QueryString query;
        query.emplace("versionId", std::to_string(versionId));
        request.requestLine.uri.setQueryString(query);
    }
    if (!coding.empty()) {
        request.request.acceptEncoding.push_back({coding, -1});
    }
    auto stream = std::make_shared<Veltan::HTTP::HTTPStream>(request, m_requestBroker, m_delay);
    stream->retryCounter(&m_retries);
    return stream;
}

Veltan::HTTP::HTTPStream::ptr HalvexClient::getCiphertext(const std::string& path,
                                                          std::uint64_t versionId) {
    return get(path, "x-ciphertext", versionId, m_container);
}

// Asks the upload location how many bytes it holds. The fallback broker puts the request's URI
// back after the call, so a host learnt on the way is copied from Hosts into uploadUri, on failure
// too, for the attempts that follow.
std::uint64_t HalvexClient::status(URI& uploadUri) {
    Request request;
    request.requestLine.method = Veltan::HTTP::HEAD;
    request.requestLine.uri = uploadUri;
    std::shared_ptr<ClientRequest> answer;
    try {
        answer = m_requestBroker->request(request);
    } catch (...) {
        takeSchemeAndAuthority(uploadUri, currentUri());
        throw;
    }
    takeSchemeAndAuthority(uploadUri, currentUri());
    const int status = statusOf(answer);
    // ~0ull stands for an upload that the service does not know; it is no byte count, so callers
    // must test for it before they calculate.
    if (status == 404 || status == 500) {
        answer->finish();
        return ~0ull;
    }
    if (status == 200) {
        const std::uint64_t held = answer->response().entity.contentLength;
        answer->finish();
        return held;
    }
    VELTAN_THROW(InvalidResponseException("Unable to resume transfer", answer));
}

// A service that holds every byte lost the answer to the last data PUT: the upload ends with an
// empty data PUT at the end rather than failing on every later attempt.
std::uint64_t HalvexClient::findBaselineResumePoint(URI& uploadUri, std::uint64_t size) {
    const std::uint64_t r = status(uploadUri);
    VELTAN_LOG_TRACE(logger()) << "findBaselineResumePoint(" << r << "," << size << ")";
    // Upload::findResumePoint compares the text of the exception below, so the two have to change
    // together.
    if (r == ~0ull || r <= size) {
        return r;
    }
    VELTAN_THROW(std::logic_error("Resume point is larger than object"));
}

// Maps the number of bytes held onto header, range and offset. With a 10-byte header and the
// ranges 0-4 and 10-19 the patch has 25 bytes: 0-9 header, 10-14 first range, 15-24 second. A
// count of 17 gives position 1 and rangeOffset 2; 25 gives position 2, past the last range.
std::uint64_t HalvexClient::findPatchResumePoint(URI& uploadUri, std::uint32_t& headerOffset,
                                                 std::uint64_t& rangeOffset, std::size_t& position,
                                                 const DirtyRanges& ranges,
                                                 std::uint32_t headerLength) {
    const std::uint64_t r = status(uploadUri);
    headerOffset = 0;
    rangeOffset = 0;
    if (r == ~0ull) {
        return r;
    }
    // position is not written here nor for an unknown upload, so the caller must start it at 0:
    // after the rest of the header comes the first range.
    if (r < headerLength) {
        headerOffset = static_cast<std::uint32_t>(r);
        return r;
    }
    headerOffset = headerLength;
    std::uint64_t start = headerLength;
    for (position = 0; position < ranges.size(); ++position) {
        const auto& [first, last] = ranges[position];
        // Ranges include both ends, so last - first is the offset of the final byte. A count on
        // the border of two ranges belongs to the later one, with offset 0.
        if (start <= r && r <= start + last - first) {
            rangeOffset = r - start;
            return r;
        }
        start += last - first + 1;
    }
    if (r == start) {
        // Everything held: position past the last range.
        return r;
    }
    VELTAN_THROW(std::logic_error("Resume point is larger than object"));
}

void HalvexClient::_delete(const std::string& path, std::int64_t* versionId) {
    Request request;
    request.requestLine.method = Veltan::HTTP::DELETE;
    request.requestLine.uri = objectUri(m_container, path);
    std::shared_ptr<ClientRequest> answer = m_requestBroker->request(request);
    // Unlike checkResponse for a PUT, a delete accepts 200 alone.
    if (statusOf(answer) != 200) {
        VELTAN_THROW(InvalidResponseException("Unable to delete file", answer));
    }
    if (versionId) {
        const std::string* value = header(answer->response(), "X-Versionid");
        if (!value) {
            VELTAN_THROW(InvalidResponseException("Missing X-Versionid header", answer));
        }
        *versionId = parseVersionId(*value, answer);
    }
    answer->finish();
}

// ---------------------------------------------------------------------------------------------
// Upload

namespace {

// The Content-Range text of a patch's announcement: each range with the size after the first.
std::string patchRangeText(const DirtyRanges& ranges, std::uint64_t size) {
    std::string text = "bytes ";
    if (ranges.empty()) {
        text += "*/" + std::to_string(size);
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        text += i == 0 ? "" : ",\r\n ";
        text += std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].second) +
                (i == 0 ? "/" + std::to_string(size) : std::string("/*"));
    }
    return text;
}

// Indexed by 1 for a patch plus 2 for an estimate, so an estimated patch uses entry 3; the order
// of the names must fit that sum.
const char* const kLengthHeaders[] = {"X-Eventual-Content-Length", "X-Eventual-Patch-Length",
                                      "X-Estimated-Content-Length", "X-Estimated-Patch-Length"};

}  // namespace

// One call of put: what it was asked, the request as it is built up, and what the attempts so
// far have learnt. An attempt either announces the upload (no upload location yet) or asks the
// location how much it holds; then it sends the rest.
struct HalvexClient::Upload {
    // The references point at put's own parameters, so an Upload must not outlive that call. The
    // designated initialisers in put also need these members to keep their order.
    HalvexClient& client;
    const std::string& path;
    const Veltan::Stream::ptr& stream;
    const DirtyRanges& ranges;
    bool patch;
    URI resumeUri;
    std::int64_t* versionId;
    std::string* objectId;
    bool encrypted;
    const std::string& legacyPatchHeader;
    ProgressNotify* progress;
    std::uint64_t container;
    bool skipStore;
    bool drpEnabled;
    std::int32_t estimateMaxIncrement;
    std::int64_t firstDirtyBlock;
    std::int32_t blockSize;

    // The state of the call: each member has its initialiser here, since put's designated
    // initialiser names only the arguments above.
    std::uint64_t size = 0;
    std::uint64_t total = 0;  // bytes of the object: the patch with its header, or the file
    std::uint64_t estimate = 0;
    std::string storedObjectId{};
    std::string metaText{};
    std::string rangeText{};
    Request request{};

    // Set by the first 307 of a resumable upload and not cleared by a restart, which therefore
    // announces once, with the estimate.
    bool secondAnnouncement = false;
    std::uint64_t lastResumePoint = 0;
    int restarts = 0;

    // Where the data PUT of an attempt starts.
    struct Start {
        std::uint64_t resumePoint = 0;
        std::uint32_t headerOffset = 0;
        std::uint64_t rangeOffset = 0;
        std::size_t position = 0;
    };
    // With again the loop starts a new turn from the top; with send it goes on to the data PUT.
    enum class Next { done, again, send };

    std::atomic_ref<unsigned int> retries() {
        return std::atomic_ref<unsigned int>(client.m_retries);
    }

    void prepare(const Metadata& metadata, const std::string& previousObjectId,
                 double estimateFactor) {
        size = static_cast<std::uint64_t>(stream->size());
        std::uint64_t patchLength = 0;
        for (const auto& [first, last] : ranges) {
            // Both ends belong to a range: 0-4 adds 5 bytes.
            patchLength += last - first + 1;
        }
        if (progress) {
            progress->setSize(patch ? patchLength : size);
        }
        total = patch ? patchLength + legacyPatchHeader.size() : size;
        VELTAN_LOG_TRACE(logger()) << "stream->size()=" << size << " objectSize=" << total;

        if (auto hash = metadata.find("filehash"); hash != metadata.end()) {
            const auto* digest = std::get_if<std::string>(&hash->second);
            // A filehash that is no string or has fewer than 20 bytes is refused before a request
            // goes out. Of a longer one the first 20 bytes count, written as 40 hex digits.
            if (!digest || digest->size() < 20) {
                VELTAN_THROW(std::invalid_argument("filehash must hold a 20-byte digest"));
            }
            storedObjectId = Veltan::hexstringFromData(digest->substr(0, 20));
        }

        request.requestLine.method = Veltan::HTTP::PUT;
        auto& headers = request.entity.extension;
        // This length serves the plain PUT of sentWhole; announce and sendData set their own.
        request.entity.contentLength = size;
        if (encrypted) {
            request.entity.contentEncoding = {"x-ciphertext"};
        }
        if (skipStore) {
            headers["X-Skip-Store"] = "true";
        }
        request.requestLine.uri = client.objectUri(container, path);
        if (!storedObjectId.empty()) {
            headers["X-Objectid"] = storedObjectId;
        }
        if (!previousObjectId.empty()) {
            headers["X-Previous-Objectid"] = previousObjectId;
        }
        setMetaHeader(request, metadata);
        // Kept without an invalid mark, so that a repeated attempt appends to this text and not to
        // one already marked.
        metaText = headers["X-Meta"];

        if (patch) {
            rangeText = patchRangeText(ranges, size);
            VELTAN_LOG_DEBUG(patchHeadersLogger()) << rangeText;
            if (!legacyPatchHeader.empty()) {
                VELTAN_LOG_DEBUG(legacyPatchHeadersLogger()) << legacyPatchHeader;
            }
        }
        const std::uint64_t increment =
            estimateMaxIncrement > 0 ? static_cast<std::uint64_t>(estimateMaxIncrement) : 0;
        // The smaller increase wins: total 1000, factor 0.5 and an increment of 100 give the
        // lesser of 1100 and 1500, so 1100.
        estimate = std::min(
            total + increment,
            total + static_cast<std::uint64_t>(static_cast<double>(total) * estimateFactor));
    }

    void finishWith(const std::shared_ptr<ClientRequest>& answer) {
        // Read before checkResponse, which finishes the request. When that throws, progress is not
        // told of an end.
        std::int32_t status = statusOf(answer);
        checkResponse(answer, versionId, objectId);
        if (progress) {
            progress->finished(status);
        }
    }

    // Small files, and anything the service need not be able to resume, go in one plain PUT.
    bool sentWhole() {
        // An unencrypted file goes whole whatever its size, an encrypted one up to the threshold:
        // with the default, 65536 bytes go whole and 65537 do not. A resumeUri passed to put is
        // not used for a file sent whole.
        if (patch || skipStore || (encrypted && total > maxNonResumableSize()->val())) {
            return false;
        }
        finishWith(client.m_requestBroker->request(request, false,
                                                   [&](const std::shared_ptr<ClientRequest>& body) {
                                                       sendBody(body, stream, 0, size, progress);
                                                   }));
        return true;
    }

    // Turns until the upload is done or an exception leaves. After a failed data PUT resumeUri is
    // still set, so the next turn asks for the resume point; after startAgain it is empty, and the
    // next turn announces.
    void run() {
        for (;;) {
            Start start;
            const Next next = isEmptyUri(resumeUri) ? announce() : findResumePoint(start);
            if (next == Next::done) {
                return;
            }
            if (next == Next::again) {
                continue;
            }
            lastResumePoint = start.resumePoint;
            // Has to be sorted out before sendData, which would subtract this marker from total.
            if (start.resumePoint == ~0ull) {
                startAgain(nullptr);
                continue;
            }
            if (sendData(start)) {
                return;
            }
        }
    }

    void startAgain(const std::shared_ptr<ClientRequest>& answer) {
        // Three restarts pass and the fourth call throws. The retry counter starts at 0 again for
        // the new upload.
        if (++restarts > kMaxUploadRestarts) {
            VELTAN_THROW(InvalidResponseException("Unable to PUT file", answer));
        }
        resumeUri.reset();
        retries().store(0);
    }

    // The announcing PUT: the service answers the whole upload at once, or a 307 to the upload
    // location (asked for twice with the resumable upload's estimate).
    Next announce() {
        auto& headers = request.entity.extension;
        const bool estimated = drpEnabled && secondAnnouncement;
        headers[kLengthHeaders[(patch ? 1 : 0) + (estimated ? 2 : 0)]] =
            std::to_string(estimated ? estimate : total);
        if (encrypted) {
            headers["X-Eventual-Content-Encoding"] = "x-ciphertext";
        }
        if (!legacyPatchHeader.empty()) {
            headers["X-Halvex-Legacy-Patch-Headers"] = "true";
        }
        // An announcement carries no file data: its body is the range text of a patch, or nothing.
        // Coding, range and length of an earlier data PUT must therefore go.
        request.entity.contentEncoding.clear();
        request.entity.contentRange = {};
        request.entity.contentLength = rangeText.size();
        request.requestLine.uri = client.objectUri(container, path);
        Veltan::HTTP::BodyCallback body;
        if (patch) {
            body = [&](const std::shared_ptr<ClientRequest>& r) { sendText(r, rangeText); };
        }
        std::shared_ptr<ClientRequest> answer =
            client.m_requestBroker->request(request, false, body);
        if (statusOf(answer) != 307) {
            try {
                finishWith(answer);
            } catch (const InvalidResponseException&) {
                const std::string* code = header(answer->response(), "X-Extended-Error-Code");
                if (code && *code == "10" && drpEnabled && estimateMaxIncrement != 0) {
                    estimateMaxIncrement = 0;
                    return Next::again;
                }
                throw;
            }
            return Next::done;
        }
        if (skipStore) {
            VELTAN_THROW(
                InvalidResponseException("Invalid redirect when skip store requested", answer));
        }
        const URI location = answer->response().response.location;
        answer->finish();
        // The second announcement sets an estimated length and a data PUT carries none of these,
        // so a header left over from this turn would go out wrongly with the next request.
        for (const char* name : kLengthHeaders) {
            headers.erase(name);
        }
        headers.erase("X-Eventual-Content-Encoding");
        headers.erase("X-Halvex-Legacy-Patch-Headers");
        if (drpEnabled) {
            // The location in the first 307 is dropped. The second announcement goes out with the
            // estimated length, and its 307 supplies the location in use; the object id is put
            // back for the data PUT.
            if (!secondAnnouncement) {
                headers.erase("X-Objectid");
                secondAnnouncement = true;
                return Next::again;
            }
            if (!storedObjectId.empty()) {
                headers["X-Objectid"] = storedObjectId;
            }
        }
        resumeUri = URI::resolveReference(request.requestLine.uri, location);
        if (encrypted) {
            request.entity.contentEncoding = {"x-ciphertext"};
        }
        if (progress) {
            progress->setResumeUri(resumeUri);
        }
        return Next::send;
    }

    // How much the upload location holds. A location the resumable upload cannot use starts
    // the upload again from the beginning.
    Next findResumePoint(Start& start) {
        // The query may pass a broker that sets the counter to 0 on a good answer, hence the copy.
        // It is put back below when the service holds no more than last time, so that attempts
        // without progress add up and the delay callback can end them.
        const unsigned int savedRetries = retries().load();
        request.requestLine.uri = resumeUri;
        try {
            start.resumePoint =
                patch ? client.findPatchResumePoint(
                            resumeUri, start.headerOffset, start.rangeOffset, start.position,
                            ranges, static_cast<std::uint32_t>(legacyPatchHeader.size()))
                      : client.findBaselineResumePoint(resumeUri, size);
        } catch (const Veltan::OperationAbortedException&) {
            // An abort must end the upload and not be taken for an unusable location, so it is
            // caught ahead of std::exception.
            throw;
        } catch (const std::exception& e) {
            // With drpEnabled a failed query leads to a new announcement. Logic errors other than
            // the oversized resume point are still thrown, std::invalid_argument among them, since
            // it derives from std::logic_error.
            const bool tooLarge = dynamic_cast<const std::logic_error*>(&e) &&
                                  std::string(e.what()) == "Resume point is larger than object";
            if (!drpEnabled || (dynamic_cast<const std::logic_error*>(&e) && !tooLarge)) {
                throw;
            }
            VELTAN_LOG_DEBUG(logger()) << e.what();
            VELTAN_LOG_DEBUG(logger()) << "Unable to resume sending file: " << path
                                       << ". Sending from the beginning of the file.";
            resumeUri.reset();
            if (progress) {
                progress->restart();
            }
            retries().store(0);
            return Next::again;
        }
        VELTAN_LOG_DEBUG(logger()) << "Found resume point: " << start.resumePoint;
        if (progress) {
            progress->resuming(start.resumePoint);
        }
        if (start.resumePoint == lastResumePoint) {
            retries().store(savedRetries);
        }
        return Next::send;
    }

    // A data PUT resumed past a block the file changed in marks the stored version invalid.
    void markInvalidWhenResumedPastAChange(std::uint64_t resumePoint) {
        // Zero switches the check off and keeps the division below from dividing by zero.
        if (blockSize == 0) {
            return;
        }
        // With blocks of 4096 bytes a resume point of 10000 lies in block 2. A first dirty block
        // of 1 is then behind it and sets the mark; a negative one does not.
        const std::int64_t resumeBlock = static_cast<std::int64_t>(resumePoint) / blockSize;
        VELTAN_LOG_TRACE(logger())
            << "firstDirtyBlock = " << firstDirtyBlock << " resumeBlock = " << resumeBlock;
        if (firstDirtyBlock >= 0 && firstDirtyBlock < resumeBlock) {
            std::string text = metaText;
            text += text.empty() ? "" : ", ";
            std::ostringstream invalid;
            writeMetadata(invalid, Metadata{{"filesystem.invalid_file", true}});
            request.entity.extension["X-Meta"] = text + invalid.str();
        }
    }

    // The data PUT from `start`; false when the upload goes on with another attempt.
    bool sendData(const Start& start) {
        auto& headers = request.entity.extension;
        const std::uint64_t resumePoint = start.resumePoint;
        request.requestLine.uri = resumeUri;
        request.entity.contentRange = {};
        // With total 1000 and 400 bytes held the range is 400 to 999 and the length 600. When
        // everything is held, first and last stay unset and the body is empty.
        if (resumePoint > 0) {
            request.entity.contentRange.instance = total;
            if (resumePoint < total) {
                request.entity.contentRange.first = resumePoint;
                request.entity.contentRange.last = total - 1;
            }
            if (progress) {
                // This id comes from progress and replaces the one from prepare; if it is shorter
                // than 20 bytes the header stays as it was.
                const std::string id = progress->objectId();
                if (id.size() >= 20) {
                    headers["X-Objectid"] = Veltan::hexstringFromData(id.substr(0, 20));
                }
            }
            markInvalidWhenResumedPastAChange(resumePoint);
        }
        // Cannot wrap: both resume functions throw on a count beyond total, and run has sorted out
        // the marker for an unknown upload.
        request.entity.contentLength = total - resumePoint;
        Veltan::HTTP::BodyCallback body;
        if (patch) {
            body = [&, start](const std::shared_ptr<ClientRequest>& r) {
                sendPatchBody(r, stream, legacyPatchHeader, start.headerOffset, start.rangeOffset,
                              start.position, ranges, progress);
            };
        } else {
            body = [&, resumePoint](const std::shared_ptr<ClientRequest>& r) {
                sendBody(r, stream, resumePoint, size, progress);
            };
        }
        try {
            // Sent past the retrying brokers: they would repeat the same range, although the
            // service may hold more by now. A failure ends this attempt instead, and the next one
            // asks for the resume point.
            std::shared_ptr<ClientRequest> answer =
                client.m_fallbackBroker->request(request, false, body);
            const int status = statusOf(answer);
            // When startAgain gives up, its exception reaches the handler below, where isRetryable
            // finds the 404 not worth a retry and it is passed on.
            if (status == 404) {
                answer->finish();
                startAgain(answer);
                request.entity.contentRange = {};
                return false;
            }
            // checkResponse throws for these statuses before it gets to finish, so the request is
            // cancelled first. The handler below then counts the failure through isRetryable.
            if (status == 500 || status == 503) {
                answer->cancel(true);
            }
            finishWith(answer);
            retries().store(0);
            return true;
        } catch (...) {
            // isRetryable looks at the exception being handled, so the call has to stay inside
            // this handler.
            if (!client.isRetryable()) {
                throw;
            }
            if (progress && drpEnabled) {
                VELTAN_LOG_TRACE(logger()) << "progress->retry()";
                progress->retry();
            }
            return false;
        }
    }
};

void HalvexClient::put(const std::string& path, const Veltan::Stream::ptr& stream,
                       const DirtyRanges* dirtyRanges, const Metadata& metadata,
                       const std::string& previousObjectId, URI resumeUri, std::int64_t* versionId,
                       std::string* objectId, bool encrypted, std::string legacyPatchHeader,
                       ProgressNotify* progress, std::uint64_t container, bool skipStore,
                       bool drpEnabled, double estimateFactor, std::int32_t estimateMaxIncrement,
                       std::int64_t firstDirtyBlock, std::int32_t blockSize) {
    // Static, so that the reference in Upload stays valid when there are no ranges. A null
    // dirtyRanges means the whole file, whereas an empty list is still a patch.
    static const DirtyRanges noRanges;
    Upload upload{.client = *this,
                  .path = path,
                  .stream = stream,
                  .ranges = dirtyRanges ? *dirtyRanges : noRanges,
                  .patch = dirtyRanges != nullptr,
                  .resumeUri = std::move(resumeUri),
                  .versionId = versionId,
                  .objectId = objectId,
                  .encrypted = encrypted,
                  .legacyPatchHeader = legacyPatchHeader,
                  .progress = progress,
                  .container = container == ~0ull ? m_container : container,
                  .skipStore = skipStore,
                  .drpEnabled = drpEnabled,
                  .estimateMaxIncrement = estimateMaxIncrement,
                  .firstDirtyBlock = firstDirtyBlock,
                  .blockSize = blockSize};
    // prepare must come first, as sentWhole and run use the request and the sizes it fills in.
    upload.prepare(metadata, previousObjectId, estimateFactor);
    if (!upload.sentWhole()) {
        upload.run();
    }
}

}  // namespace Cobrin
