/*
 * Puts the system state of a backup back from a staging folder: writers' components, registry
 * hives and SYSVOL. Initialize reads the saved XML documents into m_writers and marks the chosen
 * components; Restore walks those records and hands the components to RestoreComponent, which
 * picks a routine by the writer's method and id; Components then reports the outcome kept in the
 * same records. The calls therefore belong in that order. The routines answer with a shared set of
 * status values and add result flags to the component, and replaced hives take effect at the
 * service's next start.
 */
#include "service/restore/system_state_restore.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "platform/errors.h"
#include "platform/findfile.h"
#include "platform/locations.h"
#include "platform/pendingreplace.h"
#include "service/db/configuration_schema.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/junction.h"
#include "service/helpers/servicecontrol.h"
#include "service/pipe/pipe_thread.h"
#include "service/restore/inflate.h"
#include "service/restore/registry_merge.h"
#include "service/restore/restorestream.h"
#include "service/snapshot/writer_document.h"
#include "veltan/log.h"
#include "veltan/xml.h"

namespace brelloc::restore {

namespace fs = std::filesystem;

namespace {

// The requester's last result when the saved documents cannot be used (E_FAIL).
constexpr std::int32_t kNoDocument = static_cast<std::int32_t>(0x80004005u);
// Bounds both the bytes read from disk and the text Inflate may produce, so a small compressed
// file cannot grow past 64 MiB in memory.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;

// These ids are compared with ==, letter case included, so a record's writerId must be in lower
// case to match.
const wxString kRegistryWriter = "afbab4a2-367d-4d15-a586-71dbb18f8485";
const wxString kRegistryComponentWriter = "f2436e37-09f5-41af-9b2a-4ca2435dbfd5";
const wxString kNtfrsWriter = "d76f5a28-3092-4589-ba48-2958fb88ce29";
const wxString kComPlusWriter = "542da469-d3e1-473c-9f4f-7847f01fc64f";
const wxString kDfsrWriter = "2707761b-2324-473d-88eb-eb007a359533";
const wxString kDirectoryWriter = "b2014c9e-8711-4c5c-a5a9-3cf384484757";

// The logger is looked up at the first call and kept for the later ones.
Veltan::Logger::ptr VssLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:vss");
    return log;
}

// Whether the text is a well-formed document without markup declarations.
bool WellFormed(const std::string& xml) {
    // A plain text search, so comments and CDATA sections, which begin with the same two
    // characters, make a document unusable too.
    if (xml.find("<!") != std::string::npos) {
        return false;
    }
    Veltan::XMLParserEventHandler ignore;
    Veltan::XMLParser parser(ignore);
    parser.run(xml);
    return !parser.error() && parser.complete();
}

bool StartsWithNoCase(const wxString& text, const wxString& prefix) {
    return text.length() >= prefix.length() && text.Left(prefix.length()).CmpNoCase(prefix) == 0;
}

void DeleteFiles(const std::vector<wxString>& files) {
    for (const wxString& f : files) {
        wxRemoveFile(f);
    }
}

}  // namespace

// Reads a document stored either as plain text or compressed. An empty result stands for every
// failure: no such file, too many bytes, or data that does not inflate.
std::string ReadStringFromFile(const wxString& path) {
    std::ifstream in(PathBytes(path), std::ios::binary);
    if (!in) {
        return {};
    }
    std::string raw;
    char buffer[65536];
    // The last block is usually short, which makes read fail although bytes arrived; gcount keeps
    // them. A file of 70000 bytes gives 65536, then 4464 with a failed read, then 0, which ends
    // the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        raw.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (raw.size() > kMaxDocumentBytes) {
            return {};
        }
    }
    const std::size_t first = raw.find_first_not_of(" \t\r\n");
    // Text is told by its first character after blanks, or by a UTF-8 byte order mark at the very
    // start; anything else goes to Inflate.
    if (first != std::string::npos && (raw[first] == '<' || raw.rfind("\xEF\xBB\xBF", 0) == 0)) {
        return raw;
    }
    std::istringstream compressed(raw);
    std::ostringstream text;
    return Inflate(compressed, text, kMaxDocumentBytes) ? text.str() : std::string();
}

bool IsSelected(const wxString& writerId, const wxString& component,
                const std::set<wxString>& selection) {
    return selection.empty() || selection.count("VSS/" + writerId + "/" + component) > 0 ||
           selection.count("VSS/" + writerId + "/*") > 0;
}

