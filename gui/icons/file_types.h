// File types as the desktop knows them (shared-mime-info, through GIO): a type from a name
// alone, never from the file's bytes, so that a list of thousands of files reads no file for
// its icons and types; its description and its icon names in the icon theme.
//
// Threads: any (GIO's content-type calls are thread-safe).
#pragma once

#include <vector>

#include <wx/string.h>

namespace brelloc::gui {

struct FileType {
    wxString mimeType;  // empty when the name's type is not known
    wxString description;
    std::vector<wxString> iconNames;  // best first, the generic icon last
};

// The type of the file called `name` (a path or a last component) by its name alone.
FileType FileTypeOfName(const wxString& name);
// The folder type's icons ("folder", "folder-open" when `open`).
std::vector<wxString> FolderIconNames(bool open);

// The folder type's description ("Folder").
wxString FolderTypeText();

// The text after the last "." of the path's last component; empty when there is none.
wxString ExtensionOf(const wxString& path);
// The type column's text: the type's description; for an extension the desktop does not know,
// the brand's text for it (the extension in capitals); without extension, the brand's text for a
// plain file.
wxString TypeTextOf(const wxString& path);

}  // namespace brelloc::gui
