// What the service learns from the first message of a connection, acting for the user at the
// other end: that user's country, the languages its texts are wanted in, and, once when the
// state value "grabuserieproxysettings" asks for it, the proxy of the user's session as the
// service's own. Only an administrator's session may set the service's proxy.
#pragma once

#include <string>
#include <vector>

#include "platform/process_environment.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

struct PipeRequestContext;

// The system's own accounts (root and uids below this) have no session to learn from.
inline constexpr uid_t kFirstUserUid = 1000;

// The first-message step; returns the client's languages for the requests that produce texts
// (empty when the message is not one that needs them, or for a system account).
std::vector<std::string> LearnClientEnvironment(const PipeMessageBase& first,
                                                const PipeRequestContext& context);

// The proxy settings a session's environment gives: "proxytype" 1 and "proxy" as
// "host:port" followed by "!" and the bypass list when there is one; 0 without a proxy.
struct SessionProxy {
    int type = 0;
    wxString proxy;
};
SessionProxy SessionProxyOf(const platform::EnvironmentList& environment);

}  // namespace brelloc::pipe
