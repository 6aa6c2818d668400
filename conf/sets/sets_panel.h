// The Sets tab: the backup sets with a check box each (checked sets are backed up), how many
// files and bytes each matches, and the buttons that add, edit and remove sets. A click queues
// the set's guid with its new state; the counts follow when the worker has applied it.
//
// Threads: GUI thread only.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include <wx/panel.h>

#include "conf/selection/selection_session.h"

class wxButton;
class wxListCtrl;
class wxStaticText;

namespace brelloc::conf {

class SetEditor;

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

    wxListCtrl& List() { return *m_list; }
    bool RowChecked(long row) const;
    wxString TotalsText() const;

private:
    void OnResult(const SelectionResult& result);
    void FillRows();
    void Edit(std::optional<long> row);

    SelectionSession& m_session;
    int m_listener = 0;
    wxListCtrl* m_list;
    wxStaticText* m_totals;
    std::vector<wxString> m_guids;       // by row
    std::map<wxString, bool> m_checked;  // the state last clicked, by guid
    std::map<wxString, SetMetrics> m_metrics;
};

}  // namespace brelloc::conf
