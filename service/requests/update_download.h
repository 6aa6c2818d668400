// The downloader of announced client updates that the service installs into its update table:
// the package through the account wrapper (which checks the server's digest and keeps one file
// per kind of update in the service's private temporary folder), then its detached signature
// from beside the package on the server ("<address>.sig") into "<package>.sig". The table
// verifies the signature against the shipped key before it offers the package.
//
// Threads: runs on the calling thread with an I/O manager of its own. Nothing throws.
#pragma once

#include "service/requests/update_versions.h"

namespace brelloc::app {

// The local package path, empty when the package or its signature could not be had.
wxString DownloadUpdatePackage(const UpdateVersion& version, bool automatic);

}  // namespace brelloc::app
