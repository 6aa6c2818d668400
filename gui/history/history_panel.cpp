/*
 * Shows the history of jobs in an upper list and the files of the chosen job in a lower one. Both
 * are virtual lists: drawing a row that is not loaded asks for its page, a function given to Post
 * reads it from the history store, and the function that one returns puts the rows into the panel.
 * Reload empties a list and raises its generation, so that results asked for earlier are dropped
 * on arrival. Timer ticks and pipe messages start a refresh, and the pointer over a failed result
 * brings up a tip and a link to help.
 */
#include "gui/history/history_panel.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <wx/log.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "gui/address/address.h"
#include "gui/address/error_help.h"
#include "gui/columns/list_columns.h"
#include "gui/format/display_format.h"
#include "gui/history/history_text.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"

namespace brelloc::gui {

using pipe::PipeMessageId;

namespace {

// Rows read in one go. Row 250 belongs to page 250 / 100 = 2, which covers rows 200 to 299.
constexpr std::int64_t kPage = 100;
constexpr int kRefreshMs = 60000;

wxString Moment(std::int64_t seconds) {
    return wxDateTime(static_cast<time_t>(seconds)).Format("%Y-%m-%d %H:%M");
}

const char* const kJobColumnsSetting = "historylistcolumns";
const char* const kBackupFileColumnsSetting = "historydetailscolumns";

// The sort key of each column; an empty one does not sort.
const char* const kJobKeys[] = {"start", "type", "duration", "result"};
// The position in the array is the column number, so a column added to or moved in the list needs
// the same change here. This also holds for the other key arrays; the job list has more columns
// than keys, and those past the end do not sort.
const char* const kBackupFileKeys[] = {kSortFileName, "filename",    "patch_size", "prepare_time",
                                       "send_time",   kSortSendRate, "flags"};
const char* const kRestoreFileKeys[] = {kSortManifestName, "manifest_path",  "file_size",
                                        "restore_time",    kSortRestoreRate, "target_path",
                                        "origin"};
// Jobs that copy files whole (local backups and the archive's purge): no prepare or send times.
bool IsWholeFileKind(int kind) {
    return (kind >= 5 && kind <= 7) || kind == 16;
}
// Counted from 0 in the column list the constructor gives the job list. Pointer handling finds the
// result cell by this number, so it has to follow the column if that moves.
constexpr int kResultColumn = 3;
// The backup-file columns a whole-file job hides: prepare time, send time, rate.
constexpr int kFirstTimedColumn = 3;
constexpr int kTimedColumns = 3;
// The time of a file's step, as the job's duration reads.
wxString Milliseconds(std::int64_t ms) {
    // The division drops the rest: 1999 ms read as 1 second, and anything below 1000 ms as 0.
    return HistoryDuration(ms / 1000);
}

// An empty key means that the column does not sort. That covers a column number of -1 as well as
// columns past the end of the array.
template <std::size_t N>
wxString KeyOf(const char* const (&keys)[N], int column) {
    return column >= 0 && static_cast<std::size_t>(column) < N ? wxString(keys[column])
                                                               : wxString();
}

// The reverse of KeyOf, used to put the first sort mark on the right header; -1 when no column has
// the key.
template <std::size_t N>
int ColumnOf(const char* const (&keys)[N], const wxString& key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == keys[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Milliseconds, compared as unsigned differences.
std::uint32_t Ticks() {
    // The low 32 bits wrap after about 49.7 days. Unsigned subtraction still gives the right
    // distance across the wrap: from 4294967290 to 10 is 16 ms. For this reason callers compare
    // differences, not the tick values themselves.
    return static_cast<std::uint32_t>(wxGetLocalTimeMillis().GetLo());
}

wxString Number(std::int64_t n) {
    return wxString::Format("%lld", static_cast<long long>(n));
}

}  // namespace

// A list that stores no rows. wxWidgets asks it for the text of the cells it is about to draw, and
// it passes the question to the function given at construction; that function may answer with a
// placeholder and start a read. The owner sets the item count and repaints when rows arrive.
class HistoryPanel::VirtualList : public wxListCtrl {
public:
    VirtualList(wxWindow* parent, std::function<wxString(long, long)> text,
                const std::vector<std::pair<wxString, int>>& columns)
        : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                     wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl"),
          m_text(std::move(text)) {
        for (const auto& [title, width] : columns) {
            AppendColumn(title, wxLIST_FORMAT_LEFT, width);
        }
        SetItemCount(0);
    }

    wxString OnGetItemText(long item, long column) const override { return m_text(item, column); }

    // Rows `failed` names are drawn in the colour of a link (the generic list takes a row's
    // attributes, not a cell's).
    void MarkFailedRows(std::function<bool(long)> failed) {
        m_failed = std::move(failed);
        m_link.SetTextColour(wxColour(0, 0, 255));
    }
    // The generic list draws its rows, and takes the pointer, in an inner window beside its
    // header's.
    wxWindow* RowsWindow() {
        // The header is recognised by its window name, and the first other child is taken as the
        // rows. Without such a child the list itself is returned, so callers can bind to the
        // result without a null check.
        for (wxWindow* child : GetChildren()) {
            if (child->GetName() != "wxlistctrlcolumntitles") {
                return child;
            }
        }
        return this;
    }
    // The list keeps ownership of the attribute and wxWidgets just reads it during drawing. m_link
    // is mutable because this const method has to return a non-const pointer. Null means the
    // normal look, also before MarkFailedRows was called.
    wxItemAttr* OnGetItemAttr(long item) const override {
        return m_failed && m_failed(item) ? &m_link : nullptr;
    }

private:
    std::function<wxString(long, long)> m_text;
    std::function<bool(long)> m_failed;
    mutable wxItemAttr m_link;
};

// Builds the panes, binds the events and starts the first read. The lists must exist before widths
// are loaded and handlers bound, and Refresh(true) comes last because its result goes into them.
// Without a settings section deleted files are shown, as they are when the setting is absent.
HistoryPanel::HistoryPanel(wxWindow* parent, Sender send)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "history"),
      m_send(std::move(send)),
      m_showDeletes(OptionsSettings::Section() == nullptr ||
                    OptionsSettings::Section()->GetBool("show_deletes", true, true)),
      m_retentionDays(CacheSettings::GetDataRetentionDays()),
      m_timer(this) {
    SetBackgroundColour(*wxWHITE);
    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxSP_LIVE_UPDATE | wxSP_3D, "splitter");
    splitter->SetMinimumPaneSize(100);
    m_jobs =
        new VirtualList(splitter, [this](long row, long column) { return JobText(row, column); },
                        {{"Started", 130},
                         {"Kind", 110},
                         {"Duration", 70},
                         {"Result", 150},
                         {"Files", 55},
                         {"Size", 70},
                         {"Prepared files", 95},
                         {"Prepared", 75},
                         {"Sent files", 75},
                         {"Sent", 75}});
    // EntryAt does not start a read, so a row that is not loaded yet is drawn in the normal colour
    // until its page arrives and repaints it.
    m_jobs->MarkFailedRows([this](long row) {
        const std::shared_ptr<HistoryEntry> entry = EntryAt(row);
        return entry && HistoryResultFailed(entry->result);
    });
    m_details = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL | wxNO_BORDER);
    m_warning = new wxStaticBitmap(m_details, wxID_ANY,
                                   wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX));
    m_messages = new wxTextCtrl(m_details, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                wxSize(-1, 54), wxTE_MULTILINE | wxTE_READONLY);
    m_backupFiles = new VirtualList(
        m_details, [this](long row, long column) { return BackupFileText(row, column); },
        {{"Name", 150},
         {"Folder", 200},
         {"Changes sent", 90},
         {"Prepare time", 85},
         {"Send time", 80},
         {"Rate", 90},
         {"Status", 200}});
    m_restoreFiles = new VirtualList(
        m_details, [this](long row, long column) { return RestoreFileText(row, column); },
        {{"Name", 150},
         {"Folder", 200},
         {"Size", 80},
         {"Time", 80},
         {"Rate", 90},
         {"Restored to", 220},
         {"Origin", 110}});
    auto* messageRow = new wxBoxSizer(wxHORIZONTAL);
    messageRow->Add(m_warning, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxBOTTOM, 7);
    messageRow->Add(m_messages, 1, wxEXPAND | wxLEFT | wxBOTTOM, 7);
    auto* details = new wxBoxSizer(wxVERTICAL);
    // The message row has to stay the first item of this sizer: ShowEntry and OnPipeMessage show
    // and hide it by index 0.
    details->Add(messageRow, 0, wxEXPAND);
    details->Add(m_backupFiles, 1, wxEXPAND);
    details->Add(m_restoreFiles, 1, wxEXPAND);
    m_details->SetSizer(details);
    details->Show(messageRow, false);
    // The two file lists take the same place below the messages. ShowEntry shows one and hides the
    // other, depending on whether the job is a restore.
    m_restoreFiles->Hide();
    // A sash position of 0 splits the window in the middle, and the gravity of 0.5 shares later
    // size changes equally between the panes.
    splitter->SplitHorizontally(m_jobs, m_details, 0);
    splitter->SetSashGravity(0.5);

    auto* clearRow = new wxBoxSizer(wxHORIZONTAL);
    m_clearText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_clear = new wxButton(this, wxID_ANY, "&Clear history");
    clearRow->Add(m_clearText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    clearRow->Add(m_clear, 0, wxALIGN_CENTER_VERTICAL);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(splitter, 1, wxEXPAND | wxALL, 4);
    sizer->Add(clearRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 4);
    SetSizer(sizer);
    m_clear->Bind(wxEVT_BUTTON, &HistoryPanel::OnClear, this);

    LoadColumnWidths(m_jobs, kJobColumnsSetting);
    LoadColumnWidths(m_backupFiles, kBackupFileColumnsSetting);
    // The sort order must already have a first entry here, as front() is called on it unchecked.
    // Its key decides which header gets the mark.
    ShowSortMark(m_jobs, ColumnOf(kJobKeys, m_jobSort.front().first), m_jobSort.front().second);

    m_jobs->Bind(wxEVT_LIST_ITEM_SELECTED, &HistoryPanel::OnSelected, this);
    // Pointer events go to the inner rows window and do not travel up to the list, so binding them
    // on m_jobs would miss them.
    m_jobs->RowsWindow()->Bind(wxEVT_MOTION, &HistoryPanel::OnJobsMouse, this);
    m_jobs->RowsWindow()->Bind(wxEVT_LEFT_DOWN, &HistoryPanel::OnJobsMouse, this);
    m_jobs->RowsWindow()->Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& event) {
        event.Skip();
        SetHand(false);
        HideTip(true);
    });
    m_tip.Create(m_jobs);
    // Its own owner: the panel's timer handler takes every timer of the panel.
    m_tipTimer.SetOwner(m_jobs);
    m_jobs->Bind(wxEVT_TIMER, &HistoryPanel::OnTipTimer, this);
    // Ticks come at half the delay, so a tip appears between 1 and about 1.5 delays after the
    // pointer came to rest.
    m_tipTimer.Start(TrackingToolTip::kInitialDelayMs / 2);
    m_backupFiles->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &HistoryPanel::OnBackupFileMenu, this);
    SortOnHeaderClick(m_jobs, kJobKeys, m_jobSort, m_entriesPaged);
    SortOnHeaderClick(m_backupFiles, kBackupFileKeys, m_backupSort, m_backupPaged);
    SortOnHeaderClick(m_restoreFiles, kRestoreFileKeys, m_restoreSort, m_restorePaged);
    Bind(wxEVT_TIMER, &HistoryPanel::OnTimer, this);
    // Pipe messages are delivered to the application object, which outlives the panel; the
    // destructor has to unbind this handler again.
    wxTheApp->Bind(wxEVT_PIPE_MESSAGE, &HistoryPanel::OnPipeMessage, this);
    m_timer.Start(kRefreshMs);
    Refresh(true);
}

