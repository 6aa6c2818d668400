// What the status program does with an update the service offers (QM_UPDATE, or the manual
// install QM_MANUAL_UPDATE_INSTALL). The program runs no command line it is sent: installing
// means asking the service (QM_INSTALL_CLIENT_UPDATE), which only an administrator may.
//
// Threads: any; pure functions. Nothing throws but bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace brelloc::stat {

struct UpdateOffer {
    std::uint64_t version = 0;
    bool required = false;
    bool manualInstall = false;  // the user asked for this version: no question again
};

struct UpdateOfferContext {
    bool autoUpdate = true;                // options "autoupdate", user first
    bool installAsked = false;             // this run already asked for an automatic install
    bool administrator = false;            // the service takes the install request from this user
    std::uint64_t lastIgnoredVersion = 0;  // options "lastignoreversion"
};

enum class UpdateStep {
    Install,   // ask the service to install it
    Nothing,   // say nothing
    NoRights,  // a required update this user cannot install: say so
    AskUser,   // the offer's dialog; on OK install, else remember a declined optional one
};

UpdateStep DecideUpdateStep(const UpdateOffer& offer, const UpdateOfferContext& context);

// The log's reason for an install the service did not start (its QM_REQUEST_RESULT code).
wxString UpdateInstallFailure(std::uint32_t code);

}  // namespace brelloc::stat
