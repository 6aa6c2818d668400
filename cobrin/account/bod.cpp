/*
 * Opens and closes sessions with GET requests whose parameters all travel in the query.
 * createSession and deleteSession build the query, get() sets it on the base URI and sends it, and
 * checkResponse turns the answer into a session id or an exception. For that it runs the response
 * stream through an XML parser, whose callbacks gather the result in an AnswerHandler that lives
 * for one answer.
 */
#include "cobrin/account/bod.h"

#include <stdexcept>

#include "platform/inet.h"
#include "veltan/exception.h"
#include "veltan/xml.h"

namespace Cobrin {

using namespace Veltan;
using namespace Veltan::HTTP;

namespace {

// Remembers one element name, not a stack: after an end tag the enclosing element is not restored,
// so text there is dropped.
class AnswerHandler : public XMLParserEventHandler {
public:
    void startTag(const std::string& name) override { m_element = name; }
    // Text after an end tag belongs to the enclosing element, not to the one that ended.
    void endTag(const std::string&) override { m_element.clear(); }
    void innerText(const std::string& text) override {
        if (text.find_first_not_of(" \n") == std::string::npos) {
            return;
        }
        if (m_element == "STATUS") {
            // The comparison is exact, so "Success" counts as a failure, and so does an answer
            // without STATUS.
            success = text == "success";
        } else if (m_element == "SSID") {
            sessionId = text;
        } else if (m_element == "FAILUREREASON") {
            // Reasons add up: elements with "a" and "b" give "ab".
            failureReason += text;
        }
    }

    bool success = false;
    std::string sessionId;
    std::string failureReason;

private:
    std::string m_element;
};

// The address alone, without port or brackets.
std::string addressText(const IPAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (dynamic_cast<const IPv6Address*>(&address)) {
        auto name = reinterpret_cast<const sockaddr_in6*>(address.name());
        platform::inet_ntop(platform::WS_AF_INET6, &name->sin6_addr, text, sizeof text);
    } else {
        auto name = reinterpret_cast<const sockaddr_in*>(address.name());
        platform::inet_ntop(platform::WS_AF_INET, &name->sin_addr, text, sizeof text);
    }
    return text;
}

std::shared_ptr<ClientRequest> get(const BandwidthOnDemand::Broker& broker, const URI& base,
                                   const char* path, const URI::QueryString& query) {
    Request head;
    head.requestLine.uri = base;
    // Replaces a path in `base`; it is not appended to it.
    head.requestLine.uri.path = path;
    head.requestLine.uri.setQueryString(query);
    return broker->request(head);
}

}  // namespace

std::string BandwidthOnDemand::createSession(Broker requestBroker, const URI& base,
                                             const std::string& serviceName,
                                             const IPAddress& destination) {
    URI::QueryString query;
    query.emplace("SERVICENAME", serviceName);
    query.emplace("DESTIP", addressText(destination));
    query.emplace("DESTPORT", std::to_string(destination.port()));
    std::string sessionId = checkResponse(get(requestBroker, base, "/bod/createSession.do", query));
    // checkResponse accepts a success without an id, since a deletion needs none; only a new
    // session must have one.
    if (sessionId.empty()) {
        VELTAN_THROW(std::runtime_error("BOD did not return SSID"));
    }
    return sessionId;
}

void BandwidthOnDemand::deleteSession(Broker requestBroker, const URI& base,
                                      const std::string& sessionId) {
    URI::QueryString query;
    query.emplace("SSID", sessionId);
    checkResponse(get(requestBroker, base, "/bod/deleteSession.do", query));
}

std::string BandwidthOnDemand::checkResponse(const std::shared_ptr<ClientRequest>& request) {
    if (request->response().status.status != 200) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    AnswerHandler handler;
    XMLParser parser(handler);
    parser.run(request->responseStream());
    // Tested before `success`, because a cut document may already have delivered its STATUS.
    if (!parser.complete()) {
        VELTAN_THROW(std::runtime_error("Invalid XML from BOD Server"));
    }
    if (!handler.success) {
        VELTAN_THROW(std::runtime_error(handler.failureReason));
    }
    return handler.sessionId;
}

}  // namespace Cobrin
