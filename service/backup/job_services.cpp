/*
 * Fills the table of callbacks through which a backup job reaches the change monitor and the
 * manifest in storage. One callback probes the monitor's version; others flush its log into the
 * manifest, guard that work with a lock and trim the recorded changes. The manifest check opens a
 * connector of its own and closes it again before returning. Without a filter handler the flush
 * and the update after the snapshot do nothing, and a stop noticed by the probe, the flush or the
 * manifest check ends it with EC_CANCELLED.
 */
#include "service/backup/job_services.h"

#include <wx/log.h>

#include <mutex>

#include "platform/errors.h"
#include "service/changes/filter_driver_client.h"
#include "service/changes/filter_handler.h"
#include "service/changes/filter_log_updater.h"
#include "service/connect/manifest_sync.h"
#include "service/connect/veltan_connector.h"
#include "service/db/invalid_files.h"
#include "service/db/invalid_files_listing.h"
#include "service/db/sqlite_manifest.h"
#include "service/job/stopwatch.h"
#include "service/results/errorcodes.h"

int CheckFilterDriver(const JobStop& stop, bool& present) {
    present = false;
    std::int64_t version = 0;
    // A second's sleep precedes each try but the first, about five seconds in all. The stop is
    // noticed only in those sleeps, so a first try that settles the matter never looks at it.
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0 && !stop.Sleep(1000)) {
            return EC_CANCELLED;
        }
        platform::DWORD openError = 0;
        version = FilterDriverClient::GetVersion(&openError);
        // The tries ride out a monitor that is there but busy; when nothing listens at its
        // socket there is nothing to wait for, and the job walks in full at once.
        if (version != 0 || openError == platform::ERROR_FILE_NOT_FOUND) {
            break;
        }
    }
    if (version == 0) {
        return 0;
    }
    // Set before the version is judged, so a monitor that is too old is still reported as present.
    present = true;
    const auto high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(version) >> 32);
    const auto low = static_cast<std::uint32_t>(version);
    if (high > 0x00010008u || (high == 0x00010008u && low >= 0x00060009u)) {
        return 0;
    }
    return EC_FILTER_DRIVER_TOO_OLD;
}

namespace {

// Tells by the top byte: 0xF0000001 is such a code, while -9 is 0xFFFFFFF7 and is not.
// FlushChangeLog lets these codes pass as success.
bool IsParserOwnCode(std::int32_t result) {
    return (static_cast<std::uint32_t>(result) >> 24) == 0xF0;
}

int FlushChangeLog(SqliteManifest* manifest, const JobStop& stop) {
    FilterHandler* handler = FilterHandler::Instance();
    if (!handler) {
        return 0;
    }
    if (handler->Recovering() && !handler->WaitForRecovery(stop.cancel)) {
        return EC_CANCELLED;
    }
    bool answered = false;
    const std::int32_t result = handler->RequestUpdate(manifest, stop.cancel, &answered);
    if (!answered || stop.Requested()) {
        return EC_CANCELLED;
    }
    if (result != 0 && !IsParserOwnCode(result)) {
        return result;
    }
    // Looked at again because a recovery may have begun since the first check.
    if (handler->Recovering() && !handler->WaitForRecovery(stop.cancel)) {
        return EC_CANCELLED;
    }
    return 0;
}

// The updater is built inside the try, so a failure to construct it is logged like one from the
// body. Callers are not told of either.
template <class F>
void WithUpdater(F body) {
    try {
        FilterLogUpdater updater;
        body(updater);
    } catch (const FilterLogUpdaterException& e) {
        auto log = BackupLog();
        VELTAN_LOG_ERROR(log) << e.GetMessage().utf8_string();
    }
}

int SyncManifestThroughConnector(Veltan::IOManager& ioManager, QVL& qvl, SqliteManifest*& manifest,
                                 const JobStop& stop, bool& changed,
                                 const std::function<int()>& networkCheck) {
    VeltanConnector connector(&ioManager, true, false);
    int result = connector.Init(wxThread::This(), false, nullptr, &qvl, networkCheck);
    if (result == 0 && !stop.Requested()) {
        ManifestHandle handle(manifest);
        // The handle holds the manifest during the sync, which may leave another one in it;
        // callers must go on with the pointer as set below and not with an earlier copy.
        manifest = nullptr;
        result = SyncManifest(handle, *connector.GetStorageClient(), &changed);
        manifest = handle.release();
        if (result == 0 && changed) {
            InvalidFilesHelper invalid;
            invalid.UpdateInvalidList(InvalidVersionsListing(*connector.GetStorageClient()));
            auto log = BackupLog();
            VELTAN_LOG_DEBUG(log) << "Manifest mismatch UpdateInvalidFiles ";
        }
    }
    // Reached after a failed Init too. A throw here is only logged and leaves the result as it
    // was.
    try {
        connector.Shutdown();
    } catch (const std::exception& e) {
        auto log = BackupLog();
        VELTAN_LOG_DEBUG(log) << "Exception from connector.Shutdown(): " << e.what();
    }
    return stop.Requested() ? -9 : result;
}

}  // namespace

BackupJobServices ServiceBackupJobServices() {
    BackupJobServices services;
    services.checkFilterDriver = [](const JobStop& stop, bool& present) {
        const int result = CheckFilterDriver(stop, present);
        if (result == 0 && !present) {
            static std::once_flag noted;
            std::call_once(noted, [] {
                wxLogMessage("No change monitor answers: backups walk the selection in full");
            });
        }
        return result;
    };
    services.flushChangeLog = FlushChangeLog;
    services.takeFilterUpdateLock = [](const JobStop& stop) {
        return FilterUpdateSemaphore::Acquire(stop.cancel);
    };
    services.releaseFilterUpdateLock = [] { FilterUpdateSemaphore::Release(); };
    services.updateAfterSnapshot = [](SqliteManifest* manifest) {
        if (FilterHandler* handler = FilterHandler::Instance()) {
            handler->Update(false, manifest);
        }
    };
    services.updateFilterRules = [](ConfigurationStore& store, const std::set<wxString>& watched) {
        UpdateFilterRules(store, watched);
    };
    services.clearFileChangesMirror = [] {
        WithUpdater([](FilterLogUpdater& u) { u.ClearFileChangesMirror(); });
    };
    services.clearFileChangesUpTo = [](const std::vector<std::pair<wxString, wxString>>& files,
                                       std::int64_t time) {
        WithUpdater([&](FilterLogUpdater& u) { u.ClearFileChangesUpTo(files, time); });
    };
    services.rotateOps = [](std::int64_t time) {
        WithUpdater([&](FilterLogUpdater& u) { u.RotateOps(time); });
        // Runs once the updater above is destroyed, and also when rotating failed, as WithUpdater
        // swallows that exception.
        FilterLogUpdater::VacuumChangesDatabase();
    };
    services.syncManifest = SyncManifestThroughConnector;
    return services;
}
