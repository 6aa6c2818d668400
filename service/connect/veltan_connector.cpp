/*
 * Assembles and dismantles the HTTP machinery through which one job reaches its storage service.
 * Init keeps its arguments, lets Build stack the connection chain, the authentication and the
 * storage client, and then passes the job's cancel event to StopOn, which needs the caches that
 * Build made. The cancel callback and the client's retry pacing share a flag and a list of
 * sleeping fibers. Shutdown aborts the connections, waits for a running session fiber, deletes the
 * session and then unregisters the event.
 */
#include "service/connect/veltan_connector.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <mutex>
#include <tuple>

#include "platform/systemstate.h"
#include "service/branding/branding.h"
#include "service/connect/account_text.h"
#include "service/connect/connection_policy.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/settings/cancellablethread.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "veltan/fiber.h"
#include "veltan/http/auth.h"
#include "veltan/http/oauth.h"
#include "veltan/http/oauth2.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"

namespace HTTP = Veltan::HTTP;
using Veltan::URI;

namespace {

Veltan::Logger::ptr SocketLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("veltan:socket");
    return log;
}

// The storage service's host when nothing names one.
constexpr const char* kDefaultStorageHost = "storage.brelloc.example";

std::mutex g_inputLock;
std::function<std::uint64_t()> g_lastInputTick;

// Basic credentials for the storage service: with the first request only, over https only, and
// only to the configured host (the storage client strips credentials elsewhere too).
HTTP::AuthRequestBroker::CredentialsCallback StorageBasicCallback(const URI& base) {
    // Name and password are copied when the chain is built; a later change of either reaches the
    // next connector, not this one.
    std::string user = ToUtf8(GetAccountLoginName());
    std::string password = BufferBytes(UserInfoSettings::GetPassword());
    std::string host = base.authority.host();
    return [user, password, host](const URI& uri, std::shared_ptr<HTTP::ClientRequest>,
                                  std::string& scheme, std::string&, std::string& outUser,
                                  std::string& outPassword, unsigned attempt) {
        if (attempt != 0 || uri.scheme() != "https" || uri.authority.host() != host)
            return false;
        scheme = "Basic";
        outUser = user;
        outPassword = password;
        return true;
    };
}

}  // namespace

wxString GetStorageBaseURI() {
    wxString host = OptionsSettings::GetThost();
    if (host.empty())
        host = StateSettings::GetThost();
    if (host.empty())
        host = Branding::GetText(20535);
    if (host.empty())
        host = kDefaultStorageHost;
    if (host.StartsWith("http://") || host.StartsWith("https://"))
        return host;
    long port = 443;
    int colon = host.Find(':');
    if (colon != wxNOT_FOUND) {
        // For "files.example:8443" the text after the colon gives 8443 and the host is cut to
        // "files.example". Text that is not a whole number falls back to 443, set again because a
        // failed conversion may leave a partial value.
        if (!host.Mid(colon + 1).ToLong(&port))
            port = 443;
        host = host.Left(colon);
    }
    return wxString::Format("https://%s:%d/", host, static_cast<int>(port));
}

wxString GetAccountLoginName() {
    return StateSettings::GetLoginName();
}

void SetLastInputTickSource(std::function<std::uint64_t()> source) {
    std::lock_guard lock(g_inputLock);
    g_lastInputTick = std::move(source);
}

bool IsUserActive() {
    std::function<std::uint64_t()> source;
    {
        // Copied under the lock and called outside it, so a slow source blocks nobody else and one
        // that calls SetLastInputTickSource cannot deadlock.
        std::lock_guard lock(g_inputLock);
        source = g_lastInputTick;
    }
    if (!source)
        return false;
    std::uint64_t last = source();
    std::uint64_t now = platform::GetTickCount64();
    // A last tick of 0 counts as no input, and now >= last keeps the unsigned difference from
    // wrapping. With last at 100000, a now of 114999 is active and 115000 is not.
    return last != 0 && now >= last && now - last < 15000;
}

VeltanConnector::VeltanConnector(Veltan::IOManager* ioManager, bool nonInteractive,
                                 bool useRestoreCredentials)
    : m_ioManager(ioManager),
      m_retryWaits(std::make_shared<RetryWaitList>()),
      m_cancelled(std::make_shared<std::atomic<bool>>(false)),
      m_useRestoreCredentials(useRestoreCredentials),
      m_retryParams(nonInteractive ? OptionsSettings::GetNonInteractiveRetryParams()
                                   : OptionsSettings::GetInteractiveRetryParams()) {}

