/*
 * Shows the files already backed up and those still waiting as two virtual lists, with a search
 * over the first. The panel counts entries in the file-state store and gives each list its count;
 * a list then starts with blank rows and reads blocks of them as the control draws. Store reads go
 * through the panel's worker, and each returns a closure that puts its result into the widgets. A
 * sort, a search or a changed count resets a list, and a generation number keeps late replies for
 * the former rows out. Service messages and a timer trigger new counts.
 */
#include "stat/windows/backed_files.h"

#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "gui/format/display_format.h"
#include "gui/icons/file_types.h"
#include "gui/icons/system_image_list.h"
#include "platform/userprocess.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/statesettings.h"
#include "stat/settings/stat_settings.h"
#include "stat/windows/frame_size.h"

namespace brelloc::stat {

namespace {

// The timer is one-shot and started again by each RefreshCounts, so this is the time since the
// last refresh of whatever cause.
constexpr int kRefreshMs = 15000;
constexpr int kOpenFolderCommand = 200;

// The index here is the list's column number: the order must match the switch in OnGetItemText,
// and BackedColumnSort reads the sort key by the same index. Widths are unscaled and pass through
// FromDIP when the columns are made.
const struct {
    std::uint32_t text;
    const char* fallback;
    int width;
    FileStateSort::Column sort;
} kColumns[kBackedColumns] = {
    {1285, "Name", 120, FileStateSort::name},      {1286, "Folder", 100, FileStateSort::filename},
    {1287, "Size", 70, FileStateSort::filesize},   {1288, "Type", 85, FileStateSort::type},
    {1289, "Modified", 130, FileStateSort::mtime},
};

// The folder as shown: without its closing slash, except the root's.
wxString ShownFolder(const PathString& path) {
    wxString folder = path.folder();
    // "/home/ann/" becomes "/home/ann", while "/" has length 1 and stays, so the root does not
    // show as an empty cell.
    if (folder.length() > 1 && folder.EndsWith("/")) {
        folder.RemoveLast();
    }
    return folder;
}

// Only what follows the last dot counts: "a.tar.gz" gives "GZ file". A name without a dot, with
// its only dot in front (".profile") or ending in one ("notes.") gives plain "File".
wxString TypeText(const wxString& name) {
    const int dot = name.Find('.', true);
    if (dot == wxNOT_FOUND || dot == 0 || static_cast<std::size_t>(dot) + 1 == name.length()) {
        return "File";
    }
    return name.Mid(static_cast<std::size_t>(dot) + 1).Upper() + " file";
}

}  // namespace

// The text is matched anywhere in the name, so stars at either end add nothing and are stripped
// before the wildcards go on: "*.txt" gives "%.txt%", and "a*b" gives "%a%b%". Empty text or stars
// alone give an empty pattern, which the callers take as no search.
wxString BackedSearchPattern(const wxString& text) {
    wxString core = text;
    while (core.StartsWith("*")) {
        core.Remove(0, 1);
    }
    while (core.EndsWith("*")) {
        core.RemoveLast();
    }
    if (core.empty()) {
        return {};
    }
    core.Replace("\\", "\\\\");
    core.Replace("*", "%");
    return "%" + core + "%";
}

FileStateSort::Column BackedColumnSort(int column) {
    return column >= 0 && column < kBackedColumns ? kColumns[column].sort : FileStateSort::none;
}

// The term starts as not ascending, so the first click on the Name header flips it to ascending.
std::vector<FileStateSort> InitialBackedSort() {
    return {{FileStateSort::name, false}};
}

// Puts the clicked column first and keeps the earlier ones behind it as further sort terms; a
// column is moved, not added twice. From {name, not ascending}, a click on Size gives {size
// ascending, name}, a second one {size descending, name}. A column new to the terms starts
// ascending. The result is the direction for the header's arrow. SortBy checks the column's range
// first.
bool ClickBackedSort(std::vector<FileStateSort>& terms, int column) {
    const FileStateSort::Column sort = BackedColumnSort(column);
    bool ascending = true;
    const auto old = std::find_if(terms.begin(), terms.end(),
                                  [&](const FileStateSort& term) { return term.column == sort; });
    if (old != terms.end()) {
        ascending = !old->ascending;
        terms.erase(old);
    }
    terms.insert(terms.begin(), {sort, ascending});
    return ascending;
}

// ---- the lists ----

BackedList::BackedList(BackedPanel* panel, wxWindow* parent, wxWindowID id, bool pending)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl"),
      m_panel(panel),
      m_pending(pending),
      m_timeFormat("%x %X") {
    for (const auto& column : kColumns) {
        AppendColumn(BrandText(column.text, column.fallback), wxLIST_FORMAT_LEFT,
                     FromDIP(column.width));
    }
    // SetImageList leaves ownership with the caller, as it must here: both lists use the images of
    // the one shared SystemImageList.
    SetImageList(gui::SystemImageList::Get().Images(), wxIMAGE_LIST_SMALL);
    SetItemCount(0);
    Bind(wxEVT_LIST_CACHE_HINT, &BackedList::OnCacheHint, this);
    Bind(wxEVT_LIST_COL_CLICK, &BackedList::OnColumnClick, this);
    Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &BackedList::OnContextMenu, this);
}

