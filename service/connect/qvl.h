// QVL: the service's wrapper of the account web-service client (Cobrin::QVL, Cobrin::SSO,
// Cobrin::getAuthToken). A thread that talks to the account service builds one on its own
// IOManager, calls a few operations and destroys it before the IOManager. The wrapper owns its
// broker chain and connection cache, picks the authentication layer from the settings at
// construction, and keeps the tokens of a sign-on.
//
// Threads: one wrapper belongs to one thread and its IOManager; it has no lock. The OAuth
// credential callbacks run on fibers of that IOManager (also for the job's storage requests).
//
// Errors: every account operation returns 0 or a BrellocErrorCode (the code of
// TranslateCurrentException with the operation's name) and never throws, except
// GetAuthTypeAndToken (throws BrellocException) and operations whose rethrow flag is set.
// Secrets (passwords, tokens, codes, assertions) never reach a log line in the clear.
#pragma once

#include <wx/buffer.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cobrin/account/network_cred_auth.h"
#include "cobrin/account/qvl.h"
#include "platform/privileges.h"
#include "service/settings/optionssettings.h"
#include "service/signon/network_cred_helper.h"
#include "veltan/fiber.h"
#include "veltan/http/broker.h"
#include "veltan/http/connectioncache.h"
#include "veltan/http/oauth.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/timer.h"
#include "veltan/uri.h"

struct HistoryEntry;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

// Result codes of the sign-on that have no message of their own: sign on through the web
// page, and choose one of the partners offered.
inline constexpr int kSignOnThroughWebPage = -76;
inline constexpr int kChoosePartner = static_cast<int>(0xFF000011u);

// The one test of "is the calling thread asked to stop": a toolkit thread's TestDestroy, or the
// stop of the job whose own thread calls (pipe::JobThread); never on the main thread.
bool ThreadStopRequested();
// The event set when the calling thread is asked to stop (a cancellable toolkit thread's, or
// the job's); null when it has none.
platform::HANDLE ThreadCancelEvent();

// A token pair (token, secret) as UTF-8 bytes.
using TokenPair = std::pair<std::string, std::string>;

// Fibers asleep in a retry delay: (timer, scheduler, fiber). The owner's cancel handler cancels
// the timers and reschedules the fibers so that a stopped job does not sleep on.
using RetryWait = std::tuple<Veltan::Timer::ptr, Veltan::Scheduler*, Veltan::Fiber::ptr>;
using RetryWaitList = std::list<RetryWait>;

