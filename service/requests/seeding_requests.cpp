/*
 * Handles disks used for data seeding: lists the attached ones, stores the chosen ones as targets,
 * and cancels or finishes the seeding. The steps share their state through StateSettings: target
 * ids, pending ids and the seed-full flag. SelectSeedDevices stores the targets; CancelDataSeed
 * and FinishDataSeed read them, report ids to the server one by one, and clear the stored targets
 * only once every report has returned 0. Those two answer the pipe themselves, while
 * SelectSeedDevices returns its result code to the caller.
 */
#include "service/requests/seeding_requests.h"

#include <wx/log.h>

#include <algorithm>
#include <map>
#include <set>

#include "service/results/errorcodes.h"
#include "service/selection/seeding_disk.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;

// The cast keeps the bits of a negative code: -1 travels as 0xFFFFFFFF.
void Answer(const pipe::PipeRequestContext& context, PipeMessageId id, std::int32_t code) {
    context.Reply(std::make_unique<PipeMessage>(id, static_cast<std::uint32_t>(code)));
}

}  // namespace

std::vector<pipe::SeedDeviceRow> AttachedSeedDevices() {
    std::vector<SeedDevice> devices;
    DetectSeedDevices(devices, true, true);
    std::vector<pipe::SeedDeviceRow> rows;
    for (const SeedDevice& device : devices) {
        rows.push_back({device.drive, device.label, device.totalBytes, device.freeBytes});
    }
    return rows;
}

// Every drive is checked before the first id is written, so one unattached drive refuses the whole
// request and changes nothing. An empty list of drives passes and stores an empty target list.
std::uint32_t SelectSeedDevices(const std::vector<wxString>& drives,
                                const std::vector<pipe::SeedDeviceRow>& attached,
                                const std::function<wxString()>& newId) {
    // Keyed by id, so the targets are stored in id order, not in the order of the request.
    std::map<wxString, wxString> chosen;  // id -> drive
    std::set<wxString> seen;
    for (const wxString& drive : drives) {
        const bool isAttached =
            std::any_of(attached.begin(), attached.end(),
                        [&](const pipe::SeedDeviceRow& row) { return row.drive == drive; });
        if (!isAttached) {
            wxLogError("Not seeding to '%s': it is no attached seeding disk", drive);
            return pipe::kNotASeedingDisk;
        }
        // New ids reach the disk only in the loop below, so a blank disk named twice would
        // otherwise get two ids and become two targets.
        if (!seen.insert(drive).second) {
            continue;
        }
        wxString id = ReadSeedDeviceId(drive);
        if (id.empty()) {
            id = newId();
        }
        chosen[id] = drive;
    }
    wxArrayString targets;
    for (const auto& [id, drive] : chosen) {
        if (!WriteSeedDeviceId(drive, id)) {
            return pipe::kSeedIdNotWritten;
        }
        targets.Add(id);
    }
    // The flag is cleared only if the targets were stored; if clearing it fails, the new targets
    // are already in place.
    if (!StateSettings::SetDataSeedTarget(targets) || !StateSettings::SetSeedFull(false)) {
        return pipe::kSeedTargetsNotStored;
    }
    return 0;
}

// The client gets progress 1 at once, progress 2 when the files are deleted, and the result last.
// When a report fails, the stored lists stay as they were, so a repeated cancel reports every id
// again, although the files on attached target disks have already been dealt with.
int CancelDataSeed(const pipe::PipeRequestContext& context, Veltan::IOManager& ioManager,
                   const SeedStatusSenderFactory& senders) {
    context.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_CANCEL_DATASEED_PROGRESS,
                                                std::uint64_t{1}));
    const wxArrayString targets = StateSettings::GetDataSeedTarget();
    for (const wxString& id : targets) {
        // A disk that is not attached keeps its files.
        const wxString drive = FindSeedDeviceById(id);
        if (!drive.empty()) {
            DeleteSeedMachineFiles(drive);
        }
    }
    // Pending disks are reported but keep their files: with target A and pending B, only A's disk
    // is cleaned, and both A and B are reported.
    wxArrayString report = targets;
    for (const wxString& id : StateSettings::GetDataSeedPending()) {
        report.Add(id);
    }
    context.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_CANCEL_DATASEED_PROGRESS,
                                                std::uint64_t{2}));

    const SeedStatusSender send = senders(ioManager);
    const std::int64_t container = StateSettings::GetContainer();
    for (const wxString& id : report) {
        const int code = send(container, id, Cobrin::QVL::SeedInfo(Cobrin::QVL::SEED_CANCELLED));
        if (code != 0) {
            wxLogError("Server didn't properly respond to cancel seeding request: 0x%08x",
                       static_cast<unsigned>(code));
            Answer(context, PipeMessageId::QM_CANCEL_DATASEED_RESULT, code);
            return 1;
        }
    }
    StateSettings::SetSeedFull(false);
    StateSettings::SetDataSeedTarget(wxArrayString());
    StateSettings::SetDataSeedPending(wxArrayString());
    OptionsSettings::SetRebase(true);
    Answer(context, PipeMessageId::QM_CANCEL_DATASEED_RESULT, 0);
    return 0;
}

// Reports all targets, or, when there are none, the last pending id again. The client is told that
// the request was accepted before the server is contacted, and gets the result code afterwards.
int FinishDataSeed(const pipe::PipeRequestContext& context, Veltan::IOManager& ioManager,
                   const SeedStatusSenderFactory& senders) {
    wxArrayString targets = StateSettings::GetDataSeedTarget();
    const wxArrayString pending = StateSettings::GetDataSeedPending();
    if (targets.empty() && pending.empty()) {
        wxLogError("Invalid finish-seeding request (no drives seeding or pending)");
        Answer(context, PipeMessageId::QM_FINISH_DATASEED_RESULT, EC_INVALID_SEED_DEVICE_STATUS);
        return 1;
    }
    // Remembered because the flag is cleared before the reports and has to be put back if one of
    // them fails.
    const bool seedFull = StateSettings::GetSeedFull();
    StateSettings::SetSeedFull(false);
    context.Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_FINISH_DATASEED));

    wxArrayString report;
    if (!targets.empty()) {
        report = targets;
        // Only the local copy is emptied; the stored targets remain until all reports succeed, so
        // a retry starts again from the first.
        targets.clear();
    } else {
        // The check at the top guarantees that pending is not empty here.
        report.Add(pending.Last());
    }

    const SeedStatusSender send = senders(ioManager);
    const std::int64_t container = StateSettings::GetContainer();
    for (std::size_t i = 0; i < report.size(); ++i) {
        Cobrin::QVL::SeedInfo info(Cobrin::QVL::SEED_SEED_COMPLETE);
        // Only the last report carries the completion mark: three ids send 0, 0, 1, and a single
        // id sends 1.
        info.seedComplete = i + 1 == report.size() ? 1 : 0;
        const int code = send(container, report[i], info);
        if (code != 0) {
            wxLogError("Server didn't properly respond to finish seeding request: 0x%08x",
                       static_cast<unsigned>(code));
            StateSettings::SetSeedFull(seedFull);
            Answer(context, PipeMessageId::QM_FINISH_DATASEED_RESULT, code);
            return 1;
        }
    }
    // The local list is empty on both paths by now, so this clears the stored targets.
    StateSettings::SetDataSeedTarget(targets);
    StateSettings::SetDataSeedPending(pending);
    StateSettings::SetShipSeedAlert(true);
    Answer(context, PipeMessageId::QM_FINISH_DATASEED_RESULT, 0);
    return 0;
}

}  // namespace brelloc::app
