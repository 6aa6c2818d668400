// The options tab's page of mobile network rules: the rule list (server rules greyed and never
// editable) above the selected rule's details. Every edit changes the editor's list at once;
// the options tab stores the list with its save.
//
// Threads: the GUI thread only.
#pragma once

#include <wx/panel.h>

#include <functional>

#include "conf/options/network_rules_editor.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxListCtrl;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

class MobileRulesPanel : public wxPanel {
public:
    // `locked`: the whole page is read-only ("lockusernetworkrules").
    MobileRulesPanel(wxWindow* parent, NetworkRulesEditor& rules, bool locked,
                     std::function<void()> changed);
    // The list again from the editor (after it was loaded or reverted); nothing selected.
    void ShowRules();
    void SetLocked(bool locked);
    // The row selected in the list, -1 without one.
    long Selected() const;
    void Select(long row);

    wxButton* addButton;
    wxButton* removeButton;
    wxListCtrl* list;
    wxTextCtrl* name;
    wxRadioButton* home;
    wxRadioButton* roaming;
    wxRadioButton* anyCarrier;
    wxRadioButton* slow;
    wxRadioButton* fast;
    wxRadioButton* anyBearer;
    wxChoice* backups;
    wxCheckBox* backupWarning;
    wxCheckBox* backupLimit;
    wxStaticText* backupLimitLabel;
    wxSpinCtrl* backupLimitValue;
    wxCheckBox* allowRestores;
    wxCheckBox* restoreWarning;
    wxCheckBox* restoreLimit;
    wxStaticText* restoreLimitLabel;
    wxSpinCtrl* restoreLimitValue;

private:
    void UpdateRow(long row);
    void OnSelectionChanged();
    void EnableDetails(bool enable);
    void ShowRule(long row);
    // The selected rule when the user may change it, else null.
    NetworkRule* Current();
    void OnConnectionKindChanged();
    void OnLimitCheck(wxCheckBox* box, wxSpinCtrl* value, std::int64_t NetworkRule::*limit);
    void OnLimitSpin(wxCheckBox* box, wxSpinCtrl* value, std::int64_t NetworkRule::*limit);
    void Changed();

    NetworkRulesEditor& m_rules;
    bool m_locked;
    std::function<void()> m_changed;
    bool m_showing = false;  // ShowRule setting the controls: their events change nothing
};

}  // namespace brelloc::conf