// For one of the two writers the component's name must be "Registry"; for the other any component
// counts.
bool IsRegistryComponent(const wxString& writerId, const wxString& component) {
    return (writerId == kRegistryComponentWriter && component == "Registry") ||
           writerId == kRegistryWriter;
}

WriterRestoreSession::WriterRestoreSession(ServiceStopper stopService)
    : m_stopService(std::move(stopService)) {}

// Fails only when BackupComponents.xml cannot be read or is not well formed. Nothing else is taken
// from that document: the writers and their components come from the WriterMetadata.xml files in
// the folders beside it.
bool WriterRestoreSession::Initialize(const std::set<wxString>& selection,
                                      const wxString& staging) {
    VELTAN_LOG_TRACE(VssLog()) << "VSSHelper::InitializeRestore( " << staging.utf8_string() << " )";
    const std::string document = ReadStringFromFile(staging + "/VSS/BackupComponents.xml");
    if (document.empty() || !WellFormed(document)) {
        wxLogWarning("Failed InitializeForRestore: %08x", static_cast<unsigned>(kNoDocument));
        m_lastResult = kNoDocument;
        return false;
    }
    m_authoritative = true;
    std::vector<fs::path> folders;
    const fs::path documents = fs::path(PathBytes(staging)) / "VSS";
    platform::listFolder(documents.string(), [&](std::string_view entry,
                                                 const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
        const wxString name = PathFromBytes(entry);
        // Takes real folders, not links, whose name is its own normalized GUID text, letter case
        // aside, so other entries of the VSS folder are passed over.
        if ((data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) &&
            !(data.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) &&
            NormalizeGuidText(name) == name.Lower()) {
            folders.push_back(documents / std::string(entry));
        }
        return true;
    });
    // Sorting makes the order of the writers, and with it the order of the restore, independent of
    // how the file system lists the folders.
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) {
        const wxString path = PathFromBytes((folder / "WriterMetadata.xml").string());
        const std::string text = ReadStringFromFile(path);
        VELTAN_LOG_TRACE(VssLog()) << "ReadStringFromFile( " << path.utf8_string() << " )";
        // A writer whose document cannot be read is left out without failing the whole restore.
        if (!text.empty()) {
            LoadWriterDocument(m_writers, text);
        }
    }
    SelectComponentsForRestore(selection);
    m_initialized = true;
    m_lastResult = 0;
    VELTAN_LOG_TRACE(VssLog()) << "VSSHelper::InitializeRestore(OUT - success)";
    return true;
}

// Only top-level components are looked up in the selection; those below a chosen one follow it. A
// selection that names just a subcomponent therefore picks nothing. `added` marks the component
// chosen itself, `selected` also those that came with it.
void WriterRestoreSession::SelectComponentsForRestore(const std::set<wxString>& selection) {
    for (WriterRecord& w : m_writers) {
        for (std::size_t i = 0; i < w.components.size(); ++i) {
            if (!IsTopLevel(w, i)) {
                continue;
            }
            WriterComponent& c = w.components[i];
            if (!IsSelected(w.writerId, c.name, selection)) {
                wxLogInfo(" - Excluding writer '%s', component '%s' from restore", w.name, c.name);
                continue;
            }
            // No writer runs here to be told: the selection always holds.
            wxLogInfo(" + Selected writer '%s', component '%s' for restore", w.name, c.name);
            c.added = true;
            c.selected = true;
            for (std::size_t j = 0; j < w.components.size(); ++j) {
                if (j != i && IsBelow(w, i, j)) {
                    w.components[j].selected = true;
                    wxLogInfo("   + Implicitly including subcomponent '%s'", w.components[j].name);
                }
            }
        }
    }
}

