/*
 * Finds the files that belong to snapshot writers' components and assigns them to the backup sets
 * asking for those components. Two collectors share the matching and the folder walk: one stores
 * the files of added components in the cache under the set's guid, the other hands the files of
 * selected components to its caller by set index. The build function drives the first: it loads
 * the store, initializes the writers, adds the requested components between starting and finishing
 * the snapshot, and then collects.
 */
#include "service/backup/vss_file_list.h"

#include <functional>
#include <map>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "platform/directory.h"
#include "platform/findfile.h"
#include "platform/registry.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/snapshot/vss_helper.h"
#include "service/snapshot/vss_sets.h"

namespace {

wxString Expanded(const wxString& path) {
    return wxString::FromUTF8(platform::ExpandEnvironmentStrings(std::string(path.utf8_str())));
}

bool Excluded(const WriterRecord& w, const wxString& folder, const wxString& name) {
    for (const WriterFileDescriptor& x : w.excludeFiles) {
        wxString path = Expanded(x.path);
        // Trailing slashes go so that the path compares equal to the walked folder; the length
        // test keeps a bare "/" from becoming empty.
        while (path.length() > 1 && path.EndsWith("/")) {
            path.RemoveLast();
        }
        // The added slash keeps a recursive "/data" from also covering "/database".
        const bool inFolder = folder == path || (x.recursive && folder.StartsWith(path + "/"));
        // The last argument lets wildcards match a leading dot, so "*" covers hidden files too.
        if (inFolder && wxMatchWild(x.fileSpecification, name, false)) {
            return true;
        }
    }
    return false;
}

// The files of one descriptor: its (alternate) folder walked where `readPathOf` says it is read
// (inside a snapshot, or live), named by the live folder.
void ListDescriptor(const WriterRecord& w, const WriterFileDescriptor& d,
                    const std::function<wxString(const wxString&)>& readPathOf,
                    std::vector<VssComponentFile>& out) {
    wxString folder = Expanded(d.alternateLocation.empty() ? d.path : d.alternateLocation);
    while (folder.length() > 1 && folder.EndsWith("/")) {
        folder.RemoveLast();
    }
    // Holds live paths still to be walked, in place of recursion. Each one is mapped to its read
    // path only when its turn comes, so subfolders are queued under their live names even while a
    // snapshot is being read.
    std::vector<wxString> pending = {folder};
    while (!pending.empty()) {
        // A copy, because the entry is popped next and the callback below may push to the same
        // vector.
        const wxString current = pending.back();
        pending.pop_back();
        const wxString read = readPathOf ? readPathOf(current) : current;
        platform::listFolder(
            read.utf8_string(),
            [&](std::string_view entry, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
                const wxString name = wxString::FromUTF8(entry.data(), entry.size());
                const platform::DWORD attributes = data.dwFileAttributes;
                // Tested before the directory bit, as an entry can carry both. Links to files are
                // left out as well.
                if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
                    return true;  // a link is never followed
                }
                if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                    if (d.recursive) {
                        pending.push_back(current + "/" + name);
                    }
                } else if (!(attributes & platform::FILE_ATTRIBUTE_DEVICE) &&
                           wxMatchWild(d.fileSpecification, name, false) &&
                           !Excluded(w, current, name)) {
                    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
                    // High 1 and low 5 give 4294967301.
                    const std::uint64_t size =
                        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                    out.push_back({current, read, name, size});
                }
                return true;
            });
    }
}

// Component path ("VSS/<writer>/<component>" or ".../*") to the first set, in store order,
// that asks for it, with the set's index.
std::map<wxString, std::pair<std::uint16_t, wxString>> SetsOfComponents(
    const ConfigurationStore& store) {
    std::map<wxString, std::pair<std::uint16_t, wxString>> setOf;
    if (store.sets) {
        for (std::size_t i = 0; i < store.sets->sets.size(); ++i) {
            const BackupSet& set = store.sets->sets[i];
            for (const BackupFilesystemEntry& entry : set.components.GetEntries(3)) {
                wxString writer, component;
                if (ParseVssEntry(entry.path, writer, component)) {
                    // `emplace` keeps an existing entry, which is what makes the first set win.
                    // The index counts every set in the store, selected or not.
                    setOf.emplace("VSS/" + writer + "/" + component,
                                  std::make_pair(static_cast<std::uint16_t>(i), set.guid));
                }
            }
        }
    }
    return setOf;
}

// Calls `each` with every component that `wanted` accepts and the set asking for it.
template <typename Each>
void ForEachComponentWithSet(const WriterSet& writers, const ConfigurationStore& store,
                             bool (*wanted)(const WriterComponent&), Each each) {
    const auto setOf = SetsOfComponents(store);
    for (const WriterRecord& w : writers) {
        for (const WriterComponent& c : w.components) {
            if (!wanted(c)) {
                continue;
            }
            auto set = setOf.find("VSS/" + w.writerId + "/" + c.name);
            if (set == setOf.end()) {
                set = setOf.find("VSS/" + w.writerId + "/*");
            }
            // A component no set asks for is passed over; a false from `each` ends the walk over
            // all writers, not just this one.
            if (set != setOf.end() && !each(w, c, set->second.first, set->second.second)) {
                return;
            }
        }
    }
}

}  // namespace

