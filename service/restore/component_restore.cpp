/*
 * Puts a writer component's staged files back where they belong. BuildRestoreSet pairs each staged
 * file with its destination and possible alternate, and DoComponentRestore takes that set and
 * decides from the method whether the files are copied now, sent to the alternates or queued. Each
 * file goes through CopyIntoPlace, also when queued, because QueueCopyAtNextStart uses it to make
 * the waiting copy. kRestoreNone is returned before the first copy, while kRestoreFailed can leave
 * part of the set in place.
 */
#include "service/restore/component_restore.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>

#include "platform/errors.h"
#include "platform/findfile.h"
#include "platform/pendingreplace.h"
#include "platform/targetfolder.h"
#include "service/db/configuration_schema.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/servicecontrol.h"

namespace brelloc::restore {

namespace fs = std::filesystem;

namespace {

bool IsPlainPath(const fs::path& path) {
    return platform::isPlainAbsolutePath(path.string());
}

// Leading slashes of `rest` are dropped so that an absolute path lands below `folder`: "/st" and
// "/srv/db" give "/st/srv/db". An empty `folder` gives `rest` as a relative path.
wxString Join(const wxString& folder, const wxString& rest) {
    wxString r = rest;
    while (r.StartsWith("/")) {
        r.Remove(0, 1);
    }
    if (folder.empty()) {
        return r;
    }
    return folder.EndsWith("/") ? folder + r : folder + "/" + r;
}

// "/srv/db//" becomes "/srv/db", while a lone "/" is kept so that the root does not turn into an
// empty path.
wxString WithoutTrailingSlash(const wxString& path) {
    wxString p = path;
    while (p.length() > 1 && p.EndsWith("/")) {
        p.RemoveLast();
    }
    return p;
}

// The files below `folder` matching the descriptor, as paths relative to it; links are
// neither listed nor entered.
void ListStaged(const fs::path& folder, const fs::path& relative, const wxString& spec,
                bool recursive, std::vector<wxString>& out) {
    // Subfolders are gathered first and entered after the listing has ended, so a folder's own
    // files come before those further down.
    std::vector<fs::path> folders;
    platform::listFolder(
        (folder / relative).string(),
        [&](std::string_view entry, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
            const fs::path name(std::string{entry});
            const platform::DWORD attributes = data.dwFileAttributes;
            // Tested before the directory bit, so a link to a folder is not descended into and
            // cannot lead the listing out of the staging folder.
            if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
                return true;
            }
            if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                if (recursive) {
                    folders.push_back(relative / name);
                }
            } else if (!(attributes & platform::FILE_ATTRIBUTE_DEVICE) &&
                       (spec.empty() || wxMatchWild(spec, PathFromBytes(name.string()), false))) {
                out.push_back(PathFromBytes((relative / name).string()));
            }
            return true;
        });
    for (const fs::path& below : folders) {
        ListStaged(folder, below, spec, recursive, out);
    }
}

std::int32_t Finish(int failures) {
    return failures > 0 ? kRestoreFailed : kRestoreAll;
}

}  // namespace

// Joins three sources: the staged tree tells which files exist, the descriptor's path tells where
// they go, and the writer's mappings tell the fallback. A descriptor with nothing staged for it
// simply adds no items.
RestoreSet BuildRestoreSet(const WriterComponent& c, const WriterRecord& w,
                           const wxString& staging) {
    RestoreSet set;
    for (const auto* list : {&c.files, &c.databases, &c.logs}) {
        for (const WriterFileDescriptor& d : *list) {
            // The staged copy is looked up under the folder the file was read from, which is the
            // alternate location when one is given, while the destination stays d.path. With path
            // /srv/db and alternate location /snap/db, the files are sought in <staging>/snap/db
            // and go to /srv/db.
            const wxString sourceFolder = PathFromBytes(platform::ExpandEnvironmentStrings(
                PathBytes(d.alternateLocation.empty() ? d.path : d.alternateLocation)));
            const wxString destinationFolder =
                PathFromBytes(platform::ExpandEnvironmentStrings(PathBytes(d.path)));
            wxString stagedName = sourceFolder;
            // Colons and question marks are not part of staged folder names: "C:/data" is looked
            // up as "C/data".
            stagedName.Replace(":", "");
            stagedName.Replace("?", "");
            const wxString staged = Join(staging, stagedName);
            std::vector<wxString> relative;
            ListStaged(fs::path(PathBytes(staged)), {}, d.fileSpecification, d.recursive, relative);
            wxString alternateFolder;
            for (const WriterFileDescriptor& m : w.alternateMappings) {
                // Case and trailing slashes are ignored, so "/Srv/db/" maps "/srv/db". The first
                // mapping that fits wins.
                if (WithoutTrailingSlash(m.path).CmpNoCase(WithoutTrailingSlash(d.path)) == 0) {
                    alternateFolder = m.alternateLocation;
                    break;
                }
            }
            for (const wxString& r : relative) {
                // The alternate must stay empty when nothing is mapped, because DoComponentRestore
                // takes an empty target as a reason to abort. Joining with an empty folder would
                // give a relative path instead.
                set.push_back({Join(staged, r), Join(destinationFolder, r),
                               alternateFolder.empty() ? wxString() : Join(alternateFolder, r)});
            }
        }
    }
    return set;
}

