// The service's side of seeding disks: what happens when one is plugged in, the files a
// seeding job links into a disk's data tree, and the per-disk counts it reports.
//
// A seed file is written into "<machine directory>/Temp" first and, once whole, linked into
// the data tree as "<machine directory>/dat/<first two hex digits>/<40 hex digits of the
// hash>.<stored size>.dat" (see service/selection/seeding_disk.h for the disk's layout). Every
// step goes through anchored folders on the disk's own device: a link or a mount planted on the
// disk never steers a root-run write elsewhere.
//
// Threads: any; the statistics carry their own lock. Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "service/pipe/pipe_message.h"

namespace seeding {

// Files and bytes seeded per device id, kept in the state list "seedfilestats" as
// "<id>:<files>:<bytes>"; entries that do not split into three parts are ignored.
class SeedFileStatistics {
public:
    struct Counts {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
        bool operator==(const Counts&) const = default;
    };

    void Load();
    // One more file of `bytes` on device `id`, written back at once.
    bool Add(const wxString& id, std::int64_t bytes);
    std::map<wxString, Counts> Snapshot() const;

private:
    bool Save();

    mutable std::mutex m_lock;
    std::map<wxString, Counts> m_counts;
};

// Links the finished temporary seed file `temporaryName` (a name in the machine directory's
// "Temp" folder of the disk mounted at `deviceRoot`, ending in "/") into the disk's data tree
// under its hash (40 hex digits) and stored size, and counts it for device `deviceId`. A target
// that exists already counts nothing and is no failure. False (with the log line saying why)
// when the link could not be made.
bool LinkSeedFile(const wxString& deviceRoot, const wxString& deviceId,
                  const wxString& temporaryName, const std::string& hash, std::uint64_t size,
                  SeedFileStatistics& statistics);

// What the handler of a plugged-in seeding disk may do to the service.
struct SeedVolumeActions {
    std::function<void(brelloc::pipe::PipeMessageId)> post;  // a message to every client
    std::function<void(std::int32_t)> stopBackup;            // stops a running backup with the code
    // Refreshes the seeding mode from the account service first; false ends the call.
    std::function<bool()> loadConfiguration;
};

// A seeding disk was mounted at `volumeRoot`. The account's configuration is asked first (a
// failure ends the call). With seeding off the clients are told so (122).
// A disk that is pending or a target of this machine, or any disk while disk seeding is on,
// stops a running backup (-9), so that the next one sees the disk, and the clients are told
// (121). In network seeding mode a disk changes nothing.
void OnSeedVolumeAdded(const wxString& volumeRoot, const SeedVolumeActions& actions);

}  // namespace seeding
