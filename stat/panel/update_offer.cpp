/*
 * Decides what to do with an offered update and words the reason when an install does not start.
 * Both functions work only from their arguments, so the caller has to remember whether an install
 * was already asked for and which version was declined.
 */
#include "stat/panel/update_offer.h"

#include "service/pipe/pipe_server.h"

namespace brelloc::stat {

UpdateStep DecideUpdateStep(const UpdateOffer& offer, const UpdateOfferContext& context) {
    if (context.autoUpdate || offer.manualInstall) {
        // Installed without a question, once a run; a user without the right hears nothing.
        return !context.installAsked && context.administrator ? UpdateStep::Install
                                                              : UpdateStep::Nothing;
    }
    // Equality is tested, not order: any version other than the declined one is offered again. A
    // required update passes here even if it was declined.
    if (!offer.required && offer.version == context.lastIgnoredVersion) {
        return UpdateStep::Nothing;
    }
    if (!context.administrator) {
        return offer.required ? UpdateStep::NoRights : UpdateStep::Nothing;
    }
    return UpdateStep::AskUser;
}

// A code without a case of its own reads as "unknown error".
wxString UpdateInstallFailure(std::uint32_t code) {
    switch (code) {
        case pipe::kUpdateNotDownloaded:
            return "the update was not downloaded";
        case pipe::kRequestRefused:
            return "only an administrator may install updates";
        case pipe::kUpdateNotVerified:
            return "the package failed verification";
        case pipe::kUpdateNotCopied:
            return "the package could not be copied";
        case pipe::kUpdateNotStarted:
            return "the installation could not be started";
        case pipe::kNotSupported:
            return "the service does not install updates";
        default:
            return "unknown error";
    }
}

}  // namespace brelloc::stat
