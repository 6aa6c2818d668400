// QM_VALIDATE_SHARE_CREDENTIALS: connects to the share with the user name and password and
// answers QM_VALIDATE_SHARE_CREDS_RESULT: -43 and the system error when it failed, 0 when it
// worked, and the share path. The password is never logged.
#pragma once

#include "service/requests/request_threads.h"

namespace brelloc::app {

class ValidateShareCredentialsThread : public RequestThread {
public:
    ValidateShareCredentialsThread(const pipe::ValidateShareCredentialsPipeMessage& message,
                                   const pipe::PipeRequestContext& context)
        : RequestThread(context), m_message(message) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    pipe::ValidateShareCredentialsPipeMessage m_message;
};

}  // namespace brelloc::app