// Always returns true: how each component fared is kept in its record and read through Components.
// `queue` may be null; the percentages are then still collected in m_progress.
bool WriterRestoreSession::Restore(const wxString& staging,
                                   pipe::ThreadSafePipeMessageQueue* queue) {
    m_progress.clear();
    const auto post = [&](int percent) {
        m_progress.push_back(percent);
        PostToClients(queue, pipe::PipeMessage(pipe::PipeMessageId::QM_VSS_RESTORE_PROGRESS,
                                               static_cast<std::uint32_t>(percent)));
    };
    int selected = 0;
    for (const WriterRecord& w : m_writers) {
        selected +=
            static_cast<int>(std::count_if(w.components.begin(), w.components.end(),
                                           [](const WriterComponent& c) { return c.selected; }));
    }
    VELTAN_LOG_TRACE(VssLog()) << "DoRestore-components_to_restore =  " << selected;
    if (selected > 0) {
        // The components share the range from 10 to 90 in whole steps. Three of them give 80 / 3 =
        // 26 and the messages 10, 36, 62, 88 and finally 100. With more than 80 the step is 0 and
        // the value stays at 10 until the end.
        const int step = 80 / selected;
        int progress = 10;
        post(progress);
        WriterRecord* registryWriter = nullptr;
        WriterComponent* registry = nullptr;
        bool stop = false;
        for (WriterRecord& w : m_writers) {
            for (WriterComponent& c : w.components) {
                if (stop || !c.selected) {
                    continue;
                }
                // A registry component is only remembered here, and its step is added when it is
                // restored after the loop. The pointers stay valid because neither vector changes
                // size meanwhile.
                if (IsRegistryComponent(w.writerId, c.name)) {
                    registryWriter = &w;
                    registry = &c;
                    continue;
                }
                RestoreComponent(c, w, staging);
                progress += step;
                post(progress);
                // Asked only between components, so one that has begun is not broken off by this
                // check.
                stop = m_stopping && m_stopping();
            }
        }
        // The registry comes last, even after a stop: the other components may need it.
        if (registry != nullptr) {
            RestoreComponent(*registry, *registryWriter, staging);
            progress += step;
            post(progress);
        }
    }
    // Sent in every case; when nothing was selected it is the only message.
    post(100);
    for (const WriterRecord& w : m_writers) {
        if (TakesPart(w) && w.failure < 0) {
            wxLogMessage("PostRestore: %s: %d [%08x]", w.name, w.state,
                         static_cast<unsigned>(w.failure));
        }
    }
    return true;
}

// Chooses the routine for one component and keeps its status in the record. The custom method is
// tested first, so a writer that declares it goes to DoCustomRestore even for a registry
// component; the general DoComponentRestore is reached when no special case applies.
std::int32_t WriterRestoreSession::RestoreComponent(WriterComponent& c, WriterRecord& w,
                                                    const wxString& staging) {
    std::int32_t status = kRestoreNone;
    if (w.restoreMethod == kRestoreCustom) {
        status = DoCustomRestore(w, c, staging);
    } else if (IsRegistryComponent(w.writerId, c.name)) {
        status = RestoreRegistry(w, c, staging);
    } else if (w.restoreMethod != kRestoreUndefined) {
        if (w.writerId == kDfsrWriter && c.logicalPath.CmpNoCase("SYSVOL") == 0) {
            status = RestoreSysvolByDFST(m_authoritative, w, c, staging, m_stopService);
        } else {
            status = DoComponentRestore(c, w.restoreMethod, w.serviceName,
                                        BuildRestoreSet(c, w, staging), m_stopService);
            VELTAN_LOG_TRACE(VssLog())
                << "RestoreComponent-DoComponentRestore() - stat = " << status;
        }
    } else {
        wxLogWarning("Writer %s does not define a restore method", w.name);
        c.resultFlags |= kFlagNoMethod;
    }
    c.restoreStatus = status;
    // The writer's wish for a restart is passed on only after a complete restore. Otherwise a flag
    // is added when the writer itself carries a failure, which is a negative code.
    if (status == kRestoreAll) {
        if (w.rebootRequired) {
            c.resultFlags |= kFlagRestartNeeded;
        }
    } else if (w.failure < 0) {
        // Never a clean (safe-mode) boot here.
        c.resultFlags |=
            w.writerId == kDirectoryWriter ? kFlagDirectoryServiceMode : kFlagWriterFailed;
    }
    return status;
}

// Serves the writers whose files cannot simply be copied back, each by its own routine. Any other
// writer that declares the custom method is flagged and nothing of it is restored.
std::int32_t WriterRestoreSession::DoCustomRestore(WriterRecord& w, WriterComponent& c,
                                                   const wxString& staging) {
    if (w.writerId == kNtfrsWriter) {
        return RestoreSysvolByNTFRS(m_authoritative, w, c, staging, m_stopService);
    }
    if (w.writerId == kRegistryWriter) {
        return RestoreRegistry(w, c, staging);
    }
    if (w.writerId == kComPlusWriter) {
        return RestoreComRegDb(w, c, staging, m_stopService);
    }
    wxLogWarning("Writer %s requires an unimplemented custom restore method", w.name);
    c.resultFlags |= kFlagNoMethod;
    return kRestoreNone;
}

