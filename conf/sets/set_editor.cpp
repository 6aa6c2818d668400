/*
 * Shows a dialog that edits one backup set: its name, whether it is an exclusion, its folders and
 * its file-matching rules. The constructor copies the set into m_set, which then stays as the
 * baseline. Folder edits go to m_folderRows, while name, exclusion and rules live in their
 * controls until OK. TryAccept checks everything, builds a changed copy of m_set and puts it in
 * m_result. Parts the user left alone are carried over as stored rather than rebuilt, so opening a
 * set and pressing OK does not rewrite its folders or rules.
 */
#include "conf/sets/set_editor.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/files/check_images.h"
#include "conf/sets/rule_row.h"
#include "conf/sets/set_folder_panel.h"
#include "conf/sets/set_input.h"
#include "gui/address/address.h"
#include "service/branding/branding.h"
#include "service/db/configuration_schema.h"
#include "service/selection/selection_hooks.h"

namespace brelloc::conf {

namespace {

// Either flag is enough; a row with neither is shown as a "leave out" row by FolderTexts.
bool TakenWhole(const BackupFilesystemEntry& row) {
    return (row.flags & (kSelMarked | kSelRecursive)) != 0;
}

// Order and length count. Flags are compared only through TakenWhole, so rows that differ in which
// of the two flags is set still match.
bool SameRows(const BackupFilesystemEntries& a, const BackupFilesystemEntries& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const BackupFilesystemEntry& x, const BackupFilesystemEntry& y) {
                          return x.path == y.path && TakenWhole(x) == TakenWhole(y);
                      });
}

}  // namespace

// An empty page text gives an empty address rather than the bare base, and the constructor then
// leaves out the Help button.
wxString SetEditorHelpAddress() {
    const wxString page = Branding::GetText(21156);
    return page.empty() ? wxString() : Branding::GetText(21140) + page;
}

SetEditor::SetEditor(wxWindow* parent, const std::optional<BackupSet>& set,
                     std::vector<std::pair<wxString, wxString>> existing, bool readOnly)
    : wxDialog(parent, wxID_ANY,
               readOnly ? "Backup set"
               : set    ? "Edit backup set"
                        : "New backup set",
               wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
               "seteditor"),
      m_set(set ? *set : BackupSet()),
      m_readOnly(readOnly),
      m_isNew(!set),
      m_existing(std::move(existing)) {
    // A new set needs its guid here, since TryAccept passes it to CheckSetName and copies it into
    // the result.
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
    m_name->SetName("setname");
    nameRow->Add(m_name, 1);
    sizer->Add(nameRow, 0, wxEXPAND | wxALL, 10);
    m_exclusion = new wxCheckBox(this, wxID_ANY, "Leave these files out of the backup");
    m_exclusion->SetValue(m_set.excluded);
    sizer->Add(m_exclusion, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    sizer->Add(new wxStaticText(this, wxID_ANY, "Folders:"), 0, wxLEFT | wxRIGHT, 10);
    // The rows conf.dat holds: as configured (special folders unexpanded) when known.
    m_storedRows = m_set.configuredPaths.GetEntries(2);
    if (m_storedRows.empty()) {
        m_storedRows = m_set.paths.GetEntries(2);
    }
    // m_storedRows stays untouched as the baseline for SameRows; only m_folderRows changes with
    // the ticks. It is filled before the panel exists because the panel's callbacks read it.
    m_folderRows = m_storedRows;
    m_folders = new SetFolderPanel(
        this, [this](const wxString& path) { return FolderBox(path); },
        [this](const wxString& path, bool checked) {
            m_folderRows = ToggleFolderRow(m_folderRows, path, checked);
        },
        m_readOnly);
    m_folders->SetMinSize(FromDIP(wxSize(600, 220)));
    sizer->Add(m_folders, 1, wxEXPAND | wxALL, 10);
    // The tree opens at the set's first folder.
    for (const BackupFilesystemEntry& row : m_set.paths.GetEntries(2)) {
        // Uses the expanded paths, not the configured rows. Rows that are left out are skipped,
        // and so are folders the panel reports it could not show, until one succeeds.
        if (TakenWhole(row) && m_folders->ShowFolder(row.path)) {
            break;
        }
    }

    sizer->Add(new wxStaticText(this, wxID_ANY, "Files that match:"), 0, wxLEFT | wxRIGHT, 10);
    m_ruleSizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_ruleSizer, 0, wxEXPAND | wxALL, 10);
    // Starting from the first rule's own group makes its comparison false, and the empty check
    // keeps front() off an empty list. Each later rule is compared with its neighbour only: groups
    // 1, 1, 2 pass false, false, true to ShowRule.
    std::int32_t group = m_set.rules.empty() ? 0 : m_set.rules.front().group;
    for (const BackupSetRule& rule : m_set.rules) {
        AddRule()->ShowRule(rule, rule.group != group);
        group = rule.group;
    }
    auto* addRule = new wxButton(this, wxID_ANY, "Add a rule");
    addRule->Enable(!m_readOnly);
    // Greyed as the rest: a field that only refuses typing looks as if it took it.
    m_name->Enable(!m_readOnly);
    // A refusal said goes once the name it was about is changed.
    m_name->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
        if (!m_problem->GetLabel().empty()) {
            m_problem->SetLabel(wxEmptyString);
        }
    });
    m_exclusion->Enable(!m_readOnly);
    addRule->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { AddRule(); });
    sizer->Add(addRule, 0, wxLEFT | wxRIGHT, 10);

    m_problem = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_problem->SetForegroundColour(wxColour(170, 0, 0));
    sizer->Add(m_problem, 0, wxALL, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    if (const wxString help = SetEditorHelpAddress(); !help.empty()) {
        auto* helpButton = new wxButton(
            this, wxID_HELP,
            Branding::GetText(20363).empty() ? wxString("Help") : Branding::GetText(20363));
        helpButton->SetName("help");
        helpButton->Bind(wxEVT_BUTTON, [help](wxCommandEvent&) { gui::OpenAddress(help); });
        buttons->Add(helpButton, 0, wxALIGN_CENTER_VERTICAL);
    }
    buttons->AddStretchSpacer();
    buttons->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(sizer);
    if (wxWindow* ok = FindWindow(wxID_OK)) {
        ok->Enable(!m_readOnly);
    }
    // The handler does not skip the event, so the dialog's default OK handling does not run and a
    // refused set keeps the window open.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { TryAccept(); }, wxID_OK);
}

