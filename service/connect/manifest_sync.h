// The local manifest copy against the storage service's manifest: the backup's check and
// download (SyncManifest) and the download that follows a sign-in (DownloadInitialManifest).
//
// A download always goes into a fresh numbered file ("manifest.dat.N", the first free N) and
// becomes current (state "manifestnumber") only when the whole text was imported and every
// record sum checked; until then the service, the programs and a crash see the previous copy.
// A failed or abandoned attempt's file (and its journal) is removed; a manifest that changes on
// the server while it is read restarts the download at most kMaxManifestRestarts times.
// "saveoldmans" keeps a dated copy of the current file before each download. Only a 404 that
// the storage service itself gave for the manifest empties the local copy; a proxy's does not.
//
// Threads: a job thread, with the HTTP work on fibers of its IOManager. Downloads of the whole
// process take turns (one lock), so two never pick the same number. Nothing throws.
#pragma once

#include <wx/string.h>

#include <memory>
#include <string>

#include "cobrin/storage/halvexclient.h"
#include "service/db/sqlite_manifest.h"

class wxThread;
namespace Veltan {
class IOManager;
}

// A counted reference to a manifest object: resetting it releases the reference.
struct ManifestRelease {
    void operator()(SqliteManifest* manifest) const {
        if (manifest)
            manifest->Release();
    }
};
using ManifestHandle = std::unique_ptr<SqliteManifest, ManifestRelease>;

inline constexpr int kMaxManifestRestarts = 3;

// The backup's check: releases `manifest` and opens the default manifest into it; asks the
// storage service whether its manifest still has the local copy's tag; downloads it into a
// fresh file when not; records the users' folders. `changed` (may be null) tells whether the
// server's manifest differed. 0, or the failure's BrellocErrorCode (-22 no local manifest, -9
// cancelled, -253 damaged text, 6 cut short, others as the check or the download failed); after
// a failure other than a damaged import's own exception `manifest` is empty.
int SyncManifest(ManifestHandle& manifest, Cobrin::HalvexClient& storage, bool* changed);

// After a sign-in: downloads the manifest through a connector of its own into a fresh file that
// becomes the current copy, then refreshes the invalid-version list. `thread` is the request
// thread (its class names it in the log lines; its cancellation aborts the download). Every
// failure is logged and swallowed.
void DownloadInitialManifest(wxThread* thread, Veltan::IOManager& ioManager);

// Removes numbered manifest files that are not the current copy (left by an attempt that was
// killed), with their journals. Never a dated copy, never the current file.
void RemoveAbandonedManifests();

// Tests: the password database whose accounts get user-folder records (empty: the system's).
void SetUserFoldersPasswdFileForTesting(const std::string& path);
