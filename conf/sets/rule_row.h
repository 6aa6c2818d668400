// One rule of the set editor: how it joins the rule above ("and" keeps the group, "or" starts
// another), whether it includes or leaves out what it matches, what it tests (extension, size,
// modified or created date, name, folder), how, and the value typed.
//
// A rule shown is given back as it was stored unless the user changed it, and a changed rule
// keeps each value whose text the user left as shown (a size of 1025 bytes shows as 2 KB and
// stays 1025 bytes). A rule the row cannot edit (an attribute rule) is shown and kept.
//
// Threads: GUI thread only.
#pragma once

#include <optional>

#include <wx/panel.h>

#include "service/selection/backup_set.h"

class wxChoice;
class wxDatePickerCtrl;
class wxSizerItem;
class wxTextCtrl;

namespace brelloc::conf {

class RuleRow : public wxPanel {
public:
    enum Kind { kExtension, kSize, kModified, kCreated, kName, kFolder, kAttributes };
    // The name operators in the order the operator list offers them.
    static constexpr std::int32_t kNameOperators[] = {
        BackupSetRule::kEquals,        BackupSetRule::kNotEquals,  BackupSetRule::kBeginsWith,
        BackupSetRule::kNotBeginsWith, BackupSetRule::kEndsWith,   BackupSetRule::kNotEndsWith,
        BackupSetRule::kContains,      BackupSetRule::kNotContains};

    RuleRow(wxWindow* parent, bool first, bool readOnly = false);
    // Shows `rule` (its group decides the joining word from `joinedByOr`).
    void ShowRule(const BackupSetRule& rule, bool joinedByOr);

    // The rule in `group`, or the reason it cannot be one (in `error`).
    std::optional<BackupSetRule> Rule(std::int32_t group, wxString& error) const;
    bool JoinedByOr() const;
    // The user changed nothing of a rule shown.
    bool Untouched() const { return m_original.has_value() && !m_touched; }

    // For tests and scripts: the controls' values as a person would set them (`value2`: the
    // second date of "between"; `recursive`: a folder rule also matches the folders below).
    void Set(bool joinedByOr, bool include, Kind kind, int op, const wxString& value,
             const wxString& value2 = wxString(), bool recursive = false);
    // The row's remove button: its click reaches the editor with the row as the button's parent.
    wxWindow* RemoveButton() const { return m_remove; }
    // The first row shows no joining word.
    void ShowJoin(bool shown);
    // The texts shown, for tests: the operator's and the value's.
    wxString OperatorText() const;
    wxString ValueText() const;

private:
    std::optional<BackupSetRule> ChangedRule(std::int32_t group, wxString& error) const;
    void FillOperators();
    void Touched() { m_touched = true; }
    // The pickers show the dates the texts hold (today for none, which the texts then take).
    void ShowDates();

    bool m_readOnly;
    wxChoice* m_join;
    wxChoice* m_include;
    wxChoice* m_kind;
    wxChoice* m_operator;
    wxTextCtrl* m_value;
    wxTextCtrl* m_value2;  // the second date of "between"
    // The dates are picked here; the texts above hold them as the rule reads them.
    wxDatePickerCtrl* m_date;
    wxDatePickerCtrl* m_date2;
    wxChoice* m_recursion;
    wxWindow* m_remove;
    wxSizerItem* m_joinGap = nullptr;  // stands for the hidden joining word
    std::optional<BackupSetRule> m_original;
    wxString m_shownValue, m_shownValue2;
    bool m_touched = false;
};

}  // namespace brelloc::conf
