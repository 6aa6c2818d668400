// The folders of a set in its editor: this computer's folders as a tree with a check box beside
// each (a box shows what the set takes: all of a folder, part of it, or none), and the files
// of the folder chosen as they are on disk now, without boxes (a set takes folders; its rules
// choose among their files). A file's menu shows it in the desktop's file manager. Folders are read
// from disk as they are opened; a file the default exclusions take out, or a link, is not listed.
//
// The panel keeps no selection itself: it asks its owner for each folder's box and tells it of
// each click.
//
// Threads: GUI thread only.
#pragma once

#include <functional>
#include <vector>

#include <wx/panel.h>
#include <wx/treectrl.h>

#include "conf/selection/selection_requests.h"

class wxSplitterWindow;

namespace brelloc::conf {

class FileList;

// The files directly inside `folder` that a set's folder shows, in name order: no folder, no
// link, nothing the default exclusions take out. Empty when it cannot be listed.
std::vector<ScanFileRow> FolderFilesOnDisk(const wxString& folder);

class SetFolderPanel : public wxPanel {
public:
    // The box (CheckImage) of a folder, and a click on one (the new state asked).
    using BoxOf = std::function<int(const wxString& path)>;
    using Clicked = std::function<void(const wxString& path, bool checked)>;

    // `roots` the tree's top folders (none: this computer's, as the Files tab has them).
    SetFolderPanel(wxWindow* parent, BoxOf boxOf, Clicked clicked, bool readOnly,
                   std::vector<wxString> roots = {});

    // Opens the folders down to `path` and chooses it (its files fill the list); false when
    // the tree does not reach it.
    bool ShowFolder(const wxString& path);
    // The item of `path` as far as the tree has been opened; invalid when not shown.
    wxTreeItemId FindItem(const wxString& path);
    // A click on the box of `item`.
    void ToggleItem(const wxTreeItemId& item);
    // Every box drawn again (after a change).
    void RefreshBoxes();

    wxTreeCtrl& Tree() { return *m_tree; }
    FileList& Files() { return *m_files; }
    // A click on the header of the file list's `column`: its rows sorted by it, up, then down.
    void SortFiles(int column);

private:
    class PathData;
    wxString PathOf(const wxTreeItemId& item) const;
    wxTreeItemId AddFolder(const wxTreeItemId& parent, const wxString& path, const wxString& label);
    void FillChildren(const wxTreeItemId& item);
    // The item of `path`: the tree walked down as far as it is open (`open`: opening it).
    wxTreeItemId Walk(const wxString& path, bool open);
    void RefreshBoxes(const wxTreeItemId& item);

    BoxOf m_boxOf;
    Clicked m_clicked;
    bool m_readOnly;
    wxSplitterWindow* m_split;
    wxTreeCtrl* m_tree;
    FileList* m_files;
    FileRows m_rows;  // the chosen folder's files as listed
};

}  // namespace brelloc::conf
