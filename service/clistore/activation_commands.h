// Activation and sign-in from the command line: "activate" (address and password),
// "keylessactivate" (switches), "userauthenticate" and "userassistedauthenticate" (directory
// sign-on, with a browser sign-in for the assisted form). They drive the service's sign-in over
// one conversation and choose the account's encryption key; the service does the work and is
// the guard of who may ask. Passwords and key texts are secrets (ReadSecret).
#pragma once

#include "service/cli/settings_commands.h"

namespace brelloc::cli {

int ActivateCommand(const Args& args, CliIo& io);
int KeylessActivateCommand(const Args& args, CliIo& io);
int UserAuthenticateCommand(const Args& args, CliIo& io);

// The encryption-key sources.
enum KeySource : unsigned {
    kKeyDefault = 1,
    kKeyCustomText = 2,
    kKeyCustomFile = 4,
    kKeyUrl = 8,
    kKeyRandom = 16,
    kKeyEscrowSelf = 32,
    kKeyEscrowOthers = 64,
};

// The sources the account allows: `allowed` and `escrowable` as configured, less those the
// sign-in brought nothing for, less what the rules (present, forbidden) forbid.
unsigned AllowedKeySources(unsigned allowed, bool haveUrlKey, bool haveEscrowedKey,
                           const std::vector<std::pair<unsigned, unsigned>>& rules);

}  // namespace brelloc::cli
