// Sends the machine's encryption type, the digest of its personal key and, when escrow is asked
// for, the key itself to the account service. Started after a QM_SET_ENCRYPTION request left
// state "setencrypt" set; clears "setencrypt" and "escrow" once the server took the type, and
// leaves both set on failure so that a later run (or a backup's configuration sync) sends it
// again. Answers nobody.
#pragma once

#include <string>

#include "service/requests/account_request.h"

namespace brelloc::app {

// SHA-1 of the stored personal key (20 raw bytes), empty when none is stored.
std::string UserKeyDigest();

class SetEncryptionThread : public RequestThread {
public:
    using RequestThread::RequestThread;

protected:
    void Work(Veltan::IOManager& iom) override;
};

}  // namespace brelloc::app