// Starts the list over with `count` unread rows, a null pointer standing for a row not read yet.
// The new generation makes replies to earlier reads return at once, before they erase their start
// from m_asked, so the set has to be emptied here or those starts could not be asked for again. A
// negative count is taken as none.
void BackedList::Reset(std::int64_t count) {
    ++m_generation;
    m_asked.clear();
    m_rows.assign(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), nullptr);
    SetItemCount(static_cast<long>(m_rows.size()));
    Refresh();
}

// True when a search is now in force, which is what lets the panel enable its Clear button. The
// list of waiting files has no search and is left untouched.
bool BackedList::SetSearchText(const wxString& text) {
    if (m_pending) {
        return false;
    }
    m_pattern = BackedSearchPattern(text);
    m_panel->Requery(this, true);
    return !m_pattern.empty();
}

void BackedList::SortBy(int column) {
    if (column < 0 || column >= kBackedColumns) {
        return;
    }
    // The control holds the selection by row number, and after sorting that number belongs to
    // another file. The file's full path is kept instead, and the reply in Ask selects it again
    // once a block containing it arrives. With no selection the index is -1, for which Row gives
    // null.
    const long selected = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    const FileStateEntry* entry = Row(selected);
    m_reselect = entry != nullptr ? entry->path.GetFullPath() : wxString();
    const bool ascending = ClickBackedSort(m_terms, column);
    // The header shows one arrow: the clicked column's.
    ShowSortIndicator(column, ascending);
    if (selected >= 0) {
        SetItemState(selected, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    }
    // Sorting leaves the count as it is, but the reset that follows drops the rows held in the old
    // order, so that they are read again by the new terms.
    m_panel->Requery(this, true);
}

// Null means either no such row or one not read yet; callers treat both as nothing to show. The
// pointer is good only until the next Reset.
const FileStateEntry* BackedList::Row(long row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) {
        return nullptr;
    }
    return m_rows[static_cast<std::size_t>(row)].get();
}