// The order matters. Widths are read while the lists still exist, then timers and pipe messages
// are cut off so that they start no new reads. The worker is stopped before the store is released,
// because the functions it runs use that store.
HistoryPanel::~HistoryPanel() {
    SaveColumnWidths(m_jobs, kJobColumnsSetting);
    SaveColumnWidths(m_backupFiles, kBackupFileColumnsSetting);
    m_timer.Stop();
    m_tipTimer.Stop();
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &HistoryPanel::OnPipeMessage, this);
    m_worker.Stop();
    m_store.reset();
}

// `read` gets the store and should work from copies it captured, not from the panel's changing
// members. What it returns is the second half, which may touch members and controls; a null
// function means there is nothing to apply.
void HistoryPanel::Post(std::function<std::function<void()>(HistoryStore&)> read) {
    PostRound(m_worker, *this, m_store, m_pending, std::move(read));
}

// Null stands for a row out of range as well as for one not loaded yet. Unlike RowOrAsk it does
// not ask for the missing page, so it suits pointer handling and selection.
std::shared_ptr<HistoryEntry> HistoryPanel::EntryAt(long row) const {
    return row >= 0 && static_cast<std::size_t>(row) < m_entries.size() ? m_entries[row] : nullptr;
}

wxListCtrl* HistoryPanel::Jobs() const {
    return m_jobs;
}

