/*
 * Builds the Sets tab, with the list of sets on the left and the files of the selected set on the
 * right, and turns clicks and keys into requests scheduled on the session. Answers come back
 * through OnResult, which updates counts, files and rows. A row is tied to its set by the guid in
 * m_guids, and the set is looked up afresh in the session whenever it is needed. Ticks change on
 * screen at once and are replaced by the session's state when the rows or files are filled again.
 * Changes are refused for a read-only panel first, then for a lock on the single set.
 */
#include "conf/sets/sets_panel.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "conf/files/brand_text.h"
#include "conf/files/check_images.h"
#include "conf/files/size_text.h"
#include "conf/selection/set_icons.h"
#include "conf/sets/set_editor.h"
#include "conf/sets/set_file_list.h"
#include "conf/sets/set_images.h"
#include "conf/startup/elevation.h"
#include "gui/widgets/alert_box.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

SetsPanel::SetsPanel(wxWindow* parent, SelectionSession& session)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "sets"),
      m_session(session) {
    SetBackgroundColour(*wxWHITE);
    m_split = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxSP_3D | wxSP_LIVE_UPDATE, "splitter");
    m_split->SetMinimumPaneSize(100);
    m_list = new wxListCtrl(m_split, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxLC_REPORT | wxLC_SINGLE_SEL);
    m_list->SetName("setlist");
    // Needed before the first FillRows, since RowImage asks it for the picture of each row.
    m_images = std::make_unique<SetImages>(m_list);
    m_list->AppendColumn("Backup set", wxLIST_FORMAT_LEFT, 190);
    m_list->AppendColumn("Files", wxLIST_FORMAT_RIGHT, 80);
    m_list->AppendColumn("Size", wxLIST_FORMAT_RIGHT, 80);
    // The file list asks the panel for each file's box, so clicks not yet answered and locks are
    // taken into account when it draws.
    m_files = new SetFileList(m_split, [this](const ScanFileRow& file, const wxString& path) {
        return SetFileState(file, path);
    });
    m_split->SplitVertically(m_list, m_files, 360);
    m_totals = new wxStaticText(this, wxID_ANY, TotalsText());
    m_notice = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                "setsnotice");
    // Tested before the rights of the process, so where both apply the notice gives this reason. A
    // blank set is passed because the reason concerns the whole panel.
    if (OptionsSettings::GetForceSets()) {
        m_readOnly = true;
        m_readOnlyReason = SetLockReason(BackupSet(), true, SetChange::Edit);
    } else if (IsProcessUnelevated()) {
        m_readOnly = true;
        m_readOnlyReason =
            "Only an administrator of this computer can change the backup sets. You can see them "
            "here, but not change them.";
    }
    auto* add = new wxButton(this, wxID_ANY, "New set...");
    auto* edit = new wxButton(this, wxID_ANY, "Edit...");
    auto* remove = new wxButton(this, wxID_ANY, "Remove");
    add->SetName("newset");
    edit->SetName("editset");
    remove->SetName("removeset");

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton* button : {add, edit, remove}) {
        buttons->Add(button, 0, wxRIGHT, 6);
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Check the backup sets to back up."), 0, wxALL, 8);
    sizer->Add(m_notice, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    sizer->Add(m_split, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    sizer->Add(buttons, 0, wxALL, 8);
    sizer->Add(m_totals, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    SetSizer(sizer);
    // The edit button stays enabled on a read-only panel, where it opens the editor for viewing.
    add->Enable(!m_readOnly);
    remove->Enable(!m_readOnly);
    if (m_readOnly) {
        edit->SetLabel("View...");
        // Comes after SetSizer, because ShowNotice lays the panel out again to make room for the
        // text.
        ShowNotice(m_readOnlyReason, false);
    } else {
        m_notice->Hide();
    }

    // No row means a new set.
    add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Edit(std::nullopt); });
    edit->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        const long row = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        if (row >= 0) {
            Edit(row);
        }
    });
    remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // With nothing selected the row is -1, which RemoveRow turns down.
        RemoveRow(m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
    });
    m_list->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
        int flags = 0;
        const long row = m_list->HitTest(event.GetPosition(), flags);
        // The row's image holds the check box and the set's icon side by side, so a hit on the
        // image is narrowed down by its x position. A click on the box is not skipped and so does
        // not select the row as well.
        if (row >= 0 && (flags & wxLIST_HITTEST_ONITEMICON) != 0 &&
            OnCheckBox(row, event.GetPosition().x)) {
            ToggleRow(row);
            return;
        }
        event.Skip();
    });
    m_list->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& event) { OnListKey(event); });
    m_list->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK,
                 [this](wxListEvent& event) { ShowMenu(event.GetIndex()); });
    m_list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        // A double click edits the set, but for a system snapshot set, whose parts are not
        // chosen here; a key the list was left (Space, Return) never does.
        const BackupSet* set = SetOf(event.GetIndex());
        if (m_keyPassedOn || wxGetKeyState(WXK_RETURN) || wxGetKeyState(WXK_NUMPAD_ENTER) ||
            set == nullptr || IsSnapshotSet(*set)) {
            return;
        }
        Edit(event.GetIndex());
    });
    m_list->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) { SortBy(event.GetColumn()); });
    // This event can also come from FillRows when it selects the same set again; ShowSetFiles
    // ignores the repeat.
    m_list->Bind(wxEVT_LIST_ITEM_SELECTED,
                 [this](wxListEvent& event) { ShowSetFiles(event.GetIndex()); });
    m_files->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
        int flags = 0;
        const long row = m_files->HitTest(event.GetPosition(), flags);
        // The whole image counts as the box here, unlike in the list of sets.
        if (row >= 0 && (flags & wxLIST_HITTEST_ONITEMICON) != 0) {
            ToggleSetFile(row);
            return;
        }
        event.Skip();
    });
    m_files->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& event) {
        if (FileListToggleKeys().Press(event.GetKeyCode()) == ToggleKeys::Action::Toggle &&
            event.GetIndex() >= 0) {
            ToggleSetFile(event.GetIndex());
            return;
        }
        event.Skip();  // the arrows and the search go on to the list
    });
    m_files->Bind(wxEVT_LIST_COL_CLICK,
                  [this](wxListEvent& event) { SortSetFiles(event.GetColumn()); });
    m_list->Bind(wxEVT_MOTION, [this](wxMouseEvent& event) {
        // Skipped before anything else, so the list gets its mouse movements on the early returns
        // too.
        event.Skip();
        int flags = 0;
        const long row = m_list->HitTest(event.GetPosition(), flags);
        // The tooltip is set once on entering a row, not at each movement within it.
        if (row == m_tipRow) {
            return;
        }
        m_tipRow = row;
        const BackupSet* set = SetOf(row);
        if (set == nullptr || !OptionsSettings::GetTooltips()) {
            m_list->UnsetToolTip();
            return;
        }
        const auto metrics = m_metrics.find(set->guid);
        m_list->SetToolTip(
            SetTooltip(*set, metrics == m_metrics.end() ? nullptr : &metrics->second));
    });
    // The handle is kept for the destructor, which must take the listener off because it holds a
    // pointer to this panel.
    m_listener = m_session.Listen([this](const SelectionResult& result) { OnResult(result); });
    // Shows what the session already holds; results that come later fill the rows again.
    FillRows();
}

