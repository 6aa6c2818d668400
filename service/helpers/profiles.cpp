/*
 * Counts acquisitions of the users' registry layers in one process-wide state and lists their
 * roots while the count is above zero. The list is built by the first acquisition and shared by
 * later ones. The other functions read or write a text value through wxRegKey and hand out the
 * paging files' paths.
 */
#include "service/helpers/profiles.h"

#include <mutex>

#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/registry.h"
#include "service/helpers/privileges.h"
#include "service/settings/wxregkey.h"

namespace {

constexpr platform::DWORD kErrorBadKey = 1010;
constexpr unsigned kFirstPersonUid = 1000;

// The mutex guards both other members; roots is filled when users goes from 0 to 1 and emptied
// when it returns to 0.
struct Hives {
    std::mutex mutex;
    int users = 0;
    std::map<wxString, wxString> roots;
};

Hives& State() {
    static Hives hives;
    return hives;
}

}  // namespace

void UserProfileHives::Acquire() {
    Hives& hives = State();
    std::lock_guard lock(hives.mutex);
    // Only the first acquisition reads the list, so a user added while it is held appears after
    // the count has dropped to zero and risen again.
    if (hives.users++ != 0)
        return;
    for (unsigned uid : platform::registryUsers()) {
        // The registry lists users whose home holds their own layer; system accounts stay out.
        if (uid < kFirstPersonUid)
            continue;
        hives.roots.emplace(wxString::Format("HKEY_USERS\\%u", uid),
                            SharedSid::FromUser(uid).ToString());
    }
}

void UserProfileHives::Release() {
    Hives& hives = State();
    std::lock_guard lock(hives.mutex);
    if (hives.users == 0)
        return;
    if (--hives.users == 0)
        hives.roots.clear();
}

std::map<wxString, wxString> UserProfileHives::Roots() {
    Hives& hives = State();
    std::lock_guard lock(hives.mutex);
    return hives.roots;
}

wxString ReadRegistryString(const wxString& valueName, const wxString& keyPath) {
    wxRegKey key(keyPath);
    wxString value;
    if (!key.Exists() || !key.HasValue(valueName) || !key.QueryValue(valueName, value))
        return wxString();
    return value;
}

void WriteRegistryString(const wxString& keyPath, const wxString& valueName, const wxString& text) {
    wxRegKey key(keyPath);
    if (key.Exists())
        key.SetValue(valueName, text);
}

bool AddPagingFilesToFilesystem(const std::function<bool(const wxString&)>& exclude) {
    std::vector<std::string> files;
    if (!platform::pagingFiles(&files))
        return false;
    if (files.empty()) {
        // Reading the list succeeded, so the last error would not explain the false result unless
        // it is set here.
        platform::SetLastError(kErrorBadKey);
        return false;
    }
    for (const auto& file : files)
        if (!exclude(wxString::FromUTF8(file)))
            break;
    // Stopping early at the callback's wish is a success too, and the callback may have left an
    // error behind.
    platform::SetLastError(platform::ERROR_SUCCESS);
    return true;
}