VeltanConnector::~VeltanConnector() {
    try {
        Shutdown();
    } catch (const std::exception& e) {
        VELTAN_LOG_VERBOSE(BodLog()) << "VeltanConnector::Shutdown() failed: " << e.what();
    } catch (...) {
        VELTAN_LOG_VERBOSE(BodLog()) << "VeltanConnector::Shutdown() failed: unknown exception";
    }
    // Released by hand because members are destroyed in reverse order of declaration:
    // m_retryWaits, of which the chains were given a plain pointer, would otherwise let go of its
    // list before the brokers are gone.
    m_storage.reset();
    m_bodBroker.reset();
    m_bodConnectionCache.reset();
    m_connectionCache.reset();
}

int VeltanConnector::Init(wxThread* jobThread, bool throttle,
                          brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue, QVL* account,
                          NetworkCheck networkCheck) {
    m_jobThread = jobThread;
    m_throttle = throttle;
    m_pipeQueue = pipeQueue;
    m_account = account;
    m_networkCheck = std::move(networkCheck);
    try {
        Build();
    } catch (...) {
        int code = TranslateCurrentException("Client");
        // No connector without its storage client, whatever the mapping says.
        m_storage.reset();
        return code != 0 ? code : EC_UNEXPECTED_EXCEPTION;
    }

    auto* cancellable = dynamic_cast<CancellableThread*>(jobThread);
    StopOn(cancellable ? cancellable->GetCancelEvent() : nullptr);
    return 0;
}

void VeltanConnector::StopOn(platform::HANDLE cancelEvent) {
    // The first event wins: while one is registered a later call is ignored, so StopOn has no
    // effect after an Init whose thread supplied a cancel event.
    if (!cancelEvent || !m_ioManager || m_cancelEvent != platform::INVALID_HANDLE_VALUE)
        return;
    m_cancelEvent = cancelEvent;
    // Weak, so that the registered callback does not keep a cache alive after Shutdown has let it
    // go. The list and the flag are held strongly because the callback uses them without the
    // connector.
    std::weak_ptr<HTTP::ConnectionCache> cache = m_connectionCache;
    std::weak_ptr<HTTP::ConnectionCache> bodCache = m_bodConnectionCache;
    std::shared_ptr<RetryWaitList> waits = m_retryWaits;
    std::shared_ptr<std::atomic<bool>> cancelled = m_cancelled;
    m_ioManager->registerEvent(cancelEvent, [cache, bodCache, waits, cancelled] {
        // Set before anyone is woken: the retry pacing looks at the flag again after its sleep and
        // would otherwise go on to another request.
        cancelled->store(true);
        for (const auto& each : {cache, bodCache}) {
            if (auto held = each.lock())
                held->abortAllConnections();
        }
        for (RetryWait& wait : *waits) {
            // Scheduled only when the cancel succeeds, so that a fiber already being woken by its
            // timer is not scheduled twice.
            if (std::get<0>(wait)->cancel())
                std::get<1>(wait)->schedule(std::get<2>(wait));
        }
    });
}

