// The Files tab: the folder tree with a check box beside each folder, the files of the folder
// chosen in it with a check box each, and the totals of the selection.
//
// Folders are listed by the selection's worker (a scan of the folder into the scan cache) when
// they are opened or chosen; the tree and the list show what the worker handed back. A check or
// uncheck changes the tab's own copy of the check states at once and queues the change with
// the new state; the totals follow when the worker has applied it.
//
// Threads: GUI thread only.
#pragma once

#include <vector>

#include <wx/panel.h>
#include <wx/treectrl.h>

#include "conf/files/file_list.h"
#include "conf/selection/selection_session.h"

class wxStaticText;

namespace brelloc::conf {

class FilesPanel : public wxPanel {
public:
    // `roots` are the tree's top folders (default: this machine's, TreeRoots).
    FilesPanel(wxWindow* parent, SelectionSession& session, std::vector<wxString> roots = {});
    ~FilesPanel() override;

    // The item of `path` as far as the tree has been opened; invalid when not shown yet.
    wxTreeItemId FindItem(const wxString& path) const;
    // Opens the folders down to `path` and chooses it (its files fill the list).
    void ShowFolder(const wxString& path);
    // A click on the check box of `item`, of the list's `row`.
    void ToggleItem(const wxTreeItemId& item);
    void ToggleFile(long row);

    wxTreeCtrl& Tree() { return *m_tree; }
    FileList& List() { return *m_list; }
    const wxString& ListedFolder() const { return m_list->Folder(); }
    // A click on the header of `column`: the worker sorts the list; false while a sort runs.
    bool SortBy(int column);
    wxString TotalsText() const;

private:
    class PathData;
    wxString PathOf(const wxTreeItemId& item) const;
    wxTreeItemId AddFolder(const wxTreeItemId& parent, const wxString& path, const wxString& label);
    void RefreshStates(const wxTreeItemId& item);
    int StateOf(const wxString& path) const;
    void OnResult(const SelectionResult& result);
    void FillChildren(const wxTreeItemId& item, const std::vector<wxString>& names);

    SelectionSession& m_session;
    int m_listener = 0;
    wxTreeCtrl* m_tree;
    FileList* m_list;
    wxStaticText* m_totals;
    wxString m_pendingShow;
    bool m_sorting = false;
};

}  // namespace brelloc::conf
