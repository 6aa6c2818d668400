// One rule of the set editor: how it joins the rule above ("and" keeps the group, "or" starts
// another), whether it includes or leaves out what it matches, what it tests (extension, size,
// modified or created date, name, folder), how, and the value typed.
//
// Threads: GUI thread only.
#pragma once

#include <optional>

#include <wx/panel.h>

#include "service/selection/backup_set.h"

class wxChoice;
class wxTextCtrl;

namespace brelloc::conf {

class RuleRow : public wxPanel {
public:
    enum Kind { kExtension, kSize, kModified, kCreated, kName, kFolder };

    RuleRow(wxWindow* parent, bool first);
    // Shows `rule` (its group decides the joining word from `joinedByOr`).
    void ShowRule(const BackupSetRule& rule, bool joinedByOr);

    // The rule in `group`, or the reason it cannot be one (in `error`).
    std::optional<BackupSetRule> Rule(std::int32_t group, wxString& error) const;
    bool JoinedByOr() const;

    // For tests and scripts: the controls' values as a person would set them.
    void Set(bool joinedByOr, bool include, Kind kind, int op, const wxString& value);

private:
    void FillOperators();

    wxChoice* m_join;
    wxChoice* m_include;
    wxChoice* m_kind;
    wxChoice* m_operator;
    wxTextCtrl* m_value;
};

}  // namespace brelloc::conf
