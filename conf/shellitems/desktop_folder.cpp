/*
 * Builds the top-level places of a file manager, which are the home folder, the user's standard
 * folders and the mounted volumes, and answers questions about them. Read collects the system's
 * data and lookups into Sources; Make filters and orders them into m_entries, which the other
 * methods consult. A place's id is its path, and an id that is not in the list gets an empty
 * answer. Items ties each ShellItem to this folder through shared_from_this, so the folder has to
 * be owned by a shared_ptr, as Make arranges.
 */
#include "conf/shellitems/desktop_folder.h"

#include <cstdlib>
#include <set>

#include "platform/directory.h"
#include "platform/findfile.h"
#include "platform/profiles.h"
#include "service/helpers/filesystem.h"

namespace brelloc::conf {

namespace {

struct UserFolderKind {
    const char* key;
    const char* icon;
};

// In the order a file manager's side bar lists them.
constexpr UserFolderKind kUserFolders[] = {
    {"XDG_DESKTOP_DIR", "user-desktop"},       {"XDG_DOCUMENTS_DIR", "folder-documents"},
    {"XDG_DOWNLOAD_DIR", "folder-download"},   {"XDG_MUSIC_DIR", "folder-music"},
    {"XDG_PICTURES_DIR", "folder-pictures"},   {"XDG_VIDEOS_DIR", "folder-videos"},
    {"XDG_TEMPLATES_DIR", "folder-templates"}, {"XDG_PUBLICSHARE_DIR", "folder-publicshare"},
};

// The added slash keeps the match to whole components: "/boot/efi" is below "/boot", "/bootstrap"
// is not. `folder` must come without a trailing slash.
bool IsBelow(const std::string& path, const char* folder) {
    const std::string prefix(folder);
    return path == prefix || path.rfind(prefix + "/", 0) == 0;
}

const char* VolumeIcon(unsigned driveType) {
    switch (driveType) {
        case platform::DRIVE_REMOVABLE:
            return "drive-removable-media";
        case platform::DRIVE_REMOTE:
            return "folder-remote";
        case platform::DRIVE_CDROM:
            return "media-optical";
        default:
            return "drive-harddisk";
    }
}

}  // namespace

std::shared_ptr<DesktopFolder> DesktopFolder::Read() {
    Sources sources;
    const char* home = std::getenv("HOME");
    sources.home = home != nullptr ? PathFromBytes(home) : wxString();
    // Without HOME there is neither a home entry nor user folders, and `home` may be null, so it
    // is used only inside this check.
    if (!sources.home.empty()) {
        sources.userDirs = platform::readUserDirs(home);
    }
    sources.mounts = platform::readMountTable();
    sources.driveType = [](const platform::MountEntry& mount) {
        return platform::driveTypeOf(mount);
    };
    sources.label = [](const platform::MountEntry& mount) {
        return platform::readVolumeLabel(mount.major, mount.minor).label;
    };
    sources.exists = [](const wxString& path) { return platform::pathExists(PathBytes(path)); };
    return Make(std::move(sources));
}

std::shared_ptr<DesktopFolder> DesktopFolder::Make(Sources sources) {
    std::shared_ptr<DesktopFolder> folder(new DesktopFolder);
    // Paths already listed. The earlier entry wins, so a user folder set to the home folder itself
    // adds no second entry.
    std::set<wxString> taken;
    if (!sources.home.empty()) {
        folder->m_entries.push_back({sources.home,
                                     "Home",
                                     {"user-home", "folder"},
                                     {"user-home", "folder-open", "folder"}});
        taken.insert(sources.home);
    }
    // The table drives the outer loop, so the entries follow its order and not that of userDirs.
    // When documents and music share one path, it is listed once, as documents.
    for (const UserFolderKind& kind : kUserFolders) {
        for (const auto& [key, value] : sources.userDirs) {
            const wxString path = PathFromBytes(value);
            if (key != kind.key || taken.count(path) != 0 ||
                (sources.exists && !sources.exists(path))) {
                continue;
            }
            taken.insert(path);
            folder->m_entries.push_back({path,
                                         LastComponent(path),
                                         {kind.icon, "folder"},
                                         {kind.icon, "folder-open", "folder"}});
        }
    }
    std::set<std::pair<unsigned, unsigned>> volumes;
    for (const platform::MountEntry& mount : sources.mounts) {
        const unsigned type = sources.driveType ? sources.driveType(mount) : platform::DRIVE_FIXED;
        // A root other than "/" means that only part of a file system is mounted, as with a bind
        // mount of a folder. The insert must stay last: a mount dropped by an earlier test then
        // does not claim its device, so a volume seen first under /boot can still be listed from
        // /mnt.
        if (type == platform::DRIVE_UNKNOWN || type == platform::DRIVE_RAMDISK ||
            mount.root != "/" || IsBelow(mount.mountPoint, "/boot") ||
            IsBelow(mount.mountPoint, "/snap") || IsBelow(mount.mountPoint, "/proc") ||
            IsBelow(mount.mountPoint, "/sys") || IsBelow(mount.mountPoint, "/dev") ||
            !volumes.insert({mount.major, mount.minor}).second) {
            continue;
        }
        const wxString path = PathFromBytes(mount.mountPoint);
        // A volume mounted on the home folder stays listed as Home only. Its device is already
        // recorded, so a further mount of it is left out too.
        if (taken.count(path) != 0) {
            continue;
        }
        taken.insert(path);
        const std::string label = sources.label ? sources.label(mount) : std::string();
        // The label comes first; "/" has no last component to serve as a name, so it gets a fixed
        // one.
        wxString name = !label.empty()            ? wxString::FromUTF8(label)
                        : mount.mountPoint == "/" ? wxString("File System")
                                                  : LastComponent(path);
        folder->m_entries.push_back({path,
                                     name,
                                     {VolumeIcon(type), "drive-harddisk"},
                                     {VolumeIcon(type), "drive-harddisk"}});
    }
    return folder;
}

std::vector<ShellItem> DesktopFolder::Items() {
    std::vector<ShellItem> items;
    for (const Entry& entry : m_entries) {
        items.emplace_back(shared_from_this(), entry.path);
    }
    return items;
}

// The pointer leads into m_entries and holds only while that list is unchanged. Make lists no path
// twice, so the first match is the only one.
const DesktopFolder::Entry* DesktopFolder::Find(const wxString& id) const {
    for (const Entry& entry : m_entries) {
        if (entry.path == id) {
            return &entry;
        }
    }
    return nullptr;
}

std::optional<wxString> DesktopFolder::ParsingName(const wxString& id) const {
    if (Find(id) == nullptr) {
        return std::nullopt;
    }
    return id;
}

wxString DesktopFolder::DisplayName(const wxString& id) const {
    const Entry* entry = Find(id);
    return entry != nullptr ? entry->displayName : wxString();
}

std::vector<wxString> DesktopFolder::IconNames(const wxString& id, bool open) const {
    const Entry* entry = Find(id);
    if (entry == nullptr) {
        return {};
    }
    return open ? entry->openIcons : entry->icons;
}

std::optional<ItemDetails> DesktopFolder::Details(const wxString& id) const {
    if (Find(id) == nullptr) {
        return std::nullopt;
    }
    return DetailsOfPath(id);
}

bool DesktopFolder::HasSubfolders(const wxString& id) const {
    if (Find(id) == nullptr) {
        return false;
    }
    bool found = false;
    platform::listFolder(
        PathBytes(id), [&found](std::string_view, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
            // `found` is overwritten for each entry, so the listing has to stop at the first
            // directory, or a plain file after it would turn the answer back to false. A folder
            // that yields no entries leaves it false.
            found = (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
            return !found;
        });
    return found;
}

}  // namespace brelloc::conf
