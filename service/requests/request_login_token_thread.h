// QM_REQUEST_LOGIN_TOKEN: a one-time token for signing in to the account web site; answers
// QM_LOGIN_TOKEN_RESULT. The account service refusing the stored credentials (result 4) also
// forgets the stored password.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class RequestLoginTokenThread : public RequestThread {
public:
    using RequestThread::RequestThread;

protected:
    void Work(Veltan::IOManager& iom) override;
};

}  // namespace brelloc::app
