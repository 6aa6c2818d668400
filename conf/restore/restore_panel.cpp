/*
 * Lets the user browse what was backed up, choose files, folders or single versions, and have them
 * restored or verified. Catalog reads go through Post as rounds: one function runs with the
 * catalog on the worker, and the function it returns changes the window. ListFolder and OnSearch
 * read rows, ShowRows and ExtendRows put them into m_rows, and the virtual list draws from there.
 * m_viewTime, m_searchShown and m_listing say which view is wanted now, so an answer that comes
 * too late is recognised and dropped. Choices gather in m_chosen by path and outlive a change of
 * view. A restore passes the mobile rule, the sign-in, the plan and its questions, in that order,
 * before it is queued and the service is told.
 */
#include "conf/restore/restore_panel.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/control.h>
#include <wx/dateevt.h>
#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/utils.h>

#include "conf/options/error_dialog.h"
#include "conf/restore/backup_times.h"
#include "conf/restore/date_combo.h"
#include "conf/restore/restore_progress.h"
#include "conf/restore/system_state_wizard.h"
#include "conf/restore/verify_dialog.h"
#include "conf/shellitems/item_look.h"
#include "conf/wizard/network_token.h"
#include "gui/columns/list_columns.h"
#include "gui/format/display_format.h"
#include "gui/widgets/alert_box.h"
#include "platform/filesystem.h"
#include "platform/sharedlibrary.h"
#include "platform/volumes.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

// Limit handed to SearchVersions for one search. The message after a search counts the rows that
// came back.
constexpr std::size_t kSearchLimit = 1000;
// A folder's first files, shown before the versions of the others are read: more than a list
// shows at once.
constexpr std::size_t kFirstFiles = 200;
// The tree's share of the width the tab starts with, and the least it gets.
constexpr double kTreeShare = 0.4;
constexpr int kTreeMinimum = 280;
// Names under which the constructor loads the column widths and the destructor saves them. Under a
// changed name, widths stored before would no longer be found.
const char* const kFileColumnsSetting = "restorefilecolumns";
const char* const kVersionColumnsSetting = "restoreversioncolumns";

// The values are also the list's column indexes, so their order must stay that of the AppendColumn
// calls on m_files. RowBefore and RowText switch on them, and OnColumnClick and FillFileList use
// the first and last ones as bounds.
enum Column { kName, kSize, kModified, kBackedUp };

// The file list asks the panel for what it draws: a folder of 100,000 files makes no row objects
// in the control, so neither showing nor leaving it holds the window.
class FileListCtrl : public wxListCtrl {
public:
    // With wxLC_VIRTUAL the control stores no rows: it calls the overrides below for the lines it
    // needs, and SetItemCount tells it how many there are.
    FileListCtrl(wxWindow* parent, const RestorePanel& panel)
        : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                     wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VIRTUAL, wxDefaultValidator, "listCtrl"),
          m_panel(panel) {}
    // The text is made anew at each request, so a path is cut to the width the column has at that
    // moment and shows more of itself once the column is widened.
    wxString OnGetItemText(long item, long column) const override {
        wxString text = m_panel.RowText(item, column);
        if (column == 0 && m_panel.ShowsPaths()) {
            // A whole path is cut in its middle: the file's own name stays in view.
            wxClientDC dc(const_cast<FileListCtrl*>(this));
            // The text has to be measured in the list's own font, or the cut would not fit what is
            // drawn. A column of 200 pixels leaves 160 for the path; one narrower than the margin
            // would give a negative width, so at least 1 is passed.
            dc.SetFont(GetFont());
            text = wxControl::Ellipsize(text, dc, wxELLIPSIZE_MIDDLE,
                                        std::max(GetColumnWidth(0) - kNameMargin, 1));
        }
        return text;
    }
    // The box shows what m_chosen holds, not a state kept in the control. A path ticked in one
    // listing is therefore ticked again in a later listing or search that contains it.
    bool OnGetItemIsChecked(long item) const override { return m_panel.RowChosen(item); }
    // The index of the image in the shared icon list; -1 draws none, which covers an index outside
    // the rows held now.
    int OnGetItemImage(long item) const override {
        const std::vector<RestorePanel::Row>& rows = m_panel.Rows();
        if (item < 0 || static_cast<std::size_t>(item) >= rows.size()) {
            return -1;
        }
        const RestorePanel::Row& row = rows[static_cast<std::size_t>(item)];
        return ItemLookOf(row.path, row.folder ? ItemKind::Folder : ItemKind::StoredFile).icon;
    }

private:
    static constexpr int kNameMargin = 40;  // the row's box and the column's padding
    const RestorePanel& m_panel;
};

// What a tree item knows beyond its label. The tree control owns this object and deletes it with
// the item, so work that ends later copies the path out instead of keeping the pointer.
class FolderData : public wxTreeItemData {
public:
    FolderData(wxString path, int openIcon) : path(std::move(path)), openIcon(openIcon) {}
    wxString path;
    // Set once an expansion has read the subfolders. Items that ListFolder or OpenFolder put under
    // a folder do not set it, so expanding that folder still reads the full set.
    bool loaded = false;
    int openIcon;  // set on the item when it first opens; -1 once set
};

// A folder's item, with its shell item's icon. Each icon set on an item measures it again with
// a drawing context of its own (a millisecond and more for each of 1,000 subfolders): the
// closed icon comes with the item, the open one when the folder first opens.
wxTreeItemId AddFolderItem(wxTreeCtrl& tree, const wxTreeItemId& parent, const wxString& name,
                           const wxString& path) {
    const ItemLook look = ItemLookOf(path, ItemKind::Folder);
    // Where the open and the closed icon are the same, -1 is stored from the start and
    // OnTreeExpanding has nothing to set.
    auto* data = new FolderData(path, look.openIcon == look.icon ? -1 : look.openIcon);
    const wxTreeItemId item = parent.IsOk() ? tree.AppendItem(parent, name, look.icon, -1, data)
                                            : tree.AddRoot(name, look.icon, -1, data);
    // The item can be expanded before anything is known of its subfolders, because the expansion
    // is what reads them. FillChildren takes the button away again when none turn up.
    tree.SetItemHasChildren(item, true);
    return item;
}

// Takes seconds since 1970 and writes them in the local time zone, the default of
// wxDateTime::Format.
wxString Moment(std::int64_t seconds) {
    // Seconds too: two backups of one minute are two versions.
    return wxDateTime(static_cast<time_t>(seconds)).Format("%Y-%m-%d %H:%M:%S");
}

// The account's name for the sign-in form. The service keeps it sealed for itself; where this
// user cannot unseal it the form starts empty, without an error box.
wxString AccountName() {
    wxLogNull quiet;
    return StateSettings::GetUsername();
}

// "/home/a.txt" gives "a.txt". The root "/" has nothing after its last slash and comes back whole,
// so its label is not empty.
wxString LastName(const wxString& path) {
    const wxString name = path.AfterLast('/');
    return name.empty() ? path : name;
}

}  // namespace

