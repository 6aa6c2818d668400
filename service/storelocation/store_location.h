// Where a local backup's store and its archive lie on its destination: the store folder
// "<directory>/<machine>" below the configured location and the archive beside it,
// "<directory>/<machine>-history". The service makes and fills them; the programs name them
// (the options tab opens them for the user).
//
// Thread safety: any thread. Nothing throws but std::bad_alloc.
#pragma once

#include <string>

#include <wx/string.h>

namespace localbackup {

// The store folder and the archive folder, relative to the destination's root.
struct StoreLocation {
    wxString root;              // the destination's root, without a trailing "/"
    std::string storeFolder;    // "<directory>/<machine>"; empty when none can be made
    std::string archiveFolder;  // "<directory>/<machine>-history"
};

// The directory name falls back to branding text 20259 formatted with text 1004, then
// "PelkLocalBackup"; the machine name to the host name. An empty root, or no machine name at
// all, gives an empty store folder. Names holding "/" are refused the same way.
StoreLocation StoreLocationFor(const wxString& root, const wxString& directoryName,
                               const wxString& machineName);
// The whole store path "<root>/<directory>/<machine>" (empty as above), for settings and logs.
wxString BuildStorePath(const wxString& root, const wxString& directoryName,
                        const wxString& machineName);
// The archive beside a store path: the path with "-history" appended.
wxString ArchiveRootFor(const wxString& storePath);

// The host name (empty when it cannot be read).
wxString GetDnsHostName();

}  // namespace localbackup
