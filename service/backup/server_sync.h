// The server configuration and encryption step of a backup job: fetches the machine's
// configuration from the account service and merges it, applies the redirects and account
// values it carries, reports a required client update (15), brings the encryption type into
// line with the account service and makes the job's key schedule.
//
// A service that answers default encryption while this machine uses a private key is refused
// (0x80000018, the key is kept): data is never sent under the built-in key behind the user's
// back. Runs on a fiber of the job's I/O manager with the job's QVL.
#pragma once

#include <cstdint>
#include <memory>

#include <wx/datetime.h>
#include <wx/string.h>

#include "service/connect/qvl.h"
#include "service/job/job_stop.h"
#include "service/secrets/userkeys.h"

// What the job keeps of the account's configuration answer.
using ServerConfigurationResults = ConfigAnswer;

struct JobKeys {
    long encryptionType = kEncryptionTypeNotSet;
    std::unique_ptr<BlowfishKeySchedule> blowfish;
    std::unique_ptr<AesKeySchedule> aes;
    unsigned BlockSize() const { return aes ? 16 : 8; }
};

// 0, 15, -9, -8, -46, 0x80000018 or the code of a failed account call.
int SyncServerConfiguration(QVL& qvl, const JobStop& stop, ServerConfigurationResults& out,
                            JobKeys& keys);