// Builds the controls first, binds the handlers next and asks for the backup times last, so that
// the answer finds each widget it fills.
RestorePanel::RestorePanel(wxWindow* parent, Sender send)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "restore"),
      m_send(std::move(send)) {
    SetBackgroundColour(*wxWHITE);
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(new wxStaticText(this, wxID_ANY, "Search:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    m_search = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(160, -1),
                              wxTE_PROCESS_ENTER);
    top->Add(m_search, 1, wxALIGN_CENTER_VERTICAL);
    m_searchButton = new wxButton(this, wxID_ANY, "Search");
    top->Add(m_searchButton, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    // wxRB_GROUP starts a new group and the radio button made next joins it. The restore target
    // pair further down starts its own group, so the two choices do not switch each other off.
    m_latest = new wxRadioButton(this, wxID_ANY, "Latest versions", wxDefaultPosition,
                                 wxDefaultSize, wxRB_GROUP);
    m_byDate = new wxRadioButton(this, wxID_ANY, "Backup of");
    m_latest->SetValue(true);
    top->Add(m_latest, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 12);
    top->Add(m_byDate, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    m_date = new DateCombo(this, wxID_ANY);
    m_time = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(110, -1), 0, nullptr, 0,
                          wxDefaultValidator, "comboBox");
    // Matches the "Latest versions" start; OnViewMode enables both when a backup date is wanted.
    m_date->Disable();
    m_time->Disable();
    top->Add(m_date, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    top->Add(m_time, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);

    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxSP_LIVE_UPDATE | wxSP_3D, "splitter");
    splitter->SetMinimumPaneSize(100);
    m_tree = new wxTreeCtrl(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTR_HAS_BUTTONS | wxTR_SINGLE | wxTR_LINES_AT_ROOT);
    auto* right = new wxSplitterWindow(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                       wxSP_LIVE_UPDATE | wxSP_3D);
    right->SetMinimumPaneSize(60);
    // SetImageList, unlike AssignImageList, leaves the ownership of the images with the caller.
    // That is needed here, as the tree and the file list both use ItemIcons().
    m_tree->SetImageList(ItemIcons());
    m_files = new FileListCtrl(right, *this);
    m_files->SetImageList(ItemIcons(), wxIMAGE_LIST_SMALL);
    m_files->EnableCheckBoxes();
    m_files->AppendColumn("Name", wxLIST_FORMAT_LEFT, 200);
    m_files->AppendColumn("Size", wxLIST_FORMAT_RIGHT, 70);
    m_files->AppendColumn("Modified", wxLIST_FORMAT_LEFT, 150);
    m_files->AppendColumn("Backed up", wxLIST_FORMAT_LEFT, 150);
    m_versionList = new wxListCtrl(right, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "versions");
    m_versionList->AppendColumn("Version backed up", wxLIST_FORMAT_LEFT, 150);
    m_versionList->AppendColumn("Size", wxLIST_FORMAT_RIGHT, 80);
    m_versionList->AppendColumn("Modified", wxLIST_FORMAT_LEFT, 150);
    // A negative position counts from the bottom edge: the version list starts 130 pixels high.
    // The gravity of 1.0 then gives height gained later to the file list above it.
    right->SplitHorizontally(m_files, m_versionList, -130);
    right->SetSashGravity(1.0);
    // Has to follow the AppendColumn calls, since the widths are applied to columns that exist.
    gui::LoadColumnWidths(m_files, kFileColumnsSetting);
    gui::LoadColumnWidths(m_versionList, kVersionColumnsSetting);
    splitter->SplitVertically(m_tree, right, kTreeMinimum);
    // Deep folders need room: the tree starts with a share of the tab's first real width, and
    // the list takes what the window gains later.
    splitter->Bind(wxEVT_SIZE, [splitter, placed = false](wxSizeEvent& event) mutable {
        // Skipping the event leaves the splitter's own handling of the new size in place; without
        // it the panes would not follow the window.
        event.Skip();
        const int width = event.GetSize().x;
        // Waits for a width above 560, then acts once, so a sash the user has moved is left alone.
        // At 1000 pixels the tree gets 400; at 600 its share would be 240, so the minimum of 280
        // holds.
        if (!placed && width > 2 * kTreeMinimum) {
            placed = true;
            splitter->SetSashPosition(std::max(kTreeMinimum, static_cast<int>(width * kTreeShare)));
        }
    });

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    auto* where = new wxBoxSizer(wxVERTICAL);
    m_origin = new wxRadioButton(this, wxID_ANY, "Restore to where they came from",
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_elsewhere = new wxRadioButton(this, wxID_ANY, "Restore into this folder:");
    m_origin->SetValue(true);
    where->Add(m_origin, 0, wxBOTTOM, 2);
    auto* targetRow = new wxBoxSizer(wxHORIZONTAL);
    targetRow->Add(m_elsewhere, 0, wxALIGN_CENTER_VERTICAL);
    m_target = new wxTextCtrl(this, wxID_ANY);
    m_target->Disable();
    targetRow->Add(m_target, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    m_browse = new wxButton(this, wxID_ANY, "Browse...");
    m_browse->Disable();
    targetRow->Add(m_browse, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    where->Add(targetRow, 0, wxEXPAND);
    bottom->Add(where, 1, wxEXPAND);
    auto* act = new wxBoxSizer(wxVERTICAL);
    m_overwrite = new wxCheckBox(this, wxID_ANY, "Replace existing files");
    m_restore = new wxButton(this, wxID_ANY, "Restore");
    act->Add(m_overwrite, 0, wxBOTTOM, 4);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_restore, 0);
    // Only when the service keeps the hashes taken at backup time.
    if (OptionsSettings::GetSaveBackupTimeHashes()) {
        m_verify = new wxButton(this, wxID_ANY, "&Verify...");
        buttons->Add(m_verify, 0, wxLEFT, 4);
        m_verify->Bind(wxEVT_BUTTON, &RestorePanel::OnVerify, this);
    }
    m_systemState = new wxButton(this, wxID_ANY, "&System state...");
    buttons->Add(m_systemState, 0, wxLEFT, 4);
    m_systemState->Bind(wxEVT_BUTTON, &RestorePanel::OnSystemState, this);
    act->Add(buttons, 0, wxALIGN_RIGHT);
    bottom->Add(act, 0, wxLEFT | wxALIGN_BOTTOM, 12);

    m_message = new wxStaticText(this, wxID_ANY, "Reading what was backed up...");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(top, 0, wxEXPAND | wxALL, 6);
    sizer->Add(splitter, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
    sizer->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
    sizer->Add(bottom, 0, wxEXPAND | wxALL, 6);
    SetSizer(sizer);

    m_search->Bind(wxEVT_TEXT_ENTER, &RestorePanel::OnSearch, this);
    m_searchButton->Bind(wxEVT_BUTTON, &RestorePanel::OnSearch, this);
    m_latest->Bind(wxEVT_RADIOBUTTON, &RestorePanel::OnViewMode, this);
    m_byDate->Bind(wxEVT_RADIOBUTTON, &RestorePanel::OnViewMode, this);
    m_date->Bind(wxEVT_DATE_CHANGED, &RestorePanel::OnDateChanged, this);
    // Closing the calendar counts as a changed date: the times are filled again and the last one
    // of the day is selected.
    m_date->Bind(wxEVT_DATEPICKER_CLOSEUP, [this](wxCommandEvent&) { FillTimes(false); });
    m_time->Bind(wxEVT_CHOICE, &RestorePanel::OnTimeChosen, this);
    m_tree->Bind(wxEVT_TREE_ITEM_EXPANDING, &RestorePanel::OnTreeExpanding, this);
    m_tree->Bind(wxEVT_TREE_SEL_CHANGED, &RestorePanel::OnTreeSelected, this);
    m_files->Bind(wxEVT_LIST_ITEM_SELECTED, &RestorePanel::OnRowSelected, this);
    m_files->Bind(wxEVT_LIST_ITEM_ACTIVATED, &RestorePanel::OnRowActivated, this);
    m_files->Bind(wxEVT_LIST_ITEM_CHECKED, &RestorePanel::OnRowChecked, this);
    m_files->Bind(wxEVT_LIST_COL_CLICK, &RestorePanel::OnColumnClick, this);
    // Ticking and unticking share one handler, which tells them apart by the event's type.
    m_files->Bind(wxEVT_LIST_ITEM_UNCHECKED, &RestorePanel::OnRowChecked, this);
    m_versionList->Bind(wxEVT_LIST_ITEM_SELECTED, &RestorePanel::OnVersionSelected, this);
    m_origin->Bind(wxEVT_RADIOBUTTON, &RestorePanel::OnTargetMode, this);
    m_elsewhere->Bind(wxEVT_RADIOBUTTON, &RestorePanel::OnTargetMode, this);
    m_browse->Bind(wxEVT_BUTTON, &RestorePanel::OnBrowse, this);
    m_restore->Bind(wxEVT_BUTTON, &RestorePanel::OnRestore, this);

    // The binding is on the application object, which outlives this panel, so the destructor has
    // to undo it.
    wxTheApp->Bind(wxEVT_PIPE_MESSAGE, &RestorePanel::OnPipeMessage, this);
    ReloadTimes();
}

// The order matters. The widths are read while the lists still exist, the pipe handler goes before
// the worker stops so that no message posts another round, and the worker stops before the catalog
// its rounds use is released.
RestorePanel::~RestorePanel() {
    gui::SaveColumnWidths(m_files, kFileColumnsSetting);
    gui::SaveColumnWidths(m_versionList, kVersionColumnsSetting);
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &RestorePanel::OnPipeMessage, this);
    m_worker.Stop();
    // Destroys the window disabler if a verification dialog still holds one, which enables the
    // program's other windows again. The dialog's own destroy handler then finds its weak pointer
    // expired and does nothing.
    m_verifyModal.reset();
    m_catalog.reset();
}

// `read` gets the catalog and returns the step to run on the window, or nullptr when there is
// none. Controls belong in that returned step alone, with what it needs captured by value. Rounds
// have to run in the order they are posted: ListFolder's second one reads what its first one left.
void RestorePanel::Post(std::function<std::function<void()>(RestoreCatalog&)> read) {
    gui::PostRound(m_worker, *this, m_catalog, m_pending, std::move(read));
}

// Runs from the constructor and again after each finished backup. The flag and the times are read
// in one round, after the same reopening, so they describe the same catalog.
void RestorePanel::ReloadTimes() {
    Post([this](RestoreCatalog& catalog) -> std::function<void()> {
        // A backup may have moved the service to another manifest copy: open it afresh.
        catalog.Reopen();
        const bool has = catalog.HasBackups();
        std::vector<std::int64_t> times = catalog.BackupTimes();
        return [this, times = std::move(times), has]() mutable {
            OnTimesLoaded(std::move(times), has);
        };
    });
}

void RestorePanel::OnPipeMessage(wxPipeMessageEvent& event) {
    // Other handlers bound on the application need the message too, so it is passed on even when
    // it is used here.
    event.Skip();
    const pipe::PipeMessage* m = event.GetMessage();
    if (m != nullptr && m->id == pipe::PipeMessageId::QM_FINISH_BACKUP) {
        ReloadTimes();
    }
}

void RestorePanel::SetMessage(const wxString& text) {
    m_message->SetLabel(text);
    // The new text may need another size than the old one, so the sizers place the controls again.
    Layout();
}

wxString RestorePanel::Message() const {
    return m_message->GetLabel();
}

// The dialog is remembered by its id, not by a pointer, because it can be closed and destroyed at
// any time. The look-up then gives null, and the cast gives null as well should the id belong to
// another kind of window.
RestoreProgressDialog* RestorePanel::Progress() const {
    return m_progressId == wxID_NONE
               ? nullptr
               : dynamic_cast<RestoreProgressDialog*>(wxWindow::FindWindowById(m_progressId));
}

// Takes in the times of the first load and of the reload after each backup. Without backups it
// leaves a message and builds neither the date range nor the tree.
void RestorePanel::OnTimesLoaded(std::vector<std::int64_t> times, bool hasBackups) {
    m_times = std::move(times);
    m_hasBackups = hasBackups;
    if (!m_hasBackups) {
        SetMessage("Nothing has been backed up yet.");
        return;
    }
    const std::size_t points = BackupPoints(m_times).size();
    SetMessage(wxString::Format(
        points == 1 ? "%zu point in time to restore from." : "%zu points in time to restore from.",
        points));
    // front() and back() need at least one time whenever hasBackups is true, with the oldest first
    // and the newest last.
    m_date->SetRange(wxDateTime(static_cast<time_t>(m_times.front())),
                     wxDateTime(static_cast<time_t>(m_times.back())));
    m_date->SetDate(wxDateTime(static_cast<time_t>(m_times.back())));
    // The date now stands on the newest backup's day. The time being viewed stays selected if it
    // is one of that day's points; otherwise the day's last point is taken.
    FillTimes(true);
    // The root is made by the first load only. Later loads repeat the search or the folder on
    // show, so that a new backup's versions appear.
    if (!m_tree->GetRootItem().IsOk()) {
        const wxTreeItemId root = AddFolderItem(*m_tree, wxTreeItemId(), "/", "/");
        // The first item may come selected already, without a selection event.
        m_tree->SelectItem(root);
        // ListFolder sets m_folder, so if it is still empty here no selection event has listed the
        // root and it has to be done directly.
        if (m_folder.empty()) {
            ListFolder("/");
        }
    } else if (!m_searchShown.empty()) {
        wxCommandEvent none;
        OnSearch(none);
    } else if (!m_folder.empty()) {
        ListFolder(m_folder);
    }
}

void RestorePanel::OnDateChanged(wxDateEvent&) {
    FillTimes(false);
}

// Fills the time choice with the backup points of the chosen day. With keepSelection the viewed
// time stays selected where the day has it; otherwise the last point is selected.
void RestorePanel::FillTimes(bool keepSelection) {
    const wxDateTime day = m_date->GetDate();
    m_time->Clear();
    if (!day.IsValid()) {
        return;
    }
    const std::vector<std::int64_t> points =
        BackupPointsOfDay(m_times, static_cast<std::int64_t>(day.GetTicks()));
    int selected = -1;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The label shows the time of day alone, so the full number of seconds travels along as
        // client data for OnTimeChosen. The control owns these objects and deletes them when it is
        // cleared.
        m_time->Append(
            wxDateTime(static_cast<time_t>(points[i])).Format("%H:%M:%S"),
            new wxStringClientData(wxString::Format("%lld", static_cast<long long>(points[i]))));
        if (points[i] == m_viewTime) {
            selected = static_cast<int>(i);
        }
    }
    // With three points and no selection to keep this gives index 2, the latest. A day without
    // points gives -1: nothing is selected and the view's time stays as it was.
    if (!keepSelection || selected < 0) {
        selected = static_cast<int>(points.size()) - 1;
    }
    if (selected >= 0) {
        m_time->SetSelection(selected);
        // SetSelection sends no event, so the handler is called by hand; without that the list
        // would go on showing the time chosen before.
        if (m_byDate->GetValue()) {
            wxCommandEvent none;
            OnTimeChosen(none);
        }
    }
}

// Does nothing in the "Latest versions" mode, where the time choice may be filled but does not
// count.
void RestorePanel::OnTimeChosen(wxCommandEvent&) {
    const int at = m_time->GetSelection();
    if (at == wxNOT_FOUND || !m_byDate->GetValue()) {
        return;
    }
    long long time = 0;
    // Reads back the seconds that FillTimes stored as text with the entry.
    static_cast<wxStringClientData*>(m_time->GetClientObject(at))->GetData().ToLongLong(&time);
    SetViewTime(time);
}

// Going to a date takes over the time already selected in the choice, if there is one; going back
// to the latest versions drops it through kLatest.
void RestorePanel::OnViewMode(wxCommandEvent&) {
    const bool byDate = m_byDate->GetValue();
    m_date->Enable(byDate);
    m_time->Enable(byDate);
    if (byDate) {
        wxCommandEvent none;
        OnTimeChosen(none);
    } else {
        SetViewTime(kLatest);
    }
}

// The one place that changes m_viewTime, which then reads the view again. The early return saves a
// listing when FillTimes selects the time already on show.
void RestorePanel::SetViewTime(std::int64_t time) {
    if (time == m_viewTime) {
        return;
    }
    m_viewTime = time;
    // m_searchShown is not empty only while search results are wanted, as ListFolder clears it.
    // m_folder keeps its value during a search, so the search has to be tested first.
    if (!m_searchShown.empty()) {
        wxCommandEvent none;
        OnSearch(none);
    } else if (!m_folder.empty()) {
        ListFolder(m_folder);
    }
}

// Compares labels exactly, and a label is a single name of a path. It walks the direct children
// one by one and gives an invalid item when none matches.
wxTreeItemId RestorePanel::FindChild(const wxTreeItemId& parent, const wxString& name) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(parent, cookie); child.IsOk();
         child = m_tree->GetNextChild(parent, cookie)) {
        if (m_tree->GetItemText(child) == name) {
            return child;
        }
    }
    return {};
}

// Adds the names that are missing and removes none, so items already there keep their children and
// their expanded state.
void RestorePanel::FillChildren(const wxTreeItemId& item, const std::vector<wxString>& folders) {
    auto* data = static_cast<FolderData*>(m_tree->GetItemData(item));
    // The names there already, read once: a look-up per folder would read every child again.
    std::set<wxString> present;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(item, cookie); child.IsOk();
         child = m_tree->GetNextChild(item, cookie)) {
        present.insert(m_tree->GetItemText(child));
    }
    for (const wxString& name : folders) {
        // insert() reports true only for a name not seen before, which also keeps a name given
        // twice in `folders` from making two items.
        if (present.insert(name).second) {
            AddFolderItem(*m_tree, item, name, JoinPath(data->path, name));
        }
    }
    // An empty folder loses its expand button only after its subfolders were read. Before that,
    // having no children in the tree says nothing about the backup.
    if (data->loaded && m_tree->GetChildrenCount(item, false) == 0) {
        m_tree->SetItemHasChildren(item, false);
    }
}