wxListCtrl* HistoryPanel::BackupFiles() const {
    return m_backupFiles;
}

wxListCtrl* HistoryPanel::RestoreFiles() const {
    return m_restoreFiles;
}

wxString HistoryPanel::MessagesText() const {
    return m_messages->GetValue();
}

bool HistoryPanel::MessagesShown() const {
    return m_messages->IsShown();
}

// The regular check finds changes that no pipe message announced. It is not forced, so an
// unchanged history keeps its loaded rows and scroll position.
void HistoryPanel::OnTimer(wxTimerEvent&) {
    Refresh(false);
}

wxString HistoryPanel::ClearText() const {
    return m_clearText->GetLabel();
}

// A successful send just means that the request is on its way. The outcome comes back later as
// QM_REQUEST_RESULT and replaces the text in OnPipeMessage. A panel built without a sender behaves
// as if the service were not running.
void HistoryPanel::OnClear(wxCommandEvent&) {
    if (!m_send || !m_send(pipe::PipeMessage(PipeMessageId::QM_CLEAR_HISTORY))) {
        m_clearText->SetLabel("The backup service is not running: the history stays.");
    } else {
        m_clearText->SetLabel("Clearing the history...");
    }
    Layout();
}

// The event is skipped first so that other handlers of the application see it too. In a request
// result, value names the request being answered and int1 holds its outcome: 0 for success,
// kRequestRefused for a missing right, otherwise an error number that is shown as it is.
void HistoryPanel::OnPipeMessage(wxPipeMessageEvent& event) {
    event.Skip();
    const pipe::PipeMessage* m = event.GetMessage();
    if (m != nullptr && m->id == PipeMessageId::QM_REQUEST_RESULT &&
        m->value == pipe::toU32(PipeMessageId::QM_CLEAR_HISTORY)) {
        m_clearText->SetLabel(m->int1 == 0 ? wxString("The history was cleared.")
                              : m->int1 == pipe::kRequestRefused
                                  ? wxString("Only an administrator may clear the history.")
                                  : wxString::Format("The history could not be cleared (error %u).",
                                                     static_cast<unsigned>(m->int1)));
        Layout();
        if (m->int1 == 0) {
            // The job shown below is gone too.
            m_shownId = -1;
            // Emptying the file lists also raises their generations. File reads still under way
            // for the old job fail both the id and the generation check and cannot bring its rows
            // back.
            Reload(m_backupPaged, m_backupFiles, 0);
            Reload(m_restorePaged, m_restoreFiles, 0);
            m_messages->ChangeValue(wxEmptyString);
            m_details->GetSizer()->Show(static_cast<std::size_t>(0), false);
            m_details->Layout();
            // Forced, so that the job list is counted again whatever HasChanged reports.
            Refresh(true);
        }
        return;
    }
    if (m != nullptr &&
        (m->id == PipeMessageId::QM_FINISH_RESTORE || m->id == PipeMessageId::QM_HISTORY_UPDATED)) {
        Refresh(false);
    }
}