// Reads the rows first..last and kWindow more on either side, so that short scrolling finds them
// ready. Rows already held are trimmed from the ends only: with 0..99 held and 50..180 wanted,
// 100..180 is read. Held rows in the middle are read again, and the reply keeps the old ones.
void BackedList::Ask(long first, long last) const {
    const long count = static_cast<long>(m_rows.size());
    if (count == 0) {
        return;
    }
    first = std::max(0L, first - static_cast<long>(kWindow));
    last = std::min(count - 1, last + static_cast<long>(kWindow));
    while (first <= last && m_rows[static_cast<std::size_t>(first)]) {
        ++first;
    }
    while (last >= first && m_rows[static_cast<std::size_t>(last)]) {
        --last;
    }
    if (first > last) {
        return;
    }
    // A read already on its way for this start covers it.
    if (!m_asked.insert(first).second) {
        return;
    }
    // The control asks for texts through a const method, yet the reply has to fill the rows.
    // Generation, terms and pattern are copied because the read runs later, when a click may have
    // changed the members.
    auto* self = const_cast<BackedList*>(this);
    const std::int64_t generation = m_generation;
    const auto terms = m_terms;
    const wxString pattern = m_pending ? wxString() : m_pattern;
    const bool pending = m_pending;
    m_panel->Post([self, generation, first, last, terms, pattern,
                   pending](FileStates& store) -> std::function<void()> {
        // Shared, because the closure kept in a std::function must be copyable; copying it then
        // does not copy the rows.
        auto rows = std::make_shared<std::vector<FileStateEntry>>();
        store.GetEntries(static_cast<std::uint32_t>(first),
                         static_cast<std::uint32_t>(last - first + 1), terms, *rows, pending,
                         pattern);
        return [self, generation, first, rows] {
            // The list was reset meanwhile, so these row numbers belong to another order or
            // filter. m_asked is left alone, since the same start may be on its way for the new
            // generation.
            if (generation != self->m_generation) {
                return;
            }
            // The start may be asked for again from here on, as is needed when the store gave
            // fewer rows than wanted.
            self->m_asked.erase(first);
            std::size_t at = static_cast<std::size_t>(first);
            for (FileStateEntry& entry : *rows) {
                if (at >= self->m_rows.size()) {
                    break;
                }
                if (!self->m_rows[at]) {
                    self->m_rows[at] = std::make_shared<const FileStateEntry>(std::move(entry));
                }
                if (!self->m_reselect.empty() &&
                    self->m_rows[at]->path.GetFullPath() == self->m_reselect) {
                    self->m_reselect.clear();
                    self->SetItemState(static_cast<long>(at),
                                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                    self->EnsureVisible(static_cast<long>(at));
                }
                ++at;
            }
            // Only the rows that came are redrawn, and drawing them calls OnGetItemText again, now
            // with an entry. An empty reply redraws nothing, as the range would end before it
            // starts.
            if (at > static_cast<std::size_t>(first)) {
                self->RefreshItems(first, static_cast<long>(at) - 1);
            }
        };
    });
}

wxString BackedList::OnGetItemText(long item, long column) const {
    const FileStateEntry* entry = Row(item);
    // A row not read yet is drawn blank and asked for; the reply redraws it.
    if (entry == nullptr) {
        Ask(item, item);
        return {};
    }
    switch (column) {
        case 0:
            return entry->path.name();
        case 1:
            return ShownFolder(entry->path);
        case 2:
            return gui::FormatByteSize(entry->filesize);
        case 3:
            return TypeText(entry->path.name());
        case 4: {
            // A time of zero or less shows as an empty cell rather than as a date around 1970.
            if (entry->mtime <= 0) {
                return {};
            }
            return wxDateTime(static_cast<time_t>(entry->mtime)).Format(m_timeFormat);
        }
        default:
            return {};
    }
}

int BackedList::OnGetItemImage(long item) const {
    const FileStateEntry* entry = Row(item);
    if (entry == nullptr) {
        return -1;  // never a read from here: the row's text asks for it
    }
    // By the name's extension: the desktop's type of a name comes from it but for a few
    // whole names, and a list of thousands of files asks once per kind.
    const wxString extension = gui::ExtensionOf(entry->path.name()).Lower();
    auto found = m_iconOfExtension.find(extension);
    if (found == m_iconOfExtension.end()) {
        // The lookup uses a made-up name such as "file.pdf", so the cached icon depends on the
        // extension alone and not on whichever file came first.
        const wxString name = extension.empty() ? wxString("file") : "file." + extension;
        std::vector<wxString> icons = gui::FileTypeOfName(name).iconNames;
        icons.push_back("text-x-generic");  // a type the desktop does not know: a plain file
        found =
            m_iconOfExtension.emplace(extension, gui::SystemImageList::Get().IndexOf(icons)).first;
    }
    return found->second;
}

void BackedList::OnCacheHint(wxListEvent& event) {
    // The control announces the range it is about to draw, so one read covers it before the single
    // rows ask for themselves.
    Ask(event.GetCacheFrom(), event.GetCacheTo());
}

void BackedList::OnColumnClick(wxListEvent& event) {
    SortBy(event.GetColumn());
}

void BackedList::OnContextMenu(wxListEvent& event) {
    const FileStateEntry* entry = Row(event.GetIndex());
    if (entry == nullptr) {
        return;  // a row not read yet (or gone with a refresh) has nothing to open
    }
    // A copy, because the menu runs its own event loop: a reset in that time may free the entry.
    const wxString folder = entry->path.folder();
    wxMenu menu;
    menu.Append(kOpenFolderCommand, BrandText(21612, "Open containing folder"));
    menu.Bind(
        wxEVT_MENU,
        [folder](wxCommandEvent&) {
            // The desktop's file manager, by an argument vector; a folder that is gone is
            // logged and nothing else happens.
            if (!wxDirExists(folder) ||
                platform::startDetachedProcess({"xdg-open", folder.utf8_string()}, nullptr) == 0) {
                wxLogError("Failed to access the file via the file manager: %s", folder);
            }
        },
        kOpenFolderCommand);
    // Returns only when the menu has closed, so the menu can live on the stack.
    PopupMenu(&menu);
}

// ---- the panel ----

BackedPanel::BackedPanel(wxWindow* parent, bool pendingShown)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "backedPanel"),
      m_pendingShown(pendingShown),
      m_timer(this, 100) {
    auto* searchRow = new wxBoxSizer(wxHORIZONTAL);
    searchRow->Add(new wxStaticText(this, wxID_ANY, BrandText(20139, "Search for:")), 0,
                   wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    m_text = new wxTextCtrl(this, 103, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                            wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
    searchRow->Add(m_text, 1, wxLEFT | wxRIGHT | wxBOTTOM, 3);
    m_search = new wxButton(this, 104, BrandText(20138, "Search"), wxDefaultPosition, wxDefaultSize,
                            0, wxDefaultValidator, "button");
    m_clear = new wxButton(this, 105, BrandText(20671, "Clear"), wxDefaultPosition, wxDefaultSize,
                           0, wxDefaultValidator, "button");
    m_clear->Disable();
    searchRow->Add(m_search, 0, wxLEFT | wxRIGHT | wxBOTTOM, 3);
    searchRow->Add(m_clear, 0, wxLEFT | wxRIGHT | wxBOTTOM, 3);
    searchRow->AddStretchSpacer(1);

    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(new wxStaticText(this, wxID_ANY, BrandText(20663, "Backed-up files")), 0,
              wxLEFT | wxRIGHT | wxBOTTOM, 3);
    m_backed = new BackedList(this, this, 101, false);
    left->Add(m_backed, 1, wxEXPAND);
    // The heading and the list share a sizer of their own so that ShowPending can show or hide
    // them together.
    m_pendingSection = new wxBoxSizer(wxVERTICAL);
    m_pendingSection->Add(
        new wxStaticText(this, wxID_ANY, BrandText(20664, "Files waiting to be backed up")), 0,
        wxLEFT | wxRIGHT | wxBOTTOM, 3);
    m_pendingList = new BackedList(this, this, 102, true);
    m_pendingSection->Add(m_pendingList, 1, wxEXPAND);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    columns->Add(left, 1, wxEXPAND);
    columns->Add(m_pendingSection, 1, wxEXPAND | wxTOP, 3);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(searchRow, 0, wxEXPAND | wxTOP, 3);
    top->Add(columns, 1, wxEXPAND | wxTOP, 3);
    SetSizer(top);
    m_pendingSection->ShowItems(m_pendingShown);

    m_search->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSearch(); });
    m_text->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnSearch(); });
    m_clear->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnClearSearch(); });
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { RefreshCounts(false); }, 100);
    // The first read runs as soon as the event loop does.
    CallAfter([this] { RefreshCounts(true); });
}

