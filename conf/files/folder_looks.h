// How a folder of the Files tab's tree shows what the selection holds beyond its box: the text
// that shows where the pointer rests (with the option "tooltips"), and the brand's mark over
// the icon of a folder whose choice holds for everything below it.
//
// Threads: GUI thread only.
#pragma once

#include <wx/string.h>

#include "conf/selection/file_selection_model.h"

namespace brelloc::conf {

// A folder's: its label, whether its box is checked, partly or not, and whether its choice
// holds for its subfolders too.
wxString FolderTooltip(const wxString& label, BoxState box, bool withSubfolders);
// An external drive the selection names that is not attached: whether it stays in the backup.
wxString AbsentDriveTooltip(const wxString& label, bool backedUp);
// A folder where such a drive, still backed up, was mounted.
wxString TakenDriveTooltip(const wxString& label);

// The index in ItemIcons() of `icon` with the brand's mark drawn over it; `icon` itself when the
// brand has no mark (or there is no icon).
int WithSubfoldersMark(int icon);

}  // namespace brelloc::conf