// Works in stages that share `code`: open both ends, write a temporary file, then rename it. Once
// `code` is nonzero the later stages are skipped and the cleanup still runs. `error` is written
// only on failure.
bool CopyIntoPlace(const wxString& source, const wxString& destination, bool noReplace,
                   unsigned* error) {
    const fs::path from(PathBytes(source)), to(PathBytes(destination));
    const auto failed = [error](unsigned code) {
        *error = code;
        return false;
    };
    // Both paths are checked before anything is opened or created, so a relative path or one with
    // ".." has no effect on the disk.
    if (!IsPlainPath(from) || !IsPlainPath(to)) {
        return failed(platform::ERROR_INVALID_NAME);
    }
    platform::PathFacts facts;
    platform::TargetFolder sourceFolder = platform::TargetFolder::open(from.parent_path(), false);
    const int in = sourceFolder.valid() ? sourceFolder.openFile(from.filename()) : -1;
    if (in < 0 || !platform::factsOf(from.string(), &facts)) {
        if (in >= 0) {
            platform::closeFile(in);
        }
        return failed(platform::GetLastError());
    }
    platform::TargetFolder folder = platform::TargetFolder::open(to.parent_path(), true);
    const std::string name = to.filename();
    // A folder that could not be opened counts as `other`, but the first branch below reports the
    // error of the open itself, not access denied.
    const platform::TargetFolder::Entry present =
        folder.valid() ? folder.entry(name) : platform::TargetFolder::Entry::other;
    unsigned code = 0;
    if (!folder.valid()) {
        code = platform::GetLastError();
    } else if (present == platform::TargetFolder::Entry::file && noReplace) {
        code = platform::ERROR_FILE_EXISTS;
    } else if (present != platform::TargetFolder::Entry::file &&
               present != platform::TargetFolder::Entry::missing) {
        code = platform::ERROR_ACCESS_DENIED;  // a link or a folder stands there
    }
    // The temporary file sits in the destination's own folder, so the rename stays within one
    // folder. For "a.db" it is ".a.db.vssrestore".
    const std::string part = "." + name + ".vssrestore";
    int out = -1;
    if (code == 0) {
        // The name is fixed for each destination, so a leftover from an interrupted copy is
        // cleared before the new file is created.
        folder.remove(part);
        out = folder.createFile(part);
        if (out < 0) {
            code = platform::GetLastError();
        }
    }
    if (out >= 0) {
        std::vector<char> buffer(1 << 16);
        std::int64_t offset = 0;
        // Copies in blocks of up to 65536 bytes at explicit offsets until a read returns nothing.
        // A file of 150000 bytes takes reads of 65536, 65536 and 18928, then an empty one. An
        // empty file ends at the first read and still gets created.
        for (;;) {
            std::size_t got = 0;
            if (!platform::readFileAt(in, buffer.data(), buffer.size(), offset, &got) ||
                (got > 0 && !platform::writeFileAt(out, buffer.data(), got, offset))) {
                code = platform::GetLastError();
                break;
            }
            if (got == 0) {
                break;
            }
            offset += static_cast<std::int64_t>(got);
        }
        // Time and data are settled before the rename, so the final name is not given to a file
        // whose contents have yet to reach the disk.
        if (code == 0 && (!platform::setFileTimeAndWritable(out, facts.mtime, true) ||
                          !platform::flushFileData(out))) {
            code = platform::GetLastError();
        }
        platform::closeFile(out);
        // The no-replace wish is passed to the rename too, because a file may have appeared at the
        // destination since the check above.
        if (code == 0 && !folder.rename(part, name, !noReplace)) {
            code = platform::GetLastError();
        }
        if (code != 0) {
            // Covers a failed read, write, flush or rename alike; the destination has not been
            // replaced at this point.
            folder.remove(part);
        }
    }
    platform::closeFile(in);
    return code == 0 ? true : failed(code == 0 ? platform::ERROR_INVALID_FUNCTION : code);
}

bool QueueCopyAtNextStart(const wxString& source, const wxString& destination,
                          const wxString& keepOldAs) {
    const fs::path pending = platform::pendingReplacementFolder();
    if (pending.empty()) {
        wxLogError("Restore: no folder for replacements at the next start");
        return false;
    }
    // A fresh GUID in each name keeps waiting copies apart, even for files of the same name from
    // different folders. Copying now also means the replacement no longer depends on the staged
    // file.
    const wxString waiting =
        PathFromBytes((pending / ("~MR" + NewGuidString().utf8_string() + ".tmp")).string());
    unsigned error = 0;
    if (!CopyIntoPlace(source, waiting, true, &error)) {
        wxLogError("Restore: Failed to create temp copy of '%s': %u", source, error);
        return false;
    }
    const bool queued =
        keepOldAs.empty()
            ? platform::queueReplacementAtStart(PathBytes(waiting), PathBytes(destination))
            : platform::queueReplacementAtStart(PathBytes(waiting), PathBytes(destination),
                                                PathBytes(keepOldAs));
    if (!queued) {
        // The error code is read before the waiting file is removed, since the removal could
        // change it. Without the removal, an unqueued copy would stay behind.
        wxLogError("Restore: Failed to schedule post-reboot move for '%s' to '%s': %u", waiting,
                   destination, static_cast<unsigned>(platform::GetLastError()));
        wxRemoveFile(waiting);
        return false;
    }
    return true;
}

