// Registers this machine as a device of the signed-in account, with the stored access token and
// the machine's identity; answers QM_ACTIVATE_DEVICE_RESULT with the outcome. Settings are not
// touched: the registration lives on the server.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class ActivateDeviceThread : public RequestThread {
public:
    using RequestThread::RequestThread;

protected:
    void Work(Veltan::IOManager& iom) override;
};

}  // namespace brelloc::app
