// The service's settings requests on the pipe: the proxy password, share passwords, the key
// extraction, the throttle factor, the measured bandwidth, the local backup location and the
// seeding alerts. Each answers
// its connection with QM_REQUEST_RESULT; the pipe server has refused non-administrators where
// the request is theirs only.
#include <wx/log.h>

#include "platform/errors.h"
#include "platform/userfile.h"
#include "service/requests/request_handlers.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/shares/local_backup_drive.h"
#include "service/shares/network_share_credentials.h"

namespace brelloc::app {

namespace {

constexpr std::uint32_t kWriteFailed = 1013;  // ERROR_CANTWRITE: the registry write failed
constexpr std::uint32_t kInvalidArgument = platform::ERROR_INVALID_PARAMETER;

// Turns a settings write into an answer: true gives 0, false gives 1013.
std::uint32_t Written(bool ok) {
    return ok ? 0 : kWriteFailed;
}

}  // namespace

// Returns the code and leaves the reply to SettingsRequest. The checks run in the order forced,
// share allowed, destination usable; the location is stored after the last of them, so a refusal
// changes nothing.
std::uint32_t ServiceRequestHandlers::SetLocalBackupLocation(const wxString& folder) {
    // Comes before the look at the folder: a forced location answers kRequestRefused for a good
    // path and a bad one alike.
    if (OptionsSettings::IsLocalBackupPathForced()) {
        wxLogMessage("Not changing the local backup location: it is forced");
        return pipe::kRequestRefused;
    }
    // A share only where the administrator allows local backups to the network; whether it
    // takes its stored logon shows when the store folder is made there.
    const bool share = shares::IsShareDestination(folder);
    // With the option off, a share is turned down here with ERROR_NOT_SUPPORTED before its name is
    // examined.
    if (share && !OptionsSettings::GetLocalNetworkBackup()) {
        wxLogError("Refusing %s as the local backup location: local backups to shares are off",
                   folder);
        return platform::ERROR_NOT_SUPPORTED;
    }
    // One of the two checks runs, depending on the kind of destination, and its code goes to the
    // client unchanged, such as 2 for a folder that is missing.
    if (const std::uint32_t problem = share ? shares::ShareDestinationProblem(folder)
                                            : shares::LocalFolderDestinationProblem(folder);
        problem != 0) {
        wxLogError(
            "Refusing %s as the local backup location: not a folder on a local disk or a share, "
            "or a link on the way (error %u)",
            folder, static_cast<unsigned>(problem));
        return problem;
    }
    // A false is answered with 1013 whatever step of the storing it came from.
    if (!shares::SetLocalBackupDrive(folder)) {
        return kWriteFailed;
    }
    wxLogMessage("The local backup location is now %s", folder);
    return 0;
}

void ServiceRequestHandlers::SetProxyPass(const wxString& password,
                                          const pipe::PipeRequestContext& context) {
    const bool stored = UserInfoSettings::SetProxyPass(password);
    if (!stored) {
        // The log gets a fixed word in place of the password; keep it so when changing the text.
        wxLogError("Unable to store the proxy password <hidden>");
    }
    context.ReplyResult(pipe::PipeMessageId::QM_SET_PROXY_AUTH_INFO, Written(stored));
}

// The short form: it sets a password and leaves the share's user alone. The `false` picks the
// store for backup sets, the same one that SetNetworkShareLogon opens when localBackup is false.
void ServiceRequestHandlers::SetNetworkSharePassword(const wxString& share,
                                                     const wxString& password,
                                                     const pipe::PipeRequestContext& context) {
    // An empty share leaves this value standing, so the client gets the invalid-parameter code and
    // no store is opened.
    std::uint32_t result = kInvalidArgument;
    if (share.empty()) {
        wxLogError("Ignoring a share password without a share");
    } else {
        result = Written(shares::NetworkShareCredentials(false).SetPassword(share, password));
    }
    context.ReplyResult(pipe::PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD, result);
}

// Three outcomes: forget a share, refuse an incomplete logon, or store user and password.
// `localBackup` selects the store, so the same share can have a different logon in each.
void ServiceRequestHandlers::SetNetworkShareLogon(
    const pipe::SetNetworkSharePasswordPipeMessage& logon,
    const pipe::PipeRequestContext& context) {
    std::uint32_t result = kInvalidArgument;
    // Forgetting needs a share but no user. A removal without a share falls through to the refusal
    // below.
    if (logon.remove && !logon.share.empty()) {
        shares::NetworkShareCredentials store(logon.localBackup);
        store.SetPassword(logon.share, wxString());  // none may be stored
        // This alone decides the answer; the result of clearing the password above is dropped.
        result = Written(store.RemoveShare(logon.share));
        wxLogMessage("Forgot the logon of %s for %s: %u", logon.share,
                     logon.localBackup ? "the local backup" : "backup sets",
                     static_cast<unsigned>(result));
    } else if (logon.share.empty() || logon.user.empty()) {
        wxLogError("Ignoring a share logon without a share or a user");
    } else {
        shares::NetworkShareCredentials store(logon.localBackup);
        // The user is stored first, and the && keeps the password from being written when that
        // failed.
        result = Written(store.SetUser(logon.share, logon.user) &&
                         store.SetPassword(logon.share, logon.password));
        wxLogMessage("Stored the logon of %s for %s (user %s, password <hidden>): %u", logon.share,
                     logon.localBackup ? "the local backup" : "backup sets", logon.user,
                     static_cast<unsigned>(result));
    }
    context.ReplyResult(pipe::PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD, result);
}

// The steps are path, key, file. Each failure answers once and returns, so a client gets exactly
// one reply.
void ServiceRequestHandlers::ExtractKey(const wxString& target,
                                        const pipe::PipeRequestContext& context) {
    const auto answer = [&context](std::uint32_t result) {
        context.ReplyResult(pipe::PipeMessageId::QM_EXTRACT_KEY, result);
    };
    // The service does not share the client's working folder.
    if (!target.StartsWith("/")) {
        wxLogError("Unable to extract user self encryption key to a relative path (%s).", target);
        answer(kInvalidArgument);
        return;
    }
    // The key is read first, so that a missing key leaves no empty key file behind.
    std::string key;
    // A key that loads but is empty counts as missing too.
    if (!LoadUserKey(false, nullptr, nullptr, &key) || key.empty()) {
        wxLogError("Unable to extract user self encryption key.");
        answer(static_cast<std::uint32_t>(EC_USER_KEY_UNAVAILABLE));
        return;
    }
    // Created as the requester: the service's rights never reach a path they could not write.
    const platform::DWORD error = platform::writeNewFileAs(
        target.utf8_string(), platform::FileRequester{context.uid, context.gid}, key);
    // The platform's code becomes the answer. A file that is already there gives 80
    // (ERROR_FILE_EXISTS) and keeps its content.
    if (error != platform::ERROR_SUCCESS) {
        wxLogError("Unable to write the user self encryption key to %s (error %u: %s)", target,
                   static_cast<unsigned>(error),
                   wxString::FromUTF8(platform::errorMessageText(error)));
    } else {
        wxLogMessage("Extracted the user self encryption key to %s (uid %u)", target,
                     static_cast<unsigned>(context.uid));
    }
    answer(error);
}

// True means that the message was one of these and has been answered; false means that it is
// another kind and no reply was sent, so the caller must deal with it. The cases just set
// `result`, and the one reply follows the switch.
bool ServiceRequestHandlers::SettingsRequest(const pipe::PipeMessage& message,
                                             const pipe::PipeRequestContext& context) {
    using Id = pipe::PipeMessageId;
    std::uint32_t result = 0;
    switch (message.id) {
        case Id::QM_SET_AUTOTHROTTLE:
            if (OptionsSettings::IsPelkFactorForced()) {
                wxLogMessage("Not changing the automatic throttle factor: it is forced");
                result = pipe::kRequestRefused;
            } else {
                // The factor is a signed number in the low 32 bits of the 64-bit value: 50 stays
                // 50, and 0xFFFFFFFF becomes -1.
                result = Written(OptionsSettings::SetPelkFactor(
                    static_cast<std::int32_t>(message.value & 0xFFFFFFFFu)));
            }
            break;
        case Id::QM_SET_BANDWIDTH:
            // Unlike the throttle factor, the bandwidth uses the whole 64-bit value.
            result = Written(CacheSettings::SetBandwidth(static_cast<std::int64_t>(message.value)));
            break;
        case Id::QM_SET_LOCAL_BACKUP_LOCATION:
            result = SetLocalBackupLocation(message.text);
            break;
        case Id::QM_DATASEEDCOMPLETE_ACKED:
            result = Written(StateSettings::SetShipSeedAlert(false));
            break;
        case Id::QM_DATASEEDERROR_ACKED:
            // The alert is a text, and the empty text means that there is none to show.
            result = Written(StateSettings::SetSeedErrorAlert(wxString()));
            break;
        default:
            // Returns past the reply below; answering here would give the client a result for a
            // request that was not handled.
            return false;
    }
    context.ReplyResult(message.id, result);
    return true;
}

}  // namespace brelloc::app
