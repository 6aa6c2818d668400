#include "veltan/http/socks.h"

#include <vector>

#include "veltan/http/broker.h"
#include "veltan/streams/stream.h"
#include "veltan/uri.h"

namespace Veltan {
namespace SOCKS {

std::shared_ptr<Stream> tunnel(const std::shared_ptr<HTTP::StreamBroker>& streamBroker,
                               const URI& proxy, const IPAddress::ptr& targetIP,
                               const std::string& targetDomain, std::uint16_t targetPort,
                               unsigned char version) {
    std::vector<unsigned char> request =
        connectRequest(targetIP, targetDomain, targetPort, version);
    std::shared_ptr<Stream> stream = streamBroker->getStream(proxy);
    handshake(*stream, request);
    return stream;
}

}  // namespace SOCKS
}  // namespace Veltan
