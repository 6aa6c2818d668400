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
// An external drive the selection names that is not attached now has a node whose box switches
// its backup off (asked first: what it holds leaves the backup) or on again. While such a drive
// is backed up, a folder where it was mounted is greyed: a click says it is not available, and
// nothing of it is listed.
//
// Clicks wait for the selection's load and change nothing where the selection cannot be
// changed: a user outside the administrators, a store this user may not write, or an
// administrator's "forcefs"; the boxes are
// drawn greyed then. A file an exclusion set or the default exclusions leave out cannot be
// checked, nor a file of a set an administrator locked unchecked; the tab says why.
//
// Where the pointer rests on a folder, a tooltip says whether it is backed up and whether its
// choice holds for its subfolders too (the brand's mark on its icon says that as well).
//
// Right-clicks offer the folder or file in the desktop's file manager and, where the service may
// reach network shares, adding a share (also the link below the tree), changing its logon and
// removing it: the service checks and keeps the logon (the options' share dialog), and the share
// joins the tree, or leaves it, once the service answered.
//
// Threads: GUI thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <wx/panel.h>
#include <wx/treectrl.h>

#include "conf/files/file_list.h"
#include "conf/files/tree_roots.h"
#include "conf/options/options_model.h"
#include "conf/selection/selection_session.h"

class wxHyperlinkCtrl;
class wxMenu;
class wxStaticText;

namespace brelloc::conf {

class PipeListener;

class FilesPanel : public wxPanel {
public:
    // `roots` are the tree's top folders (default: this machine's, TreeRoots); `send` reaches the
    // service (none: no share can be added or removed).
    FilesPanel(wxWindow* parent, SelectionSession& session, std::vector<wxString> roots = {},
               PipeSender send = {});
    ~FilesPanel() override;

    // The commands of the tree's and the list's context menus.
    enum Command {
        kAddShare = 100,
        kShareLogon = 101,
        kRemoveShare = 102,
        kOpenInFileManager = 200
    };
    // The menu of the tree's `item` (invalid: the space below the folders), of the list's `row`;
    // null when it would offer nothing.
    std::unique_ptr<wxMenu> TreeMenu(const wxTreeItemId& item) const;
    std::unique_ptr<wxMenu> ListMenu(long row) const;
    // Carries out a command of those menus.
    void TreeCommand(const wxTreeItemId& item, int command);
    void ListCommand(long row, int command);
    // The share the service keeps a logon for that `item` stands for; empty for other items.
    wxString ShareOf(const wxTreeItemId& item) const;
    // The item of the stored share `share` (compared as the service compares shares).
    wxTreeItemId FindShare(const wxString& share) const;
    // The share dialog on `share` (empty: a new one); the share joins the tree once the service
    // keeps its logon.
    void AddShare(const wxString& share);
    // Asks the service to forget the share `item` stands for; it leaves the tree once forgotten.
    void RemoveShare(const wxTreeItemId& item);
    // The "Add a network share" link below the tree; null where shares are not offered.
    wxHyperlinkCtrl* ShareLink() const { return m_shareLink; }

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
    // What shows where the pointer rests on `item` (with the option "tooltips"); empty when
    // nothing does.
    wxString NodeTooltip(const wxTreeItemId& item) const;

private:
    class PathData;
    wxString PathOf(const wxTreeItemId& item) const;
    wxTreeItemId AddFolder(const wxTreeItemId& parent, const wxString& path, const wxString& label);
    void RefreshStates(const wxTreeItemId& item);
    BoxState BoxOf(const wxString& path) const;
    int StateOf(const wxString& path) const;
    // A folder's icon, with the brand's mark while its choice holds for what is below it.
    void ShowMark(const wxTreeItemId& item, const wxString& path);
    // The tooltip of the item under `point`, none off an item's icon and label.
    void ShowTipAt(const wxPoint& point);
    int FileStateOf(const ScanFileRow& file, const wxString& path) const;
    // The state a click asked for at `path` or above it, while the worker has not answered.
    std::optional<bool> Pending(const wxString& path) const;
    int Look(int image) const;
    // Whether clicks change nothing now; tells the user why.
    bool Refused();
    void Tell(const wxString& message);
    // `folder`: a folder's files are scanned into the cache as it is checked; a file's row is
    // there already.
    void Toggle(const wxString& path, bool checked, bool folder = true);
    void OnResult(const SelectionResult& result);
    void FillChildren(const wxTreeItemId& item, const std::vector<wxString>& names);
    void AddRoots(const std::vector<TreeRoot>& roots);
    // The external drives the selection names that are not attached, each a node whose box
    // tells whether its backup goes on.
    void AddAbsentDrives();
    void ToggleDrive(const wxTreeItemId& item, const wxString& id);
    // The external drive not attached now, still backed up, whose mount point holds `path`:
    // whatever is there now is not that drive, and is neither listed nor chosen.
    const AbsentDrive* DriveTakenAt(const wxString& path) const;
    const AbsentDrive* AbsentDriveOf(const wxString& id) const;
    // The "Network shares" node and its children made again from the mount table and the
    // service's stored shares.
    void ReloadShares();
    bool SharesOffered() const;
    // With the share link: the tree as high as its rows shown, at most what leaves room for the
    // link below it, so that the link follows the last folder.
    void FitTreeHeight();

    SelectionSession& m_session;
    PipeSender m_send;
    int m_listener = 0;
    wxHyperlinkCtrl* m_shareLink = nullptr;
    wxTreeItemId m_shares;                     // the "Network shares" node, when shown
    std::unique_ptr<PipeListener> m_removals;  // while a share's removal waits for the service
    wxString m_removing;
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
    bool m_tips = false;     // the option "tooltips", as the tab was made
    wxTreeItemId m_tipItem;  // the item whose tooltip shows
};

}  // namespace brelloc::conf
