/*
 * Applies a job's network policy to its connections and measures what they send. getStream() runs
 * the network check, opens the stream through the parent, reports the peer for a
 * bandwidth-on-demand session, then wraps the stream in the throttle and, outermost, in the
 * measurement. FilterNetworkCallback() ties a socket to an allowed interface. The session and
 * throttle state lives unlocked in the connector, so its connections have to share one thread; the
 * job statistics have their own lock.
 */
#include "service/connect/connection_policy.h"

#include <wx/datetime.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "cobrin/account/bod.h"
#include "platform/adapters.h"
#include "platform/netconnections.h"
#include "platform/systemstate.h"
#include "platform/wait.h"
#include "service/connect/account_text.h"
#include "service/connect/qvl.h"
#include "service/connect/veltan_connector.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/settings/cachesettings.h"
#include "service/settings/throttle.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/throttle.h"
#include "veltan/timer.h"

Veltan::Logger::ptr BodLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:bod");
    return log;
}

namespace {

constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

// The schedule's rate as the throttle stream takes it: all ones for no limit.
std::uint32_t StreamRate(std::int32_t scheduled) {
    // A negative rate means no limit, so -1 becomes 0xFFFFFFFF; 0 stays 0, which throttleCb()
    // takes as a pause.
    return scheduled < 0 ? kUnlimited : static_cast<std::uint32_t>(scheduled);
}

std::string Printed(const Veltan::Address& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

std::function<bool(const std::string&, platform::NetworkConnectionInfo*)> g_connectionInfo;

bool ConnectionInfo(const std::string& name, platform::NetworkConnectionInfo* info) {
    return g_connectionInfo ? g_connectionInfo(name, info)
                            : platform::getNetworkConnectionInfo(name, info);
}

// Waits up to a second, ending early when the calling thread is asked to stop.
void WaitOneSecond() {
    // Both ways hold up the whole thread, not just the calling fiber. Without a cancel event the
    // wait is cut into 20 naps of 50 ms, so a stop request is noticed at the next nap's end.
    if (platform::HANDLE event = ThreadCancelEvent()) {
        platform::WaitForSingleObject(event, 1000);
        return;
    }
    for (int waited = 0; waited < 1000 && !ThreadStopRequested(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void SetNetworkConnectionInfoSourceForTesting(
    std::function<bool(const std::string&, platform::NetworkConnectionInfo*)> source) {
    g_connectionInfo = std::move(source);
}

// ---- the stream broker filter --------------------------------------------------------------

Veltan::Stream::ptr BrellocStreamBrokerFilter::getStream(const Veltan::URI& uri) {
    VeltanConnector& connector = *m_connector;
    // Checked before the parent opens anything, so a refused network costs no connection attempt.
    if (connector.m_networkCheck) {
        int code = connector.m_networkCheck();
        if (code != 0)
            throw BrellocException(static_cast<BrellocErrorCode>(code));
    }
    Veltan::Stream::ptr stream = parent()->getStream(uri);
    if (connector.m_bodBroker) {
        if (auto socketStream = std::dynamic_pointer_cast<Veltan::SocketStream>(stream))
            connector.NotePeerAddress(socketStream->socket()->remoteAddress());
    }
    if (connector.m_throttle) {
        // The lambda keeps a reference to the connector, which therefore has to outlive its
        // streams.
        stream = std::make_shared<Veltan::ThrottleStream>(
            stream, [&connector] { return connector.throttleCb(); }, connector.m_ioManager);
    }
    // Being outermost, it times the waits of the throttle as part of write().
    return std::make_shared<BandwidthTestAndMobileStateStream>(stream, connector.m_account);
}

// ---- bandwidth on demand -------------------------------------------------------------------

void VeltanConnector::NotePeerAddress(const Veltan::Address::ptr& address) {
    if (!address || (address->family() != 2 && address->family() != 23))
        return;
    // A newer peer replaces one not yet handled. The runner is scheduled only when none is active,
    // and the flag is set before scheduling, so a second connection made before the fiber starts
    // doesn't launch another.
    Veltan::Address::ptr previous = std::exchange(m_pendingPeer, address);
    if (!previous && !m_bodRunning) {
        m_bodRunning = true;
        Veltan::Scheduler::currentScheduler()->schedule([this] { RunBodSessions(); });
    }
}

void VeltanConnector::DeleteBodSession() {
    // Failure is only logged and the id is cleared either way, so a session that couldn't be
    // deleted isn't tried again and doesn't hold up the next one.
    try {
        Cobrin::BandwidthOnDemand::deleteSession(
            m_bodBroker, Veltan::URI(ToUtf8(OptionsSettings::GetBodHost())), m_sessionId);
        VELTAN_LOG_DEBUG(BodLog()) << " Deleted session " << m_sessionId;
    } catch (const std::exception& e) {
        VELTAN_LOG_VERBOSE(BodLog())
            << "Unable to delete BOD session " << m_sessionId << ": " << e.what();
    }
    m_sessionId.clear();
}

void VeltanConnector::RunBodSessions() {
    // The pending peer is read again each round because new ones can arrive while a session call
    // waits. If B and then C arrive while A's session is being created, B is overwritten, and the
    // next round deletes A's session and creates one for C.
    while (m_pendingPeer) {
        if (!m_sessionId.empty())
            DeleteBodSession();
        Veltan::Address::ptr peer = std::exchange(m_pendingPeer, nullptr);
        std::string printed = Printed(*peer);
        try {
            auto ip = std::dynamic_pointer_cast<Veltan::IPAddress>(peer);
            if (!ip)
                throw std::invalid_argument("not an IP address");
            m_sessionId = Cobrin::BandwidthOnDemand::createSession(
                m_bodBroker, Veltan::URI(ToUtf8(OptionsSettings::GetBodHost())),
                ToUtf8(OptionsSettings::GetBodService()), *ip);
            VELTAN_LOG_DEBUG(BodLog()) << " Created session " << m_sessionId << " for " << printed;
        } catch (const std::exception& e) {
            m_sessionId.clear();
            VELTAN_LOG_VERBOSE(BodLog())
                << "Unable to create BOD session for " << printed << ": " << e.what();
        }
    }
    m_bodRunning = false;
    // The waiter is resumed only once the loop has ended, on its own scheduler, and is emptied in
    // the same step so that it's scheduled once.
    if (m_bodWaiter) {
        m_bodWaiterScheduler->schedule(std::exchange(m_bodWaiter, nullptr));
        m_bodWaiterScheduler = nullptr;
    }
}

// ---- throttle ------------------------------------------------------------------------------

std::uint32_t VeltanConnector::throttleCb() {
    // A change of schedule or of the user's presence applies within this many milliseconds.
    constexpr std::uint64_t kRecheckMs = 1000;
    const std::uint64_t now = platform::GetTickCount64();
    // A rate of 0 means nothing is stored yet, as a pause never stores 0. A rate stored at tick
    // 10000 serves calls up to 10999 and is worked out again at 11000.
    if (m_throttleRate != 0 && now - m_throttleRateTick < kRecheckMs)
        return m_throttleRate;
    bool active = IsUserActive();
    std::uint32_t rate = StreamRate(GetThrottleRateNow(active));
    if (m_pipeQueue && active != m_userWasActive) {
        using brelloc::pipe::PipeMessageId;
        m_pipeQueue->Push(std::make_unique<brelloc::pipe::PipeMessage>(
            active ? PipeMessageId::QM_BEGIN_PELK_FACTOR_SEND
                   : PipeMessageId::QM_END_AUTOTHROTTLED_SEND));
    }
    // A zero rate holds the transfer inside this call until the schedule allows some rate again. A
    // stop request ends the pause by exception, even if the rate has just risen.
    while (rate == 0) {
        WaitOneSecond();
        active = IsUserActive();
        rate = StreamRate(GetCurrentThrottleRate(active, wxDateTime::Now()));
        if (ThreadStopRequested())
            VELTAN_THROW(Veltan::OperationAbortedException());
    }
    m_userWasActive = active;
    m_throttleRate = rate;
    // Taken anew because a pause may have lasted long; with the tick from the start, the fresh
    // rate would count as expired at once.
    m_throttleRateTick = platform::GetTickCount64();
    return rate;
}

// ---- interface choice ----------------------------------------------------------------------

void VeltanConnector::FilterNetworkCallback(const Veltan::Socket::ptr& socket) {
    if (!socket)
        return;
    // Becomes true once a filter hits an interface that has an address. While it's false the
    // socket is left unbound and the system picks the route.
    bool restricted = false;
    // The allowed interface with the lowest index, for each family: the socket takes the one
    // of its own family.
    struct Choice {
        Veltan::Address::ptr address;
        std::uint32_t index = 0;
    } choices[2];
    const int families[2] = {2, 23};
    for (int f = 0; f < 2; ++f) {
        for (const auto& [name, entry] : Veltan::Address::getInterfaceAddresses(families[f])) {
            platform::NetworkConnectionInfo info;
            // Interfaces that can't be identified are neither chosen nor counted as restricted.
            if (!ConnectionInfo(name, &info) || info.connectionId.empty() ||
                info.interfaceIndex == 0) {
                continue;
            }
            if (OptionsSettings::IsNetConnFiltered(wxString::FromUTF8(info.connectionId)) ||
                OptionsSettings::IsNetIfTypeFiltered(
                    static_cast<std::int32_t>(info.interfaceType))) {
                restricted = true;
                continue;
            }
            Choice& choice = choices[f];
            // With allowed indexes 12 and 7, 7 wins whatever the order; an entry without an
            // address can't be chosen.
            if (entry.first && (!choice.address || info.interfaceIndex < choice.index)) {
                choice.address = entry.first;
                choice.index = info.interfaceIndex;
            }
        }
    }
    if (!restricted)
        return;
    for (Choice& choice : choices) {
        if (!choice.address)
            continue;
        if (auto ip = std::dynamic_pointer_cast<Veltan::IPAddress>(choice.address))
            ip->port(0);
        try {
            // Fails for the other family's address; the socket stays unbound then.
            socket->bind(choice.address);
            return;
        } catch (const Veltan::Exception&) {
        }
    }
    // Reached when filters apply and no allowed address could be bound, so the connection fails
    // instead of using a filtered interface.
    VELTAN_LOG_DEBUG(Veltan::lookupLogger("veltan:socket"))
        << " Couldn't find an unrestricted network connection";
    throw BrellocException(EC_NO_UNRESTRICTED_NETWORK);
}

// ---- measurement ---------------------------------------------------------------------------

BandwidthTestAndMobileStateStream::BandwidthTestAndMobileStateStream(Veltan::Stream::ptr parent,
                                                                     QVL* account)
    : Veltan::FilterStream(std::move(parent)), m_account(account) {}

// Reads pass through uncounted; only writes enter the statistics and the rate.
std::size_t BandwidthTestAndMobileStateStream::read(void* buffer, std::size_t length) {
    return parent()->read(buffer, length);
}

std::size_t BandwidthTestAndMobileStateStream::read(Veltan::Buffer& buffer, std::size_t length) {
    return parent()->read(buffer, length);
}

std::size_t BandwidthTestAndMobileStateStream::write(const Veltan::Buffer& buffer,
                                                     std::size_t length) {
    std::uint64_t t0 = Veltan::TimerManager::now();
    std::size_t n = parent()->write(buffer, length);
    std::uint64_t t1 = Veltan::TimerManager::now();
    TransferStatistics* statistics = m_account ? &m_account->Statistics() : nullptr;
    if (statistics) {
        std::lock_guard<std::mutex> lock(m_account->StatisticsLock());
        statistics->bytesSent += n;
        if (statistics->mobileClass == 1)
            statistics->slowMobileBytesSent += n;
        else if (statistics->mobileClass == 2)
            statistics->fastMobileBytesSent += n;
    }
    m_windowBytes += n;
    m_windowMicroseconds += t1 - t0;
    // Both limits must be met, and only time spent inside write() counts, so idle gaps between
    // writes don't lower the rate. A window of 600 KiB in 2 s keeps collecting.
    if (m_windowMicroseconds < kWindowMicroseconds || m_windowBytes < kWindowBytes)
        return n;
    // Bits per second: 524288 bytes in 5000000 microseconds give 838860. The check above keeps the
    // divisor at 5000000 or more.
    std::uint64_t rate = m_windowBytes * 8000000 / m_windowMicroseconds;
    m_windowBytes = 0;
    m_windowMicroseconds = 0;
    // A throttled transfer says nothing about the line's capacity.
    if (GetThrottleRateNow(IsUserActive()) < 0)
        CacheSettings::SetBandwidth(static_cast<std::int64_t>(rate));
    if (statistics) {
        std::lock_guard<std::mutex> lock(m_account->StatisticsLock());
        // Samples of 800000 and 1200000 give a mean of 1000000. The two comparisons below are
        // separate, so one sample can become both lowest and highest.
        double value = static_cast<double>(rate);
        statistics->rateSamples += 1;
        statistics->rateSum += value;
        statistics->averageRate =
            statistics->rateSum / static_cast<double>(statistics->rateSamples);
        if (value < statistics->lowestRate)
            statistics->lowestRate = value;
        if (value > statistics->highestRate)
            statistics->highestRate = value;
    }
    return n;
}