void VeltanConnector::Build() {
    auto filter = std::make_shared<BrellocStreamBrokerFilter>(this);
    auto chain =
        CreateBrellocRequestBroker(true, m_ioManager, nullptr, m_retryWaits.get(), true, filter);
    m_connectionCache = chain.second;
    HTTP::RequestBroker::ptr top = chain.first;

    if (!OptionsSettings::GetBodHost().empty() && !OptionsSettings::GetBodService().empty()) {
        // This second chain gets no filter and has a cache of its own, so aborting the storage
        // connections leaves it untouched.
        std::tie(m_bodBroker, m_bodConnectionCache) = CreateBrellocRequestBroker(
            false, m_ioManager, nullptr, m_retryWaits.get(), true, nullptr);
    }

    URI base(ToUtf8(GetStorageBaseURI()));
    if (base.scheme() != "https" || !base.authority.hostDefined()) {
        wxLogError("The storage service must be reached over https: %s", GetStorageBaseURI());
        throw BrellocException(EC_CONFIGURATION_ERROR);
    }

    const bool oauth = OptionsSettings::GetOAuth();
    const bool directory = IsDirectoryAuthType();
    if (!oauth && !directory)
        top = std::make_shared<HTTP::AuthRequestBroker>(top, StorageBasicCallback(base));
    if (oauth || directory) {
        // The oauth option wins over the directory type, so the branches after the first concern
        // directory sign-on alone. With oauth false and the Halvex option on, OAuth 1 is used with
        // a mixed callback; with the option off, OAuth 2.
        const bool oauth1 = oauth || OptionsSettings::GetHalvexUseOauth1();
        if (m_useRestoreCredentials) {
            if (oauth)
                top = std::make_shared<HTTP::OAuth::RequestBroker>(
                    top, QVL::BindOAuth(m_account, &QVL::OAuthRestoreCB));
            else if (oauth1)
                top = std::make_shared<HTTP::OAuth::RequestBroker>(
                    top, QVL::BindOAuth(m_account, &QVL::OAuthMixedRestoreCB));
            else
                top = std::make_shared<HTTP::OAuth2::RequestBroker>(
                    top, QVL::BindOAuth2(m_account, &QVL::OAuth2RestoreCB));
        } else {
            if (oauth)
                top = std::make_shared<HTTP::OAuth::RequestBroker>(
                    top, QVL::BindOAuth(m_account, &QVL::OAuthCB));
            else if (oauth1)
                top = std::make_shared<HTTP::OAuth::RequestBroker>(
                    top, QVL::BindOAuth(m_account, &QVL::OAuthMixedCB));
            else
                top = std::make_shared<HTTP::OAuth2::RequestBroker>(
                    top, QVL::BindOAuth2(m_account, &QVL::OAuth2CB));
        }
    }

    // Copied into locals so that the pacing callback captures no connector pointer: callers may
    // hold the shared client longer. The IOManager stays a plain pointer and has to outlive the
    // client's use.
    RetryParams retry = m_retryParams;
    Veltan::IOManager* ioManager = m_ioManager;
    std::shared_ptr<RetryWaitList> waits = m_retryWaits;
    std::shared_ptr<std::atomic<bool>> cancelled = m_cancelled;
    m_storage = std::make_shared<Cobrin::HalvexClient>(
        base, static_cast<std::uint64_t>(StateSettings::GetContainer()), true, top,
        [retry, ioManager, waits, cancelled](unsigned attempt) {
            // The first look spares a cancelled job the delay, the second catches a cancellation
            // that came during it.
            return !cancelled->load() && RetryDelay(attempt, retry, ioManager, waits.get()) &&
                   !cancelled->load();
        });
}

void VeltanConnector::Shutdown() {
    VELTAN_LOG_DEBUG(SocketLog()) << "VeltanConnector::Shutdown() start";
    if (m_connectionCache) {
        m_connectionCache->abortAllConnections();
        m_connectionCache.reset();
    }
    // The session fiber uses this connector: let it finish, its request cut short.
    if (m_bodRunning && Veltan::Scheduler::currentScheduler()) {
        if (m_bodConnectionCache)
            m_bodConnectionCache->abortAllConnections();
        // Recorded before yielding, so that the session fiber can schedule this one again when it
        // ends. Outside a scheduler there is nothing to yield to, and the wait is skipped.
        m_bodWaiterScheduler = Veltan::Scheduler::currentScheduler();
        m_bodWaiter = Veltan::Fiber::currentFiber();
        Veltan::Scheduler::yieldTo();
    }
    // Looked at after the wait, since the session fiber may set an id until it ends.
    if (!m_sessionId.empty()) {
        VELTAN_LOG_TRACE(BodLog())
            << "VeltanConnector::~VeltanConnector() deleting BandwidthOnDemand session";
        DeleteBodSession();
    }
    // The event is still watched during the deletion above, so a cancel can cut that short.
    // Resetting the handle makes a second Shutdown skip this part.
    if (m_cancelEvent != platform::INVALID_HANDLE_VALUE) {
        if (m_ioManager)
            m_ioManager->unregisterEvent(m_cancelEvent);
        m_cancelEvent = platform::INVALID_HANDLE_VALUE;
    }
    VELTAN_LOG_DEBUG(SocketLog()) << "VeltanConnector::Shutdown() complete";
}