// Three methods first test all destinations and fall back as a group when one is not available.
// The stop method needs the service down first, and the rest go straight to the target check.
// After that, each item is either queued or copied over its target.
std::int32_t DoComponentRestore(WriterComponent& c, std::int32_t method, const wxString& service,
                                const RestoreSet& set, const ServiceStopper& stopService) {
    ServiceControl services;  // starts again, on return, what it stopped
    bool useAlternate = method == kRestoreToAlternateLocation;
    // `effective` may change to the queued form, while `method` keeps what was asked for, which
    // the error handling below still needs.
    std::int32_t effective = method;
    if (method == kRestoreIfNotThere || method == kRestoreIfCanReplace ||
        method == kRestoreAtRebootIfCannotReplace) {
        // All destinations at once, or none: each must be free (method 1) or a file we may
        // replace, in a folder we can have.
        bool all = true;
        for (const RestoreItem& item : set) {
            const fs::path to(PathBytes(item.destination));
            platform::TargetFolder folder =
                IsPlainPath(to) ? platform::TargetFolder::open(to.parent_path(), true)
                                : platform::TargetFolder();
            const auto entry =
                folder.valid() ? folder.entry(to.filename()) : platform::TargetFolder::Entry::other;
            // A missing destination suits all three methods. An existing plain file stops only
            // kRestoreIfNotThere, and anything else, such as a link, a folder or a folder that
            // cannot be opened, stops all three.
            if (entry != platform::TargetFolder::Entry::missing &&
                (method == kRestoreIfNotThere || entry != platform::TargetFolder::Entry::file)) {
                wxLogError("Failed to %s '%s' for atomic restore (%u)",
                           method == kRestoreIfNotThere ? "create" : "open", item.destination,
                           entry == platform::TargetFolder::Entry::file
                               ? static_cast<unsigned>(platform::ERROR_FILE_EXISTS)
                               : static_cast<unsigned>(platform::ERROR_ACCESS_DENIED));
                all = false;
                break;
            }
        }
        // From here on there is no fallback: a copy that fails is counted, the others still go
        // ahead, and the result is kRestoreFailed. An empty set also arrives here and gives
        // kRestoreAll.
        if (all) {
            int failures = 0;
            for (const RestoreItem& item : set) {
                unsigned error = 0;
                if (!CopyIntoPlace(item.source, item.destination, method == kRestoreIfNotThere,
                                   &error)) {
                    wxLogError("Restore: Failed to copy '%s' to '%s': %u", item.source,
                               item.destination, error);
                    ++failures;
                }
            }
            return Finish(failures);
        }
        if (method == kRestoreAtRebootIfCannotReplace) {
            // The whole set is queued, including files that could be replaced now, so that the
            // component does not end up with a mix of old and new files until the next start.
            effective = kRestoreAtReboot;
        } else {
            useAlternate = true;
        }
    } else if (method == kStopRestoreStart) {
        // A stopper given by the caller takes the place of `services`, which then has stopped
        // nothing and so has nothing to start again on return.
        const bool stopped = stopService ? stopService(service) : services.Stop(service);
        if (!stopped) {
            c.resultFlags |= kFlagServiceNotStopped;
            return kRestoreNone;
        }
    }
    // Targets are checked for the whole set before the first copy. If the third of three items has
    // no alternate, the first two are not copied either.
    for (const RestoreItem& item : set) {
        const wxString& target = useAlternate ? item.alternate : item.destination;
        if (target.empty()) {
            // The in-use flag is for alternates taken as a fallback, where an unavailable
            // destination led here. When the method itself asked for alternates, a missing one is
            // only logged.
            if (useAlternate && method != kRestoreToAlternateLocation) {
                c.resultFlags |= kFlagFilesInUse;
                wxLogError(
                    "Could not obtain handles to all files in the component; aborting restore");
            } else {
                wxLogError("Missing restore destination for '%s'; aborting component restore",
                           item.source);
            }
            return kRestoreNone;
        }
    }
    int failures = 0;
    for (const RestoreItem& item : set) {
        const wxString& target = useAlternate ? item.alternate : item.destination;
        if (effective == kRestoreAtReboot) {
            // QueueCopyAtNextStart logs its own failures, so only the count is kept here.
            if (!QueueCopyAtNextStart(item.source, target)) {
                ++failures;
            }
            continue;
        }
        unsigned error = 0;
        if (!CopyIntoPlace(item.source, target, false, &error)) {
            wxLogError("Restore: Failed to copy '%s' to '%s': %u", item.source, target, error);
            ++failures;
        }
    }
    return Finish(failures);
}

}  // namespace brelloc::restore
