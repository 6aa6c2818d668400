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

#include "gui/columns/list_columns.h"
#include "gui/format/display_format.h"
#include "gui/history/history_text.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_server.h"

namespace brelloc::gui {

using pipe::PipeMessageId;

namespace {

constexpr std::int64_t kPage = 100;
constexpr int kRefreshMs = 60000;

wxString Moment(std::int64_t seconds) {
    return wxDateTime(static_cast<time_t>(seconds)).Format("%Y-%m-%d %H:%M");
}

const char* const kJobColumnsSetting = "historylistcolumns";
const char* const kBackupFileColumnsSetting = "historydetailscolumns";

// The sort key of each column; an empty one does not sort.
const char* const kJobKeys[] = {"start", "type", "duration", "result"};
const char* const kBackupFileKeys[] = {kSortFileName, "filename", "file_size", "patch_size",
                                       "mtime"};
const char* const kRestoreFileKeys[] = {"manifest_path", "target_path", "file_size",
                                        "restore_time"};

template <std::size_t N>
wxString KeyOf(const char* const (&keys)[N], int column) {
    return column >= 0 && static_cast<std::size_t>(column) < N ? wxString(keys[column])
                                                               : wxString();
}

template <std::size_t N>
int ColumnOf(const char* const (&keys)[N], const wxString& key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == keys[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

wxString Number(std::int64_t n) {
    return wxString::Format("%lld", static_cast<long long>(n));
}

}  // namespace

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

private:
    std::function<wxString(long, long)> m_text;
};

HistoryPanel::HistoryPanel(wxWindow* parent, Sender send)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "history"),
      m_send(std::move(send)),
      m_timer(this) {
    SetBackgroundColour(*wxWHITE);
    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxSP_LIVE_UPDATE | wxSP_3D, "splitter");
    splitter->SetMinimumPaneSize(100);
    m_jobs =
        new VirtualList(splitter, [this](long row, long column) { return JobText(row, column); },
                        {{"Started", 130},
                         {"Kind", 130},
                         {"Duration", 70},
                         {"Result", 150},
                         {"Files", 60},
                         {"Size", 80},
                         {"Sent files", 75},
                         {"Sent", 80}});
    m_details = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL | wxNO_BORDER);
    m_warning = new wxStaticBitmap(m_details, wxID_ANY,
                                   wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX));
    m_messages = new wxTextCtrl(m_details, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                wxSize(-1, 54), wxTE_MULTILINE | wxTE_READONLY);
    m_backupFiles = new VirtualList(
        m_details, [this](long row, long column) { return BackupFileText(row, column); },
        {{"File", 200}, {"Folder", 260}, {"Size", 80}, {"Sent", 80}, {"Modified", 130}});
    m_restoreFiles = new VirtualList(
        m_details, [this](long row, long column) { return RestoreFileText(row, column); },
        {{"File", 260}, {"Restored to", 280}, {"Size", 80}, {"Took", 90}});
    auto* messageRow = new wxBoxSizer(wxHORIZONTAL);
    messageRow->Add(m_warning, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxBOTTOM, 7);
    messageRow->Add(m_messages, 1, wxEXPAND | wxLEFT | wxBOTTOM, 7);
    auto* details = new wxBoxSizer(wxVERTICAL);
    details->Add(messageRow, 0, wxEXPAND);
    details->Add(m_backupFiles, 1, wxEXPAND);
    details->Add(m_restoreFiles, 1, wxEXPAND);
    m_details->SetSizer(details);
    details->Show(messageRow, false);
    m_restoreFiles->Hide();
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
    ShowSortMark(m_jobs, ColumnOf(kJobKeys, m_jobSort.front().first), m_jobSort.front().second);

    m_jobs->Bind(wxEVT_LIST_ITEM_SELECTED, &HistoryPanel::OnSelected, this);
    SortOnHeaderClick(m_jobs, kJobKeys, m_jobSort, m_entriesPaged);
    SortOnHeaderClick(m_backupFiles, kBackupFileKeys, m_backupSort, m_backupPaged);
    SortOnHeaderClick(m_restoreFiles, kRestoreFileKeys, m_restoreSort, m_restorePaged);
    Bind(wxEVT_TIMER, &HistoryPanel::OnTimer, this);
    wxTheApp->Bind(wxEVT_PIPE_MESSAGE, &HistoryPanel::OnPipeMessage, this);
    m_timer.Start(kRefreshMs);
    Refresh(true);
}

HistoryPanel::~HistoryPanel() {
    SaveColumnWidths(m_jobs, kJobColumnsSetting);
    SaveColumnWidths(m_backupFiles, kBackupFileColumnsSetting);
    m_timer.Stop();
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &HistoryPanel::OnPipeMessage, this);
    m_worker.Stop();
    m_store.reset();
}

void HistoryPanel::Post(std::function<std::function<void()>(HistoryStore&)> read) {
    PostRound(m_worker, *this, m_store, m_pending, std::move(read));
}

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

void HistoryPanel::OnTimer(wxTimerEvent&) {
    Refresh(false);
}

wxString HistoryPanel::ClearText() const {
    return m_clearText->GetLabel();
}

