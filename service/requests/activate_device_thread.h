// Registers this machine as a device of the signed-in account, with the stored access token, the
// machine's identity and the kind the client chose (Desktop or Server; any other word is not
// passed on); answers QM_ACTIVATE_DEVICE_RESULT with the outcome. Settings are not touched: the
// registration lives on the server.
#pragma once

#include "service/pipe/machine_messages.h"
#include "service/requests/account_request.h"

namespace brelloc::app {

class ActivateDeviceThread : public RequestThread {
public:
    ActivateDeviceThread(const pipe::ActivateDevicePipeMessage& message,
                         const pipe::PipeRequestContext& context);

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    wxString m_kind;
};

}  // namespace brelloc::app