// Reads the subfolders when the item first opens. `loaded` stays false until the answer arrives,
// so opening the item again meanwhile reads again; FillChildren adds no name twice.
void RestorePanel::OnTreeExpanding(wxTreeEvent& event) {
    const wxTreeItemId item = event.GetItem();
    auto* data = static_cast<FolderData*>(m_tree->GetItemData(item));
    if (data == nullptr) {
        return;
    }
    if (data->openIcon >= 0) {
        m_tree->SetItemImage(item, data->openIcon, wxTreeItemIcon_Expanded);
        data->openIcon = -1;
    }
    if (data->loaded) {
        return;
    }
    // Path and time are copied here because the round ends later, when the item may be gone and
    // the view's time may have changed.
    const wxString path = data->path;
    const std::int64_t time = m_viewTime;
    Post([this, path, time](RestoreCatalog& catalog) -> std::function<void()> {
        // Its subfolders alone: none of its files' versions is read.
        ListingRest files;
        std::vector<wxString> folders = catalog.List(path, time, 0, files).folders;
        return [this, path, folders = std::move(folders)] {
            wxTreeItemId at = m_tree->GetRootItem();
            // The item may be gone meanwhile: find it again by its path.
            if (path != "/") {
                wxString rest = path.Mid(1);
                // For "/a/b" the rest goes from "a/b" to "b" to empty while `at` moves from the
                // root to a and then to b. A name that is missing gives an invalid item, which
                // ends the loop and drops the answer.
                while (at.IsOk() && !rest.empty()) {
                    at = FindChild(at, rest.BeforeFirst('/'));
                    rest = rest.AfterFirst('/');
                }
            }
            if (at.IsOk()) {
                // Has to be set before FillChildren, which takes the expand button from an empty
                // folder only when it finds this flag.
                static_cast<FolderData*>(m_tree->GetItemData(at))->loaded = true;
                FillChildren(at, folders);
            }
        };
    });
}