SetsPanel::~SetsPanel() {
    m_session.Unlisten(m_listener);
}

wxString SetsPanel::TotalsText() const {
    const SelectionTotals totals = m_session.Totals();
    return wxString::Format("Selected: %s files, %s", CountText(totals.files),
                            SizeText(totals.bytes));
}

long SetsPanel::RowOf(const wxString& guid) const {
    for (std::size_t row = 0; row < m_guids.size(); ++row) {
        if (m_guids[row] == guid) {
            return static_cast<long>(row);
        }
    }
    return -1;
}

// Reads the panel's own record rather than the session, so a click still waiting for its answer
// counts.
bool SetsPanel::RowChecked(long row) const {
    if (row < 0 || row >= static_cast<long>(m_guids.size())) {
        return false;
    }
    const auto it = m_checked.find(m_guids[row]);
    return it != m_checked.end() && it->second;
}

// The pointer leads into the session's own list. Use it at once and do not keep it over anything
// that may change that list, such as a dialog or a stored set.
const BackupSet* SetsPanel::SetOf(long row) const {
    if (row < 0 || row >= static_cast<long>(m_guids.size())) {
        return nullptr;
    }
    for (const BackupSet& set : m_session.Sets()) {
        if (set.guid == m_guids[row]) {
            return &set;
        }
    }
    return nullptr;
}

