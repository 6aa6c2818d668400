// The file list of the Files tab: one row per file of the folder chosen, read straight from the
// rows the selection's worker handed over (a virtual list: a folder of 100,000 files costs the
// GUI thread only the rows it paints), with a check box beside each name, the file's type with
// its icon, and a sort by any column that the worker carries out.
//
// Threads: GUI thread only.
#pragma once

#include <functional>
#include <map>

#include <wx/listctrl.h>

#include "conf/selection/selection_requests.h"

namespace brelloc::conf {

// `name` in `folder` ("/" between them unless the folder ends in one).
wxString JoinedPath(const wxString& folder, const wxString& name);

class FileList : public wxListCtrl {
public:
    enum Column { kName, kFolder, kSize, kType, kModified };

    // `stateOf` gives the check image (CheckImage) of a file: its row and its path.
    using StateOf = std::function<int(const ScanFileRow& file, const wxString& path)>;
    FileList(wxWindow* parent, StateOf stateOf);

    // Shows `rows`, the files of `folder`: a list just read is in name order (the header arrows
    // go), a `sorted` one in the order last marked.
    void Show(const wxString& folder, FileRows rows, bool sorted = false);
    const wxString& Folder() const { return m_folder; }
    // The row's file, null outside the rows.
    const ScanFileRow* Row(long row) const;
    wxString PathOf(long row) const;

    // The sort the next click on `column`'s header asks for (request 103's value), and the
    // header arrows once it is asked; -1 when the list has no rows to sort.
    int SortCode(int column) const;
    void MarkSorted(int column);

    // The type column's text of an extension ("JPEG image"), from the system's file types.
    wxString TypeName(const wxString& extension);

protected:
    wxString OnGetItemText(long item, long column) const override;
    int OnGetItemImage(long item) const override;
    int OnGetItemColumnImage(long item, long column) const override;

private:
    struct Type {
        wxString name;
    };
    const Type& TypeOf(const wxString& extension) const;
    // The file's icon (its shell item's) in the list's own images.
    int IconOf(const wxString& path) const;

    StateOf m_stateOf;
    wxString m_folder;
    FileRows m_rows;
    int m_sorted[kModified + 1] = {};  // 0 not sorted, 1 up, 2 down
    // Filled as rows are painted: one theme lookup per extension.
    mutable std::map<wxString, Type> m_types;
    mutable std::map<int, int> m_icons;  // shared icon index -> the list's own
};

}  // namespace brelloc::conf