void RestorePanel::OnTreeSelected(wxTreeEvent& event) {
    auto* data = static_cast<FolderData*>(m_tree->GetItemData(event.GetItem()));
    if (data != nullptr) {
        // Choosing a folder ends a search, so its text goes too. ChangeValue, unlike SetValue,
        // sends no text event.
        m_search->ChangeValue(wxEmptyString);
        ListFolder(data->path);
    }
}

// Goes to a folder in the tree and lists it, with `item` selected among its rows if it is found
// there. Folders on the way that were never expanded get their tree items here, without being
// marked as loaded.
void RestorePanel::OpenFolder(const wxString& folder, const wxString& item) {
    // Has to be stored before the tree's selection changes, since that change starts the listing
    // whose ShowRows looks for it.
    m_openAtItem = item;
    wxTreeItemId at = m_tree->GetRootItem();
    if (!at.IsOk()) {
        return;
    }
    wxString rest = folder.AfterFirst('/');
    while (!rest.empty()) {
        const wxString name = rest.BeforeFirst('/');
        rest = rest.AfterFirst('/');
        // A doubled slash gives an empty name, which is passed over: "/a//b" leads to a and then
        // to b.
        if (name.empty()) {
            continue;
        }
        wxTreeItemId child = FindChild(at, name);
        if (!child.IsOk()) {
            const auto* data = static_cast<FolderData*>(m_tree->GetItemData(at));
            child = AddFolderItem(*m_tree, at, name, JoinPath(data->path, name));
        }
        at = child;
    }
    m_tree->EnsureVisible(at);
    // Selecting the item that is selected already would bring no selection event, so its folder is
    // listed directly.
    if (m_tree->GetSelection() == at) {
        ListFolder(static_cast<FolderData*>(m_tree->GetItemData(at))->path);
    } else {
        m_tree->SelectItem(at);
    }
}

// Shows a folder in two rounds and leaves the search view. The rounds carry the folder, the time
// and the sort order as they are now, not as they are when the answers come.
void RestorePanel::ListFolder(const wxString& folder) {
    m_folder = folder;
    m_searchShown.clear();
    const std::int64_t time = m_viewTime;
    // Each listing gets a number of its own, and both rounds compare it with m_listing later. A
    // newer listing or search raises the counter, which makes the older answers void.
    const unsigned listing = ++m_listing;
    // A large folder's first rows show before the versions of its other files are read (most of
    // its time); those come in a second round, skipped when another listing was asked for.
    struct Rounds {
        ListingRest rest;
        std::vector<Row> first;
    };
    auto rounds = std::make_shared<Rounds>();  // the worker's
    const auto addFiles = [folder](std::vector<Row>& rows, std::vector<CatalogFile>& files) {
        for (CatalogFile& file : files) {
            rows.push_back({JoinPath(folder, file.name), false, file.version});
        }
    };
    Post([this, folder, listing, time, sort = m_sort, rounds,
          addFiles](RestoreCatalog& catalog) -> std::function<void()> {
        // Reads the subfolders and the versions of the first files, and leaves the others in
        // rounds->rest. A folder of 5,000 files starts with 200 rows; one of 150 leaves nothing
        // over and is whole at once.
        FolderListing read = catalog.List(folder, time, kFirstFiles, rounds->rest);
        std::vector<Row> rows;
        rows.reserve(read.folders.size() + read.files.size());
        for (const wxString& name : read.folders) {
            rows.push_back({JoinPath(folder, name), true, {}});
        }
        addFiles(rows, read.files);
        const bool whole = rounds->rest.files.empty();
        if (!whole) {
            // Copied before the sort, in the catalog's own order. The rest is appended to that
            // copy, so when the catalog's order is the wanted one SortRows only checks it and
            // moves nothing.
            rounds->first = rows;
        }
        SortRows(rows, sort);
        return [this, folder, listing, sort, whole, folders = std::move(read.folders),
                rows = std::move(rows)]() mutable {
            if (listing != m_listing || !m_searchShown.empty()) {
                return;  // the view moved on meanwhile
            }
            const wxTreeItemId selected = m_tree->GetSelection();
            // The subfolders just read also serve the tree, but only if the selected item is still
            // this folder; the selection may have moved while the round ran.
            if (selected.IsOk() &&
                static_cast<FolderData*>(m_tree->GetItemData(selected))->path == folder) {
                FillChildren(selected, folders);
            }
            ShowRows(std::move(rows), sort, whole);
        };
    });
    Post([this, listing, sort = m_sort, rounds, addFiles,
          before = m_beforeRest](RestoreCatalog& catalog) -> std::function<void()> {
        // The first round read everything, so there is nothing to read or to show.
        if (rounds->rest.files.empty()) {
            return nullptr;
        }
        // When set, this runs on the worker ahead of the check of the listing's number, so a
        // listing it asks for is still noticed before the long read.
        if (before) {
            before();
        }
        if (listing != m_listing) {
            return nullptr;
        }
        std::vector<CatalogFile> files = catalog.ListRest(rounds->rest);
        std::vector<Row> rows = std::move(rounds->first);
        rows.reserve(rows.size() + files.size());
        addFiles(rows, files);
        SortRows(rows, sort);
        return [this, listing, sort, rows = std::move(rows)]() mutable {
            // Checked again on the window's side, because the user may have gone elsewhere while
            // ListRest was reading.
            if (listing == m_listing && m_searchShown.empty()) {
                ExtendRows(std::move(rows), sort);
            }
        };
    });
}

