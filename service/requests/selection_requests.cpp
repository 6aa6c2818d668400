// The service's selection request on the pipe: a user adds a file or folder to the backup
// selection (the file manager's "add to backup"). The service backs up as root, so it takes
// only what the asking user may read: an administrator (who may change the selection anyway)
// any path without a detour, anyone else a path of their own that they may read.
#include <wx/log.h>

#include <optional>

#include "platform/errors.h"
#include "platform/findfile.h"
#include "service/db/config_database.h"
#include "service/db/restore_queue.h"
#include "service/helpers/filesystem.h"
#include "service/requests/request_handlers.h"
#include "service/settings/refusallog.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

namespace {
constexpr std::uint32_t kCantWrite = 1013;  // ERROR_CANTWRITE: conf.dat could not be written
}  // namespace

void ServiceRequestHandlers::AddToSelection(const pipe::PipeMessage& message,
                                            const pipe::PipeRequestContext& context) {
    const auto answer = [&context](std::uint32_t result) {
        context.ReplyResult(pipe::PipeMessageId::QM_ADD_TO_SELECTION, result);
    };
    wxString path = message.text;
    while (path.length() > 1 && path.EndsWith("/")) {
        path.RemoveLast();  // stored without the trailing '/'
    }
    const wxString detour = CheckPathWithoutDetours(path);
    if (!detour.empty()) {
        wxLogError("Not adding to the backup selection: the path %s", detour);
        answer(platform::ERROR_INVALID_PARAMETER);
        return;
    }
    const std::string bytes = PathBytes(path);
    uid_t owner = 0;
    if (!platform::pathOwner(bytes, owner)) {
        wxLogError("Not adding %s to the backup selection: it does not exist", path);
        answer(platform::ERROR_FILE_NOT_FOUND);
        return;
    }
    if (!context.admin &&
        (owner != context.uid || !platform::userMayReadPath(context.uid, bytes))) {
        ServiceRefusals().Warn(
            context.uid, "selection",
            wxString::Format("Not adding %s to the backup selection for uid %u: not a path of "
                             "theirs that they may read",
                             path, static_cast<unsigned>(context.uid)));
        answer(pipe::kRequestRefused);
        return;
    }
    ConfigDatabase conf;
    wxArrayString paths;
    paths.Add(path);
    // The row keeps who asked: the backup takes of it only what that user may read, whatever
    // is put there later. An administrator's row is the administrators' selection.
    const std::optional<std::uint32_t> requester =
        context.admin ? std::nullopt : std::optional<std::uint32_t>(context.uid);
    if (!conf.IsUsable() || !conf.AddToSelection(paths, requester)) {
        answer(kCantWrite);
        return;
    }
    StateSettings::SetFsScan(true);  // the next backup reads the selection again
    wxLogMessage("Added %s to the backup selection for uid %u", path,
                 static_cast<unsigned>(context.uid));
    answer(0);
}

}  // namespace brelloc::app
