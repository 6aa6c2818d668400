/*
 * Tries the share connection once and reports the outcome in one reply, sent on both success and
 * failure so that the requester gets an answer either way.
 */
#include "service/requests/validate_share_credentials_thread.h"

#include "service/requests/pending_subsystems.h"
#include "service/results/errorcodes.h"

namespace brelloc::app {

void ValidateShareCredentialsThread::Work(Veltan::IOManager&) {
    const std::uint32_t error =
        ConnectNetworkShare(m_message.user, m_message.share, m_message.password);
    Reply(std::make_unique<pipe::PipeMessage>(
        pipe::PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT,
        error == 0 ? 0u : static_cast<std::uint32_t>(EC_SHARE_CONNECT_FAILED), 0, error,
        m_message.share));
}

}  // namespace brelloc::app
