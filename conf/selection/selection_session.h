// What the Files and Sets tabs share: the file-selection model with a worker of its own that
// alone touches it, the configuration store it saves into after every change, and the GUI
// thread's copies of what the worker last reported (the sets, the totals).
//
// Requests of the tabs: those of selection_requests.h, and the set changes below, each carrying
// its data by value (a set as its definition text, a guid), never a pointer. Results reach the
// listeners on the GUI thread only.
//
// Threads: every member on the GUI thread; the worker runs the model.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <wx/clntdata.h>
#include <wx/event.h>
#include <wx/log.h>

#include "conf/selection/file_selection_model.h"
#include "conf/selection/pending_selection.h"
#include "conf/selection/selection_requests.h"
#include "conf/worker/background_worker.h"
#include "conf/worker/loader_progress.h"

class ConfigurationStore;

namespace brelloc::conf {

// A set added (kind 11) or replaced (kind 10) as the editor made it; a set removed (kind 5).
BackgroundRequest RemoveSetRequest(const wxString& guid);

// A wxClientData so that a window can own it (it then goes after the window's children).
//
// Changes of sets and checks are either saved as each is made (the default, as the set-up
// wizard has it) or, after HoldChangesUntilSave, kept pending until SaveChanges: the main
// window's Save and its closing question's "Yes" write them, its Cancel and "No" leave conf.dat
// as it was. Either way a save writes only what changed onto conf.dat as it is then
// (pending_selection.h), and one that fails keeps its changes pending and says why.
class SelectionSession : public wxClientData {
public:
    using Listener = std::function<void(const SelectionResult&)>;

    // `cacheFile` empty: the user's cache folder; `scanSets` scans each set's folders on load.
    explicit SelectionSession(std::filesystem::path cacheFile = {}, bool scanSets = true);
    ~SelectionSession() override;

    // Starts the worker with the load (kind 1): the model opened, conf.dat read, the sets'
    // folders and the checked folders scanned.
    void Start();
    void Schedule(const BackgroundRequest& request);
    // A set added or edited as the editor gave it (kinds 11, 10): every field travels.
    void PutSet(const BackupSet& set, bool isNew);

    void HoldChangesUntilSave() { m_holdChanges = true; }
    // Starts writing what is pending (kind 13); false when nothing is.
    bool SaveChanges();
    enum class SaveState { Done, Saving, Failed };
    // Where the last save stands; `failure` says why it failed.
    SaveState LastSave(wxString& failure) const;
    // Changes made and not yet written (a save under way included).
    bool HasUnsavedChanges() const { return !m_pending.Empty() || m_inFlight.has_value(); }
    // Forgets what is pending: conf.dat stays as it was.
    void DiscardChanges();
    int Listen(Listener listener);
    void Unlisten(int id);

    bool Loaded() const { return m_loaded; }
    const std::vector<BackupSet>& Sets() const { return m_sets; }
    SelectionTotals Totals() const { return m_totals; }
    // The mobile network rules as the store last held them (kinds 1 and 12).
    const std::vector<NetworkRule>& NetworkRules() const { return m_networkRules; }
    // Replaces the store's rules and saves it (kind 12); the result tells whether it was saved.
    void PutNetworkRules(std::vector<NetworkRule> rules);
    // The folder and file check states as the worker last reported them.
    const BackupFilesystem& Checks() const { return m_checks; }
    // Every cached folder's box as the worker last reported it; none before the load.
    const FolderStates* Folders() const { return m_folderStates.get(); }
    // The external drives the selection names that are not attached, as the load found them and
    // as switched since.
    const std::vector<AbsentDrive>& AbsentDrives() const { return m_absentDrives; }
    // Whether the absent drive `id` stays in the backup; a change like the others (saved at
    // once, or held until Save).
    void SwitchDrive(const wxString& id, bool backedUp);
    // Whether the selection was read from a store this user may write.
    bool Writable() const { return m_writable; }
    BackgroundWorker& Worker() { return m_worker; }
    // Ends the worker without waiting for what it does: a running scan stops at its next
    // folder, and what is still queued is dropped. The session does no more work after it.
    void StopWork();
    // Results received so far.
    int Results() const { return m_results; }
    // The load's phase as the worker goes through it, for a window that waits for the load.
    const LoaderProgress& Progress() const { return m_worker.progress; }

private:
    void OnResult(SelectionResultEvent& event);
    bool SaveNetworkRules();

    std::filesystem::path m_cacheFile;
    bool m_scanSets;
    // The worker's.
    void SaveOnWorker(SelectionResult& result);
    FileSelectionModel m_model;
    std::unique_ptr<ConfigurationStore> m_store;
    // The GUI thread's.
    wxEvtHandler m_sink;
    std::map<int, Listener> m_listeners;
    int m_nextListener = 1;
    int m_results = 0;
    bool m_loaded = false;
    bool m_writable = false;
    std::shared_ptr<const FolderStates> m_folderStates;
    ShowChanges m_showChanges;  // the worker's
    std::vector<BackupSet> m_sets;
    SelectionTotals m_totals;
    BackupFilesystem m_checks{1};
    std::vector<NetworkRule> m_networkRules;
    std::vector<AbsentDrive> m_absentDrives;
    bool m_holdChanges = false;
    PendingSelection m_pending;
    std::optional<PendingSelection> m_inFlight;  // handed to the worker's saves, not yet answered
    int m_savesQueued = 0;                       // saves not yet answered
    wxString m_inFlightFailure;                  // why one of them failed
    wxString m_saveFailure;
    // Handed from the GUI thread to the worker: the sets to put by guid, the changes to save.
    std::mutex m_handOverLock;
    std::map<wxString, BackupSet> m_setsToPut;
    std::optional<PendingSelection> m_toSave;
    // The rules of the last PutNetworkRules, until the worker takes them (two requests queued
    // together save the later list once).
    std::mutex m_pendingLock;
    std::optional<std::vector<NetworkRule>> m_pendingRules;
    bool m_lastRulesSaved = false;       // the worker's
    std::unique_ptr<wxLog> m_workerLog;  // the worker thread's log target, kept past its end
    BackgroundWorker m_worker;           // last: stopped first
};

}  // namespace brelloc::conf