// Compares by the first sort column and goes on to the next ones only on a tie. Rows equal in all
// of them give false both ways, as the standard sort algorithms require of an ordering.
bool RestorePanel::RowBefore(const Row& a, const Row& b, const SortOrder& sort) {
    if (a.folder != b.folder) {
        return a.folder;  // folders lead, whatever the order
    }
    for (const auto& [column, ascending] : sort) {
        int order = 0;
        // Gives -1, 0 or 1 by comparing and not by subtracting, so large or unsigned values cannot
        // overflow or wrap.
        auto compare = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
        switch (column) {
            case kName:
                // Case is ignored first, so "a.txt" comes before "B.txt". Names that differ in
                // case alone are then settled by the exact comparison, where "A.txt" precedes
                // "a.txt", and so keep a fixed order.
                order = a.path.CmpNoCase(b.path);
                if (order == 0) {
                    order = a.path.Cmp(b.path);
                }
                break;
            case kSize:
                order = compare(a.version.filesize, b.version.filesize);
                break;
            case kModified:
                order = compare(a.version.mtime, b.version.mtime);
                break;
            case kBackedUp:
                order = compare(a.version.backuptime, b.version.backuptime);
                break;
            default:
                break;
        }
        if (order != 0) {
            // Descending order turns only the column's result round; the folders were placed above
            // and stay on top.
            return ascending ? order < 0 : order > 0;
        }
    }
    return false;
}

void RestorePanel::SortRows(std::vector<Row>& rows, const SortOrder& sort) {
    const auto before = [&sort](const Row& a, const Row& b) { return RowBefore(a, b, sort); };
    // A folder's rows come in order by name, its subfolders first: a sort of 100,000 rows
    // (moves of every row) would take a tenth of a second for nothing.
    if (!std::is_sorted(rows.begin(), rows.end(), before)) {
        // The stable sort leaves rows that tie on all the sort columns in the order in which they
        // were read.
        std::stable_sort(rows.begin(), rows.end(), before);
    }
}

// SortByClick updates m_sort before FillFileList sorts by it. A listing still being read carries
// the older order, which ShowRows and ExtendRows notice by comparing it with m_sort.
void RestorePanel::OnColumnClick(wxListEvent& event) {
    const int column = event.GetColumn();
    if (column < kName || column > kBackedUp) {
        return;
    }
    const bool ascending = gui::SortByClick(m_sort, column);
    gui::ShowSortMark(m_files, column, ascending);
    FillFileList();
}

// Replaces the whole list. The version list is emptied with it, as it belonged to a row of the
// listing before. `whole` says whether a second part is still to come.
void RestorePanel::ShowRows(std::vector<Row> rows, const SortOrder& sortedBy, bool whole) {
    m_rows = std::move(rows);
    m_versionsOf.clear();
    m_versions.clear();
    m_versionList->DeleteAllItems();
    // The worker sorted by the order that held when the read was posted. If a header was clicked
    // since, the two orders differ and FillFileList sorts again.
    const std::size_t at = FillFileList(m_openAtItem, sortedBy == m_sort);
    // An index equal to the number of rows means not found. If more rows are to come the wanted
    // item is kept, so that ExtendRows can look for it among them.
    if (at < m_rows.size() || whole) {
        m_openAtItem.clear();
    }
    if (at < m_rows.size()) {
        SelectRow(static_cast<long>(at), true);
    }
}

// Both states are in the mask, so passing 0 clears the focus as well as the selection. Only a
// newly selected row is scrolled into view.
void RestorePanel::SelectRow(long row, bool selected) {
    const long state = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
    m_files->SetItemState(row, selected ? state : 0, state);
    if (selected) {
        m_files->EnsureVisible(row);
    }
}

// Puts the full listing in place of the first rows without moving the user: it notes the paths of
// the top row and of the selected row, swaps the rows, then finds both paths again.
void RestorePanel::ExtendRows(std::vector<Row> rows, const SortOrder& sortedBy) {
    const auto pathAt = [this](long row) {
        // Reads m_rows at the time of the call, so it names the old rows before the swap and the
        // new ones after it. An index of -1, meaning no selection, gives an empty path.
        return row >= 0 && static_cast<std::size_t>(row) < m_rows.size() ? m_rows[row].path
                                                                         : wxString();
    };
    const long selected = m_files->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    const wxString selectedPath = pathAt(selected);
    const long top = m_files->GetTopItem();
    const wxString topPath = pathAt(top);
    m_rows = std::move(rows);
    if (sortedBy != m_sort) {
        SortRows(m_rows, m_sort);
    }
    // In the order by name the first rows lead the whole listing; in another order they move.
    const auto indexOf = [this, &pathAt](const wxString& path, long was) -> long {
        // Nothing to follow, or the path is still in its place: no search is needed. Sorted by
        // name, row 5 usually stays row 5; sorted by size it may have gone to row 730, which the
        // loop finds.
        if (path.empty() || pathAt(was) == path) {
            return was;
        }
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i].path == path) {
                return static_cast<long>(i);
            }
        }
        return -1;
    };
    const long newTop = indexOf(topPath, top);
    const long newSelected = indexOf(selectedPath, selected);
    // The new count has to be set before a row beyond the old count can be selected or scrolled
    // to.
    m_files->SetItemCount(static_cast<long>(m_rows.size()));
    // A virtual list ties its selection to the index. When the path has moved, the old index now
    // shows another file and must lose the mark.
    if (newSelected != selected) {
        SelectRow(selected, false);
    }
    if (newTop >= 0 && newTop != top) {
        wxRect line;
        if (m_files->GetItemRect(top, line)) {
            m_files->ScrollList(0, (newTop - top) * line.height);
        }
    }
    // Sets the state directly and not through SelectRow, whose EnsureVisible would scroll away
    // from the position just restored.
    if (newSelected >= 0 && newSelected != selected) {
        const long state = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
        m_files->SetItemState(newSelected, state, state);
    }
    // The item to open at was not among the first rows. This is the last look for it, so the wish
    // is cleared whether or not it is found; a hit takes over the selection.
    if (!m_openAtItem.empty()) {
        const long at = indexOf(m_openAtItem, -1);
        m_openAtItem.clear();
        if (at >= 0) {
            SelectRow(at, true);
        }
    }
    m_files->Refresh();
}

// Shows m_rows from the start and returns the index of openAt, or the number of rows when it is
// empty or absent. `sorted` says the rows are already in the order of m_sort.
std::size_t RestorePanel::FillFileList(const wxString& openAt, bool sorted) {
    if (!sorted) {
        SortRows(m_rows, m_sort);
    }
    std::size_t at = m_rows.size();
    for (std::size_t i = 0; !openAt.empty() && i < m_rows.size(); ++i) {
        if (m_rows[i].path == openAt) {
            at = i;
            break;
        }
    }
    // In a virtual list this drops only the control's own state; the rows themselves are in m_rows
    // and stay.
    m_files->DeleteAllItems();  // the selection of the rows before
    m_files->SetItemCount(static_cast<long>(m_rows.size()));
    // Search results name whole paths: the name column takes what the others leave.
    int others = 0;
    for (int column = kSize; column <= kBackedUp; ++column) {
        others += m_files->GetColumnWidth(column);
    }
    // With 900 pixels inside the list and 70 + 150 + 150 for the other columns, the name column
    // gets 530. It is not made narrower than it is, and a folder's listing leaves the width alone.
    if (!m_searchShown.empty()) {
        m_files->SetColumnWidth(
            kName, std::max(m_files->GetColumnWidth(kName), m_files->GetClientSize().x - others));
    }
    m_files->Refresh();
    return at;
}

