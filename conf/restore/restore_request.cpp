/*
 * Turns the files and folders a user chose into the rows of one restore request and hands them to
 * the queue. BuildRestorePlan checks each name, finds its version, derives the target path and
 * gathers rows, bytes and refusals in one plan. BytesByVolume splits that plan's bytes by the
 * mount each target falls on, and QueueRestorePlan passes the same rows on for the requester. The
 * look-up of the mobile network rule stands apart and touches no plan.
 */
#include "conf/restore/restore_request.h"

#include <memory>
#include <set>

#include <wx/log.h>
#include "conf/restore/restore_catalog.h"

#include "service/db/invalid_files.h"
#include "service/db/restore_queue.h"
#include "service/db/sqlite_manifest.h"
#include "service/selection/configuration_store.h"

namespace brelloc::conf {

wxString CheckBackupName(const wxString& name) {
    if (!name.StartsWith("/"))
        return "not a full path: " + name;
    if (HasDotPart(std::wstring_view(name.wx_str(), name.length()), true))
        return "names a \".\" or \"..\" folder: " + name;
    return {};
}

wxString RestoreTargetFor(const wxString& name, const wxString& targetFolder) {
    if (targetFolder.empty())
        return name;
    wxString relative = name;
    // Every leading slash goes, not just the first, so that what is joined is relative:
    // "/home/a.txt" for the folder "/mnt/r" becomes "/mnt/r/home/a.txt".
    while (relative.StartsWith("/"))
        relative.Remove(0, 1);
    return JoinPath(targetFolder, relative);
}

RestorePlan BuildRestorePlan(RestoreCatalog& catalog, const std::vector<RestoreChoice>& choices,
                             const wxString& targetFolder, bool overwrite) {
    RestorePlan plan;
    std::set<wxString> taken;  // a file chosen twice (alone and in its folder) goes once
    // A newest version the service knows to be damaged would be skipped as partial: the latest
    // view restores the newest good one instead.
    DelimitedList invalid;
    if (!choices.empty())
        ReadInvalidVersions(invalid, "BuildRestore");
    // Both passes below add their rows through this. `known` may be null; a version looked up here
    // is owned by `read`, so `version` must not be kept beyond the call.
    auto add = [&](const wxString& name, std::int64_t time, const ManifestEntry* known) {
        const wxString why = CheckBackupName(name);
        if (!why.empty()) {
            plan.refused.push_back(why);
            return;
        }
        // The name is taken before its version is looked up, so a file refused below for want of a
        // version is not tried again through its folder.
        if (!taken.insert(name).second)
            return;
        // A look-up a file took most of a large request's time before it was queued.
        std::unique_ptr<ManifestEntry> read;
        const ManifestEntry* version = known;
        if (version == nullptr) {
            read =
                catalog.Opened() ? catalog.Manifest()->GetPatchInfo(nullptr, name, time) : nullptr;
            version = read.get();
        }
        // Only the latest view swaps versions; a file asked for at a set time keeps the version of
        // that time. `*version` may belong to `read`, which is fine: the call ends before the
        // assignment frees the old entry.
        if (version != nullptr && time == kLatest && catalog.Opened()) {
            read = NewestValidVersion(*catalog.Manifest(), name, *version, invalid);
            version = read.get();
        }
        if (version == nullptr || version->IsDeletion()) {
            plan.refused.push_back("no version at that time: " + name);
            return;
        }
        plan.files.emplace_back(name, RestoreTargetFor(name, targetFolder), version->filesize,
                                overwrite, version->ctime, version->mtime, version->backuptime,
                                static_cast<int>(version->attribs), 0);
        plan.bytes += version->filesize;
    };
    // Files chosen one by one first: their own version wins over their folder's time.
    for (const RestoreChoice& choice : choices) {
        if (!choice.folder) {
            // The version the tab read, when it is the one chosen.
            const bool known = choice.version && choice.version->backuptime == choice.time;
            add(choice.path, choice.time, known ? &*choice.version : nullptr);
        }
    }
    for (const RestoreChoice& choice : choices) {
        if (!choice.folder)
            continue;
        const wxString why = CheckBackupName(choice.path);
        if (!why.empty()) {
            plan.refused.push_back(why);
            continue;
        }
        if (!catalog.Opened())
            continue;
        std::vector<SqliteManifest::FileVersion> files;
        // One listing brings the names with their versions and spares a look-up for each file.
        // When it fails, only the names are listed and add looks up each version.
        if (catalog.Manifest()->ListFilesBelow(choice.path, choice.time, files)) {
            for (const auto& [name, version] : files)
                add(name, choice.time, &version);
            continue;
        }
        std::vector<wxString> names;
        catalog.Manifest()->GetRecursiveChildren(names, choice.path, wxString(), choice.time);
        for (const wxString& name : names)
            add(name, choice.time, nullptr);
    }
    return plan;
}

std::map<wxString, std::int64_t> BytesByVolume(const RestorePlan& plan,
                                               const std::vector<platform::MountEntry>& mounts) {
    std::map<wxString, std::int64_t> volumes;
    for (const RestoreFileEntry& file : plan.files) {
        const std::string target = file.targetPath.utf8_string();
        const platform::MountEntry* holding = nullptr;
        for (const platform::MountEntry& mount : mounts) {
            const std::string& point = mount.mountPoint;
            // The prefix must end at a path separator: "/mnt/a" holds "/mnt/a/x" but not
            // "/mnt/ab". The root is a case of its own, as its one character is already the
            // separator.
            const bool holds =
                point == "/" || (target.compare(0, point.size(), point) == 0 &&
                                 (target.size() == point.size() || target[point.size()] == '/'));
            // The longest mount point wins, so "/home/u/x" counts for "/home" rather than "/".
            // Between equal ones the later entry in `mounts` wins.
            if (holds && (holding == nullptr || point.size() >= holding->mountPoint.size()))
                holding = &mount;
        }
        // A target that no mount holds is left out of the sums.
        if (holding == nullptr)
            continue;
        wxString root = wxString::FromUTF8(holding->mountPoint);
        if (!root.EndsWith("/"))
            root += "/";
        volumes[root] += file.size;
    }
    return volumes;
}

std::optional<NetworkRule> RestoreRuleInForce(const MobileBroadbandState& link) {
    if (!link.live)
        return std::nullopt;
    // wxSQLite3Exception does not derive from std::exception, so it needs a handler of its own;
    // either way the failure is logged and ends as no rule.
    try {
        // Read-only, without the file-system selection: only the rules are asked for.
        ConfigurationStore store(true, true);
        if (!store.Loaded())
            return std::nullopt;
        return RuleInForce(store.networkRules, link.carrier, link.bearer);
    } catch (const std::exception& e) {
        wxLogError("The mobile network rules could not be read: %s", e.what());
        return std::nullopt;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("The mobile network rules could not be read: %s", e.GetMessage());
        return std::nullopt;
    }
}

std::int64_t QueueRestorePlan(uid_t requester, const RestorePlan& plan) {
    if (plan.files.empty())
        return -1;
    return QueueRestoreForUser(requester, wxString(), wxString(), std::string(), plan.files);
}

}  // namespace brelloc::conf
