/*
 * Works out the icons and name a list draws for a path, and keeps each answer under the path and
 * its kind. A folder is compared with the desktop's entries before it gets the theme's folder
 * icons; a file goes through a ShellItem made from its path, with a disk check for the File kind
 * alone. The kept looks and the desktop folder are function statics without a lock, which is why
 * calls belong on one thread.
 */
#include "conf/shellitems/item_look.h"

#include <wx/filename.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "conf/shellitems/desktop_folder.h"
#include "conf/shellitems/shell_item.h"
#include "gui/icons/file_types.h"
#include "gui/icons/system_image_list.h"

namespace brelloc::conf {

namespace {

// The desktop's top folder is read again now and then: a volume mounted meanwhile gets its
// icon.
constexpr std::chrono::seconds kDesktopLife{10};
// Looks kept; past this many they are dropped all at once.
constexpr std::size_t kMostKept = 8192;

std::shared_ptr<DesktopFolder> Desktop() {
    static std::shared_ptr<DesktopFolder> desktop;
    static std::chrono::steady_clock::time_point read;
    const auto now = std::chrono::steady_clock::now();
    // The null test makes the first call read the folder. Callers hold their own pointer, so a
    // later re-read does not free the entries they are walking.
    if (!desktop || now - read > kDesktopLife) {
        desktop = DesktopFolder::Read();
        read = now;
    }
    return desktop;
}

bool IsExecutableFile(const wxString& path) {
    return wxFileName::FileExists(path) && wxFileName::IsFileExecutable(path);
}

ItemLook FolderLook(const wxString& path) {
    const std::shared_ptr<DesktopFolder> desktop = Desktop();
    for (const DesktopFolder::Entry& entry : desktop->Entries()) {
        if (entry.path == path) {
            ShellItem item(desktop, path);
            return {item.GetIconIndex(), item.GetOpenIconIndex(), item.GetDisplayName()};
        }
    }
    gui::SystemImageList& icons = gui::SystemImageList::Get();
    return {icons.IndexOf(gui::FolderIconNames(false)), icons.IndexOf(gui::FolderIconNames(true)),
            LastComponent(path)};
}

ItemLook FileLook(const wxString& path, bool askDisk) {
    ShellItem item = ShellItem::FromPath(path);
    ItemLook look{item.GetIconIndex(), item.GetOpenIconIndex(), item.GetDisplayName()};
    // The tests run from cheap to dear: a name with a type, such as report.pdf, ends the chain
    // before the file is touched.
    if (askDisk && gui::FileTypeOfName(look.name).mimeType.empty() && IsExecutableFile(path)) {
        const int executable = ThemeIcon({"application-x-executable", "system-run"});
        if (executable >= 0) {
            look.icon = look.openIcon = executable;
        }
    }
    return look;
}

}  // namespace

ItemLook ItemLookOf(const wxString& path, ItemKind kind) {
    static std::map<std::pair<wxString, ItemKind>, ItemLook> kept;
    const auto key = std::make_pair(path, kind);
    const auto found = kept.find(key);
    if (found != kept.end()) {
        return found->second;
    }
    // Emptied before the insert, so the map holds at most 8192 looks.
    if (kept.size() >= kMostKept) {
        kept.clear();
    }
    const ItemLook look =
        kind == ItemKind::Folder ? FolderLook(path) : FileLook(path, kind == ItemKind::File);
    kept.emplace(key, look);
    return look;
}

int ThemeIcon(std::initializer_list<const char*> names) {
    std::vector<wxString> all(names.begin(), names.end());
    return gui::SystemImageList::Get().IndexOf(all);
}

wxImageList* ItemIcons() {
    return gui::SystemImageList::Get().Images();
}

}  // namespace brelloc::conf
