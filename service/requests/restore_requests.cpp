// A user's restore of one named file through the pipe (the command line of a user who may not
// open the stores). The service reads the manifest for them, so it first decides, as that
// user, whether they may have the file back at all: the answer to a refused user is the same
// whether or not the file was backed up, so that nobody learns another user's file names. The
// request is queued as theirs: the restore writes only where they may write, as them.
#include <wx/log.h>

#include <memory>

#include "platform/errors.h"
#include "platform/targetfolder.h"
#include "service/db/restore_queue.h"
#include "service/db/restore_version.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/mau_check.h"
#include "service/requests/request_handlers.h"
#include "service/restore/restores_thread.h"
#include "service/settings/refusallog.h"

namespace brelloc::app {

namespace {

constexpr std::uint32_t kTargetRefused = 1013;  // ERROR_CANTWRITE: not queued for that target

class RestoreForUserThread : public RequestThread {
public:
    RestoreForUserThread(const pipe::RestoreForUserPipeMessage& message,
                         const pipe::PipeRequestContext& context, RestoresController& restores)
        : RequestThread(context),
          m_file(pipe::DeepCopy(message.file)),
          m_version(message.version),
          m_target(pipe::DeepCopy(message.target)),
          m_restores(restores) {}

protected:
    void Work(Veltan::IOManager&) override {
        std::int64_t restoreId = 0;
        const std::uint32_t result = Queue(restoreId);
        if (result == 0) {
            m_restores.Start();
        }
        Reply(std::make_unique<pipe::PipeMessage>(
            pipe::PipeMessageId::QM_REQUEST_RESULT, result,
            std::uint64_t{pipe::toU32(pipe::PipeMessageId::QM_RESTORE_FOR_USER)},
            static_cast<std::uint32_t>(restoreId), wxString()));
    }

private:
    std::uint32_t Queue(std::int64_t& restoreId) const {
        const uid_t uid = m_context.uid;
        if (!UserIsMau(uid) ||
            (!m_context.admin && !platform::userMayRecover(uid, PathBytes(m_file)))) {
            ServiceRefusals().Warn(
                uid, "restore",
                wxString::Format("Not restoring %s for uid %u: not a file of theirs", m_file,
                                 static_cast<unsigned>(uid)));
            return pipe::kRequestRefused;
        }
        std::unique_ptr<SqliteManifest, void (*)(SqliteManifest*)> manifest(
            SqliteManifest::Open(nullptr, wxString(), true, false),
            [](SqliteManifest* m) { m->Release(); });
        std::unique_ptr<ManifestEntry> version;
        if (manifest && manifest->IsOpen()) {
            version = RestorableVersion(*manifest, m_file, m_version);
        }
        if (!version) {
            return platform::ERROR_FILE_NOT_FOUND;
        }
        restoreId = QueueRestoreForUser(uid, wxString(), wxString(), std::string(),
                                        {RestoreEntryOf(m_file, *version, m_target)});
        return restoreId < 0 ? kTargetRefused : 0;
    }

    wxString m_file;
    std::int64_t m_version;
    wxString m_target;
    RestoresController& m_restores;
};

}  // namespace

void ServiceRequestHandlers::RestoreForUser(const pipe::RestoreForUserPipeMessage& message,
                                            const pipe::PipeRequestContext& context) {
    // The manifest's look-up and the queue's checks take their time: the pipe thread goes on
    // serving the other connections meanwhile.
    m_requestThreads.Start(new RestoreForUserThread(message, context, m_restores));
}

}  // namespace brelloc::app