// Called by the folder panel for each box it draws, so the ticks follow m_folderRows and the panel
// needs no copy of its own.
int SetEditor::FolderBox(const wxString& path) const {
    switch (CoverOf(m_folderRows, path)) {
        case FolderCover::Whole:
            return kChecked;
        case FolderCover::Partly:
            return kPartlyChecked;
        default:
            return kUnchecked;
    }
}

wxArrayString SetEditor::FolderTexts() const {
    wxArrayString texts;
    for (const BackupFilesystemEntry& row : m_folderRows) {
        texts.Add(TakenWhole(row) ? row.path : "leave out: " + row.path);
    }
    return texts;
}

void SetEditor::SetName(const wxString& name) {
    // SetValue sends wxEVT_TEXT, so a name set from code clears a shown refusal just as typing
    // does.
    m_name->SetValue(name);
}

wxString SetEditor::EnteredName() const {
    return m_name->GetValue();
}

void SetEditor::SetExclusion(bool exclusion) {
    m_exclusion->SetValue(exclusion);
}

void SetEditor::AddFolder(const wxString& folder) {
    m_folderRows = ToggleFolderRow(m_folderRows, folder, true);
    // The change did not come from a click in the tree, so the boxes have to be told to read the
    // rows again.
    m_folders->RefreshBoxes();
}

void SetEditor::RemoveFolder(const wxString& folder) {
    m_folderRows = ToggleFolderRow(m_folderRows, folder, false);
    m_folders->RefreshBoxes();
}

RuleRow* SetEditor::AddRule() {
    // Emptiness is read before the push, so only a row added to an empty list is told it is the
    // first.
    auto* row = new RuleRow(this, m_rules.empty(), m_readOnly);
    m_rules.push_back(row);
    m_ruleSizer->Add(row, 0, wxBOTTOM, 4);
    row->RemoveButton()->Bind(wxEVT_BUTTON, [this, row](wxCommandEvent&) {
        // After the click's own handling: the button goes with its row.
        CallAfter([this, row] { RemoveRule(row); });
    });
    Fit();
    Layout();
    return row;
}

