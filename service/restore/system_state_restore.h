// The restore session of a system-state restore: the writers of the backup as their saved
// documents describe them ("VSS/<writer id>/WriterMetadata.xml" in the staging folder, next to
// the backup's "VSS/BackupComponents.xml"), the components the request selects, and each
// component put back by its writer's restore method (component_restore.h), the registry last.
//
// On Linux no writer runs to be told of a restore: selecting a component for restore always
// succeeds, and writers report no failures. Writer-specific ways:
//   - the registry: a hive is a store file of our registry (platform/registry.h); a restored
//     hive is queued to replace the live one at the service's next start (RegReplaceKeyW,
//     platform/pendingreplace.h), the live file kept beside it, once the keys the running
//     system keeps are merged into it (registry_merge.h); other files of the component are
//     queued likewise and must be store files of the service's.
//   - SYSVOL: the folder layout with its two junctions (symbolic links here), the files copied
//     (never through the junctions), and the replication's restore values written to our
//     registry (authoritative as the request says). No replication service exists here; the
//     services named are stopped only where a launcher answers for them.
//   - the COM+ registration database: the set must hold exactly one file; its restore entry
//     point has no counterpart here, so the component ends "none restored".
//
// One thread; nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <wx/string.h>

#include "service/restore/component_restore.h"
#include "service/restore/vss_restore_job.h"
#include "service/snapshot/writer_metadata.h"

namespace brelloc::restore {

// The file's text: zlib or gzip data inflated, plain text as it is; empty on any failure.
std::string ReadStringFromFile(const wxString& path);

// "VSS/<writer id>/<component>" or "VSS/<writer id>/*" in `selection`, or an empty selection.
bool IsSelected(const wxString& writerId, const wxString& component,
                const std::set<wxString>& selection);
bool IsRegistryComponent(const wxString& writerId, const wxString& component);

class WriterRestoreSession : public SystemStateRestoreSession {
public:
    explicit WriterRestoreSession(ServiceStopper stopService = {});

    bool Initialize(const std::set<wxString>& selection, const wxString& staging) override;
    bool Restore(const wxString& staging, pipe::ThreadSafePipeMessageQueue* queue) override;
    std::vector<VssComponentOutcome> Components() override;
    std::int32_t LastResult() override { return m_lastResult; }
    void SetAuthoritative(bool authoritative) override { m_authoritative = authoritative; }
    void SetStopCheck(std::function<bool()> stopping) override { m_stopping = std::move(stopping); }

    WriterSet& Writers() { return m_writers; }
    bool Authoritative() const { return m_authoritative; }
    // The percentages posted by the last Restore (tests).
    const std::vector<int>& Progress() const { return m_progress; }

private:
    void SelectComponentsForRestore(const std::set<wxString>& selection);
    std::int32_t RestoreComponent(WriterComponent& c, WriterRecord& w, const wxString& staging);
    std::int32_t DoCustomRestore(WriterRecord& w, WriterComponent& c, const wxString& staging);

    WriterSet m_writers;
    std::int32_t m_lastResult = 0;
    bool m_authoritative = true;
    bool m_initialized = false;
    ServiceStopper m_stopService;
    std::function<bool()> m_stopping;
    std::vector<int> m_progress;
};

// The registry component: restored hives replace the live ones at the next start.
std::int32_t RestoreRegistry(WriterRecord& w, WriterComponent& c, const wxString& staging);

// SYSVOL: the root (the folder holding "sysvol/sysvol") and the domain of the first item whose
// destination has the form <root>/sysvol/sysvol/<domain>/policies...
bool FindSysvolRoot(const RestoreSet& set, wxString& root, wxString& domain);
std::int32_t RestoreSysvolByNTFRS(bool authoritative, WriterRecord& w, WriterComponent& c,
                                  const wxString& staging, const ServiceStopper& stopService);
std::int32_t RestoreSysvolByDFST(bool authoritative, WriterRecord& w, WriterComponent& c,
                                 const wxString& staging, const ServiceStopper& stopService);
std::int32_t RestoreComRegDb(WriterRecord& w, WriterComponent& c, const wxString& staging,
                             const ServiceStopper& stopService);

}  // namespace brelloc::restore
