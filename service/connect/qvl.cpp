/*
 * Builds the HTTP client chain through which the service reaches its account and storage servers,
 * and answers that chain's questions about proxies, credentials and retries.
 * CreateBrellocRequestBroker fills one options object whose callbacks lead back into the helpers
 * here. The QVL wrapper keeps the bare chain as m_baseBroker and puts an authentication layer over
 * it as m_requestBroker; that layer calls the static callbacks, which take tokens from the wrapper
 * or the settings and may start a sign-on. Fibers sleeping in RetryDelay are listed in
 * m_retryWaits, where the StopOn handler finds and wakes them. Callbacks hold raw pointers to the
 * wrapper and the IOManager, so both must outlive the requests in progress.
 */
#include "service/connect/qvl.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "service/branding/branding.h"
#include "service/connect/account_text.h"
#include "service/connect/connection_policy.h"
#include "service/connect/proxy_script_fetch.h"
#include "service/connect/veltan_connector.h"
#include "service/helpers/filetime.h"
#include "service/helpers/osinfo.h"
#include "service/pipe/job_controls.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/secrets/openssl_helper.h"
#include "service/settings/cancellablethread.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "veltan/config.h"
#include "veltan/http/chain.h"
#include "veltan/http/client.h"
#include "veltan/http/oauth2.h"
#include "veltan/http/proxy.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"

using Veltan::URI;
namespace HTTP = Veltan::HTTP;

