// A restore as the restore tab asks for it: the chosen files, folders and versions turned into
// the rows of one restore request, to where they came from or below another folder, and queued
// in the requesting user's name. The service checks the rows again before it acts on them
// (who asked, what that user may read, where the files go).
//
// Target rule: to origin, a file goes back to its own path; elsewhere, to the target folder
// followed by its whole path less the leading "/". Names keep every character Linux allows (a
// colon is part of a name), so a restored file keeps its name.
//
// Any thread; the catalog belongs to the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <wx/string.h>

#include "platform/userids.h"
#include "platform/volumes.h"
#include "service/db/manifest_entry.h"
#include "service/db/restore_item.h"
#include "service/helpers/networkrules.h"

namespace brelloc::conf {

class RestoreCatalog;

struct RestoreChoice {
    wxString path;
    bool folder = false;
    // kLatest, or the backup time of the version (a folder: what was current then).
    std::int64_t time = 0;
    // A file's version as the tab read it (backup time `time`): the plan takes it without
    // asking the manifest again.
    std::optional<ManifestEntry> version{};
};

struct RestorePlan {
    std::vector<RestoreFileEntry> files;
    std::int64_t bytes = 0;
    // One line per name left out, and why.
    std::vector<wxString> refused;
};

// Why `name` cannot be restored as it stands: not absolute, or a "." or ".." part (a stored
// name never has one; one that does would lead the restore out of its folder). Empty when fine.
wxString CheckBackupName(const wxString& name);

// Where `name` goes: itself when `targetFolder` is empty, else below the target folder.
wxString RestoreTargetFor(const wxString& name, const wxString& targetFolder);

// The rows for `choices`: each file at its chosen time (its known version, else the manifest's),
// each folder's files at the folder's time; names that fail CheckBackupName, and files with no
// version then or a deletion, are refused. In the latest view a file whose newest version is
// invalid goes in its newest valid one (refused when it has none).
RestorePlan BuildRestorePlan(RestoreCatalog& catalog, const std::vector<RestoreChoice>& choices,
                             const wxString& targetFolder, bool overwrite);

// The bytes the plan writes on each file system, by its mount point (ending in "/"): the mount
// that holds each target, component by component.
std::map<wxString, std::int64_t> BytesByVolume(const RestorePlan& plan,
                                               const std::vector<platform::MountEntry>& mounts);

// The merged mobile rule that applies to restores on `link` (conf.dat's rules, read only when
// the link is live); none off a mobile link, without a matching rule, or when the rules cannot
// be read.
std::optional<NetworkRule> RestoreRuleInForce(const MobileBroadbandState& link);

// Queues the plan for `requester` (the program's own user) through the service's checked entry;
// the restore id, or -1 when the request was refused or could not be written.
std::int64_t QueueRestorePlan(uid_t requester, const RestorePlan& plan);

}  // namespace brelloc::conf
