/*
 * Keeps the file selection on a background worker and gives the windows a GUI-thread copy of its
 * state. The constructor registers the handlers; Start then queues InitializeModel ahead of other
 * work, because it opens the cache and loads the store that later handlers use. A change goes into
 * m_pending and to the worker, which updates the model and queues a result on m_sink, where
 * OnResult copies it into members and calls the listeners. Saves are separate requests that lay
 * the pending changes on a freshly read configuration. Data crosses to the worker under two locks:
 * m_pendingLock for network rules, m_handOverLock for sets and changes to save.
 */
#include "conf/selection/selection_session.h"

#include <wx/log.h>

#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/selection/configuration_store.h"
#include "service/selection/set_definition.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

namespace {

// The worker's phases, as the status bar and the waiting dialog number them.
constexpr int kPhaseOpening = 1;
constexpr int kPhaseScanning = 4;
constexpr int kPhaseSelecting = 6;

}  // namespace

BackgroundRequest RemoveSetRequest(const wxString& guid) {
    return SelectionRequest(RequestKind::RemoveSet, guid);
}

// An empty `cacheFile` selects the default cache path. Nothing runs yet: the sink is bound and the
// handlers are registered here, before Start lets the worker call them.
SelectionSession::SelectionSession(std::filesystem::path cacheFile, bool scanSets)
    : m_cacheFile(cacheFile.empty() ? ScanCache::DefaultPath() : std::move(cacheFile)),
      m_scanSets(scanSets) {
    m_sink.Bind(wxEVT_SELECTION_RESULT, &SelectionSession::OnResult, this);
    m_showChanges = InstallSelectionRequests(m_worker, m_model, m_sink);

    m_worker.SetHandler(RequestKind::InitializeModel, [this](const BackgroundRequest& request,
                                                             RequestQueue::Interrupts&) {
        // What the model and the store log on this thread goes to the program's standard
        // error: a dialog per message would pop up with every change saved.
        if (!m_workerLog) {
            // Created inside the handler because the log target is set per thread, and this code
            // runs on the worker. wxLog keeps only the raw pointer, so the member must hold the
            // object for as long as the worker may log.
            m_workerLog = std::make_unique<wxLogStderr>();
            wxLog::SetThreadActiveTarget(m_workerLog.get());
        }
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        // The phases the waiting dialog names: opening the cache, scanning, selecting.
        m_worker.progressIndex = kPhaseOpening;
        result->ok = m_model.Open(m_cacheFile);
        // Read even when the cache did not open, so that the network rules and absent drives below
        // can still be shown while `ok` is false.
        m_store = LoadStoreOrLog("The selection cannot be shown: %s");
        if (result->ok && m_store) {
            // What the selection names is scanned first, so that its counts are whole.
            FolderSet roots;
            // A store may have no file-system selection; then only the sets, if they are to be
            // scanned, contribute folders.
            if (m_store->fileSystem) {
                for (const BackupFilesystemEntry& entry : m_store->fileSystem->GetEntries(1)) {
                    roots.insert(entry.path);
                }
            }
            if (m_scanSets) {
                for (const BackupSet& set : m_store->sets->sets) {
                    for (const BackupFilesystemEntry& entry : set.paths.GetEntries(1)) {
                        roots.insert(entry.path);
                    }
                }
            }
            m_worker.scanCounter = 0;
            m_worker.progressIndex = kPhaseScanning;
            // Must come before Load, which selects among the files the cache holds by then.
            m_model.ScanNamed(roots);
            m_worker.progressIndex = kPhaseSelecting;
            result->ok = m_model.Load(*m_store);
            result->checks = m_model.Tree().GetEntries(2);
            // Both conditions count: a store that loads well but is read-only can be shown, not
            // changed.
            result->writable = result->ok && !m_store->readOnly;
            // Queues the file list shown ahead of this result, so it has to run before
            // PostSelectionResult.
            m_showChanges(*result);
        } else {
            result->ok = false;
        }
        if (m_store) {
            result->networkRules = m_store->networkRules;
            for (const auto& [letter, drive] : m_store->drives) {
                // Lists a drive only if it is neither attached nor moved and has an identity. With
                // kInUse alone it is listed as backed up, with no flags as not backed up, and with
                // kAttached and kInUse it is skipped.
                if ((drive->flags & (ExternalDrive::kAttached | ExternalDrive::kMoved)) == 0 &&
                    !drive->uniqueId.empty()) {
                    result->absentDrives.push_back({drive->uniqueId, drive->driveLetter,
                                                    (drive->flags & ExternalDrive::kInUse) != 0});
                }
            }
        }
        result->setList = m_model.Sets();
        result->totals = m_model.GetFilesAndSize();
        m_worker.progressIndex = 0;
        PostSelectionResult(m_sink, std::move(result));
    });
    m_worker.SetHandler(RequestKind::PutNetworkRules,
                        [this](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                            auto result = std::make_shared<SelectionResult>();
                            result->kind = request.kind;
                            std::optional<std::vector<NetworkRule>> rules;
                            {
                                std::lock_guard lock(m_pendingLock);
                                // The swap empties m_pendingRules, so each hand-over is saved
                                // once. If rules were put twice before the worker got here, the
                                // first request takes the newer ones and a second finds none.
                                rules.swap(m_pendingRules);
                            }
                            if (m_store) {
                                if (rules) {
                                    m_store->networkRules = std::move(*rules);
                                    m_lastRulesSaved = SaveNetworkRules();
                                }
                                // A request that found no rules reports the outcome of the save
                                // that took them, not a success of its own.
                                result->saved = m_lastRulesSaved;
                                result->networkRules = m_store->networkRules;
                            }
                            result->ok = result->saved;
                            result->totals = m_model.GetFilesAndSize();
                            PostSelectionResult(m_sink, std::move(result));
                        });
    // Shared by AddSet and UpdateSet. The request carries only the guid; the definition waits in
    // m_setsToPut, where PutSet left it.
    const auto putSet = [this](const BackgroundRequest& request, RequestQueue::Interrupts&) {
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        std::optional<BackupSet> set;
        {
            std::lock_guard lock(m_handOverLock);
            const auto it = m_setsToPut.find(request.path);
            if (it != m_setsToPut.end()) {
                // Moved out under the lock and erased, so the slow scan below runs without
                // blocking the GUI thread in PutSet or SaveChanges.
                set = std::move(it->second);
                m_setsToPut.erase(it);
            }
        }
        result->ok = set.has_value();
        if (set) {
            m_worker.scanCounter = 0;
            m_worker.progressIndex = kPhaseScanning;
            // The set's folders are scanned before the model takes the set, so that its files are
            // in the cache when they are matched.
            for (const BackupFilesystemEntry& entry : set->paths.GetEntries(1)) {
                m_model.ScanFolder(entry.path);
            }
            m_worker.progressIndex = kPhaseSelecting;
            result->ok = m_model.PutSet(*set);
        }
        m_showChanges(*result);
        result->setList = m_model.Sets();
        result->totals = m_model.GetFilesAndSize();
        PostSelectionResult(m_sink, std::move(result));
    };
    m_worker.SetHandler(RequestKind::AddSet, putSet);
    m_worker.SetHandler(RequestKind::UpdateSet, putSet);
    m_worker.SetHandler(RequestKind::RemoveSet,
                        [this](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                            auto result = std::make_shared<SelectionResult>();
                            result->kind = request.kind;
                            result->ok = m_model.RemoveSet(request.path);
                            m_showChanges(*result);
                            result->setList = m_model.Sets();
                            result->totals = m_model.GetFilesAndSize();
                            PostSelectionResult(m_sink, std::move(result));
                        });
    m_worker.SetHandler(RequestKind::SaveSelection,
                        [this](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                            auto result = std::make_shared<SelectionResult>();
                            result->kind = request.kind;
                            SaveOnWorker(*result);
                            result->ok = result->saved;
                            result->totals = m_model.GetFilesAndSize();
                            PostSelectionResult(m_sink, std::move(result));
                        });
}

