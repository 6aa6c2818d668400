/*
 * Creates and reads symbolic links that stand in for folder junctions, passing failure on through
 * the result and the last error.
 */
#include "service/helpers/junction.h"

#include "platform/errors.h"
#include "platform/filesystem.h"

bool CreateJunction(const wxString& junction, const wxString& target) {
    std::string absolute;
    // A relative link target would be resolved from the link's own folder, not from the working
    // directory, so it is made absolute first.
    if (!platform::GetFullPathNameA(target.utf8_string(), &absolute))
        return false;
    if (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    const std::string link = junction.utf8_string();
    // A junction is set on an empty folder: one that exists is taken away for the link.
    std::vector<platform::FolderEntry> entries;
    // Only a listed, empty folder is removed; a folder with entries is left alone.
    if (platform::listFolder(link, &entries) && entries.empty() &&
        !platform::RemoveDirectoryA(link))
        return false;
    return platform::CreateSymbolicLinkA(link, absolute);
}

bool ReadJunctionTarget(wxString& target, const wxString& junction) {
    std::string text;
    if (!platform::readSymbolicLink(junction.utf8_string(), &text)) {
        target.clear();
        if (platform::GetLastError() == platform::ERROR_NOT_A_REPARSE_POINT)
            platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    target = wxString::FromUTF8(text);
    return true;
}
