#include "conf/sets/set_editor.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/sets/rule_row.h"
#include "conf/sets/set_input.h"
#include "service/db/configuration_schema.h"

namespace brelloc::conf {

SetEditor::SetEditor(wxWindow* parent, const std::optional<BackupSet>& set,
                     std::vector<std::pair<wxString, wxString>> existing)
    : wxDialog(parent, wxID_ANY, set ? "Edit backup set" : "New backup set", wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "seteditor"),
      m_set(set ? *set : BackupSet()),
      m_isNew(!set),
      m_existing(std::move(existing)) {
    if (m_isNew) {
        m_set.guid = NewGuidString();
        m_set.user = true;
        m_set.selected = true;
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(this, wxID_ANY, "Name:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                 6);
    m_name = new wxTextCtrl(this, wxID_ANY, m_set.name, wxDefaultPosition, wxSize(300, -1));
    nameRow->Add(m_name, 1);
    sizer->Add(nameRow, 0, wxEXPAND | wxALL, 10);
    m_exclusion = new wxCheckBox(this, wxID_ANY, "Leave these files out of the backup");
    m_exclusion->SetValue(m_set.excluded);
    sizer->Add(m_exclusion, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    sizer->Add(new wxStaticText(this, wxID_ANY, "Folders:"), 0, wxLEFT | wxRIGHT, 10);
    auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
    m_folders = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(520, 90));
    for (const BackupFilesystemEntry& entry : m_set.paths.GetEntries(1)) {
        if ((entry.flags & kSelMarked) != 0) {
            m_folders->Append(entry.path);
        }
    }
    folderRow->Add(m_folders, 1, wxEXPAND | wxRIGHT, 6);
    auto* folderButtons = new wxBoxSizer(wxVERTICAL);
    auto* add = new wxButton(this, wxID_ANY, "Add...");
    auto* remove = new wxButton(this, wxID_ANY, "Remove");
    folderButtons->Add(add, 0, wxBOTTOM, 4);
    folderButtons->Add(remove);
    folderRow->Add(folderButtons);
    sizer->Add(folderRow, 0, wxEXPAND | wxALL, 10);
    add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        wxDirDialog pick(this, "Choose a folder for the set");
        if (pick.ShowModal() == wxID_OK) {
            AddFolder(pick.GetPath());
        }
    });
    remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_folders->GetSelection() != wxNOT_FOUND) {
            m_folders->Delete(m_folders->GetSelection());
        }
    });

    sizer->Add(new wxStaticText(this, wxID_ANY, "Files that match:"), 0, wxLEFT | wxRIGHT, 10);
    m_ruleSizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_ruleSizer, 0, wxEXPAND | wxALL, 10);
    std::int32_t group = m_set.rules.empty() ? 0 : m_set.rules.front().group;
    for (const BackupSetRule& rule : m_set.rules) {
        AddRule()->ShowRule(rule, rule.group != group);
        group = rule.group;
    }
    auto* addRule = new wxButton(this, wxID_ANY, "Add a rule");
    addRule->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { AddRule(); });
    sizer->Add(addRule, 0, wxLEFT | wxRIGHT, 10);

    m_problem = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_problem->SetForegroundColour(wxColour(170, 0, 0));
    sizer->Add(m_problem, 0, wxALL, 10);
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(sizer);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { TryAccept(); }, wxID_OK);
}

void SetEditor::SetName(const wxString& name) {
    m_name->SetValue(name);
}

void SetEditor::SetExclusion(bool exclusion) {
    m_exclusion->SetValue(exclusion);
}

void SetEditor::AddFolder(const wxString& folder) {
    if (m_folders->FindString(folder, true) == wxNOT_FOUND) {
        m_folders->Append(folder);
    }
}

RuleRow* SetEditor::AddRule() {
    auto* row = new RuleRow(this, m_rules.empty());
    m_rules.push_back(row);
    m_ruleSizer->Add(row, 0, wxBOTTOM, 4);
    Fit();
    Layout();
    return row;
}

wxString SetEditor::Problem() const {
    return m_problem->GetLabel();
}

std::optional<BackupSet> SetEditor::TryAccept() {
    const auto refuse = [this](const wxString& why) {
        m_problem->SetLabel(why);
        Layout();
        return std::nullopt;
    };
    // The name first: nothing is taken from a dialog whose name is refused.
    const wxString problem = CheckSetName(m_name->GetValue(), m_set.guid, m_existing);
    if (!problem.empty()) {
        return refuse(problem);
    }
    if (m_folders->IsEmpty()) {
        return refuse("Add a folder to the set.");
    }
    std::vector<bool> joinedByOr;
    for (const RuleRow* row : m_rules) {
        joinedByOr.push_back(row->JoinedByOr());
    }
    const std::vector<std::int32_t> groups = RuleGroups(joinedByOr);
    std::vector<BackupSetRule> rules;
    for (std::size_t i = 0; i < m_rules.size(); ++i) {
        wxString error;
        std::optional<BackupSetRule> rule = m_rules[i]->Rule(groups[i], error);
        if (!rule) {
            return refuse(wxString::Format("Rule %zu: %s", i + 1, error));
        }
        rules.push_back(std::move(*rule));
    }
    BackupSet set = m_set;
    set.name = wxString(m_name->GetValue()).Trim(true).Trim(false);
    set.excluded = m_exclusion->GetValue();
    set.rules = std::move(rules);
    set.paths = BackupFilesystem(1);
    for (unsigned i = 0; i < m_folders->GetCount(); ++i) {
        set.paths.SetFlags(m_folders->GetString(i), kSelMarked | kSelRecursive);
    }
    m_problem->SetLabel(wxEmptyString);
    m_result = set;
    if (IsModal()) {
        EndModal(wxID_OK);
    } else {
        SetReturnCode(wxID_OK);
    }
    return m_result;
}

}  // namespace brelloc::conf
