// The backup-set editor: the set's name, whether it leaves files out instead of adding them,
// its folders (each row as stored: a folder taken with what is below it, or one left out), and
// its rule rows. OK accepts only a whole set: the name checked first (blank, too long or taken
// names are refused, nothing stored), every rule row valid, a folder at least. What the user
// did not change comes back as it was: the folder rows, the rules, the names per language.
// Read-only, it shows the set and OK is disabled. The editor changes nothing itself: its
// caller queues the set it gives.
//
// Threads: GUI thread only.
#pragma once

#include <optional>
#include <vector>

#include <wx/dialog.h>

#include "service/selection/backup_set.h"

class wxCheckBox;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

class RuleRow;
class SetFolderPanel;

// The editor's page on the brand's help site; empty when the brand names none.
wxString SetEditorHelpAddress();

class SetEditor : public wxDialog {
public:
    // `set` to edit, or none for a new set; `existing` the (guid, name) of the stored sets.
    SetEditor(wxWindow* parent, const std::optional<BackupSet>& set,
              std::vector<std::pair<wxString, wxString>> existing, bool readOnly = false);

    // What OK does: the set when everything is valid (the dialog then ends with wxID_OK),
    // else none with the reason shown in the dialog.
    std::optional<BackupSet> TryAccept();
    const std::optional<BackupSet>& Result() const { return m_result; }
    wxString Problem() const;

    // What a person types and clicks.
    void SetName(const wxString& name) override;
    wxString EnteredName() const;
    void SetExclusion(bool exclusion);
    void AddFolder(const wxString& folder);
    RuleRow* AddRule();
    void RemoveRule(RuleRow* row);
    void RemoveFolder(const wxString& folder);
    std::size_t RuleCount() const { return m_rules.size(); }
    RuleRow* Rule(std::size_t i) const { return m_rules[i]; }
    // The folder rows as stored, in words ("leave out: " before a folder left out).
    wxArrayString FolderTexts() const;
    SetFolderPanel& Folders() { return *m_folders; }

private:
    // The box of a folder in the tree, from the rows.
    int FolderBox(const wxString& path) const;

    BackupSet m_set;
    bool m_readOnly;
    // The folder rows as the set stores them (path, and whether taken with what is below).
    BackupFilesystemEntries m_folderRows;
    BackupFilesystemEntries m_storedRows;
    bool m_isNew;
    std::vector<std::pair<wxString, wxString>> m_existing;
    wxTextCtrl* m_name;
    wxCheckBox* m_exclusion;
    SetFolderPanel* m_folders;
    wxSizer* m_ruleSizer;
    std::vector<RuleRow*> m_rules;
    wxStaticText* m_problem;
    std::optional<BackupSet> m_result;
};

}  // namespace brelloc::conf
