// QM_USER_RESOURCES: the account's storage and devices, read with the stored access token;
// answers QM_USER_RESOURCES_RESULT, with only the code when the call failed.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class UserResourcesThread : public RequestThread {
public:
    using RequestThread::RequestThread;

protected:
    void Work(Veltan::IOManager& iom) override;
};

}  // namespace brelloc::app