void SetsPanel::ShowNotice(const wxString& text, bool problem) {
    m_notice->SetForegroundColour(problem ? wxColour(170, 0, 0) : GetForegroundColour());
    m_notice->SetLabel(text);
    // Wrap breaks the label just set, so it must follow SetLabel. The 16 pixels are the sizer's
    // border of 8 on both sides, and the least width of 400 keeps the text readable while the
    // panel has no real size yet.
    m_notice->Wrap(std::max(GetClientSize().x - 16, 400));
    m_notice->Show(!text.empty());
    Layout();
}

// The text comes back with the line breaks that wrapping put in.
wxString SetsPanel::Notice() const {
    return m_notice->IsShown() ? m_notice->GetLabel() : wxString();
}

// True means that the removal was scheduled, not that it is done: the row stays until the
// session's answer fills the list again.
bool SetsPanel::RemoveRow(long row) {
    const BackupSet* set = SetOf(row);
    if (set == nullptr || !m_session.Loaded()) {
        return false;
    }
    if (m_readOnly) {
        ShowNotice(m_readOnlyReason, false);
        return false;
    }
    if (const wxString why = SetLockReason(*set, false, SetChange::Remove); !why.empty()) {
        ShowNotice(why + " It cannot be removed.", true);
        return false;
    }
    // Copied before the question is asked, because events go on while the dialog is open and the
    // session's list may change under the pointer.
    const wxString guid = set->guid;
    if (gui::Ask(this, BrandText(1307, "Remove backup set"),
                 BrandFormat(1308,
                             "Remove the backup set \"%1\"? Its files are no longer backed up by "
                             "it once you save.",
                             {set->name})) != wxID_YES) {
        return false;
    }
    m_session.Schedule(RemoveSetRequest(guid));
    return true;
}

// Flips the tick on screen and asks the session to follow. Nothing changes while the session is
// still loading, on a read-only panel or for a locked set; the last two say why in the notice.
void SetsPanel::ToggleRow(long row) {
    if (row < 0 || row >= static_cast<long>(m_guids.size()) || !m_session.Loaded()) {
        return;
    }
    if (m_readOnly) {
        ShowNotice(m_readOnlyReason, false);
        return;
    }
    if (const BackupSet* set = SetOf(row)) {
        if (const wxString why = SetLockReason(*set, false, SetChange::Check); !why.empty()) {
            ShowNotice(why, true);
            return;
        }
    }
    const wxString& guid = m_guids[row];
    const bool checked = !RowChecked(row);
    // Recorded before any answer comes, so a second quick click flips the new state: unticked,
    // ticked, unticked.
    m_checked[guid] = checked;
    if (const BackupSet* set = SetOf(row)) {
        m_list->SetItemImage(row, RowImage(*set, checked));
    }
    m_session.Schedule(SetCheckedRequest(guid, checked));
}

// Handles the deleting keys first, then the toggle keys, and hands whatever is left to the list.
void SetsPanel::OnListKey(wxListEvent& event) {
    const int code = event.GetKeyCode();
    const long row = event.GetIndex();
    // The list's own handling of the key, if any, follows at once.
    const auto passOn = [this, &event] {
        // An activation the list raises from this key finds the flag set and does not open the
        // editor. CallAfter clears it once the current event has been dealt with.
        m_keyPassedOn = true;
        CallAfter([this] { m_keyPassedOn = false; });
        event.Skip();
    };
    // On a read-only panel no key removes or toggles here; all go to the list.
    if (m_readOnly) {
        passOn();
        return;
    }
    if (code == WXK_DELETE || code == WXK_BACK) {
        SetListToggleKeys().Remember(row >= 0 ? WXK_DELETE : code);
        // Without a row there is nothing to remove, and the key falls through to the list below.
        if (row >= 0) {
            RemoveRow(row);
            return;
        }
    } else if (SetListToggleKeys().Press(code) == ToggleKeys::Action::Toggle && row >= 0) {
        ToggleRow(row);
        return;
    }
    passOn();  // the arrows and the search go on to the list
}

