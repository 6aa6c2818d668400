// The user's decisions about a seeding by shipped disk. Cancelling deletes this machine's
// seeding files on the attached disks, reports every disk as cancelled to the account service,
// empties the seeding lists and asks the next backup to rebase; finishing reports the disks as
// complete (the last one with "seed_complete") and reminds the user to ship them.
//
// Both answer the asking connection alone; the seeding lists change only after every report
// succeeded (finish restores "seedfull" when one failed).
//
// Threads: CancelDataSeedThread and FinishDataSeedThread are request threads (request_threads.h).
// Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "cobrin/account/qvl.h"
#include "service/pipe/job_controls.h"
#include "service/pipe/pipe_server.h"
#include "service/pipe/seed_devices.h"
#include "service/requests/request_threads.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

// Reports one disk's status to the account service: 0 or a result code.
using SeedStatusSender = std::function<int(std::int64_t container, const wxString& seedId,
                                           const Cobrin::QVL::SeedInfo& info)>;
// Builds the sender on the request's I/O manager (the service's account wrapper by default).
using SeedStatusSenderFactory = std::function<SeedStatusSender(Veltan::IOManager&)>;
SeedStatusSender MakeAccountSeedStatusSender(Veltan::IOManager& ioManager);

// The bodies of the two request threads: 0 after the success answer, 1 after an error answer.
int CancelDataSeed(const pipe::PipeRequestContext& context, Veltan::IOManager& ioManager,
                   const SeedStatusSenderFactory& senders);
int FinishDataSeed(const pipe::PipeRequestContext& context, Veltan::IOManager& ioManager,
                   const SeedStatusSenderFactory& senders);

// QM_GET_SEED_DEVICES: the seeding disks attached now, system disks left out, with their space.
std::vector<pipe::SeedDeviceRow> AttachedSeedDevices();

// QM_SELECT_SEED_DEVICES (the pipe admitted administrators alone): `drives` become this
// machine's seeding targets when every one is among `attached` (else kNotASeedingDisk and
// nothing changes). Each disk keeps the id it carries or gets one from `newId`; the ids are
// written onto the disks first, and the targets (ordered by id) are stored only when every
// id is on its disk (else kSeedIdNotWritten), with "seedfull" cleared. No drives: no target.
// 0 or the failure's code.
std::uint32_t SelectSeedDevices(const std::vector<wxString>& drives,
                                const std::vector<pipe::SeedDeviceRow>& attached,
                                const std::function<wxString()>& newId);

// QM_CANCEL_DATASEED: stops a running backup first (its stop waits for the backup, so it runs
// here and not on the pipe thread), then cancels.
class CancelDataSeedThread : public RequestThread {
public:
    CancelDataSeedThread(const pipe::PipeRequestContext& context, pipe::JobControls& jobs,
                         const SeedStatusSenderFactory& senders)
        : RequestThread(context), m_jobs(jobs), m_senders(senders) {}

protected:
    void Work(Veltan::IOManager& iom) override {
        m_jobs.StopBackup(pipe::kDefaultStopCode);
        CancelDataSeed(m_context, iom, m_senders);
    }

private:
    pipe::JobControls& m_jobs;
    SeedStatusSenderFactory m_senders;
};

// QM_FINISH_DATASEED.
class FinishDataSeedThread : public RequestThread {
public:
    FinishDataSeedThread(const pipe::PipeRequestContext& context,
                         const SeedStatusSenderFactory& senders)
        : RequestThread(context), m_senders(senders) {}

protected:
    void Work(Veltan::IOManager& iom) override { FinishDataSeed(m_context, iom, m_senders); }

private:
    SeedStatusSenderFactory m_senders;
};

}  // namespace brelloc::app
