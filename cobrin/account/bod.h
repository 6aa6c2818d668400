// BandwidthOnDemand: opens and closes a network operator's bandwidth-on-demand session for the
// backup traffic towards one destination. Both calls are one GET over the caller's broker and
// base URI; the answer is a small XML document whose STATUS, SSID and FAILUREREASON texts are
// read. Stateless; runs on the caller's fiber.
//
// Throws HTTP::InvalidResponseException for a status other than 200, std::runtime_error
// "Invalid XML from BOD Server" for an answer that is not a whole document, the operator's
// failure reason when STATUS is not "success", and "BOD did not return SSID" when a new
// session has no id; transport failures pass unchanged.
#pragma once

#include <memory>
#include <string>

#include "veltan/http/broker.h"
#include "veltan/http/client.h"
#include "veltan/socket.h"
#include "veltan/uri.h"

namespace Cobrin {

class BandwidthOnDemand {
public:
    using Broker = std::shared_ptr<Veltan::HTTP::RequestBroker>;

    // The new session's id.
    static std::string createSession(Broker requestBroker, const Veltan::URI& base,
                                     const std::string& serviceName,
                                     const Veltan::IPAddress& destination);
    static void deleteSession(Broker requestBroker, const Veltan::URI& base,
                              const std::string& sessionId);
    // The answer's session id (possibly empty) when its STATUS is "success".
    static std::string checkResponse(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request);
};

}  // namespace Cobrin