// Lists the selected components and also those marked as failed though not selected. The writer's
// failure code is repeated in each of its entries.
std::vector<VssComponentOutcome> WriterRestoreSession::Components() {
    std::vector<VssComponentOutcome> out;
    for (const WriterRecord& w : m_writers) {
        for (const WriterComponent& c : w.components) {
            if (c.selected || c.failed) {
                out.push_back({w.writerId, c.name, w.failure, c.restoreStatus, c.resultFlags});
            }
        }
    }
    return out;
}

// The registry ---------------------------------------------------------------------------------

namespace {

// One hive on its way to replacement: the copy to be taken and the key it replaces.
struct HiveRecord {
    wxString waiting;  // the restored copy, waiting in the pending-replacement folder
    platform::HKEY root;
    // Empty for the machine's hive; for a user's it is the user id in decimal, such as "1000".
    std::string subKey;
};

// The hive whose store file is `destination`: the machine's or a user's.
bool FindLoadedHive(const wxString& destination, platform::HKEY* root, std::string* subKey) {
    const fs::path path(PathBytes(destination));
    if (path == platform::hiveFileOf(HKEY_LOCAL_MACHINE, "")) {
        *root = HKEY_LOCAL_MACHINE;
        subKey->clear();
        return true;
    }
    // Only the users that registryUsers names are tried. The hive file of anyone else is no loaded
    // hive, and RestoreRegistry queues it like an ordinary file.
    for (unsigned uid : platform::registryUsers()) {
        if (path == platform::hiveFileOf(HKEY_USERS, std::to_string(uid))) {
            *root = HKEY_USERS;
            *subKey = std::to_string(uid);
            return true;
        }
    }
    wxLogInfo("Can't find %s in hivelist", destination);
    return false;
}

}  // namespace

// Works in stages, so that trouble shows before any hive is replaced: all hives are copied into
// the pending folder, the machine's copy receives the keys to be kept, and only then is each one
// handed to RegReplaceKeyW. Until the first replacement succeeds, a failure removes the waiting
// copies and gives kRestoreNone; from then on failures are counted and give kRestoreFailed.
std::int32_t RestoreRegistry(WriterRecord& w, WriterComponent& c, const wxString& staging) {
    const RestoreSet set = BuildRestoreSet(c, w, staging);
    const fs::path pending = platform::pendingReplacementFolder();
    if (pending.empty()) {
        wxLogError("RestoreRegistry: no folder for replacements at the next start");
        return kRestoreNone;
    }
    std::map<wxString, HiveRecord> hives;  // by destination
    std::vector<wxString> waiting;
    int failures = 0;
    bool machineHive = false;
    for (const RestoreItem& item : set) {
        HiveRecord hive{};
        if (!FindLoadedHive(item.destination, &hive.root, &hive.subKey)) {
            // Not a hive: its replacement waits for the next start too, and is checked.
            if (!QueueCopyAtNextStart(item.source, item.destination)) {
                ++failures;
            }
            continue;
        }
        // The fresh GUID in the name keeps the copies of several hives, and those of an earlier
        // restore, from overwriting one another.
        hive.waiting =
            PathFromBytes((pending / ("~MR" + NewGuidString().utf8_string() + ".tmp")).string());
        unsigned error = 0;
        if (!CopyIntoPlace(item.source, hive.waiting, true, &error)) {
            wxLogError("Could not create temp copy of restored hive %s (%u)", item.source, error);
            DeleteFiles(waiting);
            return kRestoreNone;
        }
        waiting.push_back(hive.waiting);
        machineHive = machineHive || hive.root == HKEY_LOCAL_MACHINE;
        hives[item.destination] = hive;
    }
    // Users' hives are not replaced without the machine's: a set lacking it ends here with the
    // copies removed.
    if (!machineHive) {
        wxLogError("RestoreRegistry: Restored machine hive not present");
        DeleteFiles(waiting);
        return kRestoreNone;
    }
    // The keys the running system keeps go into the restored copy before it may replace it.
    for (const auto& [destination, hive] : hives) {
        // Only the machine's copy is merged. This has to be done for all copies before the loop
        // below, because a failure here must still leave every hive as it was.
        if (hive.root == HKEY_LOCAL_MACHINE && !MergeKeysNotToRestore(PathBytes(hive.waiting))) {
            DeleteFiles(waiting);
            return kRestoreNone;
        }
    }
    // Taken once, so the old hives kept by one restore share the same number and can be recognised
    // as a set.
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    int replaced = 0;
    for (const auto& [destination, hive] : hives) {
        // The old hive's file name: for a file H, a code name P and the time 1700000000000 it is
        // "H.P_1700000000000".
        const std::string keep = fs::path(PathBytes(destination)).filename().string() + "." +
                                 platform::productCodeName() + "_" + std::to_string(ms);
        wxLogInfo("RegReplaceKey: %s <= %s", destination, hive.waiting);
        const platform::LONG rc =
            platform::RegReplaceKeyW(hive.root, hive.subKey, PathBytes(hive.waiting), keep);
        if (rc != 0) {
            wxLogError("RestoreRegistry: Failed to replace hive %s: %ld", destination,
                       static_cast<long>(rc));
            wxRemoveFile(hive.waiting);
            // With three hives, a failure of the first removes all the copies and ends with
            // nothing replaced. A failure of the second leaves the first replaced, still tries the
            // third, and ends with kRestoreFailed.
            if (replaced == 0) {
                for (const auto& [other, rest] : hives) {
                    wxRemoveFile(rest.waiting);
                }
                return kRestoreNone;
            }
            ++failures;
            continue;
        }
        ++replaced;
    }
    // The replaced hives take effect when the service starts next.
    c.resultFlags |= kFlagRestartNeeded;
    // The count also holds ordinary files that could not be queued, so the status can be
    // kRestoreFailed although every hive was replaced.
    return failures > 0 ? kRestoreFailed : kRestoreAll;
}

