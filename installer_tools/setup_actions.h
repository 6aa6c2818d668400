// The installer package's custom actions. Each takes the installer's session and answers
// kActionSucceeded or kActionFailed (setup_session.h); brellocsetup.so exports them under these
// names and the package's runner calls them.
//
// Closing the programs (close_programs.cpp): the status and configuration programs of a code
// name are asked to close over each user's per-user socket (platform/desktopsocket.h), waited
// until one deadline for all of them, and ended through their process handles when they stay;
// the service is stopped through its launcher. With RESTARTPROGRAMS=1 (an upgrade) the status
// programs that ran are listed (root's file in the service's runtime folder) and
// RestartBrellocApps starts each again as its user, on its session's desktop.
// Migration and clean-up (migration.cpp, cleanup.cpp): settings of an earlier brand copied
// into this product's keys, data kept or deleted at purge, the service's temporary folders
// removed, installer properties filled from the registry.
#pragma once

#include <string>

#include "installer_tools/setup_session.h"

namespace brelloc::setup {

DWORD CloseBrellocApps(MSIHANDLE session);
DWORD CloseOldBrellocApps(MSIHANDLE session);
DWORD RestartBrellocApps(MSIHANDLE session);
DWORD CopyOldBrellocRegistry(MSIHANDLE session);
DWORD DemandStartDisabledServices(MSIHANDLE session);
DWORD ProcessConfigData(MSIHANDLE session);
DWORD ClearInnoSetupDriverRef(MSIHANDLE session);
DWORD SetStartMenuAttributes(MSIHANDLE session);
DWORD SchedRemoveTempDirectories(MSIHANDLE session);
DWORD RemoveTempDirectories(MSIHANDLE session);
DWORD RollbackRemoveTempDirectories(MSIHANDLE session);
DWORD SetProperties(MSIHANDLE session);

using CustomAction = DWORD (*)(MSIHANDLE);
// The action exported under `name`; null for an unknown name.
CustomAction findCustomAction(const std::string& name);

// How long the closing actions wait: for one program's answer at most, for all the programs'
// answers and ends together (what users' programs can hold the package manager for), for
// those ended to go, for the service's stop. The package's runner keeps these; tests shorten
// them.
struct ClosingLimits {
    DWORD answerMs = 2000;
    DWORD programsMs = 5000;
    DWORD terminateMs = 2000;
    DWORD serviceStopMs = 130000;
};
ClosingLimits& closingLimits();

// Deletion at the next restart becomes a list that the package processes at purge: the paths
// ProcessConfigData marks, in order, one per line, in `pendingDeletionList()`.
std::string pendingDeletionList();
// Deletes each listed path in order: a file, a link, or a folder when it is empty (as the
// system removes folders at restart), then the list itself. The number of paths that remain.
size_t processPendingDeletions();

}  // namespace brelloc::setup