// Writes everything handed over so far, in the order: take, reread, apply, write, and only then
// replace m_store. Every early return leaves m_store as it was and, except when nothing was
// pending, sets `failure` for the user.
void SelectionSession::SaveOnWorker(SelectionResult& result) {
    std::optional<PendingSelection> pending;
    {
        std::lock_guard lock(m_handOverLock);
        pending.swap(m_toSave);
    }
    if (!pending) {
        // An earlier save already took these changes along with its own. Its own result tells
        // whether they were written, so this one has nothing to report.
        result.saved = true;
        return;
    }
    if (!m_store) {
        result.failure = "the backup configuration was not read";
        return;
    }
    // conf.dat as it is now: what others changed since the window opened stays.
    std::unique_ptr<ConfigurationStore> fresh;
    {
        wxLogNull quiet;
        fresh = LoadStoreOrLog("The selection cannot be saved: %s");
    }
    if (!fresh || !fresh->sets) {
        result.failure = "the backup configuration could not be read";
        return;
    }
    // A non-empty text refuses the save. This happens before the database is opened, so nothing
    // has been written by then.
    result.failure = ApplyPendingSets(*pending, fresh->sets->sets, OptionsSettings::GetForceSets());
    if (!result.failure.empty()) {
        return;
    }
    ApplyPendingDrives(*pending, fresh->drives);
    // The drives are written with the file-system selection.
    const bool fileSystem = pending->folders || !pending->drives.empty();
    if (pending->folders) {
        fresh->fileSystem = std::make_unique<BackupFilesystem>(m_model.Tree());
        fresh->sets->exclusions = m_model.Exclusions();
    }
    wxSQLite3Database db;
    try {
        // Evaluated left to right: a failed open or SaveSets stops the chain, and the file-system
        // part is written only if needed.
        result.saved = ConfigurationSchema::OpenDatabase(db, true) && fresh->SaveSets(db) &&
                       (!fileSystem || fresh->SaveFileSystem(db));
    } catch (const wxSQLite3Exception& e) {
        wxLogError("The selection cannot be saved: %s", e.GetMessage());
        result.saved = false;
    }
    CloseQuietly(db);
    if (!result.saved) {
        result.failure =
            "the backup configuration could not be written (it may be busy, the "
            "disk full, or you may lack the rights to change it)";
        return;
    }
    // Only after a successful write, so that m_store matches what the database holds.
    m_store = std::move(fresh);
    result.setList = m_store->sets->sets;
}

