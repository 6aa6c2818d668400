// The backed-up files window: the files the service has backed up and, while a backup is
// processing, those still waiting for their upload, straight from state.dat's file_states
// table (the data folder's own files left out). Both lists are virtual: rows are read 500 on
// either side of what the list asks for, on the panel's worker, and shown when they arrive.
// The backed-up list can be searched by name ('*' is the wildcard, LIKE's '%' and '_' keep
// their meaning) and both sort by any column, the last clicked column first.
//
// The counts are read again every 15 s while the pending list is shown, and at once when the
// service reports its database updated; the lists are read again only when a count changed.
// At most one window exists; closing it stores its size (unless maximised or iconised).
//
// Threads: the GUI thread; the worker alone touches the FileStates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/storeworker/store_worker.h"
#include "service/db/file_states.h"

class wxButton;
class wxTextCtrl;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::stat {

inline constexpr int kBackedColumns = 5;

// The LIKE pattern of a search text: empty (no filter) for an empty text or one of '*' alone;
// otherwise the text without its leading and trailing '*', each other '*' as '%', a '%' on
// either side, and '\' escaped (the listing's escape character).
wxString BackedSearchPattern(const wxString& text);
// What column `column` (0 name, 1 folder, 2 size, 3 type, 4 modified) sorts by.
FileStateSort::Column BackedColumnSort(int column);
// The terms before any click: by name, descending.
std::vector<FileStateSort> InitialBackedSort();
// `terms` after a click on `column`: its term moves to the front, ascending unless it was
// ascending before; the answer is whether it now sorts ascending.
bool ClickBackedSort(std::vector<FileStateSort>& terms, int column);

class BackedPanel;

class BackedList : public wxListCtrl {
public:
    static constexpr std::int64_t kWindow = 500;  // rows read on either side of a request

    BackedList(BackedPanel* panel, wxWindow* parent, wxWindowID id, bool pending);

    bool Pending() const { return m_pending; }
    const wxString& Pattern() const { return m_pattern; }
    const std::vector<FileStateSort>& SortTerms() const { return m_terms; }
    // Drops the rows and takes `count` unread ones (the panel read the count).
    void Reset(std::int64_t count);
    // The filter of `text` (BackedSearchPattern); true when one is now active. The pending list
    // is never filtered.
    bool SetSearchText(const wxString& text);
    // A click on `column`'s heading, as the toolkit reports it.
    void SortBy(int column);
    // The row's entry when it is read (tests), null otherwise.
    const FileStateEntry* Row(long row) const;
    // Rows asked for and not yet here.
    bool Waiting() const { return !m_asked.empty(); }

    wxString OnGetItemText(long item, long column) const override;
    // The small icon of the row's file type; -1 for a row not read yet.
    int OnGetItemImage(long item) const override;

private:
    void Ask(long first, long last) const;
    void OnCacheHint(wxListEvent& event);
    void OnColumnClick(wxListEvent& event);
    void OnContextMenu(wxListEvent& event);

    BackedPanel* m_panel;
    bool m_pending;
    std::vector<FileStateSort> m_terms = InitialBackedSort();
    wxString m_pattern;
    // Mutable: the toolkit asks for texts through a const virtual, and an unread row is asked
    // for from there.
    mutable std::vector<std::shared_ptr<const FileStateEntry>> m_rows;
    mutable std::set<std::int64_t> m_asked;  // first rows of the reads on their way
    std::int64_t m_generation = 0;
    wxString m_reselect;  // the file selected before a re-sort, selected again once read
    wxString m_timeFormat;
    mutable std::map<wxString, int> m_iconOfExtension;
};

class BackedPanel : public wxPanel {
public:
    BackedPanel(wxWindow* parent, bool pendingShown);
    ~BackedPanel() override;

    // The service's messages: a finished backup hides the pending list, a processing one shows
    // it, an updated database reads the counts at once.
    void OnPipeMessage(const pipe::PipeMessage& message);
    // Reads the counts now (the timer's tick), and the lists again when they changed.
    void RefreshCounts(bool always);

    BackedList* BackedUp() const { return m_backed; }
    BackedList* PendingList() const { return m_pendingList; }
    bool PendingShown() const { return m_pendingShown; }
    // No read on its way (tests).
    bool Idle() const { return m_rounds == 0; }
    wxTextCtrl* SearchBox() const { return m_text; }
    wxButton* SearchButton() const { return m_search; }
    wxButton* ClearButton() const { return m_clear; }

    // A read for `list`: the count of its rows (the cached count unless `fresh` or filtered).
    void Requery(BackedList* list, bool fresh);
    void Post(std::function<std::function<void()>(FileStates&)> read);

private:
    void OnSearch();
    void OnClearSearch();
    void ShowPending(bool shown);

    gui::StoreWorker m_worker;
    std::unique_ptr<FileStates> m_store;  // the worker's only
    int m_rounds = 0;
    bool m_pendingShown;
    bool m_firstRefresh = true;
    std::int64_t m_backedCount = -1;
    std::int64_t m_pendingCount = -1;
    wxTimer m_timer;
    wxTextCtrl* m_text = nullptr;
    wxButton* m_search = nullptr;
    wxButton* m_clear = nullptr;
    BackedList* m_backed = nullptr;
    BackedList* m_pendingList = nullptr;
    wxSizer* m_pendingSection = nullptr;
};

class BackedFrame : public wxFrame {
public:
    // `pendingShown`: a backup is processing. `onClosed` runs as the frame goes.
    BackedFrame(bool pendingShown, std::function<void()> onClosed);

    BackedPanel* Panel() const { return m_panel; }

private:
    void OnClose(wxCloseEvent& event);

    BackedPanel* m_panel;
    std::function<void()> m_onClosed;
};

}  // namespace brelloc::stat
