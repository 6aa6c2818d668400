/*
 * Commits a downloaded logo in a fixed order: the new file is moved in, its time is recorded, and
 * only then is the old file deleted. Both file names come from SubLogoPath, so the recorded time
 * is all it takes to find the old logo. A failed move returns before the record is touched.
 */
#include "service/helpers/sublogo.h"

#include <wx/log.h>

#include <string>

#include "platform/errors.h"
#include "platform/filesystem.h"
#include "service/helpers/privileges.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"

namespace {

bool moveInto(const std::string& source, const std::string& target) {
    // A logo of the same time left by an earlier attempt is replaced.
    platform::DeleteFileA(target);
    if (platform::MoveFileA(source, target))
        return true;
    // Only a move between file systems falls back to copying; any other error ends the attempt
    // here.
    if (platform::GetLastError() != platform::ERROR_NOT_SAME_DEVICE ||
        !platform::CopyFileA(source, target))
        return false;
    platform::DeleteFileA(source);
    return true;
}

}  // namespace

wxString SubLogoPath(std::uint64_t time) {
    const wxString folder = GetConfigFilePath(CONFIG_FILE_FOLDER);
    if (folder.empty())
        return wxString();
    return folder + wxString::Format("/sublogo.%llu.png", static_cast<unsigned long long>(time));
}

bool CommitSubLogo(std::uint64_t time, const wxString& downloaded) {
    const wxString path = SubLogoPath(time);
    if (path.empty() || !moveInto(downloaded.utf8_string(), path.utf8_string())) {
        wxLogError("Unable to put the reseller logo %s in place: %d", downloaded,
                   static_cast<int>(platform::GetLastError()));
        return false;
    }
    ResetFileDacl(path);
    const auto previous =
        static_cast<std::uint64_t>(OptionsSettings::GetResellerBrandingModifiedTime());
    OptionsSettings::SetResellerBrandingModifiedTime(static_cast<std::int64_t>(time));
    // With 100 recorded, committing 200 deletes sublogo.100.png; committing 200 again must not
    // delete the file just moved in.
    if (previous != 0 && previous != time)
        platform::DeleteFileA(SubLogoPath(previous).utf8_string());
    return true;
}