// The timer goes first, so that it posts no further reads, and the worker stops before the store
// its reads use is released.
BackedPanel::~BackedPanel() {
    m_timer.Stop();
    m_worker.Stop();
    m_store.reset();
}

// Runs `read` against the store and then the closure it returns. The first part must keep to the
// store and its captured copies; the lists and the panel's members belong in the second.
void BackedPanel::Post(std::function<std::function<void()>(FileStates&)> read) {
    gui::PostRound(m_worker, *this, m_store, m_rounds, std::move(read));
}

void BackedPanel::RefreshCounts(bool always) {
    // Started before the early return below, so the ticks go on even while nothing is counted and
    // a later ShowPending(true) is picked up by the next one.
    m_timer.StartOnce(kRefreshMs);
    // Between backups the counts stay as they are, unless the service says otherwise.
    if (!m_firstRefresh && !always && !m_pendingShown) {
        return;
    }
    m_firstRefresh = false;
    Post([this](FileStates& store) -> std::function<void()> {
        std::int64_t backed = 0;
        std::int64_t pending = 0;
        store.CountEntries(false, wxEmptyString, backed);
        store.CountEntries(true, wxEmptyString, pending);
        return [this, backed, pending] {
            // With both counts unchanged the lists are left alone, which keeps the rows already
            // read and the user's place in them.
            if (backed == m_backedCount && pending == m_pendingCount) {
                return;
            }
            // Stored before the calls below, because Requery resets a list without a search
            // straight from these numbers. If the backed count goes from 100 to 101, the
            // unfiltered list gets 101 at once, while a filtered one is counted again with its
            // pattern.
            m_backedCount = backed;
            m_pendingCount = pending;
            Requery(m_backed, false);
            Requery(m_pendingList, false);
        };
    });
}