void SetEditor::RemoveRule(RuleRow* row) {
    const auto it = std::find(m_rules.begin(), m_rules.end(), row);
    // Removal is queued, so two quick clicks can ask for the same row twice. The second call finds
    // no match and stops before touching the destroyed row.
    if (it == m_rules.end() || m_readOnly) {
        return;
    }
    // The pointer leaves m_rules before Destroy, or TryAccept would later read a deleted window.
    m_rules.erase(it);
    m_ruleSizer->Detach(row);
    row->Destroy();
    if (!m_rules.empty()) {
        // The row that moves up to first place has nothing before it to be joined to.
        m_rules.front()->ShowJoin(false);
    }
    Layout();
    Fit();
}

wxString SetEditor::Problem() const {
    return m_problem->GetLabel();
}

// Returns the finished set, or nullopt with the reason in m_problem. A refusal leaves m_set and
// m_result as they were, because all edits go to a local copy.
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
    // OK is greyed in this mode, but TryAccept can also be called directly.
    if (m_readOnly) {
        return refuse("This set cannot be changed.");
    }
    // none_of is true for an empty list, so no rows and only left-out rows are both refused,
    // unless the set has components.
    if (std::none_of(m_folderRows.begin(), m_folderRows.end(), TakenWhole) &&
        m_set.components.GetEntries(3).empty()) {
        return refuse("Add a folder to the set.");
    }
    BackupSet set = m_set;
    // Rules the user left alone stay exactly as stored, group numbers included.
    const bool rulesKept = m_rules.size() == m_set.rules.size() &&
                           std::all_of(m_rules.begin(), m_rules.end(),
                                       [](const RuleRow* row) { return row->Untouched(); });
    if (!rulesKept) {
        std::vector<bool> joinedByOr;
        for (const RuleRow* row : m_rules) {
            joinedByOr.push_back(row->JoinedByOr());
        }
        // The loop below indexes groups by row, so it relies on one number per row, in the same
        // order.
        const std::vector<std::int32_t> groups = RuleGroups(joinedByOr);
        std::vector<BackupSetRule> rules;
        for (std::size_t i = 0; i < m_rules.size(); ++i) {
            wxString error;
            std::optional<BackupSetRule> rule = m_rules[i]->Rule(groups[i], error);
            if (!rule) {
                // Rows are counted from 1 for the user, so a fault at i = 0 reads "Rule 1".
                return refuse(wxString::Format("Rule %zu: %s", i + 1, error));
            }
            rules.push_back(std::move(*rule));
        }
        set.rules = std::move(rules);
    }
    // Trimmed at both ends before comparing, so " Docs " against a stored "Docs" counts as
    // unchanged and keeps the localized names.
    const wxString name = wxString(m_name->GetValue()).Trim(true).Trim(false);
    if (name != m_set.name) {
        // A name of the user's own replaces the names per language.
        set.name = name;
        set.localizedNames.clear();
    }
    set.excluded = m_exclusion->GetValue();
    // When the rows match, both configuredPaths and paths stay as they came. Otherwise both are
    // replaced together, so they describe the same folders.
    if (!SameRows(m_folderRows, m_storedRows)) {
        // The rows as typed, stored as they are; the model counts them expanded.
        set.configuredPaths = BackupFilesystem(m_folderRows);
        BackupFilesystemEntries expanded;
        for (const BackupFilesystemEntry& row : m_folderRows) {
            // One such row can become several paths, each with the row's flags, or none at all if
            // the expansion yields nothing. Other rows pass through in their original order.
            if (row.path.StartsWith("%")) {
                for (const wxString& path :
                     KeepUserScopedPaths(ExpandSelectionPath(row.path, nullptr))) {
                    expanded.push_back({path, row.flags});
                }
            } else {
                expanded.push_back(row);
            }
        }
        set.paths = BackupFilesystem(expanded);
    }
    m_problem->SetLabel(wxEmptyString);
    m_result = set;
    // EndModal is only valid while ShowModal is running; otherwise just the return code is set and
    // the window is not closed here.
    if (IsModal()) {
        EndModal(wxID_OK);
    } else {
        SetReturnCode(wxID_OK);
    }
    return m_result;
}

}  // namespace brelloc::conf
