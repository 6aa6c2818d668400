// The short steps of a backup job before its scan: loading the configuration, the network
// rules for mobile connections, and the snapshot of the volumes that hold selected files.
// Job thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/job/job_stop.h"
#include "service/job/scan_data.h"

class ConfigurationStore;
class VSSHelper;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

// The machine's mobile broadband connection: carrier bits (1 home, 2 roaming), bearer class
// (1, 2, 4, 8 or 0) and whether a mobile link is up. Without one both are 0, so that no network
// rule matches. `sysClassNet` empty: the system's interfaces (tests pass a fixture tree).
struct MobileConnection {
    std::uint32_t carrier = 0;
    std::uint32_t bearer = 0;
    bool live = false;
};
MobileConnection ReadMobileConnection(const std::string& sysClassNet = std::string());

// Creates the job's configuration store: 0, or -21 after "Unable to load configuration: %s".
int LoadConfiguration(std::unique_ptr<ConfigurationStore>& store);

// The mobile-network rules: 0, -48 (the rule forbids this kind of backup) or -49 (larger than
// the rule allows). `kind` is the trigger (1 by a user, 2 or 3 scheduled); `bytes` 0 before the
// files are chosen. `mobileClass` receives 0 none, 1 slow, 2 fast.
int CheckNetworkRules(const ConfigurationStore* store, int kind, std::uint64_t bytes,
                      int& mobileClass);
// The same against a connection already read.
int CheckNetworkRules(const ConfigurationStore* store, int kind, std::uint64_t bytes,
                      int& mobileClass, const MobileConnection& state);

// The snapshot of every volume that holds a selected root or base folder. 0, -15 (shadow-copy
// sets need a snapshot but snapshots are off) or -11 (they could not be snapshotted);
// `snapshot` receives the snapshot object or stays empty when none could be made (files are
// then read live).
int TakeSnapshot(ConfigurationStore& store, const SetRootList& roots,
                 std::unique_ptr<VSSHelper>& snapshot, VssComponentFileMap& componentFiles,
                 brelloc::pipe::ThreadSafePipeMessageQueue* queue, const JobStop& stop);