// The client on whose behalf a request thread works (the pipe peer): the directory sign-on
// runs the single-sign-on library with this user's rights.
struct ClientToken {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Reseller branding of the account, from the configuration answer.
struct ResellerBrandingInfo {
    bool resellerBranding = false;
    bool ingredientRequired = false;
    wxString logoUrl;
    std::int64_t modifiedTime = 0;
};

// Seeding destinations by path (backslash separators).
using DataSeedConfig = std::map<wxString, Cobrin::QVL::SeedNASAttr>;
// Escrowed keys by id (a machine's key is named by its machine id): (description, key bytes).
using EscrowedKeyMap = std::map<wxString, std::pair<wxString, std::string>>;
// Seeding device id -> status code (1..7, 0 for a name this client does not know).
using SeedStatusMap = std::map<wxString, int>;
// (history entry type, entry id) of each entry the account service accepted.
using ReportedTransfers = std::set<std::pair<int, std::int64_t>>;

// A client version the account service offers: a.b.c.d in 16-bit parts, where to download it,
// the server's install command and the package's digest.
struct ClientUpdateOffer {
    std::uint64_t version = 0;
    wxString url, command, hash;
};

// What the configuration answer tells the client.
struct ConfigAnswer {
    int result = 0;
    ClientUpdateOffer update;  // the latest version
    bool updateRequired = false;
    ClientUpdateOffer manual;  // a version installed only when the user asks
    int rootAdminId = -1;
    wxString site;
    wxDateTime rebaseFilesPatchedBefore;
    SeedStatusMap seedStatuses;
    wxDateTime accountExpiration, changeAccountAfter;
    int changeWarningDays = 0, changeInfoDays = 0, planPeriod = 0, renewalType = 0;
    ResellerBrandingInfo resellerBranding;
    wxString dataRedirect;
    bool dataSeed = false;
};

// Transfer statistics of a job (rates in bits per second, latencies in ms, -1 = not measured).
// The connector's measurement stream adds the rates and the bytes sent; the backup agent's
// mobile-rule check sets the mobile class (0 none, 1 slow, 2 fast mobile connection).
struct TransferStatistics {
    double lowestRate;
    double highestRate = 0;
    double averageRate = 0;
    double rateSum = 0;
    std::uint64_t rateSamples = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t slowMobileBytesSent = 0;
    std::uint64_t fastMobileBytesSent = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t uploadsWithData = 0;
    std::int32_t storageLatency = -1;
    std::int32_t storageNetworkLatency = -1;
    std::int32_t accountLatency = -1;
    std::int32_t accountNetworkLatency = -1;
    std::int32_t mobileClass = 0;
    TransferStatistics();
};

// Connections a storage chain opens to one host ("storage.connections", at most the second).
// Few: each costs the server a worker or a thread, and servers limit connections per client.
constexpr unsigned int kStorageConnections = 4;
constexpr unsigned int kMaxStorageConnections = 16;

// Builds the broker chain shared by the account wrapper and the per-job connector: time-outs
// from the configuration, the service's TLS context (peer checked when `verifyPeer` and
// "ssl.verifypeercertificate"), proxies from the settings (a direct connection last when
// "connect.proxyfallback"), and a retrying layer paced by `retry` when it is given.
// `storageMode` turns redirects off and spreads requests over "storage.connections"
// connections per host. Returns (top broker, connection cache).
std::pair<Veltan::HTTP::RequestBroker::ptr, Veltan::HTTP::ConnectionCache::ptr>
CreateBrellocRequestBroker(bool storageMode, Veltan::IOManager* ioManager, const RetryParams* retry,
                           RetryWaitList* waits, bool verifyPeer,
                           std::shared_ptr<Veltan::HTTP::StreamBrokerFilter> streamFilter);

// The retrying layer's pacing: false once `attempt` reaches the count, else sleeps the fiber
// delay * factor^(attempt-1) ms (woken early through `waits`) and answers true.
bool RetryDelay(unsigned attempt, const RetryParams& retry, Veltan::IOManager* ioManager,
                RetryWaitList* waits);

// The account service's base URI: option "bhost" when it names anything, else the branding
// default; empty when neither does.
Veltan::URI GetQVLBaseURI();
// The sign-on server: option "ahost" (default: the branding's).
Veltan::URI GetAuthServerURI();
// Adds "platform", "arch" and "os1".."os6" (UTF-8) of the running system.
void GetPlatformParameters(std::map<std::string, std::string>& parameters);

// Turns credential failures into the credentials-expired state the programs show.
void CheckCredentialsExpired(int code, const wxString& operationName);

// OAuth 2.0 callback that answers the first consultation with a fixed token.
bool FixedTokenCB(std::string& token, unsigned attempt, const std::string& fixedToken);

class QVL {
public:
    // nonInteractive selects "noninteractiveretryparams", else "interactiveretryparams".
    // Nothing is sent to the server here.
    QVL(Veltan::IOManager* ioManager, bool nonInteractive);
    ~QVL();
    QVL(const QVL&) = delete;
    QVL& operator=(const QVL&) = delete;

    // ---- plumbing ----------------------------------------------------------------------
    void DropIdleConnections();
    // Opens (or reuses) a connection to the account service; true when that worked.
    bool CheckConnection();
    // Two HEAD requests; the second one's time becomes the account network latency.
    void MeasureNetworkLatency();
    // Basic credentials for the legacy scheme; empty/-2/empty take the stored values. Does
    // nothing while OAuth or directory sign-on is configured.
    void UseLegacyCredentials(const wxString& userName = wxString(), int partnerId = -2,
                              const wxMemoryBuffer& password = wxMemoryBuffer());
    void UseOAuth2Broker();
    void SetUILanguages(const std::vector<wxString>& languages);
    void SetClientToken(std::shared_ptr<const ClientToken> token);
    // Keeps the tokens of a sign-on in memory only (interactive sign-in without "autologin").
    void BeginSignOn();
    // Uses the wrapper's own, initially empty, network-credential token pair.
    void IgnoreStoredTokens();
    // Sign on with the stored web sign-in authorization code (the "web sign-in flag").
    void SetUseAuthorizationCode(bool use) { m_useAuthorizationCode = use; }
    bool GetUseAuthorizationCode() const { return m_useAuthorizationCode; }
    // PKCE verifier of the web sign-in whose code is exchanged (sent with the code).
    void SetCodeVerifier(const std::string& verifier) { m_codeVerifier = verifier; }
    // The user name of the last network-credential token answer.
    wxString GetSignedInUser() const { return m_networkCredUserName; }
    // 0 = go on; any other value aborts the next request with that code.
    void SetAbortCheck(std::function<int()> check) { m_abortCheck = std::move(check); }
    // Ends the waits of a job's calls once `cancelEvent` (the job thread's cancel event) is set:
    // connections are aborted and a sleep before a retry ends at once (a stopped thread retries
    // nothing). Called on the I/O manager's thread (a single-threaded one, as a job's is),
    // once; null does nothing.
    void StopOn(platform::HANDLE cancelEvent);
    // Calls asleep before a retry (tests).
    std::size_t PendingRetryWaits() const { return m_retryWaits.size(); }

