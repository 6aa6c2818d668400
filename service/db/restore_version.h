// Which backed-up version a restore of one named file brings back, and its queue entry: one
// answer for the command line (which reads the manifest copy itself) and the service (which
// reads it for a user who may not).
#pragma once

#include <cstdint>
#include <memory>

#include <wx/string.h>

#include "service/db/manifest_entry.h"
#include "service/db/restore_item.h"

class SqliteManifest;

// The version of `file` of backup time `version`; for -1 the newest the service can restore
// (not a deletion, nor one it knows to be damaged, which it would skip as a partial file).
// Null when there is none.
std::unique_ptr<ManifestEntry> RestorableVersion(SqliteManifest& manifest, const wxString& file,
                                                 std::int64_t version);

// The queue's entry restoring `version` of `file` to `target`, replacing nothing there.
RestoreFileEntry RestoreEntryOf(const wxString& file, const ManifestEntry& version,
                                const wxString& target);
