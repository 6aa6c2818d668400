// The list of drives a first backup can be seeded to: one checkable row per drive with its
// label and free space, the drives chosen before checked.
#pragma once

#include <vector>

#include <wx/listctrl.h>

namespace brelloc::conf {

struct SeedDevice {
    wxString path;
    wxString label;
    wxString freeSpace;  // as shown
    bool chosen = false;
};

class SeedDeviceList : public wxListCtrl {
public:
    explicit SeedDeviceList(wxWindow* parent);
    void SetDevices(const std::vector<SeedDevice>& devices);
    std::vector<wxString> ChosenPaths() const;

private:
    std::vector<wxString> m_paths;
};

}  // namespace brelloc::conf