// SYSVOL and the COM+ registration database ----------------------------------------------------

namespace {

// Makes a single level, so the parent must exist already.
bool EnsureSysvolFolder(const wxString& path) {
    if (wxDirExists(path) || wxMkdir(path, 0755)) {
        return true;
    }
    wxLogError("Sysvol restore: can't create %s", path);
    return false;
}

// A link that already leads to the target, letter case aside, is left alone, which lets a restore
// be repeated over an existing layout.
bool EnsureJunction(const wxString& link, const wxString& target) {
    wxString current;
    if (ReadJunctionTarget(current, link) && current.CmpNoCase(target) == 0) {
        return true;
    }
    if (CreateJunction(link, target)) {
        return true;
    }
    wxLogError("Sysvol restore: can't link %s to %s", link, target);
    return false;
}

// Builds the folders below `root` and the two junctions named after the domain, and gives back the
// junctions' paths as prefixes for OutsideJunctions. They are of use only when it returns true.
bool PrepareSysvolLayout(const wxString& root, const wxString& domain, wxString& link1,
                         wxString& link2) {
    // The order matters, as each folder is made one level at a time: "staging" must come before
    // "staging/domain", and "domain" before "domain/Policies".
    for (const char* folder : {"domain", "staging", "staging/domain", "staging areas",
                               "domain/Policies", "domain/scripts", "sysvol"}) {
        if (!EnsureSysvolFolder(root + "/" + folder)) {
            return false;
        }
    }
    link1 = root + "/sysvol/" + domain;
    link2 = root + "/staging areas/" + domain;
    if (!EnsureJunction(link1, root + "/domain") ||
        !EnsureJunction(link2, root + "/staging/domain")) {
        return false;
    }
    // The closing slash limits the later prefix test to whole folder names: for the domain "a.b",
    // a path below "sysvol/a.bc" would otherwise count as lying below the junction.
    link1 += "/";
    link2 += "/";
    return true;
}

// Sets a value in our registry, creating the key.
bool SetRegistryText(const std::string& key, const std::string& name, platform::DWORD type,
                     const std::string& data) {
    platform::HKEY k = nullptr;
    platform::DWORD disposition = 0;
    if (platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, platform::REG_OPTION_BACKUP_RESTORE,
                                 platform::KEY_READ | platform::KEY_WRITE, &k, &disposition) != 0) {
        return false;
    }
    const bool ok = platform::RegSetValueEx(k, name, type, data) == 0;
    platform::RegCloseKey(k);
    return ok;
}

