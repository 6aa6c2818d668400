// The desktop's top folder: the home folder, the user's XDG folders (Documents, Music, ...) and
// the mounted volumes a person keeps files on (local disks, removable and optical media,
// network file systems; not the system's pseudo and memory file systems, nor a second mount of
// the same volume). Its items' ids are their paths.
//
// Threads: made and used on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conf/shellitems/shell_item.h"
#include "platform/volumes.h"

namespace brelloc::conf {

class DesktopFolder : public ShellFolder, public std::enable_shared_from_this<DesktopFolder> {
public:
    struct Entry {
        wxString path;
        wxString displayName;
        std::vector<wxString> icons;
        std::vector<wxString> openIcons;
    };
    // What the folder is made of; the system's own by default.
    struct Sources {
        wxString home;
        std::vector<std::pair<std::string, std::string>> userDirs;  // "XDG_MUSIC_DIR" -> path
        std::vector<platform::MountEntry> mounts;
        std::function<unsigned(const platform::MountEntry&)> driveType;
        std::function<std::string(const platform::MountEntry&)> label;
        std::function<bool(const wxString& path)> exists;
    };

    // From $HOME, its user-dirs.dirs and the mount table.
    static std::shared_ptr<DesktopFolder> Read();
    static std::shared_ptr<DesktopFolder> Make(Sources sources);

    const std::vector<Entry>& Entries() const { return m_entries; }
    std::vector<ShellItem> Items();

    std::optional<wxString> ParsingName(const wxString& id) const override;
    wxString DisplayName(const wxString& id) const override;
    std::vector<wxString> IconNames(const wxString& id, bool open) const override;
    std::optional<ItemDetails> Details(const wxString& id) const override;
    bool HasSubfolders(const wxString& id) const override;

private:
    DesktopFolder() = default;
    const Entry* Find(const wxString& id) const;

    std::vector<Entry> m_entries;
};

}  // namespace brelloc::conf
