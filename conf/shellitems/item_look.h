// How a list that shows files and folders draws a row: the row's icon in the one list of small
// icons every such list shares (gui::SystemImageList) and its display name, from the row's
// shell item. A panel asks once per row it paints; answers are kept for a while, so repainting
// a list costs no new look-ups.
//
// A file's icon comes from its name (no disk access), except that a file whose name gives no
// type is looked at once: an executable gets the executable's icon. A folder the desktop's top
// folder holds (the home folder, the user's XDG folders, the mounted volumes) gets that item's
// icon and name; any other folder the theme's folder icons and its last component.
//
// Threads: GUI thread only.
#pragma once

#include <initializer_list>

#include <wx/string.h>

class wxImageList;

namespace brelloc::conf {

struct ItemLook {
    int icon = -1;      // index into ItemIcons(); -1 when the theme has none
    int openIcon = -1;  // a folder's, opened
    wxString name;      // as the desktop shows it
};

// A stored file is one known from the backup alone (the Restore tab's rows): its name gives its
// look and the disk is never asked, since the file may be gone, another file, or on a share that
// no longer answers.
enum class ItemKind { File, Folder, StoredFile };

ItemLook ItemLookOf(const wxString& path, ItemKind kind);
// The icon `names` name (the first the theme has), in ItemIcons(); -1 when it has none.
int ThemeIcon(std::initializer_list<const char*> names);
// The list every index above points into; owned by the process (SetImageList, never Assign).
wxImageList* ItemIcons();

}  // namespace brelloc::conf