// Resets `list` to its current number of entries. The cached total serves only when `fresh` is
// false, no search is set and the total is known (not negative); otherwise the store counts, with
// the list's pattern. That count goes to the list alone and leaves the cached totals as they were.
void BackedPanel::Requery(BackedList* list, bool fresh) {
    const std::int64_t cached = list->Pending() ? m_pendingCount : m_backedCount;
    const wxString pattern = list->Pending() ? wxString() : list->Pattern();
    if (!fresh && pattern.empty() && cached >= 0) {
        list->Reset(cached);
        return;
    }
    const bool pending = list->Pending();
    Post([list, pending, pattern](FileStates& store) -> std::function<void()> {
        std::int64_t count = 0;
        store.CountEntries(pending, pattern, count);
        return [list, count] { list->Reset(count); };
    });
}

// Follows the service's backup: the waiting files show from the start of processing until the
// backup ends, and a finished database update forces new counts even while the timer's ticks do
// nothing.
void BackedPanel::OnPipeMessage(const pipe::PipeMessage& message) {
    switch (message.id) {
        case pipe::PipeMessageId::QM_FINISH_BACKUP:
            ShowPending(false);
            Requery(m_pendingList, true);
            break;
        case pipe::PipeMessageId::QM_BEGIN_PROCESSING:
            ShowPending(true);
            break;
        case pipe::PipeMessageId::QM_FINISH_UPDATING_DATABASE:
            RefreshCounts(true);
            break;
        default:
            break;
    }
}

void BackedPanel::ShowPending(bool shown) {
    // Besides the display, this flag decides whether the timer's ticks count at all, see
    // RefreshCounts.
    m_pendingShown = shown;
    m_pendingSection->ShowItems(shown);
    // Showing or hiding sizer items does not move the others; the layout gives the list of
    // backed-up files the freed width, or takes it back.
    Layout();
}

void BackedPanel::OnSearch() {
    m_search->Disable();
    // This only posts the count, so the matches appear after the method has returned.
    if (m_backed->SetSearchText(m_text->GetValue())) {
        m_clear->Enable();
    }
    m_search->Enable();
}

void BackedPanel::OnClearSearch() {
    // ChangeValue sets the text without sending a text event, unlike SetValue.
    m_text->ChangeValue(wxEmptyString);
    m_clear->Disable();
    m_backed->SetSearchText(wxEmptyString);
}

// ---- the frame ----

BackedFrame::BackedFrame(bool pendingShown, std::function<void()> onClosed)
    : wxFrame(nullptr, wxID_ANY,
              FillText(BrandText(20662, "%1 - Backed-up files"), {BrandText(1001, "Brelloc")}),
              wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame"),
      m_onClosed(std::move(onClosed)) {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    m_panel = new BackedPanel(panel, pendingShown);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_panel, 1, wxEXPAND | wxALL, 7);
    panel->SetSizer(sizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    frameSizer->SetMinSize(FromDIP(wxSize(400, 150)));
    SetSizerAndFit(frameSizer);
    SetSize(FromDIP(wxSize(760, 420)));
    // SetSizerAndFit has made the fitted size the minimum; this puts the smaller one in its place,
    // so the user can shrink the window to 400 by 150.
    SetMinSize(FromDIP(wxSize(400, 150)));
    // After the default size above, which would otherwise overwrite the stored one.
    ApplyStoredFrameSize(this, StatSettings::GetBackedFilesWindowSize());
    Bind(wxEVT_CLOSE_WINDOW, &BackedFrame::OnClose, this);
}

void BackedFrame::OnClose(wxCloseEvent&) {
    // Without a size to store, the setting keeps its former value.
    if (const auto size = FrameSizeToStore(this)) {
        StatSettings::SetBackedFilesWindowSize(*size);
    }
    if (m_onClosed) {
        m_onClosed();
    }
    // Handling the close event replaces the default handling, so the frame has to destroy itself.
    // It is still whole while m_onClosed runs; a pointer to it must not be used after that.
    Destroy();
}

}  // namespace brelloc::stat
