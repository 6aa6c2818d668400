// Paths inside a volume snapshot. The snapshot code fills the volume map (mount point of a
// live file system, as platform::volumeOfPath names it -> the root of that file system inside
// the snapshot); MapPath turns a live path into the same path inside the snapshot. There is no
// snapshot provider on Linux yet, so nothing fills the map outside tests. One thread at a time.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <map>

class VolumePathMap {
public:
    VolumePathMap() = default;

    // The snapshot path, or empty when the path's file system is not in the snapshot or the
    // path cannot be located.
    wxString MapPath(const wxString& path) const;

    wxString m_setId;
    std::map<wxString, wxString> m_lookups;
    std::int64_t m_value = -1;
    std::map<wxString, wxString> m_volumes;
};
