/*
 * Shows drives as checkable report rows and reads the checked ones back as paths. The first column
 * may wrap the path in a label, so the paths are kept in a vector beside the rows, matched by
 * index. SetDevices rebuilds rows and vector together, and ChosenPaths relies on that pairing.
 */
#include "conf/controls/seed_device_list.h"

namespace brelloc::conf {

SeedDeviceList::SeedDeviceList(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(360, 120),
                 wxLC_REPORT | wxLC_SINGLE_SEL) {
    // Has to precede any CheckItem or IsItemChecked: a list control has no check boxes until they
    // are enabled.
    EnableCheckBoxes();
    AppendColumn("Drive", wxLIST_FORMAT_LEFT, 200);
    AppendColumn("Free", wxLIST_FORMAT_RIGHT, 120);
}

void SeedDeviceList::SetDevices(const std::vector<SeedDevice>& devices) {
    DeleteAllItems();
    m_paths.clear();
    for (const SeedDevice& device : devices) {
        const long row = InsertItem(GetItemCount(), device.label.empty()
                                                        ? device.path
                                                        : device.label + " (" + device.path + ")");
        SetItem(row, 1, device.freeSpace);
        SetItemData(row, row);
        CheckItem(row, device.chosen);
        m_paths.push_back(device.path);
    }
}

std::vector<wxString> SeedDeviceList::ChosenPaths() const {
    std::vector<wxString> out;
    for (long row = 0; row < GetItemCount(); ++row) {
        if (IsItemChecked(row) && static_cast<std::size_t>(row) < m_paths.size()) {
            out.push_back(m_paths[static_cast<std::size_t>(row)]);
        }
    }
    return out;
}

}  // namespace brelloc::conf
