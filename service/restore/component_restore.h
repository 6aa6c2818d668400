// Putting the files of one writer component back from a system-state staging folder, in the
// way the writer's restore method asks: all at once when every destination can be had, into
// the writer's alternate locations, after stopping the writer's service, or queued for the
// service's next start (platform/pendingreplace.h, the counterpart of a replacement at restart).
//
// A file is staged below the staging folder under its whole folder path (/srv/db is staged as
// <staging>/srv/db). Destinations are absolute paths without "." or ".." taken from the saved
// writer document; each is written through platform::TargetFolder (no link followed on the way
// or at the end), into a new file beside it that is renamed over it only when whole, with the
// staged file's modification time. A file that cannot be copied never leaves a cut file in its
// place. Replacements at the next start are only of the service's own store files: others fail
// the file (logged).
//
// One thread; nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "service/snapshot/writer_metadata.h"

namespace brelloc::restore {

// Restore statuses of a component.
inline constexpr std::int32_t kRestoreNone = 1;
inline constexpr std::int32_t kRestoreAll = 2;
inline constexpr std::int32_t kRestoreFailed = 3;

// Result flags of a component.
inline constexpr std::int32_t kFlagNotPresent = 0x01;
inline constexpr std::int32_t kFlagWriterFailed = 0x02;
inline constexpr std::int32_t kFlagRestartNeeded = 0x04;
inline constexpr std::int32_t kFlagNoMethod = 0x08;
inline constexpr std::int32_t kFlagDirectoryServiceMode = 0x10;
inline constexpr std::int32_t kFlagServiceNotStopped = 0x20;
inline constexpr std::int32_t kFlagFilesInUse = 0x40;

struct RestoreItem {
    wxString source;       // the staged file
    wxString destination;  // where it was backed up from
    wxString alternate;    // in the writer's alternate location; empty when none is mapped
};
using RestoreSet = std::vector<RestoreItem>;

// Stops a service for the length of a component's restore; true when it is stopped (or not
// installed). The default stops it through the service's launcher and starts it again after.
using ServiceStopper = std::function<bool(const wxString& name)>;

// The staged files of `c`'s files, databases and logs, in that order.
RestoreSet BuildRestoreSet(const WriterComponent& c, const WriterRecord& w,
                           const wxString& staging);

// Restores the set by `method`; sets kFlagServiceNotStopped and kFlagFilesInUse on `c`.
// `stopService` null: the default.
std::int32_t DoComponentRestore(WriterComponent& c, std::int32_t method, const wxString& service,
                                const RestoreSet& set, const ServiceStopper& stopService = {});

// Copies `source` over `destination` (made beside it, renamed over it when whole, with the
// source's modification time); `noReplace` fails for an existing destination. False with the
// error in `error` (a Windows code).
bool CopyIntoPlace(const wxString& source, const wxString& destination, bool noReplace,
                   unsigned* error);

// Copies `source` into a new file waiting in the pending-replacement folder and queues it to
// replace `destination` at the service's next start. False (logged) on failure.
bool QueueCopyAtNextStart(const wxString& source, const wxString& destination,
                          const wxString& keepOldAs = {});

}  // namespace brelloc::restore
