// Reads one change log of the change monitor into changes.dat (change_log_line.h gives the
// format): which file changed, when, how, and which byte range; what the monitor says of
// itself (clean shutdowns, starts after lost changes, errors); and the renamed and deleted
// paths, which leave the scan cache so that the next scan does not trust stale entries.
//
// Runs on the thread that runs FilterHandler::Update, under ChangeDatabaseLock (held by the
// FilterLogUpdater it opens) for the whole file. Nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

// Parses the log at `path` into changes.dat in one transaction. `blindTime` receives the time
// of a STARTUP line that no SHUTDOWN preceded; `shutdownSeen` carries the last SHUTDOWN from
// one log to the next. Returns a FilterLogResult: 0, Blind, DriverError, LogOpenFailed,
// UpdaterFailed or DatabaseError (changes.dat is then deleted).
std::int32_t ParseFilterLog(const std::string& path, std::int64_t& blindTime, bool& shutdownSeen);

// Whether the default exclusions hold the file (absolute path).
bool IsFilterPathExcluded(const wxString& path);

// While set, logged names are taken to their long form (the monitor of old versions logged
// short names; Linux names have one spelling, so this only keeps the setting's life cycle).
void SetFixFilterCaseActive(bool active);
bool FixFilterCaseActive();