void HistoryPanel::OnClear(wxCommandEvent&) {
    if (!m_send || !m_send(pipe::PipeMessage(PipeMessageId::QM_CLEAR_HISTORY))) {
        m_clearText->SetLabel("The backup service is not running: the history stays.");
    } else {
        m_clearText->SetLabel("Clearing the history...");
    }
    Layout();
}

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
            Reload(m_backupPaged, m_backupFiles, 0);
            Reload(m_restorePaged, m_restoreFiles, 0);
            m_messages->ChangeValue(wxEmptyString);
            m_details->GetSizer()->Show(static_cast<std::size_t>(0), false);
            m_details->Layout();
            Refresh(true);
        }
        return;
    }
    if (m != nullptr &&
        (m->id == PipeMessageId::QM_FINISH_RESTORE || m->id == PipeMessageId::QM_HISTORY_UPDATED)) {
        Refresh(false);
    }
}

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

template <std::size_t N, class T>
void HistoryPanel::SortOnHeaderClick(wxListCtrl* list, const char* const (&keys)[N],
                                     HistorySort& order, Paged<T>& paged) {
    list->Bind(wxEVT_LIST_COL_CLICK, [this, list, &keys, &order, &paged](wxListEvent& event) {
        const wxString key = KeyOf(keys, event.GetColumn());
        if (!key.empty()) {
            ShowSortMark(list, event.GetColumn(), SortByClick(order, key));
            Reload(paged, list, static_cast<std::int64_t>(paged.rows.size()));
        }
    });
}

template <class T>
void HistoryPanel::Reload(Paged<T>& paged, wxListCtrl* list, std::int64_t count) {
    paged.rows.assign(static_cast<std::size_t>(count), nullptr);
    paged.asked.clear();
    ++paged.generation;
    list->SetItemCount(count);
    list->Refresh();
}

void HistoryPanel::AskJobs(std::int64_t page) {
    if (!m_entriesPaged.asked.insert(page).second) {
        return;
    }
    const std::int64_t generation = m_entriesPaged.generation;
    HistorySort sort = m_jobSort;
    sort.emplace_back("id", false);  // one order for jobs of one start
    Post([this, page, generation, sort](HistoryStore& store) -> std::function<void()> {
        std::vector<std::shared_ptr<HistoryEntry>> rows;
        store.LoadHistoryPage(sort, page * kPage, kPage, rows);
        return [this, page, generation, rows = std::move(rows)] {
            if (generation != m_entriesPaged.generation) {
                return;
            }
            m_entriesPaged.asked.erase(page);
            for (std::size_t i = static_cast<std::size_t>(page * kPage);
                 i < rows.size() && i < m_entries.size(); ++i) {
                if (!m_entries[i]) {
                    m_entries[i] = rows[i];
                }
            }
            if (!m_entries.empty()) {
                m_jobs->RefreshItems(
                    static_cast<long>(page * kPage),
                    static_cast<long>(std::min<std::int64_t>((page + 1) * kPage, EntryCount()) -
                                      1));
            }
        };
    });
}

wxString HistoryPanel::JobText(long row, long column) {
    const HistoryEntry* e = RowOrAsk(m_entriesPaged, row, &HistoryPanel::AskJobs);
    if (e == nullptr) {
        return column == 0 ? wxString("...") : wxString();
    }
    const bool backup = e->type != 4 && (e->type < 5 || e->type > 7);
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
            return backup || e->type == 4 ? Number(e->filesTransferred) : wxString();
        case 7:
            return backup || e->type == 4 ? gui::FormatByteSize(e->sizeTransferred) : wxString();
        default:
            return {};
    }
}

void HistoryPanel::OnSelected(wxListEvent& event) {
    const std::shared_ptr<HistoryEntry> entry = EntryAt(event.GetIndex());
    if (entry) {
        ShowEntry(entry);
    }
}

void HistoryPanel::ShowEntry(const std::shared_ptr<HistoryEntry>& entry) {
    m_shownId = entry->id;
    m_shownKind = entry->type;
    const std::int64_t id = entry->id;
    const bool restore = entry->type == kRestoreEntryKind;
    m_backupFiles->Show(!restore);
    m_restoreFiles->Show(restore);
    Post([this, id, restore](HistoryStore& store) -> std::function<void()> {
        const std::int64_t count =
            restore ? store.CountRestoreFiles(id) : store.CountBackupDetails(id, 0);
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
            m_details->GetSizer()->Show(static_cast<std::size_t>(0), !messages.empty());
            m_details->Layout();
        };
    });
}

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
                list->RefreshItems(
                    static_cast<long>(page * kPage),
                    static_cast<long>(std::min<std::size_t>((page + 1) * kPage, mine.size()) - 1));
            }
        };
    });
}

void HistoryPanel::AskBackupFiles(std::int64_t page) {
    AskFiles(m_backupPaged, m_backupFiles, page,
             [sort = m_backupSort](HistoryStore& store, std::int64_t id, std::int64_t offset,
                                   std::vector<std::shared_ptr<HistoryFileRow>>& rows) {
                 store.LoadBackupDetailsPage(id, 0, sort, offset, kPage, rows);
             });
}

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
    switch (column) {
        case 0:
            return f->details.path.name();
        case 1:
            return f->details.path.folder();
        case 2:
            return gui::FormatByteSize(f->details.fileSize);
        case 3:
            return gui::FormatByteSize(f->details.patchSize);
        case 4:
            return Moment(f->details.mtime);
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
    switch (column) {
        case 0:
            return f->manifestPath;
        case 1:
            return f->targetPath;
        case 2:
            return gui::FormatByteSize(f->fileSize);
        case 3:
            // The service records how long the file took, in milliseconds.
            return f->restoreTime < 0
                       ? wxString("not restored")
                       : wxString::Format("%lld ms", static_cast<long long>(f->restoreTime));
        default:
            return {};
    }
}

}  // namespace brelloc::gui
