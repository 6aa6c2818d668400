#include "conf/selection/selection_session.h"

#include <wx/log.h>

#include "service/selection/configuration_store.h"
#include "service/selection/set_definition.h"

namespace brelloc::conf {

BackgroundRequest PutSetRequest(const BackupSet& set, bool isNew) {
    return SelectionRequest(isNew ? RequestKind::AddSet : RequestKind::UpdateSet,
                            SetDefinitionText(set));
}

BackgroundRequest RemoveSetRequest(const wxString& guid) {
    return SelectionRequest(RequestKind::RemoveSet, guid);
}

SelectionSession::SelectionSession(std::filesystem::path cacheFile, bool scanSets)
    : m_cacheFile(cacheFile.empty() ? ScanCache::DefaultPath() : std::move(cacheFile)),
      m_scanSets(scanSets) {
    m_sink.Bind(wxEVT_SELECTION_RESULT, &SelectionSession::OnResult, this);
    m_showChanges = InstallSelectionRequests(m_worker, m_model, m_sink, [this] { return Save(); });

    m_worker.SetHandler(RequestKind::InitializeModel, [this](const BackgroundRequest& request,
                                                             RequestQueue::Interrupts&) {
        // What the model and the store log on this thread goes to the program's standard
        // error: a dialog per message would pop up with every change saved.
        if (!m_workerLog) {
            m_workerLog = std::make_unique<wxLogStderr>();
            wxLog::SetThreadActiveTarget(m_workerLog.get());
        }
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        result->ok = m_model.Open(m_cacheFile);
        m_store = LoadStoreOrLog("The selection cannot be shown: %s");
        if (result->ok && m_store) {
            // What the selection names is scanned first, so that its counts are whole.
            FolderSet roots;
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
            m_model.ScanNamed(roots);
            result->ok = m_model.Load(*m_store);
            result->checks = m_model.Checks().GetEntries(2);
            result->writable = result->ok && !m_store->readOnly;
            m_showChanges(*result);
        } else {
            result->ok = false;
        }
        if (m_store) {
            result->networkRules = m_store->networkRules;
        }
        result->setList = m_model.Sets();
        result->totals = m_model.GetFilesAndSize();
        PostSelectionResult(m_sink, std::move(result));
    });
    m_worker.SetHandler(RequestKind::PutNetworkRules,
                        [this](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                            auto result = std::make_shared<SelectionResult>();
                            result->kind = request.kind;
                            std::optional<std::vector<NetworkRule>> rules;
                            {
                                std::lock_guard lock(m_pendingLock);
                                rules.swap(m_pendingRules);
                            }
                            if (m_store) {
                                if (rules) {
                                    m_store->networkRules = std::move(*rules);
                                    m_lastRulesSaved = Save();
                                }
                                result->saved = m_lastRulesSaved;
                                result->networkRules = m_store->networkRules;
                            }
                            result->ok = result->saved;
                            result->totals = m_model.GetFilesAndSize();
                            PostSelectionResult(m_sink, std::move(result));
                        });
    const auto putSet = [this](const BackgroundRequest& request, RequestQueue::Interrupts&) {
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        try {
            const SetDefinition parsed = ParseSetDefinition(request.path.utf8_string());
            result->ok = parsed.sets.size() == 1;
            if (result->ok) {
                const BackupSet& set = parsed.sets.front();
                for (const BackupFilesystemEntry& entry : set.paths.GetEntries(1)) {
                    m_model.ScanFolder(entry.path);
                }
                result->ok = m_model.PutSet(set);
                m_showChanges(*result);
                if (result->ok && m_store && m_store->sets) {
                    auto& stored = m_store->sets->sets;
                    auto it = std::find_if(stored.begin(), stored.end(),
                                           [&](const BackupSet& s) { return s.guid == set.guid; });
                    if (it != stored.end()) {
                        const std::int64_t rowId = it->rowId;
                        *it = set;
                        it->rowId = rowId;
                    } else {
                        stored.push_back(set);
                    }
                    result->saved = Save();
                }
            }
        } catch (const SetDefinitionError& e) {
            wxLogError("The set cannot be stored: %s", e.what());
            result->ok = false;
        }
        result->setList = m_model.Sets();
        result->totals = m_model.GetFilesAndSize();
        PostSelectionResult(m_sink, std::move(result));
    };
    m_worker.SetHandler(RequestKind::AddSet, putSet);
    m_worker.SetHandler(RequestKind::UpdateSet, putSet);
    m_worker.SetHandler(RequestKind::RemoveSet, [this](const BackgroundRequest& request,
                                                       RequestQueue::Interrupts&) {
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        result->ok = m_model.RemoveSet(request.path);
        m_showChanges(*result);
        if (result->ok && m_store && m_store->sets) {
            auto& stored = m_store->sets->sets;
            stored.erase(std::remove_if(stored.begin(), stored.end(),
                                        [&](const BackupSet& s) { return s.guid == request.path; }),
                         stored.end());
            result->saved = Save();
        }
        result->setList = m_model.Sets();
        result->totals = m_model.GetFilesAndSize();
        PostSelectionResult(m_sink, std::move(result));
    });
}

SelectionSession::~SelectionSession() {
    m_model.Cache().stopScan = true;
    m_worker.Stop();
}

void SelectionSession::Start() {
    m_worker.Start();
    m_worker.Schedule(SelectionRequest(RequestKind::InitializeModel));
}

void SelectionSession::PutNetworkRules(std::vector<NetworkRule> rules) {
    {
        std::lock_guard lock(m_pendingLock);
        m_pendingRules = std::move(rules);
    }
    m_worker.Schedule(SelectionRequest(RequestKind::PutNetworkRules));
}

void SelectionSession::Schedule(const BackgroundRequest& request) {
    m_worker.Schedule(request);
}

int SelectionSession::Listen(Listener listener) {
    m_listeners[m_nextListener] = std::move(listener);
    return m_nextListener++;
}

void SelectionSession::Unlisten(int id) {
    m_listeners.erase(id);
}

bool SelectionSession::Save() {
    return m_store && m_model.SaveTo(*m_store);
}

void SelectionSession::OnResult(SelectionResultEvent& event) {
    const SelectionResult& result = event.Result();
    ++m_results;
    if (result.kind == RequestKind::InitializeModel) {
        m_loaded = true;
        m_writable = result.writable;
    }
    if (result.kind == RequestKind::InitializeModel || result.kind == RequestKind::ToggleTreeNode) {
        m_checks = BackupFilesystem(result.checks);
    }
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
