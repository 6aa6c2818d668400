// The Sets tab: the backup sets with a check box each (checked sets are backed up), how many
// files and bytes each matches, and the buttons that add, edit and remove sets. A click queues
// the set's guid with its new state; the counts follow when the worker has applied it.
//
// An administrator's locks hold here: with "forcesets", or for a user who may not change the
// computer's configuration, the tab only shows (the editor opens read-only); a set's locked
// selection keeps its check, its locked rules open the editor read-only, and a locked set is not
// removed. Removing asks first. A save that failed is said above the list.
//
// Threads: GUI thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <wx/panel.h>

#include "conf/selection/selection_session.h"
#include "conf/sets/set_rows.h"

class wxButton;
class wxListCtrl;
class wxListEvent;
class wxMenu;
class wxSplitterWindow;
class wxStaticText;

namespace brelloc::conf {

class SetEditor;
class SetFileList;
class SetImages;

class SetsPanel : public wxPanel {
public:
    SetsPanel(wxWindow* parent, SelectionSession& session);
    ~SetsPanel() override;

    // The row of the set `guid`; -1 when not shown.
    long RowOf(const wxString& guid) const;
    // A click on the check box of `row`.
    void ToggleRow(long row);
    // The editor for a new set (none) or the set of `row`, not yet shown; the caller shows it.
    SetEditor* MakeEditor(std::optional<long> row);
    // Queues what an accepted editor gives.
    void Store(const SetEditor& editor, bool isNew);
    // Asks, then removes the set of `row`; false when refused or not confirmed.
    bool RemoveRow(long row);

    // The commands of a row's context menu.
    enum Command { kNewSet = 100, kEditSet, kRemoveSet };
    // The menu of `row` (-1: the space below the rows); null when it would offer nothing.
    std::unique_ptr<wxMenu> RowMenu(long row) const;
    // Carries out a command of that menu.
    void RowCommand(long row, int command);

    // Nothing may be changed here.
    bool ReadOnly() const { return m_readOnly; }
    // What the line above the list says (a lock, a failed save); empty when hidden.
    wxString Notice() const;

    wxListCtrl& List() { return *m_list; }
    // The files of the set chosen in the list.
    SetFileList& Files() { return *m_files; }
    // Shows the files of the set of `row` beside the list (as choosing the row does).
    void ShowSetFiles(long row);
    // A click on the check box of the file in `row` of the set's file list.
    void ToggleSetFile(long row);
    bool RowChecked(long row) const;
    // Whether `x` (across the list's window) falls on the check box of `row`, whose picture a
    // click hit.
    bool OnCheckBox(long row, int x) const;
    wxString TotalsText() const;

private:
    void OnResult(const SelectionResult& result);
    // Return, and Space outside the list's search, check the chosen set; Delete and Backspace
    // remove it.
    void OnListKey(wxListEvent& event);
    void FillRows();
    void Edit(std::optional<long> row);
    const BackupSet* SetOf(long row) const;
    // RowMenu at the pointer.
    void ShowMenu(long row);
    // "New set N", the first N no set's name takes.
    wxString NewSetName() const;
    void ShowNotice(const wxString& text, bool problem);
    // Sorts by `column` (0 name, 1 files, 2 size): descending unless it is already ascending.
    void SortBy(int column);
    void ShowRowCounts(long row, const BackupSet& set);
    // The row's picture: its box as checked (greyed where it cannot change) and its icon.
    int RowImage(const BackupSet& set, bool checked);
    // The box of a file of the set shown; -1 (none) for a set whose files are not chosen one
    // by one (an exclusion set, a system-snapshot set).
    int SetFileState(const ScanFileRow& file, const wxString& path) const;
    // The set whose files are listed; null when none.
    const BackupSet* ShownSet() const;
    void SortSetFiles(int column);

    SelectionSession& m_session;
    int m_listener = 0;
    wxSplitterWindow* m_split;
    wxListCtrl* m_list;
    std::unique_ptr<SetImages> m_images;
    SetFileList* m_files;
    std::map<wxString, bool> m_filesClicked;  // a set's file clicked, until its list comes again
    wxStaticText* m_totals;
    wxStaticText* m_notice;
    bool m_readOnly = false;
    wxString m_readOnlyReason;
    std::vector<wxString> m_guids;       // by row
    std::map<wxString, bool> m_checked;  // the state last clicked, by guid
    std::map<wxString, SetMetrics> m_metrics;
    int m_sortColumn = 2;  // largest first until a heading is clicked
    bool m_sortAscending = false;
    long m_tipRow = -1;
    bool m_keyPassedOn = false;  // a key goes on to the list's own handling now
};

}  // namespace brelloc::conf
