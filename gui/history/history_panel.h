// The history panel (the configuration program's History tab, the status program's history
// window): the past backups and finished restores (newest first), and below them the
// selected job's files (a backup's, with its messages above them, or a restore's). The lists
// are virtual: rows are read a page at a time on the tab's worker and shown when they arrive.
// The tab refreshes when the history changed: every minute, and at once when the service
// reports a finished restore or an updated history.
//
// The history shows what this user may read of state.dat (an administrator's view). Clearing
// it is asked of the service, which does it for administrators only; the tab shows the refusal
// to anyone else.
//
// GUI thread only; the store belongs to the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/storeworker/store_worker.h"
#include "gui/widgets/tracking_tooltip.h"
#include "service/db/history_store.h"

class wxButton;
class wxMouseEvent;
class wxListCtrl;
class wxListEvent;
class wxPipeMessageEvent;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::gui {

class HistoryPanel : public wxPanel {
public:
    using Sender = std::function<bool(const pipe::PipeMessageBase&)>;
    // `send` queues a message for the service (false when not connected).
    explicit HistoryPanel(wxWindow* parent, Sender send = {});
    ~HistoryPanel() override;

    class VirtualList;

    // What the tests look at.
    bool Idle() const { return m_pending == 0; }
    std::int64_t EntryCount() const { return static_cast<std::int64_t>(m_entries.size()); }
    // The entry at `row`, null while it is not read.
    std::shared_ptr<HistoryEntry> EntryAt(long row) const;
    wxListCtrl* Jobs() const;
    wxListCtrl* BackupFiles() const;
    wxListCtrl* RestoreFiles() const;
    wxString MessagesText() const;
    bool MessagesShown() const;
    wxButton* ClearButton() const { return m_clear; }
    // The line beside the clear button.
    wxString ClearText() const;
    // The tip shown over a failed job's result (empty: none).
    wxString FailureTip() const;
    const TrackingToolTip& FailureTipWindow() const { return m_tip; }
    // The backup-file list's "Show in folder" on `row`: false when the row is not read or the
    // desktop could not show it.
    bool ShowBackupFileInFolder(long row);
    // Reads everything again now, as the service's report of a change does.
    void Refresh(bool force);

private:
    template <class T>
    struct Paged {
        std::vector<std::shared_ptr<T>> rows;
        std::set<std::int64_t> asked;  // pages on their way
        std::int64_t generation = 0;   // bumped when the rows are dropped
    };

    void Post(std::function<std::function<void()>(HistoryStore&)> read);
    void OnTimer(wxTimerEvent& event);
    void OnPipeMessage(wxPipeMessageEvent& event);
    void OnSelected(wxListEvent& event);
    void OnClear(wxCommandEvent& event);
    // Over a failed job's result the pointer is a hand, a press opens the help for the error,
    // and a tip shown follows the pointer.
    void OnJobsMouse(wxMouseEvent& event);
    // The tip comes after the pointer rested on a failed result, and goes when it left the
    // list or was shown long enough.
    void OnTipTimer(wxTimerEvent& event);
    // The row whose result cell holds `inRows` (a point of the rows' window), or -1.
    long ResultRowAt(const wxPoint& inRows) const;
    // The entry of `row` when it is read and failed.
    std::shared_ptr<HistoryEntry> FailedEntryAt(long row) const;
    void SetHand(bool hand);
    // The error's message below the pointer at `screen`, for `row`.
    void ShowTip(long row, const wxPoint& screen);
    // `forget`: the tip may come again for the row it showed.
    void HideTip(bool forget);
    // Whole-file jobs: no prepare time, send time or rate; their widths come back after.
    void ShowWholeFileColumns(bool whole);
    // The detail flags whose rows the backup-file list leaves out.
    std::uint32_t ExcludedFlags() const;
    void OnBackupFileMenu(wxListEvent& event);
    void ShowEntry(const std::shared_ptr<HistoryEntry>& entry);
    wxString JobText(long row, long column);
    wxString BackupFileText(long row, long column);
    wxString RestoreFileText(long row, long column);
    void AskJobs(std::int64_t page);
    // Drops the rows read (their order or the list changed) and shows `count` rows to read.
    template <class T>
    void Reload(Paged<T>& paged, wxListCtrl* list, std::int64_t count);
    // A click on a header of `list` with a key in `keys` puts that key first in `order` and
    // reads the rows again.
    template <std::size_t N, class T>
    void SortOnHeaderClick(wxListCtrl* list, const char* const (&keys)[N], HistorySort& order,
                           Paged<T>& paged);
    template <class T, class Load>
    void AskFiles(Paged<T>& paged, wxListCtrl* list, std::int64_t page, Load load);
    // The row when it is read; otherwise its page is asked for and null returned.
    template <class T>
    const T* RowOrAsk(Paged<T>& paged, long row, void (HistoryPanel::*ask)(std::int64_t));
    void AskBackupFiles(std::int64_t page);
    void AskRestoreFiles(std::int64_t page);

    Sender m_send;
    // "show_deletes", read once: the rows of deleted files and their words.
    bool m_showDeletes;
    int m_retentionDays;
    bool m_wholeFileColumns = false;
    int m_timedWidths[3] = {85, 80, 90};
    bool m_hand = false;
    TrackingToolTip m_tip;
    wxTimer m_tipTimer;
    std::uint32_t m_lastMouseTick = 0;
    std::uint32_t m_tipShownTick = 0;
    long m_tipRow = -1;  // the row the tip showed last; not again until the pointer left it
    std::int64_t m_reselectId = -1;  // the job to select again once its row is read
    static constexpr int kShowInFolder = 200;
    StoreWorker m_worker;
    std::unique_ptr<HistoryStore> m_store;  // the worker's only
    int m_pending = 0;
    wxTimer m_timer;
    Paged<HistoryEntry> m_entriesPaged;
    std::vector<std::shared_ptr<HistoryEntry>>& m_entries = m_entriesPaged.rows;
    Paged<HistoryFileRow> m_backupPaged;
    Paged<RestoreDetailsEntry> m_restorePaged;
    // The orders of the lists, the last clicked key first.
    HistorySort m_jobSort{{"start", false}};
    HistorySort m_backupSort{{"filename", true}};
    HistorySort m_restoreSort{{"manifest_path", true}};
    std::int64_t m_shownId = -1;
    int m_shownKind = 0;

    VirtualList* m_jobs;
    VirtualList* m_backupFiles;
    VirtualList* m_restoreFiles;
    wxPanel* m_details;
    wxStaticBitmap* m_warning;
    wxTextCtrl* m_messages;
    wxButton* m_clear;
    wxStaticText* m_clearText;
};

}  // namespace brelloc::gui