SelectionSession::~SelectionSession() {
    StopWork();
}

void SelectionSession::StopWork() {
    // Raised before Stop, so that a scan under way is told to end rather than holding up the
    // worker's stop.
    m_model.Cache().stopScan = true;
    m_worker.Stop();
}

void SelectionSession::Start() {
    m_worker.Start();
    m_worker.Schedule(SelectionRequest(RequestKind::InitializeModel));
}

void SelectionSession::PutNetworkRules(std::vector<NetworkRule> rules) {
    {
        // The rules are stored before the request is queued; the other way round the worker could
        // run the request and find none.
        std::lock_guard lock(m_pendingLock);
        m_pendingRules = std::move(rules);
    }
    m_worker.Schedule(SelectionRequest(RequestKind::PutNetworkRules));
}

// Notes the change in m_pending for the next save, then queues it. The save request goes after the
// change, because SaveOnWorker copies the folder tree from the model as it stands when the save
// runs. PutNetworkRules queues no save here, since its handler writes the rules itself.
void SelectionSession::Schedule(const BackgroundRequest& request) {
    switch (request.kind) {
        case RequestKind::UpdateFilesSelectedBySets:
            m_pending.Check(request.path, request.valueLow != 0);
            break;
        case RequestKind::RemoveSet:
            m_pending.Remove(request.path);
            break;
        case RequestKind::ToggleTreeNode:
        case RequestKind::UpdateSetAndTreeByFile:
            m_pending.folders = true;
            break;
        default:
            break;
    }
    m_worker.Schedule(request);
    if (ChangesSelection(request.kind) && !m_holdChanges &&
        request.kind != RequestKind::PutNetworkRules) {
        SaveChanges();
    }
}

// Acts only on a listed drive whose state really differs, so repeating the same choice queues no
// save. The model is not involved: the switch reaches the worker only as part of a save.
void SelectionSession::SwitchDrive(const wxString& id, bool backedUp) {
    for (AbsentDrive& drive : m_absentDrives) {
        if (drive.id == id && drive.backedUp != backedUp) {
            drive.backedUp = backedUp;
            m_pending.drives[id] = backedUp;
            if (!m_holdChanges) {
                SaveChanges();
            }
        }
    }
}

void SelectionSession::PutSet(const BackupSet& set, bool isNew) {
    // The set is kept twice: in m_pending for writing to the store, and in m_setsToPut for the
    // model. The second must be in place before the request is queued.
    m_pending.Put(set);
    {
        std::lock_guard lock(m_handOverLock);
        m_setsToPut[set.guid] = set;
    }
    Schedule(SelectionRequest(isNew ? RequestKind::AddSet : RequestKind::UpdateSet, set.guid));
}

