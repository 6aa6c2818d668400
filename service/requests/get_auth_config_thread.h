// Asks the sign-on service which kind of sign-in applies to this installation and keeps the
// answer in state "auth_type" and "subdomain", so that later requests sign on the right way;
// answers QM_GET_AUTH_CONFIG_RESULT with 0 or the error code.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class GetAuthConfigThread : public RequestThread {
public:
    using RequestThread::RequestThread;

protected:
    void Work(Veltan::IOManager& iom) override;
};

}  // namespace brelloc::app
