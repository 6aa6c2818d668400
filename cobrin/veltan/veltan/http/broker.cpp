#include "veltan/http/broker.h"

#include <exception>

#include "veltan/exception.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffered.h"
#include "veltan/streams/socket.h"
#include "veltan/streams/ssl.h"
#include "veltan/streams/timeout.h"
#include "veltan/timer.h"

namespace Veltan {
namespace HTTP {

const ExceptionSource* exceptionSource(const boost::exception& exception) {
    return boost::get_error_info<errinfo_source>(exception);
}

// ---------------------------------------------------------------------------------------------
// CompletionSignal

CompletionSignal::CompletionSignal(std::function<void()> callback, Scheduler* scheduler)
    : m_state(kCallbackMode), m_scheduler(scheduler), m_callback(std::move(callback)) {}

void CompletionSignal::wait() {
    m_scheduler = Scheduler::currentScheduler();
    Fiber::ptr self = Fiber::currentFiber();
    m_waiter = self;
    std::intptr_t expected = 0;
    if (m_state.compare_exchange_strong(expected, reinterpret_cast<std::intptr_t>(self.get()))) {
        self.reset();
        Scheduler::yieldTo();
        return;
    }
    m_waiter.reset();
    if (expected != kSignalled) {
        // A second waiter, or a wait in callback mode: nobody could wake it.
        std::terminate();
    }
}

void CompletionSignal::signal() {
    if (m_state.load() == kCallbackMode) {
        if (m_scheduler) {
            m_scheduler->schedule(m_callback);
        } else {
            m_callback();
        }
        return;
    }
    std::intptr_t old = m_state.load();
    while (!m_state.compare_exchange_weak(old, old | kSignalled)) {
    }
    if ((old & ~kSignalled) != 0) {
        // Once the fiber is queued it may run and destroy this object: take what is needed
        // first.
        Fiber::ptr waiter = std::move(m_waiter);
        Scheduler* scheduler = m_scheduler;
        scheduler->schedule(std::move(waiter));
    }
}

void CompletionSignal::reset() {
    if (m_callback) {
        m_state = kCallbackMode;
    } else {
        m_state = 0;
        m_scheduler = nullptr;
    }
    m_waiter.reset();
}

// ---------------------------------------------------------------------------------------------
// URI forms

URI schemeAndAuthority(const URI& uri) {
    URI key(uri);
    key.path.segments.clear();
    key.setQuery(std::string());
    key.queryDefined(false);
    key.fragment(std::string());
    key.fragmentDefined(false);
    return key;
}

URI withoutUserinfo(const URI& uri) {
    URI result(uri);
    if (result.authority.userinfoDefined()) {
        result.authority.userinfo(std::string());
        result.authority.userinfoDefined(false);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Stream brokers

StreamBroker::ptr StreamBrokerFilter::parent() const {
    if (m_parent) {
        return m_parent;
    }
    return m_weakParent.lock();
}

void StreamBrokerFilter::parent(StreamBroker::ptr parent) {
    m_parent = std::move(parent);
    m_weakParent.reset();
}

void StreamBrokerFilter::cancelPending() {
    if (StreamBroker::ptr p = parent()) {
        p->cancelPending();
    }
}

Stream::ptr SocketStreamBroker::getStream(const URI& uri) {
    if (m_cancelled) {
        VELTAN_THROW(OperationAbortedException());
    }
    std::string lookup = uri.authority.host();
    if (uri.authority.portDefined()) {
        lookup += ":" + std::to_string(uri.authority.port());
    } else if (uri.schemeDefined()) {
        lookup += ":" + uri.scheme();
    }
    std::vector<Address::ptr> addresses;
    {
        SchedulerSwitcher switcher(m_scheduler);
        addresses = Address::lookup(lookup);
    }
    Socket::ptr connected;
    for (std::size_t i = 0; i < addresses.size() && !connected; ++i) {
        const Address::ptr& address = addresses[i];
        Socket::ptr socket =
            m_ioManager ? address->createSocket(*m_ioManager) : address->createSocket();
        std::list<Socket::ptr>::iterator entry;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled) {
                VELTAN_THROW(OperationAbortedException());
            }
            entry = m_pending.insert(m_pending.end(), socket);
        }
        try {
            socket->sendTimeout = connectTimeout;
            if (socketFilterCallback) {
                socketFilterCallback(socket);
            }
            socket->connect(address);
            socket->sendTimeout = ~0ull;
            std::lock_guard lock(m_mutex);
            m_pending.erase(entry);
            connected = socket;
        } catch (...) {
            {
                std::lock_guard lock(m_mutex);
                m_pending.erase(entry);
            }
            if (i + 1 == addresses.size()) {
                throw;
            }
        }
    }
    return std::make_shared<SocketStream>(connected);
}

void SocketStreamBroker::cancelPending() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (const Socket::ptr& socket : m_pending) {
        socket->cancelConnect();
        socket->cancelSend();
        socket->cancelReceive();
    }
}

// ---------------------------------------------------------------------------------------------
// Connection brokers

void ConnectionBroker::setupConnectionStream(const URI& key, Stream::ptr& stream) {
    if (!key.schemeDefined() || key.scheme() != "https") {
        return;
    }
    TimeoutStream::ptr timeoutStream;
    Stream::ptr bottom = stream;
    if (m_timerManager) {
        timeoutStream = std::make_shared<TimeoutStream>(bottom, *m_timerManager);
        timeoutStream->setReadTimeout(tlsHandshakeReadTimeout);
        timeoutStream->setWriteTimeout(tlsHandshakeWriteTimeout);
        bottom = timeoutStream;
    }
    auto inner = std::make_shared<BufferedStream>(bottom);
    inner->setReturnShortReads(true);
    // An IPv6 literal keeps its brackets in the URI; the certificate names the bare address.
    std::string host = key.authority.host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto tls = std::make_shared<SSLStream>(inner, true, true, tlsContext);
    tls->serverNameIndication(host);
    tls->connect();
    if (verifyCertificate) {
        tls->verifyPeerCertificate();
    }
    if (verifyHostName) {
        tls->verifyPeerCertificate(host);
    }
    if (timeoutStream) {
        // The handshake time-outs end with the handshake.
        inner->parent(timeoutStream->parent());
    }
    auto outer = std::make_shared<BufferedStream>(tls);
    outer->setBufferSize(16384);
    outer->setReturnShortReads(true);
    outer->setWriteWholeBlocks(true);
    stream = outer;
}

}  // namespace HTTP
}  // namespace Veltan