// The items of the set not below either junction, each with its parent folder made.
bool OutsideJunctions(const RestoreItem& item, const wxString& link1, const wxString& link2) {
    // A path below a junction names a file that can also be reached below the junction's target,
    // "domain" or "staging/domain" under the root.
    return !StartsWithNoCase(item.destination, link1) && !StartsWithNoCase(item.destination, link2);
}

// Missing ancestors are made as well. A path without a folder part, or directly below the root
// folder, needs nothing and counts as success.
bool CreateParentFolder(const wxString& path) {
    const wxString folder = path.BeforeLast('/');
    if (folder.empty() || wxDirExists(folder) ||
        wxFileName::Mkdir(folder, 0755, wxPATH_MKDIR_FULL)) {
        return true;
    }
    wxLogError("Unable to create directory %s for restore", folder);
    return false;
}

// The set of `c`, its root and domain, and the layout with its junctions; false (logged) when
// any is missing.
bool PrepareSysvol(WriterRecord& w, WriterComponent& c, const wxString& staging, RestoreSet& set,
                   wxString& link1, wxString& link2) {
    set = BuildRestoreSet(c, w, staging);
    wxString root, domain;
    // Root and domain are worked out from the destinations in the set itself, so a set without a
    // policies folder cannot be restored.
    if (!FindSysvolRoot(set, root, domain)) {
        wxLogError("Missing sysvol policies folder in restore media");
        return false;
    }
    return EnsureSysvolFolder(root) && PrepareSysvolLayout(root, domain, link1, link2);
}

// A stopper given by the session's creator replaces ServiceControl entirely; its answer alone
// decides whether the service counts as stopped.
bool StopFor(const ServiceStopper& stopService, ServiceControl& services, const wxString& name) {
    return stopService ? stopService(name) : services.Stop(name);
}

}  // namespace

// Finds the SYSVOL root and the domain's name from the first destination that fits. For
// "/srv/sysvol/sysvol/a.b/Policies/x" the match is at 4, so the root is the first 4 + 7 = 11
// characters, "/srv/sysvol", and the domain runs from 4 + 15 = 19 up to "/policies": "a.b". The
// search ignores letter case, but both results keep the case of the path.
bool FindSysvolRoot(const RestoreSet& set, wxString& root, wxString& domain) {
    for (const RestoreItem& item : set) {
        const wxString lower = item.destination.Lower();
        const int a = lower.Find("/sysvol/sysvol/");
        if (a == wxNOT_FOUND) {
            continue;
        }
        const std::size_t p = lower.find("/policies", static_cast<std::size_t>(a) + 15);
        if (p == wxString::npos) {
            continue;
        }
        root = item.destination.Left(static_cast<std::size_t>(a) + 7);
        domain = item.destination.Mid(static_cast<std::size_t>(a) + 15,
                                      p - static_cast<std::size_t>(a) - 15);
        // A slash means that the policies folder lies deeper than directly below the domain, as in
        // "a.b/x"; the search goes on. After a false result the two outputs may hold such a
        // rejected pair.
        if (!domain.Contains("/")) {
            return true;
        }
    }
    return false;
}