// Gives the text of one cell from m_rows, or an empty one outside the rows or columns. Folders
// show a trailing slash and no size or dates, as no single version stands behind them.
wxString RestorePanel::RowText(long item, long column) const {
    if (item < 0 || static_cast<std::size_t>(item) >= m_rows.size()) {
        return wxString();
    }
    const Row& row = m_rows[item];
    switch (column) {
        case kName: {
            // Search results come from many folders, so they show the full path; within one folder
            // the last name is enough.
            const wxString name = m_searchShown.empty() ? LastName(row.path) : row.path;
            return row.folder ? name + "/" : name;
        }
        case kSize:
            return row.folder ? wxString() : gui::FormatByteSize(row.version.filesize);
        case kModified:
            return row.folder ? wxString() : Moment(row.version.mtime);
        case kBackedUp:
            return row.folder ? wxString() : Moment(row.version.backuptime);
        default:
            return wxString();
    }
}

bool RestorePanel::RowChosen(long item) const {
    return item >= 0 && static_cast<std::size_t>(item) < m_rows.size() &&
           m_chosen.count(m_rows[item].path) != 0;
}

// Reads the versions of the selected file. A folder, or an index outside the rows, empties the
// version list, so it does not go on showing another file's versions.
void RestorePanel::OnRowSelected(wxListEvent& event) {
    const long at = event.GetIndex();
    if (at < 0 || static_cast<std::size_t>(at) >= m_rows.size() || m_rows[at].folder) {
        m_versionList->DeleteAllItems();
        m_versions.clear();
        m_versionsOf.clear();
        return;
    }
    const wxString path = m_rows[at].path;
    Post([this, path](RestoreCatalog& catalog) -> std::function<void()> {
        std::vector<ManifestEntry> versions = catalog.Versions(path);
        return [this, path, versions = std::move(versions)] {
            // Path and versions are replaced together, because OnVersionSelected stores its choice
            // under m_versionsOf using an entry of m_versions.
            m_versionsOf = path;
            m_versions = versions;
            m_versionList->DeleteAllItems();
            const auto chosen = m_chosen.find(path);
            // A line's number in the version list is its index in m_versions. OnVersionSelected
            // depends on that, so neither may be reordered alone.
            for (std::size_t i = 0; i < m_versions.size(); ++i) {
                const ManifestEntry& v = m_versions[i];
                const long row = static_cast<long>(i);
                m_versionList->InsertItem(row, Moment(v.backuptime));
                m_versionList->SetItem(row, 1, gui::FormatByteSize(v.filesize));
                m_versionList->SetItem(row, 2, Moment(v.mtime));
                // Marks the version chosen earlier for this file, recognised by its backup time.
                if (chosen != m_chosen.end() && chosen->second.time == v.backuptime) {
                    m_versionList->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                }
            }
        };
    });
}

// Opens a folder in place; activating a file does nothing here.
void RestorePanel::OnRowActivated(wxListEvent& event) {
    const long at = event.GetIndex();
    if (at >= 0 && static_cast<std::size_t>(at) < m_rows.size() && m_rows[at].folder) {
        OpenFolder(m_rows[at].path);
    }
}

void RestorePanel::OnRowChecked(wxListEvent& event) {
    const long at = event.GetIndex();
    if (at < 0 || static_cast<std::size_t>(at) >= m_rows.size()) {
        return;
    }
    const Row& row = m_rows[at];
    // This only marks the line for drawing. The box is drawn after the handler has returned, from
    // the m_chosen it has changed by then.
    m_files->RefreshItem(at);
    if (event.GetEventType() == wxEVT_LIST_ITEM_UNCHECKED) {
        m_chosen.erase(row.path);
        return;
    }
    // A path chosen before keeps its entry, so a version picked in the version list is not
    // replaced by the one the row shows.
    if (m_chosen.count(row.path) == 0) {
        // A file keeps the version it shows; a folder takes what was current at the view's time.
        m_chosen[row.path] = {
            row.path, row.folder,
            row.folder ? m_viewTime : static_cast<std::int64_t>(row.version.backuptime),
            row.folder ? std::nullopt : std::optional(row.version)};
    }
}

// Picking a version also chooses the file, in place of the version chosen before, so its box
// appears ticked without a click on it.
void RestorePanel::OnVersionSelected(wxListEvent& event) {
    const long at = event.GetIndex();
    if (at < 0 || static_cast<std::size_t>(at) >= m_versions.size() || m_versionsOf.empty()) {
        return;
    }
    m_chosen[m_versionsOf] = {m_versionsOf, false, m_versions[at].backuptime, m_versions[at]};
    // The row is searched by path because sorting may have moved it since the versions were read.
    // If the file is not in the current listing there is nothing to redraw, and the choice stands
    // all the same.
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].path == m_versionsOf) {
            m_files->RefreshItem(static_cast<long>(i));
        }
    }
    SetMessage("Version of " + Moment(m_versions[at].backuptime) + " chosen for " +
               LastName(m_versionsOf) + ".");
}

// Searches at the view's time. An empty text ends the search and goes back to the folder that was
// listed last, which m_folder still names.
void RestorePanel::OnSearch(wxCommandEvent&) {
    const wxString text = m_search->GetValue().Strip(wxString::both);
    if (text.empty()) {
        SetMessage(wxEmptyString);
        if (!m_folder.empty()) {
            ListFolder(m_folder);
        }
        return;
    }
    // Set before the results arrive, so folder answers still under way see that a search is wanted
    // and drop themselves.
    m_searchShown = text;
    ++m_listing;  // no folder's rest is read for the list any more
    const std::int64_t time = m_viewTime;
    Post([this, text, time, sort = m_sort](RestoreCatalog& catalog) -> std::function<void()> {
        std::vector<Row> rows;
        for (CatalogFile& found : catalog.SearchVersions(text, time, kSearchLimit)) {
            // The name of a search hit is its whole path already, so it is not joined to a folder
            // as in ListFolder.
            rows.push_back({std::move(found.name), false, found.version});
        }
        SortRows(rows, sort);
        return [this, text, time, sort, rows = std::move(rows)]() mutable {
            // Drops results whose text or time is no longer the wanted one. ListFolder clears
            // m_searchShown, so going to a folder meanwhile has the same effect.
            if (text != m_searchShown || time != m_viewTime) {
                return;
            }
            // Counted here because the rows are moved away in the next call.
            const std::size_t found = rows.size();
            ShowRows(std::move(rows), sort);
            SetMessage(wxString::Format(
                found == 1 ? "%zu file found for \"%s\"." : "%zu files found for \"%s\".", found,
                text));
        };
    });
}

void RestorePanel::OnTargetMode(wxCommandEvent&) {
    const bool elsewhere = m_elsewhere->GetValue();
    m_target->Enable(elsewhere);
    m_browse->Enable(elsewhere);
}

void RestorePanel::OnBrowse(wxCommandEvent&) {
    wxDirDialog dialog(this, "Choose the folder to restore into", m_target->GetValue(),
                       wxDD_DEFAULT_STYLE);
    if (dialog.ShowModal() == wxID_OK && !dialog.GetPath().empty()) {
        m_target->SetValue(dialog.GetPath());
    }
}

