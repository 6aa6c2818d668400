#include "service/clistore/restore_command.h"

#include <wx/filename.h>

#include <cerrno>
#include <cstdlib>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/sessions.h"
#include "service/cli/service_link.h"
#include "service/db/restore_queue.h"
#include "service/db/restore_version.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/privileges.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_server.h"
#include "service/pipe/restore_messages.h"
#include "service/results/errorcodes.h"
#include "service/selection/selection_hooks.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::cli {

using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

bool CommandUserIsMau(uid_t uid) {
    if (!IsDirectoryAuthType()) {
        return true;
    }
    return IsRegisteredUser(uid);
}

namespace {

wxString Absolute(const std::string& path) {
    wxFileName name(PathFromBytes(path));
    name.MakeAbsolute();
    return name.GetFullPath();
}

// A restore token for directory sign-on; 0, or the result to end the command with.
int RefreshRestoreToken(CliIo& io) {
    platform::DWORD session = 0;
    platform::processSessionId(0, &session);
    CliServiceLink link;
    if (!link.SendAndDrain(pipe::RefreshNetworkCredTokenPipeMessage(StateSettings::GetSubdomain(),
                                                                    true, session, false))) {
        return kTimeoutResult;
    }
    auto reply = WaitForServiceReply<pipe::RefreshTokenResultPipeMessage>(link);
    if (!reply) {
        io.err << kNoResponse << "\n";
        return kTimeoutResult;
    }
    if (reply->result != 0) {
        io.err << "Can't get an access token to restore. Make sure you are logged on with a valid "
                  "user. Error message: "
               << GetErrorMessage(static_cast<BrellocErrorCode>(reply->result)).utf8_string()
               << "\n";
        return 5;
    }
    return 0;
}

// A user who may not open the stores asks the service, which decides what that user may have
// back and writes it as that user; the exit statuses are those of the command's own checks.
int RestoreThroughService(const wxString& file, std::int64_t version, const wxString& target,
                          CliIo& io) {
    CliServiceLink link;
    const std::optional<std::uint32_t> result = AskForResult(
        link, pipe::RestoreForUserPipeMessage(file, version, target), Id::QM_RESTORE_FOR_USER);
    if (!result) {
        io.err << kNoResponse << "\n";
        return 1;
    }
    switch (*result) {
        case 0:
            return 0;
        case platform::ERROR_FILE_NOT_FOUND:
            return 3;
        case pipe::kRequestRefused:
            // The same whether or not the file was backed up: it may be another user's.
            io.err << "You may restore only files you can read where they were backed up from, "
                      "and your own files that are gone from your folders.\n";
            return 5;
        default:
            return 4;
    }
}

}  // namespace

int RestoreCommand(const Args& args, CliIo& io) {
    if (args.size() != 5) {
        return 1;
    }
    const uid_t user = CommandUser();
    if (!CommandUserIsMau(user)) {
        io.err << "Cannot perform the restore, because you are not a valid Pelk admin.\n";
        return platform::ERROR_ACCESS_DENIED;
    }
    wxString file = GetLongPath(Absolute(args[2]));
    if (file.empty()) {
        file = Absolute(args[2]);  // gone from the disk: the name it was backed up under
    }
    errno = 0;
    const std::int64_t version = std::strtol(args[3].c_str(), nullptr, 10);
    const wxString target = Absolute(args[4]);
    std::unique_ptr<SqliteManifest, void (*)(SqliteManifest*)> manifest(
        SqliteManifest::Open(nullptr, wxString(), true, false),
        [](SqliteManifest* m) { m->Release(); });
    if (!manifest || !manifest->IsOpen()) {
        // The manifest copy names every user's files: the administrators' alone.
        if (platform::callerIsAdministrator()) {
            return 2;
        }
        if (IsDirectoryAuthType()) {
            if (int refused = RefreshRestoreToken(io)) {
                return refused;
            }
        }
        return RestoreThroughService(file, version, target, io);
    }
    std::unique_ptr<ManifestEntry> patch = RestorableVersion(*manifest, file, version);
    if (!patch) {
        return 3;
    }
    if (IsDirectoryAuthType()) {
        if (int refused = RefreshRestoreToken(io)) {
            return refused;
        }
    }
    if (QueueRestoreForUser(user, wxString(), wxString(), std::string(),
                            {RestoreEntryOf(file, *patch, target)}) < 0) {
        return 4;
    }
    // A service that cannot be reached is no lack of rights: the request stays queued.
    return SendOneToService(std::make_unique<PipeMessage>(Id::QM_BEGIN_RESTORE)) ? 0 : 1;
}

}  // namespace brelloc::cli