// Stops the service before touching any file, then copies the files itself instead of using
// DoComponentRestore. One file's failure does not end the loop, but any failure gives
// kRestoreFailed and leaves the replica set's flag as it was.
std::int32_t RestoreSysvolByNTFRS(bool authoritative, WriterRecord& w, WriterComponent& c,
                                  const wxString& staging, const ServiceStopper& stopService) {
    ServiceControl services;
    if (!StopFor(stopService, services, "ntfrs")) {
        wxLogError("Couldn't stop NTFRS to restore SYSVOL");
        c.resultFlags |= kFlagServiceNotStopped;
        return kRestoreNone;
    }
    RestoreSet set;
    wxString link1, link2;
    if (!PrepareSysvol(w, c, staging, set, link1, link2)) {
        return kRestoreNone;
    }
    int failures = 0;
    for (const RestoreItem& item : set) {
        if (!OutsideJunctions(item, link1, link2)) {
            continue;
        }
        unsigned error = 0;
        if (!CreateParentFolder(item.destination)) {
            ++failures;
        } else if (!CopyIntoPlace(item.source, item.destination, false, &error)) {
            wxLogError("Failed to restore %s to %s: %u", item.source, item.destination, error);
            ++failures;
        }
    }
    if (failures > 0) {
        return kRestoreFailed;
    }
    // The first replica set (a GUID-named key) that has the flag learns how to take the files.
    const std::string sets =
        "SYSTEM\\CurrentControlSet\\Services\\NtFrs\\Parameters\\Cumulative Replica Sets";
    platform::HKEY k = nullptr;
    // Without this key there is no replica set to tell, and the restore still counts as complete.
    if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, sets, 0, platform::KEY_READ, &k) == 0) {
        std::string name;
        for (platform::DWORD i = 0; platform::RegEnumKeyEx(k, i, &name) == 0; ++i) {
            platform::HKEY replica = nullptr;
            if (NormalizeGuidText(wxString::FromUTF8(name)).empty() ||
                platform::RegOpenKeyEx(k, name, 0, platform::KEY_READ | platform::KEY_WRITE,
                                       &replica) != 0) {
                continue;
            }
            platform::DWORD type = 0;
            // Asks only whether the value exists; a replica set without it is left unchanged and
            // the next one is tried.
            const bool has = platform::RegQueryValueEx(replica, "BurFlags", &type, nullptr) == 0;
            if (has) {
                const std::uint32_t flags = authoritative ? 212 : 210;
                // The value is stored as the number's four bytes in memory order, so 212 becomes
                // D4 00 00 00 on a little-endian machine.
                platform::RegSetValueEx(replica, "BurFlags", platform::REG_DWORD,
                                        std::string(reinterpret_cast<const char*>(&flags), 4));
            }
            platform::RegCloseKey(replica);
            if (has) {
                break;
            }
        }
        platform::RegCloseKey(k);
    }
    return kRestoreAll;
}

// Prepares the layout and the parent folders first, so a failure there leaves the services
// running. Then it stops them, records the mode of the restore, and leaves the copying to
// DoComponentRestore.
std::int32_t RestoreSysvolByDFST(bool authoritative, WriterRecord& w, WriterComponent& c,
                                 const wxString& staging, const ServiceStopper& stopService) {
    RestoreSet set;
    wxString link1, link2;
    if (!PrepareSysvol(w, c, staging, set, link1, link2)) {
        return kRestoreNone;
    }
    RestoreSet files;
    for (const RestoreItem& item : set) {
        if (OutsideJunctions(item, link1, link2)) {
            if (!CreateParentFolder(item.destination)) {
                return kRestoreFailed;
            }
            // Only these items are handed on, in place of the component's full set.
            files.push_back(item);
        }
    }
    ServiceControl services;
    if (!StopFor(stopService, services, "DFSR")) {
        wxLogError("Fail to store DFSR service.");
        c.resultFlags |= kFlagServiceNotStopped;
        return kRestoreNone;
    }
    if (!StopFor(stopService, services, "Netlogon")) {
        wxLogError("Fail to store Netlogon service.");
        c.resultFlags |= kFlagServiceNotStopped;
        return kRestoreNone;
    }
    SetRegistryText("SYSTEM\\CurrentControlSet\\Services\\DFSR\\Restore", "SYSVOL",
                    platform::REG_SZ, authoritative ? "authoritative" : "non-authoritative");
    const std::int32_t status =
        DoComponentRestore(c, w.restoreMethod, w.serviceName, files, stopService);
    // Whatever falls short of a complete restore is reported as failed, even when
    // DoComponentRestore answers kRestoreNone, because the services were already stopped and the
    // mode written.
    if (status != kRestoreAll) {
        return kRestoreFailed;
    }
    // Written only after a complete restore; a new GUID each time makes the value differ from that
    // of the restore before.
    SetRegistryText("SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\SystemStateRestore",
                    "LastRestoreId", platform::REG_SZ, NewGuidString().utf8_string());
    return kRestoreAll;
}

std::int32_t RestoreComRegDb(WriterRecord& w, WriterComponent& c, const wxString& staging,
                             const ServiceStopper&) {
    const RestoreSet set = BuildRestoreSet(c, w, staging);
    // Exactly one file is expected. An empty set or a larger one is flagged as having no method,
    // while a set of one ends with the same status but without that flag.
    if (set.size() != 1) {
        wxLogError("Unrecognized files in COM+ REGDB backup set");
        c.resultFlags |= kFlagNoMethod;
        return kRestoreNone;
    }
    // The system's own restore routine of this database has no counterpart here.
    wxLogError("RestoreComRegDb: Couldn't load catsrvut.dll");
    return kRestoreNone;
}

}  // namespace brelloc::restore
