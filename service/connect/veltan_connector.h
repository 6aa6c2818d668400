// VeltanConnector: a job's connection to the storage service. Every job that talks to storage
// (the backup agent, its send thread, a restore, the download of the first manifest after a
// sign-in) owns one, built on the job's own IOManager and destroyed before it.
//
// Init builds the job's broker chain (CreateBrellocRequestBroker: proxies, time-outs, TLS
// with the peer verified, user agent), puts the server authentication on it (Basic with the
// account's login name, or OAuth signing through the job's QVL), and wraps it in the storage
// client that callers then use for every storage request. Every new connection of the chain
// passes the connection policy (connection_policy.cpp): the job's network check, a
// bandwidth-on-demand session towards the peer when "bodhost" and "bodservice" name one, the
// rate limiter of throttled jobs, and the transfer measurement that feeds the QVL's
// statistics and the cache's "bandwidth". The job thread's cancel event aborts every
// connection and wakes every retry sleeper at once.
//
// Credentials go over https only: Init fails for a storage host that is not https, and the
// storage client never follows a redirect that leaves https.
//
// Threads: created, initialised, shut down and destroyed on the job thread; everything else
// runs on fibers of the job's IOManager (one thread), so the connector has no lock.
//
// Errors: Init returns 0 or a BrellocErrorCode and never throws; any failure in it leaves the
// connector without a storage client. Shutdown and the destructor never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <wx/string.h>

#include "cobrin/storage/halvexclient.h"
#include "platform/types.h"
#include "service/connect/qvl.h"
#include "service/settings/optionssettings.h"
#include "veltan/address.h"
#include "veltan/http/broker.h"
#include "veltan/http/connectioncache.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/socket.h"

class wxThread;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

// The storage service's base URI as configured: option "thost", else state "thost", else
// branding string 20535, else the built-in host. "http://" and "https://" texts are kept as
// they are; a bare "host[:port]" becomes "https://host:port/" (port 443 by default).
wxString GetStorageBaseURI();

// The account's login name as the storage service knows it: "<partner> <user>" when a partner
// id is set, else the user name.
wxString GetAccountLoginName();

// Where the throttle and the transfer measurement learn of the user's last input (the
// GetTickCount64 tick). The service installs its per-session agents' answer at start-up;
// without a source, the user counts as idle.
void SetLastInputTickSource(std::function<std::uint64_t()> source);
// Whether the user gave input within the last 15 s.
bool IsUserActive();

class VeltanConnector {
public:
    using NetworkCheck = std::function<int()>;

    // nonInteractive picks "noninteractiveretryparams", else "interactiveretryparams";
    // useRestoreCredentials signs storage requests with the account's restore credentials.
    VeltanConnector(Veltan::IOManager* ioManager, bool nonInteractive, bool useRestoreCredentials);
    ~VeltanConnector();
    VeltanConnector(const VeltanConnector&) = delete;
    VeltanConnector& operator=(const VeltanConnector&) = delete;

    // Builds the chains and the storage client. jobThread (may be null): its cancel event (a
    // CancellableThread's) aborts the connections; throttle: rate-limit new connections by the
    // schedule; pipeQueue (may be null): where the throttle's state messages go; account (may
    // be null): the OAuth callbacks' wrapper and the holder of the transfer statistics;
    // networkCheck (may be empty): 0 when a new connection may open now, else the code that
    // refuses it. 0 on success, else a BrellocErrorCode.
    int Init(wxThread* jobThread, bool throttle,
             brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue, QVL* account,
             NetworkCheck networkCheck);
    // After Init: once `cancelEvent` is set (a job's that is not a toolkit thread), the
    // connections are aborted and no request sleeps before a retry, as for Init's job thread.
    // Once; null does nothing.
    void StopOn(platform::HANDLE cancelEvent);
    // Aborts the connections, deletes the bandwidth-on-demand session and stops watching the
    // cancel event. May run more than once; never throws.
    void Shutdown();

    // The storage client after a successful Init (null before, or after a failed one).
    const Cobrin::HalvexClient::ptr& GetStorageClient() const { return m_storage; }
    Veltan::IOManager* GetIOManager() const { return m_ioManager; }
    const RetryParams& GetRetryParams() const { return m_retryParams; }
    Veltan::HTTP::ConnectionCache::ptr GetConnectionCache() const { return m_connectionCache; }
    QVL* GetAccount() const { return m_account; }
    bool IsThrottled() const { return m_throttle; }
    // The current bandwidth-on-demand session's id; empty when none.
    const std::string& GetBodSessionId() const { return m_sessionId; }
    // Fibers asleep in a retry delay of this connector.
    std::size_t PendingRetryWaits() const { return m_retryWaits->size(); }

    // ---- connection policy (connection_policy.cpp) ------------------------------------------
    // The socket callback of the main chain when a network filter is configured: binds the
    // socket to an allowed interface of the peer's family when a restricted one is present;
    // BrellocException -51 when no allowed one is.
    void FilterNetworkCallback(const Veltan::Socket::ptr& socket);
    // The throttle stream's rate in bits per second (all ones: no limit), evaluated again at
    // most once a second; while the schedule pauses transfers it waits
    // (OperationAbortedException when the job is cancelled).
    std::uint32_t throttleCb();
    // Fiber: opens a bandwidth-on-demand session for each peer address that new connections
    // left pending, deleting the previous one.
    void RunBodSessions();

private:
    friend class BrellocStreamBrokerFilter;

    // The part of Init that may throw.
    void Build();
    // A new connection's peer: the bandwidth-on-demand session follows it.
    void NotePeerAddress(const Veltan::Address::ptr& address);
    void DeleteBodSession();

    platform::HANDLE m_cancelEvent = platform::INVALID_HANDLE_VALUE;
    Veltan::IOManager* m_ioManager;
    Cobrin::HalvexClient::ptr m_storage;
    Veltan::HTTP::ConnectionCache::ptr m_connectionCache;
    Veltan::HTTP::RequestBroker::ptr m_bodBroker;
    Veltan::HTTP::ConnectionCache::ptr m_bodConnectionCache;
    std::string m_sessionId;
    Veltan::Address::ptr m_pendingPeer;
    // The session fiber runs; Shutdown waits for it (recorded as the waiter) before it goes on.
    bool m_bodRunning = false;
    Veltan::Fiber::ptr m_bodWaiter;
    Veltan::Scheduler* m_bodWaiterScheduler = nullptr;
    // Shared with the cancel callback and the retry pacing: once the job is cancelled no
    // request sleeps before a retry.
    std::shared_ptr<RetryWaitList> m_retryWaits;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    bool m_throttle = false;
    bool m_userWasActive = false;
    // The last rate throttleCb answered, and when: it is asked before every read and write,
    // and the user's input and the schedule are worth asking about only so often.
    std::uint32_t m_throttleRate = 0;
    std::uint64_t m_throttleRateTick = 0;
    bool m_useRestoreCredentials;
    brelloc::pipe::ThreadSafePipeMessageQueue* m_pipeQueue = nullptr;
    QVL* m_account = nullptr;
    NetworkCheck m_networkCheck;
    RetryParams m_retryParams;
    wxThread* m_jobThread = nullptr;
};