    Veltan::HTTP::RequestBroker::ptr GetRequestBroker() const { return m_requestBroker; }
    Veltan::HTTP::RequestBroker::ptr GetBaseBroker() const { return m_baseBroker; }
    TransferStatistics& Statistics() { return m_statistics; }
    // Writers of the statistics while a job's threads run (the connector's measurement, the
    // send thread's count of uploads) hold this lock; a reader on another thread (the daily
    // progress report) takes a copy under it.
    std::mutex& StatisticsLock() { return m_statisticsLock; }
    TransferStatistics StatisticsSnapshot() {
        std::lock_guard<std::mutex> lock(m_statisticsLock);
        return m_statistics;
    }
    const std::vector<wxString>& GetUILanguages() const { return m_uiLanguages; }
    void SetRestoreToken(const TokenPair& pair) { m_restoreToken = pair; }
    const TokenPair& GetNetworkCredAccessToken() const { return m_networkCredAccessToken; }

    // ---- credential callbacks (bound to a wrapper, or null where noted) -----------------
    static bool OAuthCB(QVL* self, const Veltan::URI& uri, std::string& signatureMethod,
                        TokenPair& consumer, TokenPair& token, unsigned attempt);
    static bool OAuthMixedCB(QVL* self, const Veltan::URI& uri, std::string& signatureMethod,
                             TokenPair& consumer, TokenPair& token, unsigned attempt);
    static bool OAuth2CB(QVL* self, const Veltan::URI& uri, std::string& token, unsigned attempt);
    static bool OAuthRestoreCB(QVL* self, const Veltan::URI& uri, std::string& signatureMethod,
                               TokenPair& consumer, TokenPair& token, unsigned attempt);
    static bool OAuthMixedRestoreCB(QVL* self, const Veltan::URI& uri, std::string& signatureMethod,
                                    TokenPair& consumer, TokenPair& token, unsigned attempt);
    static bool OAuth2RestoreCB(QVL* self, const Veltan::URI& uri, std::string& token,
                                unsigned attempt);
    // The callbacks in the shapes the OAuth brokers take, bound to `self` (may be null).
    static Veltan::HTTP::OAuth::CredentialsCallback BindOAuth(QVL* self,
                                                              bool (*cb)(QVL*, const Veltan::URI&,
                                                                         std::string&, TokenPair&,
                                                                         TokenPair&, unsigned));
    static std::function<bool(const Veltan::URI&, std::shared_ptr<Veltan::HTTP::ClientRequest>,
                              std::string&, unsigned)>
    BindOAuth2(QVL* self, bool (*cb)(QVL*, const Veltan::URI&, std::string&, unsigned));

    // ---- configuration -------------------------------------------------------------------
    // The account's configuration; the database part goes to `configStream` when one is
    // given. The other fields count only when `result` is 0.
    ConfigAnswer GetConfig(const wxString& userName, const wxString& machineId,
                           const wxString& region, const wxString& country,
                           Veltan::Stream::ptr configStream);

    // ---- keys and client updates ---------------------------------------------------------
    // With `merge`, ids that share the same key bytes become one entry (this machine's id
    // wins). -9 when the calling thread is asked to stop. The last argument is unused.
    int GetEncryptionKeys(EscrowedKeyMap& keys, bool merge, std::int64_t reserved = 0);
    // Path of the downloaded and verified installer, empty on any failure.
    wxString DownloadClientVersion(const wxString& url, const wxString& expectedHash,
                                   bool automatic);

    // ---- branding, bandwidth, seeding, transfer log ---------------------------------------
    bool ApplyResellerBranding(const ResellerBrandingInfo& info);
    wxString DownloadResellerBrandingLogo(const wxString& url);
    // Uploads the 1 MiB `block`, reporting progress on `queue` (may be null).
    int BandwidthTest(const void* block, brelloc::pipe::ThreadSafePipeMessageQueue* queue);
    static void bandwidthTestBody(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request,
                                  const void* data, std::size_t length,
                                  brelloc::pipe::ThreadSafePipeMessageQueue* queue);
    int SetSeedStatus(std::int64_t machineId, const wxString& seedId,
                      const Cobrin::QVL::SeedInfo& info);
    int GetSeedStatus(std::int64_t machineId, const wxString& seedId, Cobrin::QVL::SeedInfo& info);
    DataSeedConfig GetDataSeedConfig();
    void LogTransfers(const std::list<std::shared_ptr<HistoryEntry>>& entries,
                      const wxString& machineId, ReportedTransfers& reported);