// Rebuilds the whole list from the session: picks the sets to show, sorts them, then writes the
// rows with m_guids in the same order. Row numbers held from before are worthless afterwards.
void SetsPanel::FillRows() {
    const bool showHidden = OptionsSettings::GetShowHiddenSets();
    const bool showAdvanced = OptionsSettings::GetShowAdvancedFeatures();
    std::vector<const BackupSet*> shown;
    for (const BackupSet& set : m_session.Sets()) {
        const auto metrics = m_metrics.find(set.guid);
        if (SetShown(set, metrics == m_metrics.end() ? nullptr : &metrics->second, showHidden,
                     showAdvanced)) {
            shown.push_back(&set);
        }
    }
    // Serves the two number columns. A set without counts sorts as 0, together with the empty
    // ones.
    auto key = [this](const BackupSet* set) {
        const auto metrics = m_metrics.find(set->guid);
        if (metrics == m_metrics.end()) {
            return std::int64_t{0};
        }
        return m_sortColumn == 1 ? metrics->second.selected.files : metrics->second.matching.bytes;
    };
    // Stable, so sets that compare equal keep the session's order. The descending case turns the
    // comparison round instead of negating it, because a negated one would call equal sets smaller
    // than each other, which the sort does not allow.
    std::stable_sort(shown.begin(), shown.end(), [&](const BackupSet* a, const BackupSet* b) {
        if (m_sortColumn == 0) {
            const int order = a->name.CmpNoCase(b->name);
            return m_sortAscending ? order < 0 : order > 0;
        }
        return m_sortAscending ? key(a) < key(b) : key(a) > key(b);
    });
    // The selected set stays selected where it moves to.
    const long selectedRow = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // Must be read before m_guids is cleared, while the row number still fits the old list.
    const wxString selectedGuid =
        selectedRow >= 0 && selectedRow < static_cast<long>(m_guids.size()) ? m_guids[selectedRow]
                                                                            : wxString();
    m_list->Freeze();
    m_list->DeleteAllItems();
    m_guids.clear();
    long row = 0;
    for (const BackupSet* set : shown) {
        m_guids.push_back(set->guid);
        // The session's state takes the place of what clicks had recorded.
        m_checked[set->guid] = set->selected;
        wxString name = set->excluded ? set->name + " (left out)" : set->name;
        if (set->lockRules || set->lockSelection) {
            name += " (set by your administrator)";
        }
        m_list->InsertItem(row, name, RowImage(*set, set->selected));
        ShowRowCounts(row, *set);
        if (set->excluded) {
            m_list->SetItemTextColour(row, *wxRED);
        }
        // A selected set that is no longer shown simply loses its selection.
        if (set->guid == selectedGuid) {
            m_list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                 wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        }
        ++row;
    }
    // The same row may now hold another set, so the next movement over it must work out the
    // tooltip again.
    m_tipRow = -1;
    m_list->Thaw();
}

void SetsPanel::ShowSetFiles(long row) {
    const BackupSet* set = SetOf(row);
    // Choosing the set already on view asks for nothing, which also absorbs the selection FillRows
    // restores.
    if (set == nullptr || !m_session.Loaded() || set->guid == m_files->Set()) {
        return;
    }
    m_filesClicked.clear();
    // An empty result for the new set is shown first, so the old set's files do not stand under it
    // while the request runs, and OnResult can match the answer by guid.
    SelectionResult none;
    none.folder = set->guid;
    none.files = std::make_shared<const std::vector<ScanFileRow>>();
    m_files->ShowSet(none, false);
    m_session.Schedule(SetFileListRequest(set->guid));
}

// Looked up by guid at each call, as the session's sets may have changed since the files were
// listed. Null when no set is on view or it has been removed.
const BackupSet* SetsPanel::ShownSet() const {
    for (const BackupSet& set : m_session.Sets()) {
        if (!m_files->Set().empty() && set.guid == m_files->Set()) {
            return &set;
        }
    }
    return nullptr;
}

// The tick comes from the last listing unless the file was clicked since; SetFileBox then greys it
// or leaves it out. -1 means no box.
int SetsPanel::SetFileState(const ScanFileRow& file, const wxString&) const {
    const BackupSet* set = ShownSet();
    if (set == nullptr) {
        return -1;
    }
    bool checked = file.selected != 0;
    // A file clicked shows its new box until the list comes again.
    if (const auto clicked = m_filesClicked.find(m_files->FilePath(file));
        clicked != m_filesClicked.end()) {
        checked = clicked->second;
    }
    return SetFileBox(*set, checked, m_readOnly);
}