// Rows are gathered in memory and stored in one call at the end, so the cache is not touched while
// folders are still being walked. An empty `stopping` means the walk cannot be interrupted.
void CollectVssSetFiles(SetContents& cache, const WriterSet& writers,
                        const ConfigurationStore& store, const std::function<bool()>& stopping) {
    wxLogMessage("Enumerating VSS backup set contents...");
    std::vector<SetContents::VssEntry> rows;
    bool stopped = false;
    ForEachComponentWithSet(
        writers, store, [](const WriterComponent& c) { return c.added; },
        [&](const WriterRecord& w, const WriterComponent& c, std::uint16_t, const wxString& guid) {
            for (const auto* list : {&c.files, &c.databases, &c.logs}) {
                for (const WriterFileDescriptor& d : *list) {
                    // Asked once per descriptor, so a folder walk already under way runs to its
                    // end before a stop takes effect.
                    if (stopping && stopping()) {
                        stopped = true;
                        return false;
                    }
                    std::vector<VssComponentFile> files;
                    // With no path mapping given, the files are read at their live location.
                    ListDescriptor(w, d, {}, files);
                    for (const VssComponentFile& f : files) {
                        rows.push_back({guid, f.LogicalPath(), static_cast<std::int64_t>(f.size)});
                    }
                }
            }
            return true;
        });
    // The rows are incomplete here; storing them would pass a partial list off as the whole one.
    if (stopped) {
        return;
    }
    cache.UpdateVssFiles(rows);
    StateSettings::SetVssScan(false);
    StateSettings::SetVssScanning(0);
}

void CollectSelectedComponentFiles(const WriterSet& writers, const ConfigurationStore& store,
                                   const std::function<wxString(const wxString&)>& readPathOf,
                                   VssComponentFileMap& files) {
    ForEachComponentWithSet(
        writers, store, [](const WriterComponent& c) { return c.selected; },
        [&](const WriterRecord& w, const WriterComponent& c, std::uint16_t index, const wxString&) {
            // Components of the same set append to one list. The entry is created even if no file
            // is found, so a set can appear with an empty list.
            std::vector<VssComponentFile>& list = files[index];
            for (const auto* descriptors : {&c.files, &c.databases, &c.logs}) {
                for (const WriterFileDescriptor& d : *descriptors) {
                    ListDescriptor(w, d, readPathOf, list);
                }
            }
            return true;
        });
}

// False does not always mean failure: it is also the answer when the writers brought no change and
// the caller asked only for changes, or when no components are requested.
bool BuildVssFileList(bool onlyIfWritersChanged) {
    std::unique_ptr<ConfigurationStore> store;
    try {
        store = std::make_unique<ConfigurationStore>();
    } catch (const std::exception& e) {
        wxLogError("Unable to load configuration to build VSS file list: %s", e.what());
        return false;
    }
    VSSHelper vss;
    if (!vss.InitializeForBackup(vss.ChooseProvider())) {
        wxLogError("Could not build VSS file list - VSS initialization failed");
        return false;
    }
    bool changed = false;
    // With forced sets on, the sets are not adjusted and `changed` stays false, so a call with
    // `onlyIfWritersChanged` ends below without taking a snapshot.
    if (!OptionsSettings::GetForceSets() && EnsureVssBackupSets(vss.Writers(), *store)) {
        store->Save();
        changed = true;
    }
    // Each early return from here on sets this back to 0, and a new one must do the same; after a
    // completed walk the collector does it.
    StateSettings::SetVssScanning(2);
    if (onlyIfWritersChanged && !changed) {
        StateSettings::SetVssScanning(0);
        return false;
    }
    const auto requests = store->GetVssComponents(true, true);
    if (requests.empty()) {
        StateSettings::SetVssScanning(0);
        return false;
    }
    if (!vss.StartSnapshotSet(true)) {
        wxLogError("Could not build VSS file list - snapshot start failed");
        StateSettings::SetVssScanning(0);
        return false;
    }
    for (const auto& [writer, components] : requests) {
        // An empty component list stands for the whole writer; the loop below then has nothing to
        // do.
        if (components.empty()) {
            vss.SelectWriterComponents(writer, true, true);
        }
        for (const wxString& component : components) {
            vss.SelectComponentByName(writer, component, true, true);
        }
    }
    // Components have to be chosen before this call, as it completes the set begun by
    // `StartSnapshotSet`.
    if (!vss.DoSnapshot()) {
        wxLogError("Could not build VSS file list - snapshot finish failed");
        StateSettings::SetVssScanning(0);
        return false;
    }
    SetContents cache;
    // Null when called on a thread wxWidgets did not create, or on the main thread; the walk then
    // cannot be stopped. `TestDestroy` must be called from the thread it asks about, which holds
    // because the collector runs on this one.
    wxThread* thread = wxThread::This();
    CollectVssSetFiles(cache, vss.Writers(), *store,
                       [thread] { return thread != nullptr && thread->TestDestroy(); });
    return true;
}