// Checks the choices and the target, then starts a chain in which each step posts or calls the
// next. An empty target stands for the places the files came from.
void RestorePanel::OnRestore(wxCommandEvent&) {
    if (m_chosen.empty()) {
        SetMessage("Choose the files and folders to restore first.");
        return;
    }
    wxString target;
    if (m_elsewhere->GetValue()) {
        target = m_target->GetValue().Strip(wxString::both);
        if (target.empty() || !target.StartsWith("/")) {
            SetMessage("Choose the full path of the folder to restore into.");
            return;
        }
    }
    // The choices are copied, so ticks changed while the chain runs do not alter this restore.
    std::vector<RestoreChoice> choices;
    for (const auto& [path, choice] : m_chosen) {
        choices.push_back(choice);
    }
    const bool overwrite = m_overwrite->GetValue();
    // Stays disabled through the whole chain to keep a second restore from starting beside it.
    // Each way out has to enable it again: the forbidden connection, the cancelled sign-in, the
    // declined question and OnRestoreQueued.
    m_restore->Disable();
    // The mobile rules first (nothing asked, nothing written when they forbid restores); then
    // the sign-in; then the rows and the questions on them; only then is the request queued, so
    // a No leaves nothing behind.
    Post([this, choices = std::move(choices), target, overwrite,
          link = m_mobileLink](RestoreCatalog&) mutable -> std::function<void()> {
        // m_mobileLink, when set, takes the place of the system's own state. An empty rule means
        // that no restriction is applied here.
        std::optional<NetworkRule> rule =
            RestoreRuleInForce(link ? link() : MobileBroadbandState());
        return [this, choices = std::move(choices), target, overwrite, rule]() mutable {
            if (rule && !rule->allowRestores) {
                m_restore->Enable();
                SetMessage("Restores are not allowed on this mobile connection.");
                gui::Ask(this, Branding::GetText(20210), Branding::GetText(20209),
                         gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::Ok);
                return;
            }
            WithRestoreToken([this, choices = std::move(choices), target, overwrite, rule] {
                SetMessage("Asking for the restore...");
                Post([this, choices, target, overwrite,
                      rule](RestoreCatalog& catalog) -> std::function<void()> {
                    // The plan is passed on by shared pointer: std::function copies what it
                    // captures, and this way the steps that follow share one plan.
                    auto plan = std::make_shared<RestorePlan>(
                        BuildRestorePlan(catalog, choices, target, overwrite));
                    // Sums up the bytes for each volume, which AskAndQueue needs to compare them
                    // with the free space there.
                    auto volumes = std::make_shared<std::map<wxString, std::int64_t>>(
                        BytesByVolume(*plan, platform::readMountTable()));
                    return [this, plan, volumes, rule] { AskAndQueue(plan, *volumes, rule); };
                });
            });
        };
    });
}

// Runs `then` at once when neither kind of account needs a token. Otherwise it runs only after a
// successful sign-in, and any other result ends the restore here.
void RestorePanel::WithRestoreToken(std::function<void()> then) {
    if (!OptionsSettings::GetOAuth() && !IsDirectoryAuthType()) {
        then();
        return;
    }
    // The service restores with a fresh token, renewed with the account's password or by the
    // organisation's sign-on. No password is kept between restores: the form asks each time.
    SetMessage("Signing in for the restore...");
    RefreshAccountToken(this, AccountName(), true, m_send,
                        [this, then = std::move(then)](int code) {
                            if (code == wxID_OK) {
                                then();
                                return;
                            }
                            m_restore->Enable();
                            SetMessage("The restore was not requested: the sign-in was cancelled.");
                        });
}

// Puts the questions the plan raises and queues it only if they are passed. The callbacks hold the
// dialogs, and AskRestoreQuestions decides which of them to call.
void RestorePanel::AskAndQueue(const std::shared_ptr<RestorePlan>& plan,
                               const std::map<wxString, std::int64_t>& volumes,
                               const std::optional<NetworkRule>& rule) {
    RestoreQuestions questions;
    // An empty result says that the free space could not be read, which is not the same as a full
    // volume with 0 bytes free.
    questions.freeBytes = [](const wxString& volume) -> std::optional<std::uint64_t> {
        std::uint64_t free = 0;
        if (!platform::GetDiskFreeSpaceExA(volume.utf8_string(), &free)) {
            return std::nullopt;
        }
        return free;
    };
    if (m_freeBytes) {
        questions.freeBytes = m_freeBytes;
    }
    questions.lowSpace = [this](const wxString& volume, std::int64_t needed, std::uint64_t free) {
        return gui::Ask(this, Branding::GetText(20111),
                        Branding::FormatString(
                            20110, {volume, gui::FormatByteSize(needed),
                                    gui::FormatByteSize(static_cast<std::int64_t>(free))}),
                        gui::AlertBox::Icon::Warning) == wxID_YES;
    };
    // This one only informs and has no answer to give, unlike lowSpace and warn, whose Yes lets
    // the restore go on.
    questions.overLimit = [this] {
        gui::Ask(this, Branding::GetText(20212), Branding::GetText(20211),
                 gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::Ok);
    };
    questions.warn = [this] {
        return gui::Ask(this, Branding::GetText(20214), Branding::GetText(20213),
                        gui::AlertBox::Icon::Warning) == wxID_YES;
    };
    // A plan without files has nothing to ask about but still goes on to the queue step, so that
    // OnRestoreQueued can tell why its entries were refused.
    if (!plan->files.empty() && !AskRestoreQuestions(volumes, rule, questions)) {
        m_restore->Enable();
        SetMessage("The restore was not requested.");
        return;
    }
    Post([this, plan, send = m_send](RestoreCatalog&) -> std::function<void()> {
        // A negative id means that nothing was queued. The condition on `told` then stops before
        // the send, so the service is not asked to begin a restore that does not exist.
        const std::int64_t id = QueueRestorePlan(platform::realUserId(), *plan);
        // Told from here: a turn of the window's loop (its drawing) no longer comes first.
        const bool told = id >= 0 && send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_RESTORE));
        // This step is the plan's last user, so the plan is moved out of the shared pointer and
        // not copied.
        return [this, id, told, plan] { OnRestoreQueued(id, told, std::move(*plan)); };
    });
}

void RestorePanel::OnSystemState(wxCommandEvent&) {
    // The wizard runs on its own; a second click brings the open one forward.
    if (m_systemStateWizard != nullptr) {
        m_systemStateWizard->Raise();
        return;
    }
    // The wizard takes -1 for the latest state, which kLatest is translated to; another view time
    // is passed as it is.
    m_systemStateWizard =
        new SystemStateWizard(this, m_viewTime == kLatest ? -1 : m_viewTime, m_send);
    m_systemStateWizard->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        event.Skip();
        // Destroy events of child windows travel up to their parents, so the handler checks that
        // it is the wizard itself that goes before it forgets the pointer.
        if (event.GetEventObject() == m_systemStateWizard) {
            m_systemStateWizard = nullptr;
        }
    });
    m_systemStateWizard->Bind(wxEVT_WIZARD_FINISHED, [this](wxWizardEvent& event) {
        event.Skip();
        m_systemStateWizard->Destroy();
    });
    m_systemStateWizard->Bind(wxEVT_WIZARD_CANCEL, [this](wxWizardEvent& event) {
        event.Skip();
        // Another handler may have vetoed the cancel, and then the wizard stays. Otherwise it is
        // destroyed only after this event is done, since it is still handling it; the call is
        // queued on the wizard itself and so is dropped if the wizard goes first.
        if (event.IsAllowed()) {
            m_systemStateWizard->CallAfter([w = m_systemStateWizard] { w->Destroy(); });
        }
    });
    m_systemStateWizard->Start();
}

// Starts a run of restoring files, hashing them and showing the result. m_verifying lets one run
// exist at a time, so each way a run can end has to clear it.
void RestorePanel::OnVerify(wxCommandEvent&) {
    if (m_verifying) {
        SetMessage("A verification is running already.");
        return;
    }
    m_verifying = true;
    SetMessage("Preparing the verification...");
    Post([this, parent = m_verifyParent](RestoreCatalog& catalog) -> std::function<void()> {
        auto run =
            std::make_shared<VerifyRun>(StartVerification(catalog, platform::realUserId(), parent));
        return [this, run] { OnVerifyQueued(run); };
    });
}

// Takes the prepared run one of three ways: it ends at once with a message, goes straight to the
// check when nothing is to be restored, or waits for the restore behind a progress dialog.
void RestorePanel::OnVerifyQueued(const std::shared_ptr<VerifyRun>& run) {
    if (!run->error.empty() || run->nothingToDo) {
        m_verifying = false;
        SetMessage(run->nothingToDo ? wxString("No backed-up file waits to be verified.")
                                    : run->error);
        return;
    }
    if (run->restoreId < 0) {
        CheckVerifiedFiles(run);  // none of them is in the backup any more
        return;
    }
    SetMessage("Restoring files to verify...");
    m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_RESTORE));
    // The dialog reports the end of the restore through the callback, which holds `run` and so
    // keeps it alive until then.
    auto* dialog = new RestoreProgressDialog(
        this, run->restoreId, m_send, "Verify", "Restoring files to verify.",
        [this, run](int result) { OnVerifyRestored(run, result); });
    m_verifyProgressId = dialog->GetId();
    ShowVerifyDialog(dialog);
}