// The counterpart of ToggleRow for a single file, with two more refusals for files that exclusions
// leave out. A file without a box ignores the click silently.
void SetsPanel::ToggleSetFile(long row) {
    const ScanFileRow* file = m_files->Row(row);
    const BackupSet* set = ShownSet();
    if (file == nullptr || set == nullptr || !m_session.Loaded()) {
        return;
    }
    const int state = SetFileState(*file, wxString());
    if (state < 0) {
        return;
    }
    if (m_readOnly) {
        ShowNotice(m_readOnlyReason, false);
        return;
    }
    if (const wxString why = SetLockReason(*set, false, SetChange::Check); !why.empty()) {
        ShowNotice(why, true);
        return;
    }
    const bool checked = state != kChecked;
    // Exclusions stand in the way of ticking alone; unticking such a file goes through.
    if (checked && file->excluded > 0) {
        ShowNotice(file->name + " is left out by an exclusion set.", true);
        return;
    }
    if (checked && file->fileType != 0) {
        ShowNotice(file->name + " is left out by the default exclusions.", true);
        return;
    }
    const wxString path = m_files->FilePath(row);
    // Stored before the refresh, so the repainted row already finds the new state in SetFileState.
    m_filesClicked[path] = checked;
    m_files->RefreshItem(row);
    // A single file goes by its path in the same request as a folder.
    m_session.Schedule(FolderCheckedRequest(path, checked));
}

void SetsPanel::SortSetFiles(int column) {
    // A negative code means the column cannot be sorted; otherwise the lowest bit is the direction
    // flag for the request.
    const int code = m_files->SortCode(column);
    if (code < 0 || m_files->Set().empty()) {
        return;
    }
    m_session.Schedule(SortRequest(m_files->Set(), column, (code & 1) != 0));
    m_files->MarkSorted(column);
}

// Unlike SetFileBox this gives exclusion and snapshot sets a box too, greyed for a read-only panel
// or a locked selection.
int SetsPanel::RowImage(const BackupSet& set, bool checked) {
    const int box = checked ? kChecked : kUnchecked;
    const bool fixed = m_readOnly || set.lockSelection;
    return m_images->Index(fixed ? box + kDisabledCheck : box, SetIconId(set.guid));
}

bool SetsPanel::OnCheckBox(long row, int x) const {
    wxRect image;
    // The mouse position counts from the list's edge, so the image's left edge is taken off. A row
    // without a rectangle counts as a miss.
    return m_list->GetSubItemRect(row, 0, image, wxLIST_RECT_ICON) &&
           m_images->OnCheckBox(x - image.x);
}

void SetsPanel::ShowRowCounts(long row, const BackupSet& set) {
    const auto metrics = m_metrics.find(set.guid);
    // Without counts the cells of a new row stay blank, so a set not yet counted does not look
    // like an empty one.
    if (metrics == m_metrics.end()) {
        return;
    }
    const SetMetrics& m = metrics->second;
    // An exclusion set shows what it matches; others show selected and matching files, such as
    // 1/3.
    m_list->SetItem(row, 1,
                    set.excluded ? CountText(m.matching.files)
                                 : CountText(m.selected.files) + "/" + CountText(m.matching.files));
    m_list->SetItem(row, 2, SizeText(m.matching.bytes));
}

void SetsPanel::SortBy(int column) {
    if (column < 0 || column > 2) {
        return;
    }
    // Worked out before m_sortColumn changes. A click on the column already sorted upwards turns
    // it downwards, the next one upwards again, and another column starts upwards.
    m_sortAscending = !(m_sortColumn == column && m_sortAscending);
    m_sortColumn = column;
    m_list->ShowSortIndicator(column, m_sortAscending);
    FillRows();
}

// Builds the menu without showing it. A row without a set still offers a new one, a snapshot set
// cannot be edited or removed from here, and null means nothing is left to offer, as for a
// snapshot set on a read-only panel.
std::unique_ptr<wxMenu> SetsPanel::RowMenu(long row) const {
    const BackupSet* set = SetOf(row);
    auto menu = std::make_unique<wxMenu>();
    if (!m_readOnly) {
        menu->Append(kNewSet, BrandText(1303, "New set..."));
    }
    if (set != nullptr && !IsSnapshotSet(*set)) {
        menu->Append(kEditSet, m_readOnly ? wxString("View...") : BrandText(1304, "Edit..."));
        if (!m_readOnly && SetLockReason(*set, false, SetChange::Remove).empty()) {
            menu->Append(kRemoveSet, BrandText(1305, "Remove"));
        }
    }
    if (menu->GetMenuItemCount() == 0) {
        return nullptr;
    }
    return menu;
}

void SetsPanel::RowCommand(long row, int command) {
    switch (command) {
        case kNewSet:
            Edit(std::nullopt);
            break;
        case kEditSet:
            Edit(row);
            break;
        case kRemoveSet:
            RemoveRow(row);
            break;
        // A menu closed without a choice ends here.
        default:
            break;
    }
}

void SetsPanel::ShowMenu(long row) {
    std::unique_ptr<wxMenu> menu = RowMenu(row);
    if (menu) {
        RowCommand(row, GetPopupMenuSelectionFromUser(*menu));
    }
}

