/*
 * Carries out what a job needs before its scan: a loaded configuration, a verdict from the mobile
 * network rules and, where possible, a snapshot to read from. Each step reports through its return
 * code and fills its out parameters, which are reset at the start or on failure, except the
 * component files. The snapshot step is the long one: it settles whether shadow-copy components
 * are wanted, gathers volumes, takes the snapshot and then lists the components' files through it.
 * A snapshot that fails is an error only when components were wanted; otherwise the job gets an
 * empty pointer and 0.
 */
#include "service/backup/job_steps.h"

#include <wx/log.h>

#include "service/backup/vss_file_list.h"
#include "service/db/set_contents.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/volume_location.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/snapshot/vss_helper.h"

namespace {

void Post(brelloc::pipe::ThreadSafePipeMessageQueue* queue, brelloc::pipe::PipeMessageId id) {
    if (queue) {
        queue->Push(brelloc::pipe::PipeMessage(id));
    }
}

// The character after the folder's name must be a slash, so /mnt/data holds /mnt/data/a but not
// /mnt/database. A trailing slash on the folder is dropped first, and "/" or an empty folder holds
// everything.
bool IsAtOrBelow(const wxString& path, const wxString& folder) {
    if (folder == "/" || folder.empty()) {
        return true;
    }
    const wxString f = folder.EndsWith("/") ? folder.Left(folder.length() - 1) : folder;
    return path == f || (path.StartsWith(f) && path[f.length()] == '/');
}

}  // namespace

int LoadConfiguration(std::unique_ptr<ConfigurationStore>& store) {
    try {
        store = std::make_unique<ConfigurationStore>();
        return 0;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to load configuration: %s", e.GetMessage());
    } catch (const std::exception& e) {
        wxLogError("Unable to load configuration: %s", e.what());
    }
    // When the constructor throws, the assignment never happens and a store passed in would
    // survive; callers get an empty pointer with the error instead.
    store.reset();
    return EC_CONFIGURATION_ERROR;
}

int CheckNetworkRules(const ConfigurationStore* store, int kind, std::uint64_t bytes,
                      int& mobileClass) {
    mobileClass = 0;
    if (!store) {
        return 0;
    }
    return CheckNetworkRules(store, kind, bytes, mobileClass, ReadMobileConnection());
}

int CheckNetworkRules(const ConfigurationStore* store, int kind, std::uint64_t bytes,
                      int& mobileClass, const MobileConnection& state) {
    mobileClass = 0;
    if (!store) {
        return 0;
    }
    // The class is set before the rules are tried, so it is filled in even when a rule then
    // refuses the job.
    if (state.live) {
        if (state.bearer == 1 || state.bearer == 2) {
            mobileClass = 1;
            wxLogInfo("SLOW MOBILE = %d", static_cast<int>(state.bearer));
        } else if (state.bearer == 4 || state.bearer == 8) {
            mobileClass = 2;
            wxLogInfo("FAST MOBILE = %d", static_cast<int>(state.bearer));
        } else {
            wxLogInfo("NO MOBILE");
        }
    }
    for (const auto& rule : store->networkRules) {
        // A rule applies only if it shares a bit with the connection in both masks, so a carrier
        // or bearer of 0 matches none. A matching rule that permits the job does not end the loop:
        // the first one that refuses decides.
        if (!(rule.carrier & state.carrier) || !(rule.bearer & state.bearer)) {
            continue;
        }
        if (kind == 1 && !rule.allowManualBackups) {
            return EC_MOBILE_BACKUP_NOT_ALLOWED;
        }
        if ((kind == 2 || kind == 3) && !rule.allowAutoBackups) {
            return EC_MOBILE_BACKUP_NOT_ALLOWED;
        }
        // -1 means no limit. With a limit of 100, 100 bytes pass and 101 are refused; 0 bytes, as
        // before the files are chosen, pass under any limit.
        if (rule.disallowBackupsLargerThan != -1 &&
            static_cast<std::uint64_t>(rule.disallowBackupsLargerThan) < bytes) {
            wxLogInfo(
                "Unable to backup %lld bytes due to mobile rule requiring less than %lld bytes",
                static_cast<long long>(bytes),
                static_cast<long long>(rule.disallowBackupsLargerThan));
            return EC_MOBILE_BACKUP_TOO_LARGE;
        }
    }
    return 0;
}

