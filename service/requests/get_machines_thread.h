// Signs in with the user name and password of a QM_GET_MACHINES request and answers
// QM_GET_MACHINES_RESULT with the account's machines. A failed sign-in does not stop the
// listing: its code is answered together with whatever machines the server still gave.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class GetMachinesThread : public RequestThread {
public:
    GetMachinesThread(const pipe::GetMachinesPipeMessage& message,
                      const pipe::PipeRequestContext& context)
        : RequestThread(context), m_message(message) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    pipe::GetMachinesPipeMessage m_message;
};

}  // namespace brelloc::app