// Takes the lowest free number: beside "New set 1" and "new set 3" it gives "New set 2". Letter
// case is ignored as in CheckSetName, so the proposal does not collide with a stored name there.
wxString SetsPanel::NewSetName() const {
    for (int n = 1;; ++n) {
        const wxString name = BrandFormat(1306, "New set %1", {wxString::Format("%d", n)});
        const auto& sets = m_session.Sets();
        if (std::none_of(sets.begin(), sets.end(),
                         [&](const BackupSet& set) { return set.name.CmpNoCase(name) == 0; })) {
            return name;
        }
    }
}

// The order matters: the new counts go into m_metrics before FillRows, which reads them to choose,
// sort and write the rows.
void SetsPanel::OnResult(const SelectionResult& result) {
    m_totals->SetLabel(TotalsText());
    // A successful save passes an empty text, which hides an earlier failure. A read-only panel is
    // left out so that its standing reason is not wiped away.
    if (result.kind == RequestKind::SaveSelection && !m_readOnly) {
        // Said where the change was made: the changes stay, checked as they were.
        ShowNotice(result.saved ? wxString()
                                : "Your changes to the backup sets were not saved: " +
                                      result.failure + ". They are kept: press Save to try again.",
                   true);
    }
    // Sets that the result does not name keep the counts they had.
    for (const auto& [guid, metrics] : result.sets) {
        m_metrics[guid] = metrics;
    }
    // A late answer is dropped when its set is no longer on view: after choosing A and then B, the
    // files of A fail the folder test.
    if ((result.kind == RequestKind::RefreshFileList || result.kind == RequestKind::SortFileList) &&
        result.setFiles && result.files && result.folder == m_files->Set()) {
        // Clicks outlive a first page, which would otherwise show old ticks again, and end with
        // the next fuller result.
        if (!result.firstPage) {
            m_filesClicked.clear();
        }
        m_files->ShowSet(result, result.keepOrder || result.kind == RequestKind::SortFileList);
    }
    switch (result.kind) {
        case RequestKind::InitializeModel:
        case RequestKind::AddSet:
        case RequestKind::UpdateSet:
        case RequestKind::RemoveSet:
            FillRows();
            // The sets changed, so their counts are asked for again. The count results below fill
            // the rows without a further request, so this does not go round in circles.
            m_session.Schedule(SetCountRequest());
            break;
        case RequestKind::UpdateSetCount:
        case RequestKind::UpdateFilesSelectedBySets:
            // New counts may show a set hidden while it looked empty, and move rows.
            FillRows();
            break;
        default:
            break;
    }
}

// The editor gets a copy of the set and the (guid, name) pairs that CheckSetName compares, so it
// does not depend on the session's list while it is open. The caller must destroy it.
SetEditor* SetsPanel::MakeEditor(std::optional<long> row) {
    std::optional<BackupSet> set;
    if (row && *row >= 0 && *row < static_cast<long>(m_guids.size())) {
        for (const BackupSet& s : m_session.Sets()) {
            if (s.guid == m_guids[*row]) {
                set = s;
            }
        }
    }
    std::vector<std::pair<wxString, wxString>> existing;
    for (const BackupSet& s : m_session.Sets()) {
        existing.emplace_back(s.guid, s.name);
    }
    // A locked or snapshot set is not turned away but opened for viewing.
    const bool readOnly =
        m_readOnly ||
        (set && (IsSnapshotSet(*set) || !SetLockReason(*set, false, SetChange::Edit).empty()));
    auto* editor = new SetEditor(this, set, std::move(existing), readOnly);
    if (!set) {
        editor->SetName(NewSetName());
    }
    return editor;
}

void SetsPanel::Store(const SetEditor& editor, bool isNew) {
    // An editor without a result stores nothing.
    if (editor.Result()) {
        m_session.PutSet(*editor.Result(), isNew);
    }
}

void SetsPanel::Edit(std::optional<long> row) {
    // A read-only panel refuses a new set, while a stored one still opens for viewing.
    if (!m_session.Loaded() || (!row && m_readOnly)) {
        return;
    }
    SetEditor* editor = MakeEditor(row);
    if (editor->ShowModal() == wxID_OK) {
        Store(*editor, !row.has_value());
    }
    // Frees the editor whichever way it was closed; Store reads its result and so has to come
    // before.
    editor->Destroy();
}

}  // namespace brelloc::conf