int TakeSnapshot(ConfigurationStore& store, const SetRootList& roots,
                 std::unique_ptr<VSSHelper>& snapshot, VssComponentFileMap& componentFiles,
                 brelloc::pipe::ThreadSafePipeMessageQueue* queue, const JobStop& stop) {
    // Lets go of a snapshot from an earlier call before a new one is begun.
    snapshot.reset();
    const bool vssSupport = OptionsSettings::GetVssBackupSetSupport();
    if (!vssSupport && store.RemoveVssSets()) {
        SetContents cache;
        cache.UpdateVssFiles({});
    }
    const auto requests = store.GetVssComponents(true, false);
    const bool wantComponents = vssSupport && !requests.empty();
    // Leaves before the begin message is posted. From there on no return comes before the end
    // message, and a new exit should keep the two paired.
    if (!OptionsSettings::GetOpenFile()) {
        return wantComponents ? -15 : 0;
    }
    Post(queue, brelloc::pipe::PipeMessageId::QM_BEGIN_CREATE_SNAPSHOT_SET);
    int result = 0;
    auto helper = std::make_unique<VSSHelper>();
    const wxString provider = helper->ChooseProvider();
    bool componentMode = false;
    if (!helper->InitializeForBackup(provider)) {
        wxLogError("Failed to initialize VSS backup");
        result = wantComponents ? -11 : 0;
        helper.reset();
    } else {
        for (const auto& [writer, components] : requests) {
            for (const WriterRecord& record : helper->Writers()) {
                // One requested writer found on the machine is enough to turn component mode on
                // for the whole set.
                componentMode = componentMode || (vssSupport && record.writerId == writer);
            }
        }
        if (!helper->StartSnapshotSet(componentMode)) {
            wxLogError("Failed to create VSS snapshot set");
            result = wantComponents ? -11 : 0;
            helper.reset();
        }
    }
    if (helper) {
        // Every volume holding a selected root or a selected base folder.
        std::set<wxString> drives;
        VolumeLocationHelper::GetMappedDrives(drives);
        for (const wxString& drive : drives) {
            if (stop.Requested()) {
                break;
            }
            bool selected = store.fileSystem && (store.fileSystem->GetFlags(drive) & 0x30);
            for (const wxString& root : roots) {
                selected = selected || IsAtOrBelow(root, drive);
            }
            if (selected) {
                helper->AddVolume(drive);
            }
        }
        for (const wxString& root : roots) {
            helper->AddVolume(root);  // volumes the maps leave out (removable, nested)
        }
        if (componentMode) {
            for (const auto& [writer, components] : requests) {
                bool ok = true;
                if (components.empty()) {
                    ok = helper->SelectWriterComponents(writer, false, true);
                } else {
                    for (const wxString& component : components) {
                        // The call stands before "&& ok" so that the remaining components are
                        // still selected after one has failed.
                        ok = helper->SelectComponentByName(writer, component, false, true) && ok;
                    }
                }
                if (!ok) {
                    // The error is kept but the snapshot goes ahead, so the caller can receive -11
                    // together with a usable snapshot object.
                    result = -11;
                }
            }
        }
        // A stop skips the snapshot and is handled like a failure. If no components were wanted
        // the result is still 0, so the caller has to look at the stop itself. The writers'
        // failures are reported before the reset because the helper holds them.
        if (stop.Requested() || !helper->DoSnapshot()) {
            if (componentMode) {
                helper->ReportWriterFailures("Snapshot Failure");
            }
            helper.reset();
            if (wantComponents) {
                result = -11;
            }
        } else if (componentMode) {
            helper->ReportWriterFailures("Post-Snapshot");
        }
    }
    if (helper && componentMode) {
        // Files of the selected components, under their set, read through the snapshot.
        const VSSHelper* vss = helper.get();
        // The one place that fills componentFiles; without a snapshot in component mode it stays
        // as the caller passed it.
        CollectSelectedComponentFiles(
            vss->Writers(), store, [vss](const wxString& path) { return vss->MapPath(path); },
            componentFiles);
    }
    snapshot = std::move(helper);
    Post(queue, brelloc::pipe::PipeMessageId::QM_END_CREATE_SNAPSHOT_SET);
    return result;
}
