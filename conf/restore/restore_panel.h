// The restore tab: browse what was backed up, as of the latest backup or of a chosen point in
// time; see a file's versions and pick one; search by part of a name; choose files and whole
// folders; restore them to where they came from or below another folder, and follow the
// restore in its dialog.
//
// Every read of the manifest copy and the queueing of the request run on the tab's worker;
// answers come back through CallAfter. The request is queued in the program's user's name and
// the service checks it again (who may read what, where files may go).
//
// GUI thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <wx/panel.h>

#include "conf/restore/restore_catalog.h"
#include "conf/restore/restore_request.h"
#include "conf/restore/restore_verify.h"
#include "gui/storeworker/store_worker.h"
#include "service/helpers/networkrules.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxDateEvent;
class wxDialog;
class wxProgressDialog;
class wxWindowDisabler;
class wxListCtrl;
class wxListEvent;
class wxPipeMessageEvent;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;
class wxTreeCtrl;
class wxTreeEvent;
class wxTreeItemId;

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {

class DateCombo;
class ErrorDialog;
class RestoreProgressDialog;
class SystemStateWizard;
class VerifyResultDialog;

class RestorePanel : public wxPanel {
public:
    using Sender = std::function<bool(const pipe::PipeMessageBase&)>;
    // `send` queues a message for the service (false when not connected); the tab's worker calls
    // it too.
    RestorePanel(wxWindow* parent, Sender send);
    ~RestorePanel() override;

    // One row of the file list: a subfolder or a file (with the version shown).
    struct Row {
        wxString path;
        bool folder = false;
        ManifestEntry version;
    };

    // What the tests and the main window look at.
    // Nothing read on the worker, nor rows still to put in the list.
    bool Idle() const { return m_pending == 0; }
    bool HasBackups() const { return m_hasBackups; }
    const std::vector<std::int64_t>& BackupTimes() const { return m_times; }
    std::int64_t ViewTime() const { return m_viewTime; }
    const wxString& CurrentFolder() const { return m_folder; }
    const std::vector<Row>& Rows() const { return m_rows; }
    // What the file list draws of a row: a column's text, and whether the row is chosen.
    wxString RowText(long item, long column) const;
    // Whether the rows are search results, named by their whole paths.
    bool ShowsPaths() const { return !m_searchShown.empty(); }
    bool RowChosen(long item) const;
    const std::vector<ManifestEntry>& ShownVersions() const { return m_versions; }
    const std::map<wxString, RestoreChoice>& Chosen() const { return m_chosen; }
    wxListCtrl* FileList() const { return m_files; }
    wxListCtrl* VersionList() const { return m_versionList; }
    wxTreeCtrl* Tree() const { return m_tree; }
    wxButton* RestoreButton() const { return m_restore; }
    wxButton* SearchButton() const { return m_searchButton; }
    wxTextCtrl* SearchText() const { return m_search; }
    wxTextCtrl* TargetText() const { return m_target; }
    wxRadioButton* ElsewhereRadio() const { return m_elsewhere; }
    wxRadioButton* OriginRadio() const { return m_origin; }
    wxCheckBox* OverwriteBox() const { return m_overwrite; }
    wxRadioButton* ByDateRadio() const { return m_byDate; }
    DateCombo* DatePicker() const { return m_date; }
    wxChoice* TimeChoice() const { return m_time; }
    // The dialog of the restore last requested (null once closed), and the line under the list.
    RestoreProgressDialog* Progress() const;
    std::int64_t LastRestoreId() const { return m_lastRestoreId; }
    // Verification: its button (null unless the service keeps backup-time hashes), whether a
    // run is on, its restore's dialog and its result (null when none is open).
    wxButton* VerifyButton() const { return m_verify; }
    wxButton* SystemStateButton() const { return m_systemState; }
    SystemStateWizard* SystemStateWizardShown() const { return m_systemStateWizard; }
    bool Verifying() const { return m_verifying; }
    RestoreProgressDialog* VerifyProgress() const;
    VerifyResultDialog* VerifyResult() const;
    // The error of a verification whose restore failed (null when none is open).
    ErrorDialog* VerifyError() const;
    // Where the runs make their private folders (tests); empty: the user's cache folder.
    void SetVerifyFolderForTesting(const wxString& parent) { m_verifyParent = parent; }
    // The mobile link the restore rules look at (on the worker), and the free bytes of a volume;
    // unset: the machine's.
    void SetMobileLinkForTesting(std::function<MobileBroadbandState()> link) {
        m_mobileLink = std::move(link);
    }
    void SetFreeBytesForTesting(std::function<std::optional<std::uint64_t>(const wxString&)> f) {
        m_freeBytes = std::move(f);
    }
    // Runs on the worker before a listing's second round reads its files (tests hold it there).
    void SetBeforeRestForTesting(std::function<void()> wait) { m_beforeRest = std::move(wait); }
    wxString Message() const;

    // Shows `folder` (its tree item made and selected), as a click in the tree does; once it is
    // listed, the row of `item` (a path in it) is selected, its versions shown.
    void OpenFolder(const wxString& folder, const wxString& item = wxString());

private:
    // Runs `read` on the worker; what it returns runs on the GUI thread afterwards.
    void Post(std::function<std::function<void()>(RestoreCatalog&)> read);

    void ReloadTimes();
    void OnPipeMessage(wxPipeMessageEvent& event);
    void OnTimesLoaded(std::vector<std::int64_t> times, bool hasBackups);
    void OnDateChanged(wxDateEvent& event);
    void FillTimes(bool keepSelection);
    void OnTimeChosen(wxCommandEvent& event);
    void OnViewMode(wxCommandEvent& event);
    void SetViewTime(std::int64_t time);
    void OnTreeExpanding(wxTreeEvent& event);
    void OnTreeSelected(wxTreeEvent& event);
    void ListFolder(const wxString& folder);
    // (column, ascending), the last clicked first; empty: by name as read.
    using SortOrder = std::vector<std::pair<int, bool>>;
    // Rows read on the worker come sorted there (`sortedBy`): a large folder's sort no longer
    // holds the window; they are sorted again only when a header was clicked meanwhile.
    // `whole`: no rows of the listing follow (else the row OpenFolder selects may come later).
    void ShowRows(std::vector<Row> rows, const SortOrder& sortedBy, bool whole = true);
    // The whole listing after its first rows: the person's selection, checks and the row at the
    // top stay where they were.
    void ExtendRows(std::vector<Row> rows, const SortOrder& sortedBy);
    // Selects and focuses `row`, brought into view; or takes its selection away.
    void SelectRow(long row, bool selected);
    // The rows in the list, in the order of the column headers clicked; the index of the row of
    // `openAt`, else the rows' count.
    std::size_t FillFileList(const wxString& openAt = wxString(), bool sorted = false);
    static void SortRows(std::vector<Row>& rows, const SortOrder& sort);
    static bool RowBefore(const Row& a, const Row& b, const SortOrder& sort);
    void OnColumnClick(wxListEvent& event);
    void OnRowSelected(wxListEvent& event);
    void OnRowActivated(wxListEvent& event);
    void OnRowChecked(wxListEvent& event);
    void OnVersionSelected(wxListEvent& event);
    void OnSearch(wxCommandEvent& event);
    void OnBrowse(wxCommandEvent& event);
    void OnTargetMode(wxCommandEvent& event);
    void OnRestore(wxCommandEvent& event);
    // Runs `then` once the service holds a fresh restore token (at once where none is needed).
    void WithRestoreToken(std::function<void()> then);
    // The free-space and rule questions on the plan's rows, then the request queued.
    void AskAndQueue(const std::shared_ptr<RestorePlan>& plan,
                     const std::map<wxString, std::int64_t>& volumes,
                     const std::optional<NetworkRule>& rule);
    // `told`: the service was asked to start it.
    void OnRestoreQueued(std::int64_t id, bool told, RestorePlan plan);
    void OnVerify(wxCommandEvent& event);
    void OnSystemState(wxCommandEvent& event);
    void OnVerifyQueued(const std::shared_ptr<VerifyRun>& run);
    void OnVerifyRestored(const std::shared_ptr<VerifyRun>& run, int result);
    void ShowVerifyDialog(wxDialog* dialog);
    void CheckVerifiedFiles(const std::shared_ptr<VerifyRun>& run);
    void FillChildren(const wxTreeItemId& item, const std::vector<wxString>& folders);
    wxTreeItemId FindChild(const wxTreeItemId& parent, const wxString& name);
    void SetMessage(const wxString& text);

    Sender m_send;
    gui::StoreWorker m_worker;
    std::unique_ptr<RestoreCatalog> m_catalog;  // the worker's only
    int m_pending = 0;
    bool m_hasBackups = false;
    std::vector<std::int64_t> m_times;
    std::int64_t m_viewTime = kLatest;
    wxString m_folder;
    // Counts the listings asked for: the rest of a large folder is read only while its listing
    // is the latest (read on the worker too).
    std::atomic<unsigned> m_listing{0};
    wxString m_openAtItem;   // the row OpenFolder selects once its folder is listed
    wxString m_searchShown;  // the search the list shows, empty for a folder
    std::vector<Row> m_rows;
    SortOrder m_sort;
    wxString m_versionsOf;
    std::vector<ManifestEntry> m_versions;
    std::map<wxString, RestoreChoice> m_chosen;
    std::int64_t m_lastRestoreId = -1;
    wxWindowID m_progressId = wxID_NONE;
    bool m_verifying = false;
    wxString m_verifyParent;
    std::function<void()> m_beforeRest;
    std::function<MobileBroadbandState()> m_mobileLink;
    std::function<std::optional<std::uint64_t>(const wxString&)> m_freeBytes;
    wxWindowID m_verifyProgressId = wxID_NONE;
    wxWindowID m_verifyResultId = wxID_NONE;
    wxWindowID m_verifyErrorId = wxID_NONE;
    // Keeps the other windows from input while a verification's dialog is up.
    std::shared_ptr<std::unique_ptr<wxWindowDisabler>> m_verifyModal;
    wxProgressDialog* m_hashing = nullptr;

    wxTextCtrl* m_search;
    wxButton* m_searchButton;
    wxRadioButton* m_latest;
    wxRadioButton* m_byDate;
    DateCombo* m_date;
    wxChoice* m_time;
    wxTreeCtrl* m_tree;
    wxListCtrl* m_files;
    wxListCtrl* m_versionList;
    wxRadioButton* m_origin;
    wxRadioButton* m_elsewhere;
    wxTextCtrl* m_target;
    wxButton* m_browse;
    wxCheckBox* m_overwrite;
    wxButton* m_restore;
    wxButton* m_verify = nullptr;
    wxButton* m_systemState = nullptr;
    SystemStateWizard* m_systemStateWizard = nullptr;
    wxStaticText* m_message;
};

}  // namespace brelloc::conf
