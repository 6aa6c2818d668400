// The policy every new connection of a job's storage chain passes (VeltanConnector's stream
// broker filter): the job's network check, a bandwidth-on-demand session towards the peer, the
// throttle of throttled jobs, and the measurement of the upload rate.
//
// BrellocStreamBrokerFilter sits between the socket broker and the connection cache; the cache
// wraps what it returns further (time-outs, TLS), so the throttle and the measurement see the
// bytes on the wire. BandwidthTestAndMobileStateStream counts what is written through it into
// the job's QVL statistics (total, and by mobile class) and, every 5 s of writing once 512 KiB
// went through, computes a rate: it goes into the statistics and, when nothing throttles the
// transfer, into the cache's "bandwidth".
//
// Threads: fibers of the job's IOManager (one thread); no locks. Throws: the network check's
// code as BrellocException; the parent's failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "veltan/http/broker.h"
#include "veltan/log.h"
#include "veltan/streams/filter.h"

class QVL;
class VeltanConnector;
namespace platform {
struct NetworkConnectionInfo;
}

// The bandwidth logger ("brelloc:bod") the connector and its streams share.
Veltan::Logger::ptr BodLog();

// Tests: where the interface choice learns each interface's connection (id, index, type);
// empty restores platform::getNetworkConnectionInfo.
void SetNetworkConnectionInfoSourceForTesting(
    std::function<bool(const std::string&, platform::NetworkConnectionInfo*)> source);

class BrellocStreamBrokerFilter : public Veltan::HTTP::StreamBrokerFilter {
public:
    explicit BrellocStreamBrokerFilter(VeltanConnector* connector)
        : Veltan::HTTP::StreamBrokerFilter(nullptr), m_connector(connector) {}

    Veltan::Stream::ptr getStream(const Veltan::URI& uri) override;
    VeltanConnector* connector() const { return m_connector; }

private:
    VeltanConnector* m_connector;
};

class BandwidthTestAndMobileStateStream : public Veltan::FilterStream {
public:
    // A window shorter than this, or with fewer bytes, yields no rate.
    static constexpr std::uint64_t kWindowMicroseconds = 5000000;
    static constexpr std::uint64_t kWindowBytes = 0x80000;

    BandwidthTestAndMobileStateStream(Veltan::Stream::ptr parent, QVL* account);

    using Veltan::Stream::read;
    using Veltan::Stream::write;
    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t read(Veltan::Buffer& buffer, std::size_t length) override;
    std::size_t write(const Veltan::Buffer& buffer, std::size_t length) override;

private:
    QVL* m_account;
    std::uint64_t m_windowBytes = 0;
    std::uint64_t m_windowMicroseconds = 0;
};
