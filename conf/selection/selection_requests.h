// The background worker's requests on the file-selection model: toggling a set or a folder,
// scanning a folder, recounting, and refreshing what a file list shows. Each handler runs on the
// worker thread, owns the model for its time, and hands what the windows must show to the GUI
// thread as a SelectionResultEvent queued on the sink: new vectors, never rows the windows
// already hold, and never a call into a window.
//
// Requests carry what the user clicked: a set's guid (`path`) or a folder, and the new state
// (`valueLow` 1 checked, 0 not), never a pointer or a flag read when the request runs.
//
// Threads: Install before the worker starts; the handlers then run on the worker only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <wx/event.h>

#include "conf/scancache/scan_cache.h"
#include "conf/selection/file_selection_model.h"
#include "conf/worker/background_worker.h"
#include "service/helpers/networkrules.h"

namespace brelloc::conf {

// A file list as the worker made it; the windows share it, never change it.
using FileRows = std::shared_ptr<const std::vector<ScanFileRow>>;

// Rows in a file list's first page: shown while the rest is read.
inline constexpr std::size_t kFileListPage = 100;

// Orders of the file list (request 103's value): 2 x column + 1 for descending, the columns
// being name, folder, size, type (the extension) and modified; any other value keeps the order.
inline constexpr int kSortColumns = 5;

// An external drive the selection names that is not attached now.
struct AbsentDrive {
    wxString id;           // the drive's identity
    wxString mountPoint;   // where it was mounted when chosen
    bool backedUp = true;  // its backup goes on (off: dropped with what it held at the next save)
};

// What one request leaves for the windows.
struct SelectionResult {
    RequestKind kind = RequestKind::None;
    bool ok = true;
    SelectionTotals totals;  // everything selected now
    wxString folder;         // kinds 3, 101, 102, 103: the folder concerned, or the set's guid
    bool setFiles = false;   // kinds 101, 103: `files` are those of the set `folder`
    // Kinds 101, 103 of a set: the folders of `files`, by their ids.
    std::shared_ptr<const std::map<std::uint32_t, wxString>> folderPaths;
    // Kinds 101, 102 (a listing), 103: its files in the order to show; none when not listed.
    FileRows files;
    bool firstPage = false;  // `files` are the first kFileListPage rows: the rest follows
    bool keepOrder = false;  // `files` are the list shown, read again in the order it has
    std::vector<std::pair<wxString, SetMetrics>> sets;  // kinds 2, 100: guid and counts
    FolderScanResult scan;                              // kind 102
    std::vector<BackupSet> setList;  // kinds 1, 5, 10, 11: the sets as they are now
    BackupFilesystemEntries checks;  // kinds 1, 3: the folder and file check states
    // Kinds 1 to 3, 5, 10, 11, 102, 104: every cached folder's box after the change.
    std::shared_ptr<const FolderStates> folderStates;
    ToggleOutcome outcome = ToggleOutcome::Done;  // kind 3
    bool writable = false;                        // kind 1: the selection may be changed and saved
    bool saved = false;                           // the change reached the configuration store
    wxString failure;                             // kind 13: why nothing was saved
    std::vector<NetworkRule> networkRules;        // kinds 1, 12: the store's mobile network rules
    std::vector<AbsentDrive> absentDrives;        // kind 1
};

class SelectionResultEvent : public wxEvent {
public:
    SelectionResultEvent(wxEventType type, std::shared_ptr<const SelectionResult> result)
        : wxEvent(0, type), m_result(std::move(result)) {}
    wxEvent* Clone() const override { return new SelectionResultEvent(*this); }
    const SelectionResult& Result() const { return *m_result; }

private:
    std::shared_ptr<const SelectionResult> m_result;
};

wxDECLARE_EVENT(wxEVT_SELECTION_RESULT, SelectionResultEvent);

// Requests as the windows queue them.
BackgroundRequest SelectionRequest(RequestKind kind, const wxString& path = wxString(),
                                   std::int32_t value = 0);
BackgroundRequest SetCheckedRequest(const wxString& guid, bool selected);
BackgroundRequest FolderCheckedRequest(const wxString& path, bool checked);
BackgroundRequest FileListRequest(const wxString& folder);
// The files the set `guid` matches, as a list of their own (kSetFileList).
BackgroundRequest SetFileListRequest(const wxString& guid);
// `recursive`: every folder below that the cache does not hold yet (a check's scan); else the
// folder's own files, listed again (a folder shown).
BackgroundRequest ScanRequest(const wxString& folder, bool recursive);
BackgroundRequest SetCountRequest();
BackgroundRequest SortRequest(const wxString& folder, int column, bool descending);
// The "graylist" option changed: the default exclusions are applied again.
BackgroundRequest GraylistRequest();

// `rows` in the order `code` asks (see kSortColumns).
void SortFileRows(std::vector<ScanFileRow>& rows, int code);

// What a change leaves for the windows besides its own result: every folder's box into
// `result`, and the file list shown read again (queued ahead of `result`, in its order).
using ShowChanges = std::function<void(SelectionResult& result)>;

// Installs the handlers of kinds 2, 3, 9 and 100 to 104 on `worker`; results go to `sink`.
// `save`, when given, runs on the worker after each change of kinds 2 and 3 (its result in
// `saved`). `model` and `sink` outlive the worker's run. Returns what other handlers of
// changes call (on the worker). The model's scans count the files they find into the worker's
// scan counter.
ShowChanges InstallSelectionRequests(BackgroundWorker& worker, FileSelectionModel& model,
                                     wxEvtHandler& sink, std::function<bool()> save = {});

// Queues `result` for the windows on `sink`.
void PostSelectionResult(wxEvtHandler& sink, std::shared_ptr<SelectionResult> result);

}  // namespace brelloc::conf
