// The host of the change-monitor driver on Linux (`zrdfilterd`): loads the driver, attaches it
// to every local disk file system (fanotify, whole file systems), turns each event into the
// requests the driver records, and serves its control device on a root-only socket
// (zrdfilter/control.h).
//
// What fanotify reports becomes:
//   created entry (files, folders, hard links)  a create that made the file   -> CREATE
//   deleted entry                                a delete disposition          -> DELETE|00000001
//   rename (old and new place in one event)      a rename                      -> RENAME + CREATE
//   modification or close after writing          a writable section            -> SECTION_SYNC
// fanotify gives no ranges, old sizes or valid-data lengths, so every change of content (writes,
// truncation, mapped writes seen at their close) is a SECTION_SYNC line: the next backup
// compares the whole file with its signature. A queue overflow stores the lost-changes error
// (7); an event whose folder cannot be found again, unless it is gone (its deletion is logged),
// stores error 13. A file renamed out of a folder gone since, or from where the watched mount
// does not show, is a CREATE at its new place; a rename neither of whose places it shows is
// dropped. Events caused by the host itself (its log writes) are dropped by pid. Changes made
// through one name of a hard-linked file are logged under that name only. fanotify merges a name's
// events while they wait in its queue, so lines keep their order for one name, and a rename's two
// lines stay together, but lines of different names may not be in the order their changes
// happened.
//
// Single use: runHost owns the process's driver until it returns.
#pragma once

#include <string>
#include <vector>

#include "zrdfilter/driver.h"

namespace zrdfilter {

struct HostOptions {
    // Watch only the file systems mounted at these points (tests, benchmarks); empty = every
    // local disk file system. File systems mounted later are watched from their mount on.
    std::vector<std::string> only;
    DriverLimits limits;
};

// The driver's service key for a product code name (below HKEY_LOCAL_MACHINE).
std::string serviceKeyPath(const std::string& productCode);

// Writes the service key's values that are missing, as an installer would: "OEM" (the code
// name), "LogFile" ("filter_raw.log", the first of the service's log names, in the data folder),
// "FilterFile" and "BlacklistFile" in the configuration folder, "Start" 2. Makes the two folders
// when missing.
NTSTATUS registerServiceKey(const std::string& productCode);

// Runs until SIGTERM, SIGINT or SIGHUP: then the shutdown flush writes the SHUTDOWN line.
// Returns the process's exit status. Must be called before any other thread starts.
int runHost(const HostOptions& options);

}  // namespace zrdfilter
