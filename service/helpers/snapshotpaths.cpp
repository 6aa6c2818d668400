#include "service/helpers/snapshotpaths.h"

#include "platform/filesystem.h"

wxString VolumePathMap::MapPath(const wxString& path) const {
    std::string mountPoint, device;
    if (!platform::volumeOfPath(path.utf8_string(), &mountPoint, &device))
        return wxString();
    const auto found = m_volumes.find(wxString::FromUTF8(mountPoint));
    if (found == m_volumes.end())
        return wxString();
    // The rest is taken from the path as given; a path that reaches the file system through a
    // link elsewhere does not begin with its mount point and is not mapped.
    const std::string text = path.utf8_string();
    if (mountPoint != "/" && (text.compare(0, mountPoint.size(), mountPoint) != 0 ||
                              (text.size() > mountPoint.size() && text[mountPoint.size()] != '/')))
        return wxString();
    std::string rest = mountPoint == "/" ? text : text.substr(mountPoint.size());
    if (rest.empty() || rest[0] != '/')
        rest = "/" + rest;
    wxString root = found->second;
    if (root.EndsWith("/"))
        root.RemoveLast();
    return root + wxString::FromUTF8(rest);
}
