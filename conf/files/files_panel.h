// The Files tab: the folder tree with a check box beside each folder, the files of the folder
// chosen in it with a check box each, and the totals of the selection.
//
// Folders are listed by the selection's worker (a scan of the folder into the scan cache) when
// they are opened or chosen; the tree and the list show what the worker handed back. A box
// shows what the backup takes: a file's whether it is selected (by a set, a checked folder or
// its own check, and left out by no exclusion), a folder's whether all, some or none of the
// files below it are. A click queues the change with the new state and shows that state until
// the worker's answer replaces it.
//
// Clicks wait for the selection's load and change nothing where the selection cannot be
// changed: a user outside the administrators, a store this user may not write, or an
// administrator's "forcefs"; the boxes are
// drawn greyed then. A file an exclusion set or the default exclusions leave out cannot be
// checked, nor a file of a set an administrator locked unchecked; the tab says why.
//
// Threads: GUI thread only.
#pragma once

#include <map>
#include <optional>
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
    // Whether clicks change the selection now.
    bool CanChange() const;
    // The check image (CheckImage) of the list's `row`; -1 outside the rows.
    int FileBox(long row) const;
    // Whether a click waits for the worker's answer.
    bool Waiting() const { return !m_pending.empty(); }
    // The last word to the user on a click that changed nothing; empty when none.
    wxString Message() const;

private:
    class PathData;
    wxString PathOf(const wxTreeItemId& item) const;
    wxTreeItemId AddFolder(const wxTreeItemId& parent, const wxString& path, const wxString& label);
    void RefreshStates(const wxTreeItemId& item);
    int StateOf(const wxString& path) const;
    int FileStateOf(const ScanFileRow& file, const wxString& path) const;
    // The state a click asked for at `path` or above it, while the worker has not answered.
    std::optional<bool> Pending(const wxString& path) const;
    int Look(int image) const;
    // Whether clicks change nothing now; tells the user why.
    bool Refused();
    void Tell(const wxString& message);
    void Toggle(const wxString& path, bool checked);
    void OnResult(const SelectionResult& result);
    void FillChildren(const wxTreeItemId& item, const std::vector<wxString>& names);

    SelectionSession& m_session;
    int m_listener = 0;
    wxTreeCtrl* m_tree;
    FileList* m_list;
    wxStaticText* m_totals;
    wxStaticText* m_message;
    wxTreeItemId m_computer;  // the whole computer's node ("/"); checking it is asked first
    wxString m_pendingShow;
    std::map<wxString, bool> m_pending;  // clicked paths and their new state
    bool m_forced = false;               // "forcefs": an administrator fixed the selection
    bool m_unelevated = false;           // a user without rights: the selection is shown only
    bool m_sorting = false;
};

}  // namespace brelloc::conf
