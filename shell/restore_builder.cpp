/*
 * Turns picked files and folders into restore rows. Each pick is expanded to file paths through
 * the store, a path already handled is skipped, and the rest get a version, then a target, then a
 * share in their volume's byte total. A file that fails one of these steps is listed as refused
 * with its reason and the build goes on. Nothing is written to disk here.
 */
#include "shell/restore_builder.h"

#include <filesystem>

#include "platform/volumes.h"
#include "shell/thread_stores.h"

namespace Shell {

namespace {

bool existsOnDisk(const std::u16string& path) {
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(Utf8Of(path), error));
}

// `folder` and `relative` with one '/' between them.
std::u16string underFolder(const std::u16string& folder, std::u16string relative) {
    // All leading slashes go, so "/d" and "//host/share/f" give "/d/host/share/f".
    while (!relative.empty() && relative[0] == u'/') {
        relative.erase(0, 1);
    }
    if (folder.empty() || folder.back() == u'/') {
        return folder + relative;
    }
    return folder + u'/' + relative;
}

// The version to restore of `path` at `time`; none when there is none to restore.
std::optional<NamespaceFileFields> chooseVersion(NamespaceStore& store, const std::u16string& path,
                                                 std::int64_t time,
                                                 const RestoreTargetRules& rules) {
    if (time == -1) {
        // Versions come newest first, so the first one that passes is the newest usable one.
        for (const NamespaceFileFields& version : store.Versions(path)) {
            if (version.size != -1 && rules.invalid.count({path, version.backupTime}) == 0) {
                return version;
            }
        }
        return std::nullopt;
    }
    auto version = store.Version(path, time);
    if (version && version->size == -1) {
        version.reset();  // a deletion marker: nothing to bring back
    }
    return version;
}

}  // namespace

std::u16string FreeRestoreName(const std::u16string& folder, const std::u16string& relative,
                               const std::function<bool(const std::u16string&)>& exists) {
    std::u16string rest = relative;
    while (!rest.empty() && rest[0] == u'/') {
        rest.erase(0, 1);
    }
    std::u16string head = rest, tail;
    // The number goes on the first folder when there is one: "docs/a.txt" becomes "docs
    // (1)/a.txt". Otherwise it goes before the last dot: "a.tar.gz" becomes "a.tar (1).gz". A dot
    // in first place starts no extension, so ".profile" becomes ".profile (1)".
    if (const std::size_t slash = rest.find(u'/'); slash != std::u16string::npos) {
        head = rest.substr(0, slash);
        tail = rest.substr(slash);
    } else if (const std::size_t dot = rest.rfind(u'.'); dot != std::u16string::npos && dot > 0) {
        head = rest.substr(0, dot);
        tail = rest.substr(dot);
    }
    // The whole candidate path is tested, not just its numbered first part. The empty result after
    // 9999 tries is what BuildRestore reports as refused.
    for (int n = 1; n <= 9999; ++n) {
        const std::u16string candidate =
            underFolder(folder, head + u" (" + Utf16Of(std::to_string(n)) + u")" + tail);
        if (!exists(candidate)) {
            return candidate;
        }
    }
    return {};
}

RestoreBuild BuildRestore(NamespaceStore& store, const std::vector<RestorePick>& picks,
                          const RestoreTargetRules& rules) {
    RestoreBuild build;
    const auto exists = rules.exists ? rules.exists : existsOnDisk;
    const std::vector<platform::MountEntry> mounts = platform::readMountTable();
    std::set<std::u16string> taken;
    for (const RestorePick& pick : picks) {
        std::vector<std::u16string> paths;
        // The trailing slash alone tells a folder from a file. A folder with nothing at that time
        // adds no rows and no refusal, while a file without a version is refused below.
        if (!pick.path.empty() && pick.path.back() == u'/') {
            paths = store.FilesBelow(pick.path, pick.time);
        } else {
            paths.push_back(pick.path);
        }
        for (const std::u16string& path : paths) {
            // Keyed by path without the time: when two picks cover a file at different times, the
            // earlier pick in the list decides its version.
            if (!taken.insert(path).second) {
                continue;  // picked alone and in its folder: once
            }
            const auto version = chooseVersion(store, path, pick.time, rules);
            if (!version) {
                build.refused.push_back(path + u": no version to restore");
                continue;
            }
            std::u16string target;
            if (!rules.destination.empty() && !rules.base.empty()) {
                if (path.compare(0, rules.base.size(), rules.base) != 0) {
                    build.refused.push_back(path + u": outside the restored folder");
                    continue;
                }
                // With base "/home/a", "/home/a/docs/x.txt" leaves "/docs/x.txt"; under "/mnt/r"
                // that gives "/mnt/r/docs/x.txt", or "/mnt/r/docs (1)/x.txt" if the first exists
                // and overwrite is off.
                const std::u16string relative = path.substr(rules.base.size());
                target = underFolder(rules.destination, relative);
                if (!rules.overwrite && exists(target)) {
                    target = FreeRestoreName(rules.destination, relative, exists);
                }
            } else if (!rules.destination.empty()) {
                target = underFolder(rules.destination, path);  // the leading "/" or "//" dropped
            } else {
                target = path;
                if (!rules.base.empty() && !rules.overwrite && exists(path) &&
                    path.compare(0, rules.base.size(), rules.base) == 0) {
                    // The new name stays inside the base: "/home/a/x.txt" becomes "/home/a/x
                    // (1).txt".
                    target = FreeRestoreName(rules.base, path.substr(rules.base.size()), exists);
                }
            }
            if (target.empty()) {
                build.refused.push_back(path + u": every new name is taken");
                continue;
            }
            // By where the volume is mounted: that is the path its free space is asked of,
            // and the one the user recognises in the warning.
            const std::string volume = MountPointOf(mounts, Utf8Of(target));
            // Only the byte total depends on this; an empty file, or one whose volume is not
            // found, still gets its row.
            if (!volume.empty() && version->size > 0) {
                build.volumeBytes[volume] += version->size;
            }
            build.rows.push_back({path, target, *version, rules.overwrite});
        }
    }
    return build;
}

}  // namespace Shell