namespace {

template <class T>
T ConfigValue(const char* name, T def, const char* description) {
    return Veltan::Config::lookup<T>(name, def, description)->val();
}

// Looked up each time GetProxiesForUri needs it, so a changed value also reaches chains already
// built, unlike the time-outs, which are copied into a chain when it is created.
bool ProxyFallback() {
    return ConfigValue<bool>("connect.proxyfallback", true,
                             "Fallback to a direct connection if proxy connection fails");
}

std::vector<URI> GetProxiesForUri(const URI& target,
                                  const std::shared_ptr<HTTP::ProxyCache>& cache) {
    std::vector<URI> proxies;
    // The list is in order of preference. An unknown type returns it empty at once and skips the
    // fallback entry below.
    switch (OptionsSettings::GetProxyType()) {
        case 1:
            proxies = HTTP::proxyFromList(target, ToUtf8(OptionsSettings::GetProxy()));
            break;
        case 2:
            proxies = HTTP::proxyFromMachineDefault(target);
            break;
        case 3:
            cache->autoDetectProxy(target, std::string(), proxies);
            break;
        case 4:
            // The same call as for type 3, but with the configured script address in place of an
            // empty one.
            cache->autoDetectProxy(target, ToUtf8(OptionsSettings::GetProxyPacUrl()), proxies);
            break;
        default:
            return proxies;
    }
    // An empty URI stands for a direct connection. It goes last, so the proxies found above are
    // preferred to it.
    if (ProxyFallback())
        proxies.push_back(URI());
    return proxies;
}

// Reads the Proxy-Authenticate challenge of the earlier response, so that response must have
// arrived: GetProxyCredentials calls ensureResponse first.
bool OfferedScheme(const std::shared_ptr<HTTP::ClientRequest>& prior, const char* scheme) {
    return HTTP::isAcceptable(prior->response().response.proxyAuthenticate, scheme);
}

bool GetProxyCredentials(const URI&, std::shared_ptr<HTTP::ClientRequest> prior,
                         std::string& scheme, std::string&, std::string& user,
                         std::string& password, unsigned attempt) {
    // Credentials are given once, on attempt 1. Before that there is no challenge to choose a
    // scheme from, and after it the same credentials would just be refused again.
    if (attempt != 1 || !prior)
        return false;
    prior->ensureResponse();
    switch (OptionsSettings::GetProxyAuthType()) {
        case 1:
            // The first scheme the proxy offers wins. A proxy offering NTLM and Basic gets NTLM
            // here, one offering just Basic gets nothing and the callback declines.
            for (const char* candidate : {"Negotiate", "NTLM"}) {
                if (OfferedScheme(prior, candidate)) {
                    scheme = candidate;
                    user.clear();
                    password.clear();
                    return true;
                }
            }
            return false;
        case 2: {
            wxString domain = OptionsSettings::GetProxyDomain();
            wxString name = OptionsSettings::GetProxyUser();
            // Domain and name are joined in the Windows form: domain "CORP" and name "ann" give
            // "CORP\ann"; without a domain the name goes alone.
            user = ToUtf8(domain.empty() ? name : domain + "\\" + name);
            password = ToUtf8(UserInfoSettings::GetProxyPass());
            // The order is the preference. Basic stands last because it carries the password
            // merely base64-encoded, so it is used when the proxy offers none of the other three.
            for (const char* candidate : {"Negotiate", "NTLM", "Digest", "Basic"}) {
                if (OfferedScheme(prior, candidate)) {
                    scheme = candidate;
                    return true;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// The configuration objects are read with the backup credentials also during a restore.
bool IsConfigurationObject(const URI& uri) {
    // The match is exact in depth and case: "/folder/sub/conf.dat" has four segments, so it is not
    // a configuration object and a restore reads it with the restore credentials.
    const auto& segments = uri.path.segments;
    // A leading slash gives an empty first segment: "/folder/simple.map" is three segments.
    return segments.size() == 3 && (segments[2] == "simple.map" || segments[2] == "conf.dat");
}

}  // namespace

// No proxy callback is set on these options, so fetching a script never asks for a proxy and
// cannot lead back into itself. `body` is cleared once a 200 answer is in; after a failure it may
// hold old or partial text, so callers must look at the result first.
bool FetchProxyScript(Veltan::IOManager* ioManager, const std::string& url, std::string& body) {
    try {
        HTTP::RequestBrokerOptions options;
        options.ioManager = ioManager;
        // A redirect is therefore seen as a status other than 200 and fails the fetch.
        options.followRedirects = false;
        options.tlsContext = GetSslContext();
        options.verifyCertificate = true;
        options.verifyHostName = true;
        options.cacheConnections = false;
        // Microseconds: 30 seconds for each of the four waits.
        options.connectTimeout = options.readTimeout = options.tlsHandshakeReadTimeout =
            options.tlsHandshakeWriteTimeout = 30000000;
        auto broker = HTTP::createRequestBroker(options).first;
        HTTP::Request head;
        head.requestLine.uri = URI(url);
        auto request = broker->request(head);
        if (request->response().status.status != 200) {
            VELTAN_THROW(HTTP::InvalidResponseException(request));
        }
        Veltan::Stream::ptr stream = request->responseStream();
        std::vector<char> buffer(65536);
        body.clear();
        // A read of 0 bytes marks the end of the stream and ends the loop.
        while (std::size_t n = stream->read(buffer.data(), buffer.size())) {
            body.append(buffer.data(), n);
            // Tested after each append, so memory use passes the limit by at most one 65536-byte
            // buffer however long the server keeps sending. A script of exactly the limit is
            // accepted.
            if (body.size() > platform::kMaxProxyScriptBytes) {
                wxLogError("The proxy script is larger than %zu bytes",
                           platform::kMaxProxyScriptBytes);
                return false;
            }
        }
        return true;
    } catch (...) {
        // Must run inside the handler, since it works on the exception being handled. Its code is
        // not needed here: the caller learns of the failure from the false result.
        TranslateCurrentException("FetchProxyScript");
        return false;
    }
}

// The OAuth 1.0 consumer of the backup side, also sent for configuration objects during a restore.
// It must be paired with a token of the same side; see RestoreOAuth1.
std::pair<std::string, std::string> BackupConsumer() {
    return {ToUtf8(Branding::GetText(1013)), ToUtf8(Branding::GetText(1014))};
}
std::pair<std::string, std::string> RestoreConsumer() {
    return {ToUtf8(Branding::GetText(1015)), ToUtf8(Branding::GetText(1016))};
}
std::string CodeName() {
    return ToUtf8(Branding::GetText(1004));
}

// The cast has no range check, so whatever value an abort check returns travels unchanged inside
// the exception.
void ThrowCode(int code) {
    throw BrellocException(static_cast<BrellocErrorCode>(code));
}

// Aborts a new stream to the account service when the owner's abort check says so.
class QVL::StreamBroker : public HTTP::StreamBrokerFilter {
public:
    // Keeps the address of the owner's function, not a copy, so a check set after the chain was
    // built still takes effect. The owner must outlive this filter. The parent starts as null and
    // has to be set before getStream runs.
    explicit StreamBroker(const std::function<int()>* check)
        : HTTP::StreamBrokerFilter(nullptr), m_check(check) {}

    Veltan::Stream::ptr getStream(const URI& uri) override {
        // An empty function means no check. The test comes before the parent is asked, so an abort
        // opens no connection.
        if (*m_check) {
            int code = (*m_check)();
            if (code != 0)
                ThrowCode(code);
        }
        return parent()->getStream(uri);
    }

private:
    const std::function<int()>* m_check;
};

// A job thread is asked first because it has its own stop flag. wxThread::This() is null on a
// thread wxWidgets did not create, and such a thread counts as not stopped.
bool ThreadStopRequested() {
    if (const brelloc::pipe::JobThread* job = brelloc::pipe::JobThread::Current()) {
        return job->StopRequested();
    }
    wxThread* thread = wxThread::IsMain() ? nullptr : wxThread::This();
    return thread != nullptr && thread->TestDestroy();
}

platform::HANDLE ThreadCancelEvent() {
    if (const brelloc::pipe::JobThread* job = brelloc::pipe::JobThread::Current()) {
        return job->CancelEvent();
    }
    // dynamic_cast turns a null pointer, or a toolkit thread that is not a CancellableThread, into
    // null. Such a toolkit thread has no event to wait on even though ThreadStopRequested can be
    // true for it.
    auto* thread =
        dynamic_cast<CancellableThread*>(wxThread::IsMain() ? nullptr : wxThread::This());
    return thread != nullptr ? thread->GetCancelEvent() : nullptr;
}

// Starts at the largest double so that the first measured rate becomes the minimum. While
// rateSamples is 0 the field holds this start value, not a rate.
TransferStatistics::TransferStatistics() : lowestRate(std::numeric_limits<double>::max()) {}

std::pair<HTTP::RequestBroker::ptr, HTTP::ConnectionCache::ptr> CreateBrellocRequestBroker(
    bool storageMode, Veltan::IOManager* ioManager, const RetryParams* retry, RetryWaitList* waits,
    bool verifyPeer, std::shared_ptr<HTTP::StreamBrokerFilter> streamFilter) {
    HTTP::RequestBrokerOptions options;
    options.ioManager = ioManager;
    options.followRedirects = !storageMode;
    // The defaults in seconds: 300 to connect, 30 for the TLS handshake, 900 for a read or write,
    // 300 for an idle connection.
    options.connectTimeout =
        ConfigValue<std::uint64_t>("connect.timeout", 300000000, "Connect timeout (us)");
    options.tlsHandshakeReadTimeout = options.tlsHandshakeWriteTimeout = ConfigValue<std::uint64_t>(
        "ssl.timeout", 30000000, "Timeout for negotiating an SSL connection (us)");
    options.readTimeout = options.writeTimeout =
        ConfigValue<std::uint64_t>("http.timeout", 900000000, "Timeout for http requests (us)");
    options.idleTimeout = ConfigValue<std::uint64_t>("http.idletimeout", 300000000,
                                                     "Timeout for idle http connections (us)");
    if (storageMode) {
        // A job's uploads and downloads run many at a time: spread over a few connections,
        // a server that answers each connection's requests in turn takes them side by side.
        options.connectionsPerKey =
            std::clamp(ConfigValue<unsigned int>("storage.connections", kStorageConnections,
                                                 "Connections a job opens to the storage service"),
                       1u, kMaxStorageConnections);
    }
    // The connector's interface choice, only where a network filter is configured.
    if (storageMode && OptionsSettings::HasNetworkFilter()) {
        // A filter of another class leaves the callback unset. The cast has to come before
        // streamFilter is moved into the options below. The connector is captured as a raw pointer
        // and must outlive the sockets of this chain.
        if (auto policy = std::dynamic_pointer_cast<BrellocStreamBrokerFilter>(streamFilter)) {
            VeltanConnector* connector = policy->connector();
            options.socketFilterCallback = [connector](const Veltan::Socket::ptr& socket) {
                connector->FilterNetworkCallback(socket);
            };
        }
    }
    options.streamBrokerFilter = std::move(streamFilter);
    options.tlsContext = GetSslContext();
    // Both conditions must hold for the certificate check; the host name check below follows its
    // own setting.
    options.verifyCertificate =
        verifyPeer && ConfigValue<bool>("ssl.verifypeercertificate", true,
                                        "Verify if the server certificate is valid and trusted");
    options.verifyHostName = ConfigValue<bool>(
        "ssl.verifyhostname", true, "Verify that the hostname is listed on the server certificate");
    options.proxyCredentialsCallback = &GetProxyCredentials;
    std::string version = ProgramVersionText();
    options.userAgent.push_back(HTTP::Product{"brelloc", version});

    // The tunnel broker opens CONNECT tunnels through HTTP proxies; it retries once at once.
    options.delayCallback = [](unsigned attempt) { return attempt < 2; };
    // Created at this point on purpose of order: it takes the time-outs, TLS settings and proxy
    // credentials set so far, but not the proxy list set below. With that list it would look for a
    // proxy in order to reach the proxy.
    options.tunnelRequestBroker = HTTP::createRequestBroker(options).first;

    // Shared by the callback copies, so the cache lives as long as the chain and serves its later
    // requests too.
    auto proxyCache = std::make_shared<HTTP::ProxyCache>("brelloc/" + version);
    proxyCache->setScriptFetcher([ioManager](const std::string& url, std::string& body) {
        return FetchProxyScript(ioManager, url, body);
    });
    options.proxyListCallback = [proxyCache](const URI& target) {
        return GetProxiesForUri(target, proxyCache);
    };
    // Clears the tunnel broker's pacing, which would otherwise carry over to the main chain. With
    // a null `retry` the main chain is left without a delay callback.
    options.delayCallback = nullptr;
    if (retry) {
        // Copied, so the caller's RetryParams may go after this call. `waits` and `ioManager` are
        // kept as pointers and must stay valid while requests can still be retried.
        RetryParams params = *retry;
        options.delayCallback = [params, ioManager, waits](unsigned attempt) {
            return RetryDelay(attempt, params, ioManager, waits);
        };
    }
    return HTTP::createRequestBroker(options);
}

bool RetryDelay(unsigned attempt, const RetryParams& retry, Veltan::IOManager* ioManager,
                RetryWaitList* waits) {
    // With attempts = 5, attempts 1 to 4 wait and the fifth is refused. The test for zero or less
    // comes first because a negative count cast to unsigned would become a huge limit.
    if (retry.attempts <= 0 || attempt >= static_cast<unsigned>(retry.attempts) ||
        ThreadStopRequested())
        return false;
    // With a base of 1000 ms and factor 2, attempt 1 waits 1000 ms, attempt 2 waits 2000 ms and
    // attempt 3 waits 4000 ms.
    float growth = static_cast<float>(std::pow(retry.factor, static_cast<double>(attempt - 1)));
    auto delayMs = static_cast<std::int64_t>(static_cast<double>(retry.baseDelayMs) * growth);
    // A negative delay would become an enormous wait in the unsigned conversion below.
    if (delayMs < 0)
        delayMs = 0;
    // Taken before sleeping: the timer callback runs outside this fiber and needs to know which
    // fiber to resume, and on which scheduler.
    Veltan::Scheduler* scheduler = Veltan::Scheduler::currentScheduler();
    Veltan::Fiber::ptr self = Veltan::Fiber::currentFiber();
    Veltan::Timer::ptr timer =
        ioManager->registerTimer(static_cast<std::uint64_t>(delayMs) * 1000,
                                 [scheduler, self] { scheduler->schedule(self); });
    RetryWaitList::iterator entry;
    // Listed before the yield, so that a stop arriving during the sleep finds this fiber.
    if (waits)
        entry = waits->insert(waits->end(), RetryWait(timer, scheduler, self));
    // Resumes here either when the timer fires or when the StopOn handler cancels it and schedules
    // the fiber itself.
    Veltan::Scheduler::yieldTo();
    // The sleeper removes its own entry after either kind of wake-up. List iterators stay valid
    // while other fibers add and remove theirs.
    if (waits)
        waits->erase(entry);
    // Woken by a stop: the stopped job does not try again.
    return !ThreadStopRequested();
}

namespace {
// One defined part is enough: an address with just a path counts as configured and keeps
// GetQVLBaseURI from going on to the branding's address.
bool NamesAnything(const URI& uri) {
    return uri.schemeDefined() || uri.authority.hostDefined() || !uri.path.isEmpty() ||
           uri.queryDefined() || uri.fragmentDefined();
}
}  // namespace

URI GetQVLBaseURI() {
    URI uri = ParseHostURI(OptionsSettings::GetBhost());
    if (NamesAnything(uri))
        return uri;
    uri = ParseHostURI(Branding::GetText(20536));
    if (NamesAnything(uri))
        return uri;
    return URI();
}

URI GetAuthServerURI() {
    return ParseHostURI(OptionsSettings::GetAhost());
}

void GetPlatformParameters(std::map<std::string, std::string>& parameters) {
    std::uint32_t values[kOsInfoCount];
    std::uint32_t count = kOsInfoCount;
    // On failure the map is left as it was. On success, entries already there under the same names
    // are overwritten.
    if (!GetOsInfo(values, &count))
        return;
    for (std::uint32_t i = 0; i < kOsInfoCount; ++i) {
        parameters[OsInfoFieldName(i)] = OsInfoFieldValue(values[i], i);
    }
}

bool FixedTokenCB(std::string& token, unsigned attempt, const std::string& fixedToken) {
    if (attempt != 0)
        return false;
    token = fixedToken;
    return true;
}

// ---- the wrapper ---------------------------------------------------------------------------

QVL::QVL(Veltan::IOManager* ioManager, bool nonInteractive)
    : m_ioManager(ioManager),
      m_retryParams(nonInteractive ? OptionsSettings::GetNonInteractiveRetryParams()
                                   : OptionsSettings::GetInteractiveRetryParams()) {
    // Gets the address of m_abortCheck, which is still empty now and is filled by SetAbortCheck.
    auto streamBroker = std::make_shared<StreamBroker>(&m_abortCheck);
    auto chain = CreateBrellocRequestBroker(false, m_ioManager, &m_retryParams, &m_retryWaits, true,
                                            streamBroker);
    m_baseBroker = m_requestBroker = chain.first;
    m_connectionCache = chain.second;
    // OAuth takes precedence over directory sign-on. Each branch wraps m_baseBroker, which stays
    // free of credentials for requests that need none.
    if (OptionsSettings::GetOAuth()) {
        m_requestBroker =
            std::make_shared<HTTP::OAuth::RequestBroker>(m_baseBroker, BindOAuth(this, &OAuthCB));
    } else if (IsDirectoryAuthType()) {
        UseOAuth2Broker();
    } else {
        UseLegacyCredentials();
    }
    // Loaded after the layer is built, which is early enough: the callbacks read the pair when a
    // request asks for it.
    if (IsDirectoryAuthType())
        m_networkCredAccessToken = UserInfoSettings::GetNetworkCredAccessToken();
}

QVL::~QVL() {
    // Unregistering stops further calls, and clearing the target covers a call already queued.
    if (m_stopEvent) {
        m_ioManager->unregisterEvent(m_stopEvent);
        *m_stopTarget = nullptr;
    }
    // The wrapper's broker references go before the connections are aborted, and the cache last,
    // because the abort still needs it.
    m_requestBroker.reset();
    m_baseBroker.reset();
    if (m_connectionCache)
        m_connectionCache->abortAllConnections();
    m_connectionCache.reset();
}

void QVL::StopOn(platform::HANDLE cancelEvent) {
    // The first event wins: a second call is ignored, since the destructor unregisters just one.
    if (!cancelEvent || !m_ioManager || m_stopEvent)
        return;
    m_stopEvent = cancelEvent;
    // The callback may be queued already when the wrapper goes: it finds the target cleared.
    m_stopTarget = std::make_shared<QVL*>(this);
    // The callback shares ownership of the pointer cell, so it can read the cell even after the
    // wrapper is destroyed.
    m_ioManager->registerEvent(cancelEvent, [target = m_stopTarget] {
        QVL* self = *target;
        if (!self)
            return;
        // Makes calls waiting on the network fail. Fibers asleep before a retry hold no connection
        // to abort, so they are woken separately below.
        if (self->m_connectionCache)
            self->m_connectionCache->abortAllConnections();
        for (RetryWait& wait : self->m_retryWaits) {
            // A timer that already fired has scheduled its fiber, so only a successful cancel
            // schedules it here; otherwise the fiber would be resumed twice. The woken RetryDelay
            // sees the stop and returns false. Entries are not erased here, as each sleeper does
            // that itself.
            if (std::get<0>(wait)->cancel())
                std::get<1>(wait)->schedule(std::get<2>(wait));
        }
    });
}

void QVL::DropIdleConnections() {
    if (m_connectionCache)
        m_connectionCache->dropIdleConnections();
}

bool QVL::CheckConnection() {
    try {
        // Success is simply that no exception came; the connection stays with the cache for later
        // requests.
        m_connectionCache->getConnection(GetQVLBaseURI(), false);
        return true;
    } catch (...) {
        return false;
    }
}

void QVL::MeasureNetworkLatency() {
    try {
        URI uri = GetQVLBaseURI();
        uri.path = "/dev/null";
        auto once = [&] {
            HTTP::Request head;
            head.requestLine.method = "HEAD";
            head.requestLine.uri = uri;
            auto request = m_baseBroker->request(head);
            request->finish();
        };
        // The first request may have to open the connection, and its time is not counted. The
        // second can reuse it, so the difference is close to one round trip: 5000 and 5042 ms give
        // 42.
        once();
        std::int64_t t1 = GetUnixTimeMs();
        once();
        std::int64_t t2 = GetUnixTimeMs();
        // Not reached when a request throws, so the field keeps its earlier value, -1 if nothing
        // was measured before.
        m_statistics.accountNetworkLatency = static_cast<std::int32_t>(t2 - t1);
    } catch (...) {
    }
}

void QVL::UseLegacyCredentials(const wxString& userName, int partnerId,
                               const wxMemoryBuffer& password) {
    if (OptionsSettings::GetOAuth() || IsDirectoryAuthType())
        return;
    // -2 is the marker for "use the stored id"; other values, including -1, are passed on as
    // given.
    int partner = partnerId == -2 ? static_cast<int>(StateSettings::GetPartnerId()) : partnerId;
    wxString user = userName.empty() ? StateSettings::GetUsername() : userName;
    std::string bytes =
        BufferBytes(password.GetDataLen() == 0 ? UserInfoSettings::GetPassword() : password);
    // Wraps m_baseBroker, not the present m_requestBroker, so a repeated call replaces the old
    // credentials instead of stacking a second layer on them.
    m_requestBroker =
        Cobrin::QVL::createBasicAuthBroker(ToUtf8(user), partner, bytes, m_baseBroker);
}

void QVL::UseOAuth2Broker() {
    m_requestBroker =
        std::make_shared<HTTP::OAuth2::RequestBroker>(m_baseBroker, BindOAuth2(this, &OAuth2CB));
}

void QVL::SetUILanguages(const std::vector<wxString>& languages) {
    m_uiLanguages = languages;
}

void QVL::SetClientToken(std::shared_ptr<const ClientToken> token) {
    m_clientToken = std::move(token);
}

// From here CurrentNetworkCredToken gives the sign-on pair, emptied first, so the next credential
// callback finds no token and runs a fresh sign-on even if a stored one exists.
void QVL::BeginSignOn() {
    m_signOnToken = TokenPair();
    m_signOnInProgress = true;
}

void QVL::IgnoreStoredTokens() {
    m_ignoreStoredTokens = true;
    // Forgets the pair the constructor loaded; the copy in the settings is not touched.
    m_networkCredAccessToken = TokenPair();
}

TokenPair& QVL::CurrentNetworkCredToken() {
    return m_signOnInProgress ? m_signOnToken : m_networkCredAccessToken;
}

// ---- credential callbacks ------------------------------------------------------------------

bool QVL::OAuthCB(QVL* self, const URI&, std::string& signatureMethod, TokenPair& consumer,
                  TokenPair& token, unsigned attempt) {
    // Answers the first consultation alone. When the server refuses these credentials, false ends
    // the exchange instead of sending them again.
    if (attempt != 0)
        return false;
    signatureMethod = "HMAC-SHA1";
    consumer = BackupConsumer();
    token = UserInfoSettings::GetBackupToken();
    if (!token.first.empty())
        return true;
    if (!self)
        return false;
    TokenPair pair;
    // No stored token: the password is exchanged for one. The rethrow flag is set, so a failed
    // exchange leaves this callback as an exception, not as an empty token reported as success.
    self->GetAuthToken(StateSettings::GetUsername(), UserInfoSettings::GetPassword(), pair, true);
    token = pair;
    return true;
}

namespace {
// Runs the directory sign-on of `self` when `token` is empty; a wrapperless callback cannot.
bool EnsureNetworkCredToken(QVL* self, std::string& first, TokenPair& pair) {
    // Returns true here without filling `pair`. Callers must therefore test their token before
    // calling, as both do; otherwise they would replace a good token with an empty pair.
    if (!first.empty())
        return true;
    if (!self)
        return false;
    self->GetAuthTypeAndToken(StateSettings::GetSubdomain(), pair, false);
    // The sign-on reports failure by throwing; this also catches one that ended without a token.
    return !pair.first.empty();
}
}  // namespace

bool QVL::OAuthMixedCB(QVL* self, const URI&, std::string& signatureMethod, TokenPair& consumer,
                       TokenPair& token, unsigned attempt) {
    if (attempt != 0)
        return false;
    signatureMethod = "HMAC-SHA1";
    consumer = BackupConsumer();
    // Without a wrapper the stored pair is used, and if that is empty the callback has to decline,
    // as nobody can run the sign-on.
    token = self ? self->CurrentNetworkCredToken() : UserInfoSettings::GetNetworkCredAccessToken();
    if (!token.first.empty())
        return true;
    TokenPair pair;
    bool ok = EnsureNetworkCredToken(self, token.first, pair);
    if (ok)
        token = pair;
    return ok;
}

// Works like OAuthMixedCB, but OAuth 2.0 sends the token without a signature, so the secret half
// of the pair is dropped.
bool QVL::OAuth2CB(QVL* self, const URI&, std::string& token, unsigned attempt) {
    if (attempt != 0)
        return false;
    token = self ? self->CurrentNetworkCredToken().first
                 : UserInfoSettings::GetNetworkCredAccessToken().first;
    if (!token.empty())
        return true;
    TokenPair pair;
    bool ok = EnsureNetworkCredToken(self, token, pair);
    if (ok)
        token = pair.first;
    return ok;
}

TokenPair QVL::RestoreRequestToken(QVL* self, const URI& uri, bool networkCred) {
    TokenPair token;
    if (!IsConfigurationObject(uri)) {
        // Without a wrapper there is no restore token, so the test at the end throws.
        token = self ? self->m_restoreToken : TokenPair();
    } else if (!networkCred) {
        token = UserInfoSettings::GetBackupToken();
    } else {
        // Takes the member directly, not CurrentNetworkCredToken, so a pair from a sign-on in
        // progress is not considered here.
        token =
            self ? self->m_networkCredAccessToken : UserInfoSettings::GetNetworkCredAccessToken();
    }
    // Unlike the backup callbacks, a restore starts no sign-on from here: a missing token ends the
    // request with an exception.
    if (token.first.empty())
        ThrowCode(EC_AUTHENTICATION_FAILED);
    return token;
}

bool QVL::RestoreOAuth1(QVL* self, const URI& uri, bool networkCred, std::string& signatureMethod,
                        TokenPair& consumer, TokenPair& token, unsigned attempt) {
    if (attempt != 0)
        return false;
    signatureMethod = "HMAC-SHA1";
    // Consumer and token are chosen by the same test of the address. An OAuth 1.0 signature is
    // made with both secrets, so a backup consumer with a restore token would not be accepted.
    consumer = IsConfigurationObject(uri) ? BackupConsumer() : RestoreConsumer();
    token = RestoreRequestToken(self, uri, networkCred);
    return true;
}

bool QVL::OAuthRestoreCB(QVL* self, const URI& uri, std::string& signatureMethod,
                         TokenPair& consumer, TokenPair& token, unsigned attempt) {
    return RestoreOAuth1(self, uri, false, signatureMethod, consumer, token, attempt);
}

bool QVL::OAuthMixedRestoreCB(QVL* self, const URI& uri, std::string& signatureMethod,
                              TokenPair& consumer, TokenPair& token, unsigned attempt) {
    return RestoreOAuth1(self, uri, true, signatureMethod, consumer, token, attempt);
}

bool QVL::OAuth2RestoreCB(QVL* self, const URI& uri, std::string& token, unsigned attempt) {
    if (attempt != 0)
        return false;
    token = RestoreRequestToken(self, uri, true).first;
    return true;
}

// Adapts a callback to the broker's signature, leaving out the earlier request and one string it
// does not use. `self` is captured unowned and must outlive the broker.
HTTP::OAuth::CredentialsCallback QVL::BindOAuth(QVL* self,
                                                bool (*cb)(QVL*, const URI&, std::string&,
                                                           TokenPair&, TokenPair&, unsigned)) {
    return [self, cb](const URI& uri, std::shared_ptr<HTTP::ClientRequest>, std::string& method,
                      TokenPair& consumer, TokenPair& token, std::string&,
                      unsigned attempt) { return cb(self, uri, method, consumer, token, attempt); };
}

std::function<bool(const URI&, std::shared_ptr<HTTP::ClientRequest>, std::string&, unsigned)>
QVL::BindOAuth2(QVL* self, bool (*cb)(QVL*, const URI&, std::string&, unsigned)) {
    return [self, cb](const URI& uri, std::shared_ptr<HTTP::ClientRequest>, std::string& token,
                      unsigned attempt) { return cb(self, uri, token, attempt); };
}

std::string ProgramVersionText() {
    return BRELLOC_VERSION;
}

std::string HexCode(int code) {
    // Sixteen bytes hold the ten characters and the terminator. The unsigned cast shows negative
    // codes in two's complement: -76 becomes 0xffffffb4.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
    return text;
}
