// The passwords of network shares that backup sets name, as the configuration program hands
// them to the service: the settings section "network_auth", one protected value per share
// (value name = the share path as given), never stored in the clear. The local-backup
// subsystem's share credential store reads the same values.
//
// Threads: any. Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

namespace brelloc::app {

// Stores `password` for `share`, or deletes the stored one when `password` is empty. False
// when the write failed (no secret codec installed included).
bool StoreNetworkSharePassword(const wxString& share, const wxString& password);
// The stored password of `share`, empty when none.
wxString StoredNetworkSharePassword(const wxString& share);

}  // namespace brelloc::app