// Hides wxWindow::Refresh, which repaints; this one reads the number of jobs again and rebuilds
// the list. Without `force` an unchanged store ends the round with a null function, and nothing on
// screen moves. Repainting a list is done through the list's own Refresh.
void HistoryPanel::Refresh(bool force) {
    Post([this, force](HistoryStore& store) -> std::function<void()> {
        const bool changed = store.HasChanged();
        if (!changed && !force) {
            return nullptr;
        }
        const std::int64_t count = store.GetHistoryCount();
        // The lower pane keeps the job it shows until another row is chosen.
        return [this, count] { Reload(m_entriesPaged, m_jobs, count); };
    });
}

// The handler keeps references to the keys, the order and the page state, so these must live as
// long as the list. The callers pass static arrays and members of the panel.
template <std::size_t N, class T>
void HistoryPanel::SortOnHeaderClick(wxListCtrl* list, const char* const (&keys)[N],
                                     HistorySort& order, Paged<T>& paged) {
    list->Bind(wxEVT_LIST_COL_CLICK, [this, list, &keys, &order, &paged](wxListEvent& event) {
        const wxString key = KeyOf(keys, event.GetColumn());
        if (!key.empty()) {
            if (list == m_jobs) {
                // The job selected is selected again where the new order puts it.
                const std::shared_ptr<HistoryEntry> selected =
                    EntryAt(m_jobs->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
                // The id is kept rather than the row number, which means nothing in the new order.
                // AskJobs looks for it in the pages as they arrive; -1 means there is nothing to
                // select again.
                m_reselectId = selected ? selected->id : -1;
                HideTip(true);
            }
            // SortByClick changes the order before Reload runs. The drawing that follows asks for
            // pages with a copy of that order, so the other way round could fetch rows in the old
            // one.
            ShowSortMark(list, event.GetColumn(), SortByClick(order, key));
            Reload(paged, list, static_cast<std::int64_t>(paged.rows.size()));
        }
    });
}

// Every slot becomes null and the count stays with the list, so the next drawing asks for just the
// pages in view. Clearing `asked` lets pages be requested again, and the new generation makes
// answers to earlier requests void. The count must not be negative, as it is cast to an unsigned
// size.
template <class T>
void HistoryPanel::Reload(Paged<T>& paged, wxListCtrl* list, std::int64_t count) {
    paged.rows.assign(static_cast<std::size_t>(count), nullptr);
    paged.asked.clear();
    ++paged.generation;
    list->SetItemCount(count);
    list->Refresh();
}

void HistoryPanel::AskJobs(std::int64_t page) {
    // `asked` holds the pages under way. Drawing calls this once per missing cell, so without the
    // check one page would be posted many times.
    if (!m_entriesPaged.asked.insert(page).second) {
        return;
    }
    const std::int64_t generation = m_entriesPaged.generation;
    HistorySort sort = m_jobSort;
    sort.emplace_back("id", false);  // one order for jobs of one start
    Post([this, page, generation, sort](HistoryStore& store) -> std::function<void()> {
        std::vector<std::shared_ptr<HistoryEntry>> rows;
        // The store places the rows at their absolute positions: the loop below reads page 2 from
        // rows[200] on, not from rows[0].
        store.LoadHistoryPage(sort, page * kPage, kPage, rows);
        return [this, page, generation, rows = std::move(rows)] {
            // A stale answer leaves before touching `asked`. Reload has already cleared that set,
            // and the same page may be in it again for the new generation.
            if (generation != m_entriesPaged.generation) {
                return;
            }
            m_entriesPaged.asked.erase(page);
            for (std::size_t i = static_cast<std::size_t>(page * kPage);
                 i < rows.size() && i < m_entries.size(); ++i) {
                // Slots already filled keep their entry, so an object that has been handed out
                // stays the one in the list.
                if (!m_entries[i]) {
                    m_entries[i] = rows[i];
                }
            }
            // Looks for the job that was selected before the sort. If it is not among the loaded
            // rows, m_reselectId stays set and the search goes on when a later page arrives.
            // Setting it to -1 on a match also ends the loop.
            for (std::size_t i = static_cast<std::size_t>(page * kPage);
                 m_reselectId >= 0 && i < m_entries.size(); ++i) {
                if (m_entries[i] && m_entries[i]->id == m_reselectId) {
                    m_reselectId = -1;
                    m_jobs->SetItemState(static_cast<long>(i),
                                         wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                         wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                    m_jobs->EnsureVisible(static_cast<long>(i));
                }
            }
            if (!m_entries.empty()) {
                // The last page is usually shorter: with 250 jobs, page 2 repaints rows 200 to
                // min(300, 250) - 1 = 249. An empty list is left out because its last row would be
                // -1.
                m_jobs->RefreshItems(
                    static_cast<long>(page * kPage),
                    static_cast<long>(std::min<std::int64_t>((page + 1) * kPage, EntryCount()) -
                                      1));
            }
        };
    });
}

// Called while the list is drawn, so it must not wait for the store. A missing row shows "..." in
// the first column, and RowOrAsk has by then asked for its page. The case numbers follow the
// column order in the constructor.
wxString HistoryPanel::JobText(long row, long column) {
    const HistoryEntry* e = RowOrAsk(m_entriesPaged, row, &HistoryPanel::AskJobs);
    if (e == nullptr) {
        return column == 0 ? wxString("...") : wxString();
    }
    // Restores and local backups prepare nothing.
    const bool prepares = e->type < 4 || e->type > 7;
    switch (column) {
        case 0:
            return Moment(e->startDate);
        case 1:
            return HistoryKindText(e->type);
        case 2:
            return HistoryDuration(e->endDate - e->startDate);
        case 3:
            return HistoryResultText(e->result, e->type);
        case 4:
            return Number(e->files);
        case 5:
            return gui::FormatByteSize(e->size);
        case 6:
            // Left blank rather than shown as 0 for kinds 4 to 7, where a zero would look like a
            // measured value.
            return prepares ? Number(e->filesEncoded) : wxString();
        case 7:
            return prepares ? gui::FormatByteSize(e->sizeEncoded) : wxString();
        case 8:
            return Number(e->filesTransferred);
        case 9:
            return gui::FormatByteSize(e->sizeTransferred);
        default:
            return {};
    }
}

// Takes a point in the rows window and returns its row if the point is on the result cell,
// otherwise -1. The callers treat -1 like a row without a failure.
long HistoryPanel::ResultRowAt(const wxPoint& inRows) const {
    int flags = 0;
    const long row = m_jobs->HitTest(inRows, flags);
    // The generic list names no column: the result cell's own rectangle decides.
    wxRect cell;
    // The cell's rectangle is measured in the list control, header included, while the pointer
    // position is relative to the inner window. Going through screen coordinates removes that
    // offset.
    const wxPoint at = m_jobs->ScreenToClient(m_jobs->RowsWindow()->ClientToScreen(inRows));
    return row >= 0 && m_jobs->GetSubItemRect(row, kResultColumn, cell) && cell.Contains(at) ? row
                                                                                             : -1;
}

// The common test for the hand, the tip and the click. It gives null for a successful job, a row
// not loaded and a row of -1, so callers need no range check of their own.
std::shared_ptr<HistoryEntry> HistoryPanel::FailedEntryAt(long row) const {
    std::shared_ptr<HistoryEntry> entry = EntryAt(row);
    return entry && HistoryResultFailed(entry->result) ? entry : nullptr;
}

void HistoryPanel::OnJobsMouse(wxMouseEvent& event) {
    // Passed on: a press selects the row too.
    event.Skip();
    // Lets through a press of the left button and movement with no button held; dragging and the
    // other events change nothing here.
    if (!event.LeftDown() && !event.Moving()) {
        return;
    }
    // Restarts the waiting time of the tip: OnTipTimer shows one after the pointer has been still
    // for the initial delay.
    m_lastMouseTick = Ticks();
    const long row = ResultRowAt(event.GetPosition());
    if (row >= 0 && !EntryAt(row)) {
        return;  // not read yet: known once it is
    }
    const std::shared_ptr<HistoryEntry> entry = FailedEntryAt(row);
    if (!entry) {
        SetHand(false);
        // Leaving the failed cell forgets the row as well, so coming back to it can show the tip
        // again.
        HideTip(true);
        return;
    }
    SetHand(true);
    if (event.LeftDown()) {
        const wxString help = GetErrorHelpText(entry->result);
        if (!help.empty()) {
            OpenAddress(help);
        }
    }
    // A tip already open follows the pointer and takes the text of another failed row at once,
    // without a new delay. Opening the first one is left to the timer.
    if (m_tip.IsShown()) {
        ShowTip(row, m_jobs->RowsWindow()->ClientToScreen(event.GetPosition()));
    }
}

// Each tick either closes an open tip or opens one for a resting pointer, never both. With the
// list out of sight it goes on only if a tip is still open: `inside` is then false and the tip
// gets hidden.
void HistoryPanel::OnTipTimer(wxTimerEvent&) {
    // Asking where the pointer is waits for the display server: not while the list is out of
    // sight (another tab shown), when it holds the other tabs' window each time it is slow.
    const bool shown = m_jobs->IsShownOnScreen();
    if (!shown && !m_tip.IsShown()) {
        return;
    }
    const wxPoint screen = wxGetMousePosition();
    wxWindow* rows = m_jobs->RowsWindow();
    const bool inside = shown && rows->GetScreenRect().Contains(screen);
    const std::uint32_t now = Ticks();
    if (m_tip.IsShown()) {
        if (!inside || now - m_tipShownTick > TrackingToolTip::kAutoPopDelayMs) {
            // The row is remembered here. The test against m_tipRow below then keeps a tip that
            // ran out from popping up again over the same cell while the pointer rests there.
            HideTip(false);
        }
        return;
    }
    if (!inside || now - m_lastMouseTick <= TrackingToolTip::kInitialDelayMs) {
        return;
    }
    const long row = ResultRowAt(rows->ScreenToClient(screen));
    if (row >= 0 && row != m_tipRow && FailedEntryAt(row)) {
        ShowTip(row, screen);
    }
}

// Called for each movement, so the cursor is set just when the state changes. The null cursor
// gives the window its default back.
void HistoryPanel::SetHand(bool hand) {
    if (hand != m_hand) {
        m_hand = hand;
        m_jobs->RowsWindow()->SetCursor(hand ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
    }
}

void HistoryPanel::ShowTip(long row, const wxPoint& screen) {
    const std::shared_ptr<HistoryEntry> entry = FailedEntryAt(row);
    if (!entry) {
        return;
    }
    // Must come before m_tipRow is updated. The display time starts anew for another row or a
    // hidden tip, but moving within one cell does not prolong it.
    if (row != m_tipRow || !m_tip.IsShown()) {
        m_tipShownTick = Ticks();
    }
    m_tipRow = row;
    // Below the pointer, clear of it.
    const int cursorHeight = wxSystemSettings::GetMetric(wxSYS_CURSOR_Y, this);
    // The cursor height can be unknown, reported as a value not above 0; 20 pixels are used then.
    m_tip.Show(screen.x, screen.y + (cursorHeight > 0 ? cursorHeight : 20),
               HistoryFailureText(entry->result));
}

// With `forget` the same row may show its tip again; without it the tip stays away from that row
// until the pointer has left the cell or another tip was shown.
void HistoryPanel::HideTip(bool forget) {
    m_tip.Hide();
    if (forget) {
        m_tipRow = -1;
    }
}

wxString HistoryPanel::FailureTip() const {
    return m_tip.Text();
}

// A row chosen before its page has arrived has no entry, and the lower pane keeps what it shows.
void HistoryPanel::OnSelected(wxListEvent& event) {
    const std::shared_ptr<HistoryEntry> entry = EntryAt(event.GetIndex());
    if (entry) {
        ShowEntry(entry);
    }
}

// Switches the lower pane to a job in two steps. The id, the visible list and the columns change
// at once; the count and the messages follow when the store has been read. Setting m_shownId first
// lets answers for a previously chosen job be recognised and dropped.
void HistoryPanel::ShowEntry(const std::shared_ptr<HistoryEntry>& entry) {
    m_shownId = entry->id;
    m_shownKind = entry->type;
    const std::int64_t id = entry->id;
    const bool restore = entry->type == kRestoreEntryKind;
    m_backupFiles->Show(!restore);
    m_restoreFiles->Show(restore);
    ShowWholeFileColumns(!restore && IsWholeFileKind(entry->type));
    const std::uint32_t mask = ExcludedFlags();
    Post([this, id, restore, mask](HistoryStore& store) -> std::function<void()> {
        // The count uses the same mask as the pages in AskBackupFiles. If the two differed, the
        // list would have rows that no page fills, or would cut off existing ones.
        const std::int64_t count =
            restore ? store.CountRestoreFiles(id) : store.CountBackupDetails(id, mask);
        const wxString messages =
            restore ? wxString() : HistoryMessagesText(store.LoadBackupMessages(id));
        return [this, id, restore, count, messages] {
            if (id != m_shownId) {
                return;
            }
            if (restore) {
                Reload(m_restorePaged, m_restoreFiles, count);
            } else {
                Reload(m_backupPaged, m_backupFiles, count);
            }
            m_messages->ChangeValue(messages);
            // The row takes up space just when there are messages. The Layout call after it is
            // needed to give the freed height to the file list, and to place the list that was
            // shown above.
            m_details->GetSizer()->Show(static_cast<std::size_t>(0), !messages.empty());
            m_details->Layout();
        };
    });
}

// The file lists' counterpart to AskJobs; `load` is the query that differs between backups and
// restores. Only the returned function uses `paged` and `list`, which belong to the panel; the
// read itself works with the copied id and page.
template <class T, class Load>
void HistoryPanel::AskFiles(Paged<T>& paged, wxListCtrl* list, std::int64_t page, Load load) {
    if (!paged.asked.insert(page).second) {
        return;
    }
    const std::int64_t id = m_shownId;
    const std::int64_t generation = paged.generation;
    Post([this, &paged, list, page, id, generation,
          load](HistoryStore& store) -> std::function<void()> {
        std::vector<std::shared_ptr<T>> rows;
        load(store, id, page * kPage, rows);
        return [this, &paged, list, page, id, generation, rows = std::move(rows)] {
            // Both checks are needed: the id changes as soon as another job is chosen, the
            // generation with each Reload, such as a new sort of the same job.
            if (id != m_shownId || generation != paged.generation) {
                return;
            }
            paged.asked.erase(page);
            auto& mine = paged.rows;
            for (std::size_t i = static_cast<std::size_t>(page * kPage);
                 i < rows.size() && i < mine.size(); ++i) {
                mine[i] = rows[i];
            }
            if (!mine.empty()) {
                // With 130 files, page 1 repaints rows 100 to min(200, 130) - 1 = 129.
                list->RefreshItems(
                    static_cast<long>(page * kPage),
                    static_cast<long>(std::min<std::size_t>((page + 1) * kPage, mine.size()) - 1));
            }
        };
    });
}

void HistoryPanel::ShowWholeFileColumns(bool whole) {
    // More than a shortcut: hiding twice in a row would read the widths as 0 and overwrite the
    // saved ones, and the columns could not be brought back.
    if (whole == m_wholeFileColumns) {
        return;
    }
    m_wholeFileColumns = whole;
    wxListItem header;
    header.SetMask(wxLIST_MASK_TEXT);
    // The mask limits the change to the title, so the column keeps its width and alignment.
    header.SetText(whole ? "Size sent" : "Changes sent");
    m_backupFiles->SetColumn(2, header);
    for (int i = 0; i < kTimedColumns; ++i) {
        const int column = kFirstTimedColumn + i;
        if (whole) {
            // The width has to be taken before it is set to 0. It is the user's current width,
            // which may differ from the one the constructor gave.
            m_timedWidths[i] = m_backupFiles->GetColumnWidth(column);
            m_backupFiles->SetColumnWidth(column, 0);
        } else {
            m_backupFiles->SetColumnWidth(column, m_timedWidths[i]);
        }
    }
}

// Details with one of these flags are left out of the count and the pages; 0 leaves out none.
std::uint32_t HistoryPanel::ExcludedFlags() const {
    return m_showDeletes ? 0 : kDeletedDetailFlag;
}

// The sort order and the mask are copied into the query when the page is asked for, so a header
// click in the meantime does not alter a read under way. Its result is then dropped by the
// generation.
void HistoryPanel::AskBackupFiles(std::int64_t page) {
    AskFiles(m_backupPaged, m_backupFiles, page,
             [sort = m_backupSort, mask = ExcludedFlags()](
                 HistoryStore& store, std::int64_t id, std::int64_t offset,
                 std::vector<std::shared_ptr<HistoryFileRow>>& rows) {
                 store.LoadBackupDetailsPage(id, mask, sort, offset, kPage, rows);
             });
}

// There is no menu for a row still shown as "...", since its path is not known yet. The menu can
// be a local object because PopupMenu returns after it has closed.
void HistoryPanel::OnBackupFileMenu(wxListEvent& event) {
    const long row = event.GetIndex();
    if (row < 0 || static_cast<std::size_t>(row) >= m_backupPaged.rows.size() ||
        !m_backupPaged.rows[row]) {
        return;
    }
    wxMenu menu;
    menu.Append(kShowInFolder, "Show in folder");
    menu.Bind(
        wxEVT_MENU, [this, row](wxCommandEvent&) { ShowBackupFileInFolder(row); }, kShowInFolder);
    PopupMenu(&menu);
}

// Checks the row itself, so it accepts any number and returns false for one that is out of range
// or not loaded. A failure to open the folder is logged with the full path as well.
bool HistoryPanel::ShowBackupFileInFolder(long row) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_backupPaged.rows.size() ||
        !m_backupPaged.rows[row]) {
        return false;
    }
    const PathString& path = m_backupPaged.rows[row]->details.path;
    if (!ShowInFolder(path.GetFullPath())) {
        wxLogError("Failed to show the file in its folder: %s", path.GetFullPath());
        return false;
    }
    return true;
}

// The way from drawing to reading. For a row in range but not loaded it calls `ask` with the page,
// 250 / 100 = 2 for row 250, and returns null; the repaint after the read comes back here and
// finds the row. The pointer belongs to `paged`, so it should not be kept beyond the call.
template <class T>
const T* HistoryPanel::RowOrAsk(Paged<T>& paged, long row,
                                void (HistoryPanel::*ask)(std::int64_t)) {
    if (row < 0 || static_cast<std::size_t>(row) >= paged.rows.size()) {
        return nullptr;
    }
    if (!paged.rows[row]) {
        (this->*ask)(row / kPage);
        return nullptr;
    }
    return paged.rows[row].get();
}

wxString HistoryPanel::BackupFileText(long row, long column) {
    const HistoryFileRow* f = RowOrAsk(m_backupPaged, row, &HistoryPanel::AskBackupFiles);
    if (f == nullptr) {
        return column == 0 ? wxString("...") : wxString();
    }
    const HistoryDetailsEntry& d = f->details;
    const bool sent = (d.flags & kSentDetailFlag) != 0;
    switch (column) {
        case 0:
            return d.path.name();
        case 1:
            return d.path.folder();
        case 2:
            // A file neither sent nor with a size has nothing to report, so the cell stays blank
            // instead of reading as zero bytes.
            if (!sent && d.fileSize <= 0) {
                return {};
            }
            // Whole-file jobs show the size of the file, the others the size of the changes; this
            // matches the header set by ShowWholeFileColumns.
            return gui::FormatByteSize(IsWholeFileKind(f->kind) ? d.fileSize : d.patchSize);
        case 3:
            return (d.flags & kPreparedDetailFlag) ? Milliseconds(d.prepareTime) : wxString();
        case 4:
            return sent ? Milliseconds(d.sendTime) : wxString();
        case 5:
            // A rate needs a time to divide by, so a file sent in 0 ms shows its send time but no
            // rate.
            return sent && d.sendTime != 0
                       ? gui::FormatCount(HistoryBitsPerSecond(d.patchSize, d.sendTime)) + " bit/s"
                       : wxString();
        case 6:
            return HistoryStatusText(d.flags, m_showDeletes, m_retentionDays);
        default:
            return {};
    }
}

void HistoryPanel::AskRestoreFiles(std::int64_t page) {
    AskFiles(m_restorePaged, m_restoreFiles, page,
             [sort = m_restoreSort](HistoryStore& store, std::int64_t id, std::int64_t offset,
                                    std::vector<std::shared_ptr<RestoreDetailsEntry>>& rows) {
                 store.LoadRestoreDetailsPage(id, sort, offset, kPage, rows);
             });
}

wxString HistoryPanel::RestoreFileText(long row, long column) {
    const RestoreDetailsEntry* f = RowOrAsk(m_restorePaged, row, &HistoryPanel::AskRestoreFiles);
    if (f == nullptr) {
        return column == 0 ? wxString("...") : wxString();
    }
    // The service records how long each file took, in milliseconds; -1 until it is restored.
    const bool restored = f->restoreTime >= 0;
    switch (column) {
        case 0:
            // For "docs/a.txt" the name is "a.txt" and the folder "docs". Without a slash
            // AfterLast returns the whole path as the name, and the folder stays blank.
            return f->manifestPath.AfterLast('/');
        case 1:
            return f->manifestPath.Contains("/") ? f->manifestPath.BeforeLast('/') : wxString();
        case 2:
            return gui::FormatByteSize(f->fileSize);
        case 3:
            return restored ? Milliseconds(f->restoreTime) : wxString();
        case 4:
            // Stricter than `restored`: a file that took 0 ms shows its time and target but no
            // rate, while -1 leaves all three blank.
            return f->restoreTime > 0
                       ? gui::FormatCount(HistoryBitsPerSecond(f->fileSize, f->restoreTime)) +
                             " bit/s"
                       : wxString();
        case 5:
            return restored ? f->targetPath : wxString();
        case 6:
            return f->origin != 0 ? "Another computer" : "This computer";
        default:
            return {};
    }
}

}  // namespace brelloc::gui