void RestorePanel::ShowVerifyDialog(wxDialog* dialog) {
    // Modal without a loop of its own: the rest of the program takes no input meanwhile, and
    // the GUI thread goes on serving the service's messages. The state outlives neither the
    // panel nor the next dialog, so a dialog going later touches nothing gone.
    m_verifyModal.reset();
    // The panel holds the one lasting strong reference and the dialog's handler a weak one.
    // Destroying the disabler inside, from either side, enables the other windows again.
    auto modal = std::make_shared<std::unique_ptr<wxWindowDisabler>>(
        std::make_unique<wxWindowDisabler>(dialog));
    dialog->Bind(wxEVT_DESTROY, [held = std::weak_ptr(modal), dialog](wxWindowDestroyEvent& event) {
        event.Skip();
        // A destroyed child of the dialog sends this event too; without the check, the other
        // windows would take input while the dialog is still open.
        if (event.GetEventObject() == dialog) {
            if (auto still = held.lock()) {
                still->reset();
            }
        }
    });
    // Kept in the member because the local pointer ends with this function, and the disabler would
    // go with it.
    m_verifyModal = std::move(modal);
    dialog->Show();
}

void RestorePanel::OnVerifyRestored(const std::shared_ptr<VerifyRun>& run, int result) {
    // The folder is deleted in a round on the worker, so the window does not wait for the files to
    // go.
    auto removeFolder = [this, run] {
        Post([run](RestoreCatalog&) -> std::function<void()> {
            RemoveVerifyFolder(*run);
            return nullptr;
        });
    };
    // The user closed the wait before the restore was over: there is nothing complete to check, so
    // the folder is removed and no result is shown.
    if (result == RestoreProgressDialog::kClosedEarly) {
        m_verifying = false;
        SetMessage("The verification was cancelled.");
        removeFolder();
        return;
    }
    // The wait is over: its dialog goes, whatever came of the restore.
    m_verifyModal.reset();
    // The dialog is looked up by its id, as it may be gone already.
    if (RestoreProgressDialog* wait = VerifyProgress()) {
        wait->Destroy();
    }
    if (result != 0) {
        // Files missing from a failed restore would count as not restored: nothing is checked,
        // and every version stays to verify.
        m_verifying = false;
        SetMessage(wxString::Format("The restore to verify failed (error %d): no file was checked.",
                                    result));
        removeFolder();
        auto* error = new ErrorDialog(this, result, {});
        // The dialog is shown without ShowModal, so its OK button has to destroy it; that in turn
        // lets the other windows take input again.
        error->ok->Bind(wxEVT_BUTTON, [error](wxCommandEvent&) { error->Destroy(); });
        m_verifyErrorId = error->GetId();
        ShowVerifyDialog(error);
        return;
    }
    CheckVerifiedFiles(run);
}

// Hashes the restored files on the worker while a progress dialog runs in the window. The two meet
// only in the atomics `stop` and `shown` and in calls queued with CallAfter.
void RestorePanel::CheckVerifiedFiles(const std::shared_ptr<VerifyRun>& run) {
    SetMessage("Checking the restored files...");
    m_hashing =
        new wxProgressDialog("Verifying...", "Hashing restored files; please wait...",
                             RestoreProgressDialog::kGaugeRange, this,
                             wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_SMOOTH);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The worker tells the gauge only when it moves; the dialog's Cancel reaches it by `stop`.
    auto shown = std::make_shared<std::atomic<int>>(-1);
    const std::uint64_t total = run->bytes;
    Post([this, run, stop, shown, total](RestoreCatalog&) -> std::function<void()> {
        VerifySummary summary = CheckRestoredFiles(*run, true, [&](std::uint64_t done) {
            // Short of the end: the dialog hides itself at its maximum.
            const int at = std::min(RestoreProgressDialog::GaugeValue(done, total),
                                    RestoreProgressDialog::kGaugeRange - 1);
            // exchange() stores the new value and returns the one before, so two reports that both
            // give 42 queue one update. The start value of -1 lets the first report through even
            // at 0.
            if (shown->exchange(at) != at) {
                CallAfter([this, at, stop] {
                    // Update returns false once Cancel was pressed. The null check covers a queued
                    // update that arrives after the dialog was deleted.
                    if (m_hashing != nullptr && !m_hashing->Update(at)) {
                        stop->store(true);
                    }
                });
            }
            // Returning false asks CheckRestoredFiles to stop, so a cancel takes effect at its
            // next progress report.
            return !stop->load();
        });
        // Runs after a cancelled check as well as a finished one, so the restored copies do not
        // stay behind.
        RemoveVerifyFolder(*run);
        return [this, summary = std::move(summary)] {
            m_verifying = false;
            // Gone before the next dialog: it gives the other windows back as it goes.
            delete std::exchange(m_hashing, nullptr);
            if (summary.cancelled) {
                SetMessage("The verification was cancelled: nothing was recorded.");
                return;
            }
            // The summary has several lines and the message is a single one: the last line break
            // is stripped and the others become spaces.
            wxString line = summary.Text().Strip(wxString::trailing);
            line.Replace("\n", " ");
            SetMessage(line);
            auto* dialog = new VerifyResultDialog(this, summary);
            m_verifyResultId = dialog->GetId();
            ShowVerifyDialog(dialog);
        };
    });
}

// Kept by id for the same reason as in Progress; the two look-ups below work alike for the error
// and the result dialog.
RestoreProgressDialog* RestorePanel::VerifyProgress() const {
    return m_verifyProgressId == wxID_NONE
               ? nullptr
               : dynamic_cast<RestoreProgressDialog*>(wxWindow::FindWindowById(m_verifyProgressId));
}

ErrorDialog* RestorePanel::VerifyError() const {
    return m_verifyErrorId == wxID_NONE
               ? nullptr
               : dynamic_cast<ErrorDialog*>(wxWindow::FindWindowById(m_verifyErrorId));
}

VerifyResultDialog* RestorePanel::VerifyResult() const {
    return m_verifyResultId == wxID_NONE
               ? nullptr
               : dynamic_cast<VerifyResultDialog*>(wxWindow::FindWindowById(m_verifyResultId));
}

// Ends the chain that OnRestore began. It opens the progress dialog for a queued restore, or says
// why there is none.
void RestorePanel::OnRestoreQueued(std::int64_t id, bool told, RestorePlan plan) {
    m_restore->Enable();
    if (id < 0) {
        // Two causes lead here: the plan refused all its entries, and the first reason is named,
        // or the queue itself did not take the plan.
        SetMessage(plan.files.empty() && !plan.refused.empty()
                       ? "Nothing to restore: " + plan.refused.front()
                       : wxString("The restore was refused: you may not write to that folder, or "
                                  "it leads elsewhere through a link."));
        return;
    }
    m_lastRestoreId = id;
    // The restore stays queued even when the service could not be told, so the progress dialog
    // opens in this case too.
    if (!told) {
        SetMessage("The restore is queued; it starts when the backup service runs.");
    } else {
        wxString text = wxString::Format("Restoring %zu files.", plan.files.size());
        // Only the first reason is written out, to keep the message short; the number says how
        // many entries were left out in all.
        if (!plan.refused.empty()) {
            text += wxString::Format(" %zu left out: ", plan.refused.size()) + plan.refused.front();
        }
        SetMessage(text);
    }
    auto* dialog = new RestoreProgressDialog(this, id, m_send);
    // A later restore overwrites the id, so Progress finds the newest dialog while older ones stay
    // open on their own.
    m_progressId = dialog->GetId();
    dialog->Show();
}

}  // namespace brelloc::conf