// Returns false when there is nothing to save. The changes are copied twice: m_toSave is what the
// worker takes, m_inFlight stays with the GUI thread so that a failed save can be retried.
bool SelectionSession::SaveChanges() {
    if (m_pending.Empty()) {
        return false;
    }
    if (m_inFlight) {
        m_inFlight->MergeNewer(m_pending);
    } else {
        m_inFlight = m_pending;
    }
    {
        std::lock_guard lock(m_handOverLock);
        if (m_toSave) {
            // The previous save has not started yet. If it holds set A and this one set B, the
            // first request writes both and the second finds nothing.
            m_toSave->MergeNewer(m_pending);
        } else {
            m_toSave = m_pending;
        }
    }
    m_pending = PendingSelection();
    m_saveFailure.clear();
    ++m_savesQueued;
    m_worker.Schedule(SelectionRequest(RequestKind::SaveSelection));
    return true;
}

// A save still running hides any earlier failure. `failure` is written only when Failed is
// returned.
SelectionSession::SaveState SelectionSession::LastSave(wxString& failure) const {
    if (m_inFlight) {
        return SaveState::Saving;
    }
    if (!m_saveFailure.empty()) {
        failure = m_saveFailure;
        return SaveState::Failed;
    }
    return SaveState::Done;
}

// With m_inFlight empty and the count at zero, OnResult no longer puts back the changes of a save
// that fails later. Changes the worker has already taken are still written.
void SelectionSession::DiscardChanges() {
    m_pending = PendingSelection();
    m_inFlight.reset();
    m_savesQueued = 0;
    m_inFlightFailure.clear();
    std::lock_guard lock(m_handOverLock);
    m_toSave.reset();
}

// The id returned is the one Unlisten needs; ids are counted up and not reused.
int SelectionSession::Listen(Listener listener) {
    m_listeners[m_nextListener] = std::move(listener);
    return m_nextListener++;
}

void SelectionSession::Unlisten(int id) {
    m_listeners.erase(id);
}

// Runs on the worker and writes through m_store itself, without rereading the store as
// SaveOnWorker does. An exception is logged and returns false.
bool SelectionSession::SaveNetworkRules() {
    if (!m_store) {
        return false;
    }
    wxSQLite3Database db;
    bool saved = false;
    try {
        saved = ConfigurationSchema::OpenDatabase(db, true) && m_store->SaveNetworkRules(db);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("The network rules cannot be saved: %s", e.GetMessage());
    }
    CloseQuietly(db);
    return saved;
}

void SelectionSession::OnResult(SelectionResultEvent& event) {
    const SelectionResult& result = event.Result();
    ++m_results;
    if (result.kind == RequestKind::SaveSelection && m_inFlight && m_savesQueued > 0) {
        if (!result.saved) {
            // Remembered until the last queued save reports. If the first of two fails and the
            // second finds nothing left and reports success, the count goes 2, 1, 0 and the
            // changes of both still return to m_pending.
            m_inFlightFailure =
                result.failure.empty() ? wxString("it could not be written") : result.failure;
        }
        // A save queued while this one ran holds changes of its own: the last one decides.
        if (--m_savesQueued == 0) {
            if (!m_inFlightFailure.empty()) {
                // Kept, with what changed meanwhile on top, for the next Save (laying a change
                // on the store twice does what once does).
                PendingSelection kept = std::move(*m_inFlight);
                kept.MergeNewer(m_pending);
                m_pending = std::move(kept);
                m_saveFailure = m_inFlightFailure;
            }
            m_inFlight.reset();
            m_inFlightFailure.clear();
        }
    }
    if (result.kind == RequestKind::InitializeModel) {
        m_loaded = true;
        m_writable = result.writable;
        m_absentDrives = result.absentDrives;
    }
    if (result.kind == RequestKind::InitializeModel || result.kind == RequestKind::ToggleTreeNode) {
        // Limited to the two kinds that fill `checks`; copying it from another result would clear
        // the check states.
        m_checks = BackupFilesystem(result.checks);
    }
    // Results without folder states leave the last ones in place.
    if (result.folderStates) {
        m_folderStates = result.folderStates;
    }
    if (result.kind == RequestKind::InitializeModel ||
        result.kind == RequestKind::PutNetworkRules) {
        m_networkRules = result.networkRules;
    }
    if (result.kind == RequestKind::InitializeModel || result.kind == RequestKind::AddSet ||
        result.kind == RequestKind::UpdateSet || result.kind == RequestKind::RemoveSet ||
        result.kind == RequestKind::UpdateFilesSelectedBySets) {
        m_sets = result.setList;
    }
    // A first page and a sort carry no totals.
    if (!result.firstPage && result.kind != RequestKind::SortFileList) {
        m_totals = result.totals;
    }
    // A listener may unlisten: walk a copy.
    const std::map<int, Listener> listeners = m_listeners;
    for (const auto& [id, listener] : listeners) {
        listener(result);
    }
}

}  // namespace brelloc::conf