    // ---- sign-on, tokens, devices --------------------------------------------------------
    int GetAuthToken(const wxString& userName, const wxMemoryBuffer& password, TokenPair& pair,
                     bool rethrow = false);
    int GetRestoreToken(const wxString& userName, const wxMemoryBuffer& password, TokenPair& pair);
    int GetAuthType(const wxString& subdomain, Cobrin::SSO::AuthType& type, bool restore,
                    bool rethrow = false);
    // grantKind: 1 authorization code, 0 SAML assertion (base64).
    int GetNetworkCredToken(const wxString& grantValue, wxString& tokenType,
                            const wxString& subdomain, TokenPair& pair, std::int64_t& expiresIn,
                            int grantKind, const wxString& redirectUri);
    int GetNetworkCredRestoreToken(const wxString& grantValue, wxString& tokenType,
                                   const wxString& subdomain, TokenPair& pair,
                                   std::int64_t& expiresIn, int grantKind,
                                   const wxString& redirectUri);
    // Throws BrellocException on failure.
    void GetAuthTypeAndToken(const wxString& subdomain, TokenPair& pair, bool restore);
    bool GetSaml(const wxString& endpoint, const wxString& organisation);
    // The last SAML assertion obtained; empty when none.
    wxString GetSaml() const { return m_saml; }
    void FindSamlProxies(const wxString& endpoint);
    // 0 with the access token, kChoosePartner with the partners (id -> (partner_name, name)).
    int GetAuthorizationCode(std::map<std::int64_t, std::pair<wxString, wxString>>& partners,
                             const wxString& userName, const wxMemoryBuffer& password,
                             const wxString& partner, wxString& accessToken);
    // `deviceHash` is the machine id (the device's path), `alias` the computer name.
    int ActivateDevice(const wxString& alias, const wxString& sidHash, const wxString& deviceHash,
                       const wxString& macHash, const wxString& region, const wxString& country,
                       const wxString& accessToken, wxString& result,
                       const wxString& deviceKind = wxString());
    int GetUserResources(const wxString& accessToken, Cobrin::QVL::UserResources& resources);

private:
    class StreamBroker;
    TokenPair& CurrentNetworkCredToken();
    // The token of a restore request: for the configuration objects the stored backup token
    // (the network-credential token when `networkCred`), else the wrapper's restore token.
    // Throws BrellocException 4 when it is empty.
    static TokenPair RestoreRequestToken(QVL* self, const Veltan::URI& uri, bool networkCred);
    // The OAuth 1.0 restore callbacks: the backup consumer goes with the configuration objects.
    static bool RestoreOAuth1(QVL* self, const Veltan::URI& uri, bool networkCred,
                              std::string& signatureMethod, TokenPair& consumer, TokenPair& token,
                              unsigned attempt);
    int NetworkCredTokenRequest(bool restore, const wxString& grantValue, wxString& tokenType,
                                const wxString& subdomain, TokenPair& pair, std::int64_t& expiresIn,
                                int grantKind, const wxString& redirectUri);

    Veltan::IOManager* m_ioManager;
    TransferStatistics m_statistics;
    std::mutex m_statisticsLock;
    std::function<int()> m_abortCheck;
    RetryParams m_retryParams;
    RetryWaitList m_retryWaits;
    platform::HANDLE m_stopEvent = nullptr;  // registered with m_ioManager by StopOn
    std::shared_ptr<QVL*> m_stopTarget;      // what its callback acts on; cleared when we go
    std::vector<wxString> m_uiLanguages;
    bool m_signOnInProgress = false;
    bool m_ignoreStoredTokens = false;
    TokenPair m_signOnToken;
    TokenPair m_networkCredAccessToken;
    TokenPair m_restoreToken;
    Veltan::HTTP::ConnectionCache::ptr m_connectionCache;
    std::shared_ptr<const ClientToken> m_clientToken;
    wxString m_saml;
    bool m_useAuthorizationCode = false;
    std::string m_codeVerifier;
    wxString m_networkCredUserName;
    std::vector<Veltan::URI> m_samlProxies;
    Veltan::HTTP::RequestBroker::ptr m_baseBroker;
    Veltan::HTTP::RequestBroker::ptr m_requestBroker;
};
