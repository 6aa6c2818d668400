/*
 * Makes private folders for system-state restores, queues backed-up files into them, and reads
 * back what has arrived there. StageSystemStateMetadata creates a folder and queues its metadata,
 * and StageMissingMetadata resumes that step; once the metadata is there, ListStagedSets and
 * StageSystemStateSets work from the restored "simple.map". The staging calls all end in
 * QueueStaging, which turns names into paths and leaves out files already present. The
 * "backuptime" file ties the later calls to the backup chosen first. VssRestoreHelper admits only
 * a complete folder and opens its configuration store on first need.
 */
#include "service/restore/vss_staging.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <wx/log.h>

#include "platform/anchoredfolder.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/findfile.h"
#include "platform/locations.h"
#include "platform/targetfolder.h"
#include "platform/uniquefolder.h"
#include "service/db/database.h"
#include "service/db/restore_queue.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/vss_restore_database.h"
#include "service/restore/inflate.h"
#include "service/settings/optionssettings.h"

namespace brelloc::restore {

namespace fs = std::filesystem;

namespace {

// Creation, CheckStagingDirectory and the cleanup all rely on this one prefix. If it changes,
// folders made earlier are refused and are no longer cleaned up.
std::string Prefix() {
    return platform::productCodeName() + "restore_";
}

// Inflates `from` into `to`; false (with `to` partly written) on any damage.
bool Inflate(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    return in && out && restore::Inflate(in, out);
}

constexpr std::uint32_t kCannotQueue = 1013;  // ERROR_CANTWRITE: state.dat not written
constexpr int kServicesOwnRestore = 1;
constexpr char kComponentsDocument[] = "VSS/BackupComponents.xml";

// A manifest is given back through Release, not delete; tying that to a unique_ptr covers every
// early return.
struct ManifestRelease {
    void operator()(SqliteManifest* manifest) const { manifest->Release(); }
};
using ManifestRef = std::unique_ptr<SqliteManifest, ManifestRelease>;

ManifestRef OpenManifest() {
    ManifestRef manifest(SqliteManifest::Open(nullptr, wxString(), true, false));
    // A manifest that did not open is turned into null, so callers have a single condition to
    // test.
    if (manifest && !manifest->IsOpen()) {
        manifest.reset();
    }
    return manifest;
}

// Queues `names` at `backupTime` into `folder` as the service's own restore, leaving out those
// staged already; refused whole when a name would leave the folder.
StagingOutcome QueueStaging(SqliteManifest& manifest, const wxString& folder,
                            const std::vector<wxString>& names, std::int64_t backupTime) {
    StagingOutcome outcome;
    outcome.text = folder;
    // Collected in full before anything is queued, so a bad name found late in the list still
    // leaves nothing behind in the queue.
    std::vector<RestoreFileEntry> files;
    for (const wxString& name : names) {
        const wxString target = StagedPathFor(folder, name);
        if (target.empty()) {
            wxLogError("System-state staging refused: %s would leave the staging folder", name);
            outcome.result = platform::ERROR_INVALID_NAME;
            return outcome;
        }
        platform::PathFacts facts;
        // Only a regular file counts as staged, which lets a repeated call queue just the
        // remainder.
        if (platform::factsOf(target.utf8_string(), &facts) && facts.regular) {
            continue;
        }
        std::unique_ptr<ManifestEntry> version = manifest.GetPatchInfo(nullptr, name, backupTime);
        // A name without a version is logged and left out rather than failing the request; the
        // other files are still queued.
        if (!version) {
            wxLogError("System-state staging: %s has no version at %lld", name,
                       static_cast<long long>(backupTime));
            continue;
        }
        files.emplace_back(name, target, version->filesize, true, version->ctime, version->mtime,
                           version->backuptime, static_cast<int>(version->attribs), 0);
    }
    // Nothing to queue is a success: the result and the restore id both stay 0.
    if (files.empty()) {
        return outcome;
    }
    outcome.restoreId =
        QueueRestoreForUser(0, wxString(), wxString(), std::string(), files, kServicesOwnRestore);
    // The queue reports failure as a negative id. Callers read 0 as "no restore queued", so the id
    // is normalised and the error goes into the result.
    if (outcome.restoreId < 0) {
        outcome.restoreId = 0;
        outcome.result = kCannotQueue;
    }
    return outcome;
}

// Adopts `folder` (a complete staging folder of the service's) into `helper` and opens its
// "simple.map"; false with the outcome's result set otherwise.
bool OpenStagedListing(const wxString& folder, VssRestoreHelper& helper, std::ifstream& map,
                       StagingOutcome& outcome) {
    if (!helper.SetStagingDirectory(folder)) {
        outcome.result = platform::ERROR_DIRECTORY;
        return false;
    }
    map.open(fs::path(folder.utf8_string()) / "simple.map");
    return true;
}

}  // namespace

// "/etc/a" staged in F becomes "F/etc/a", while "a/../b" and a bare "/" give an empty result.
wxString StagedPathFor(const wxString& folder, const wxString& name) {
    const fs::path path(name.utf8_string());
    if (name.empty()) {
        return {};
    }
    for (const fs::path& part : path.relative_path()) {
        // Whole parts are compared, so a name such as "a..b" or "..a" is still accepted.
        if (part == "." || part == "..") {
            return {};
        }
    }
    const std::string relative = path.relative_path().string();
    return relative.empty() ? wxString() : folder + "/" + wxString::FromUTF8(relative);
}

namespace {

// The backed-up names of the system state at `backupTime`: everything under "VSS/", then the
// configuration store and the listing. Empty (with the outcome's result set) when none.
std::vector<wxString> MetadataNames(SqliteManifest& manifest, std::int64_t backupTime,
                                    StagingOutcome& outcome) {
    std::vector<wxString> names;
    manifest.GetRecursiveChildren(names, "VSS", wxString(), backupTime);
    if (names.empty()) {
        wxLogError("System-state staging: the backup of %lld holds no system state",
                   static_cast<long long>(backupTime));
        outcome.result = platform::ERROR_FILE_NOT_FOUND;
        return names;
    }
    // Added only after the check above, since otherwise the list would never be empty and a backup
    // without system state would go unnoticed. Neither name is looked up here; QueueStaging leaves
    // out one that has no version.
    names.emplace_back("conf.dat");
    names.emplace_back("simple.map");
    return names;
}

}  // namespace

StagingOutcome StageSystemStateMetadata(std::int64_t backupTime) {
    StagingOutcome outcome;
    ManifestRef manifest = OpenManifest();
    if (backupTime <= 0 && manifest) {
        ManifestEntry newest;
        // The newest version of the components document decides which backup is used. If there is
        // none, the time stays at or below 0 and the next check ends the request.
        if (manifest->GetPatchLine(kComponentsDocument, newest)) {
            backupTime = newest.backuptime;
        }
    }
    if (!manifest || backupTime <= 0) {
        wxLogError("System-state staging: no backup holds system state");
        outcome.result = platform::ERROR_FILE_NOT_FOUND;
        return outcome;
    }
    // Looked up before any folder is made, so a backup without system state leaves nothing to
    // remove.
    const std::vector<wxString> names = MetadataNames(*manifest, backupTime, outcome);
    if (names.empty()) {
        return outcome;
    }

    // The parent is made (or taken) only as a real folder of root's, 0700: a link planted in
    // its place is refused, never followed.
    const fs::path root = DataFilePath("vssrestore");
    std::string made;
    if (!platform::ensureOwnedFolder(root.string(), 0700) ||
        !platform::createUniqueFolder((root / Prefix()).string(), &made)) {
        wxLogError("System-state staging: cannot make a staging folder in %s (%u)", root.string(),
                   static_cast<unsigned>(platform::GetLastError()));
        outcome.result = platform::ERROR_ACCESS_DENIED;
        return outcome;
    }
    const wxString folder = wxString::FromUTF8(made);
    platform::AnchoredFolder staging = platform::AnchoredFolder::open(made);
    // The time must be on disk before anything is queued: StageMissingMetadata and
    // VssRestoreHelper read it from here to stay with the same backup.
    if (!staging.valid() || !staging.replaceFile("backuptime", std::to_string(backupTime) + "\n")) {
        wxLogError("System-state staging: cannot record the backup time in %s", folder);
        DeleteStagingDirectory(fs::path(made));
        outcome.result = platform::ERROR_ACCESS_DENIED;
        return outcome;
    }
    outcome = QueueStaging(*manifest, folder, names, backupTime);
    // A refused or failed queueing removes the new folder, as nothing will ever be restored into
    // it. A result of 0 keeps it for the later calls.
    if (outcome.result != 0) {
        DeleteStagingDirectory(fs::path(made));
    }
    return outcome;
}

StagingOutcome StageMissingMetadata(const wxString& folder) {
    StagingOutcome outcome;
    outcome.text = folder;
    const fs::path path(folder.utf8_string());
    // Checks only that the folder is the service's. SetStagingDirectory would be too strict, as it
    // demands "VSS", "conf.dat" and "simple.map", the very entries that may still be missing.
    if (wxString why = CheckStagingDirectory(path); !why.empty()) {
        wxLogError("System-state staging refused: %s", why);
        outcome.result = platform::ERROR_DIRECTORY;
        return outcome;
    }
    std::ifstream recorded(path / "backuptime");
    std::int64_t backupTime = 0;
    ManifestRef manifest = OpenManifest();
    // There is no falling back to the newest backup here: that could mix files of two backups in
    // one folder.
    if (!(recorded >> backupTime) || backupTime <= 0 || !manifest) {
        wxLogError("System-state staging: no backup time recorded in %s", folder);
        outcome.result = platform::ERROR_DIRECTORY;
        return outcome;
    }
    const std::vector<wxString> names = MetadataNames(*manifest, backupTime, outcome);
    return names.empty() ? outcome : QueueStaging(*manifest, folder, names, backupTime);
}

StagingOutcome StageSystemStateSets(const wxString& folder, const std::set<std::int64_t>& sets) {
    StagingOutcome outcome;
    outcome.text = folder;
    VssRestoreHelper helper;
    std::ifstream map;
    if (!OpenStagedListing(folder, helper, map, outcome)) {
        return outcome;
    }
    std::string line;
    // Turns true at the "FILES" line. Everything before it is skipped, and the section ends at an
    // empty line or the end of the file.
    bool files = false;
    std::vector<wxString> names;
    while (std::getline(map, line)) {
        if (!files) {
            files = line == "FILES";
            continue;
        }
        if (line.empty()) {
            break;
        }
        // A line is a name, a bar and the ids of the sets that hold the file, separated by commas.
        // A line without a bar is passed over.
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            continue;
        }
        std::string_view ids(line);
        ids.remove_prefix(bar + 1);
        bool wanted = false;
        // With "3,7" and set 7 wanted, the first turn reads 3 and drops "3,", the second reads 7
        // and stops. The two min calls cover the last id, which has no comma after it: find then
        // returns npos, and the cut may not go past the end.
        while (!wanted && !ids.empty()) {
            const std::size_t comma = std::min(ids.find(','), ids.size());
            wanted = sets.count(
                         std::strtoll(std::string(ids.substr(0, comma)).c_str(), nullptr, 10)) != 0;
            ids.remove_prefix(std::min(comma + 1, ids.size()));
        }
        if (wanted) {
            names.push_back(wxString::FromUTF8(line.substr(0, bar)));
        }
    }
    // Only a missing "FILES" line is an error. A listing in which no file belongs to the wanted
    // sets goes on and ends with nothing queued.
    if (!files) {
        wxLogError("System-state staging: no file list in %s/simple.map", folder);
        outcome.result = platform::ERROR_FILE_NOT_FOUND;
        return outcome;
    }
    ManifestRef manifest = OpenManifest();
    if (!manifest) {
        outcome.result = platform::ERROR_FILE_NOT_FOUND;
        return outcome;
    }
    return QueueStaging(*manifest, folder, names, helper.BackupTime());
}

StagingOutcome ListStagedSets(const wxString& folder) {
    StagingOutcome outcome;
    VssRestoreHelper helper;
    std::ifstream map;
    if (!OpenStagedListing(folder, helper, map, outcome)) {
        return outcome;
    }
    std::string line;
    // The set list must open the file; it runs to the first empty line, and the file list further
    // down is not touched.
    if (!std::getline(map, line) || line != "CATEGORIES") {
        wxLogError("System-state staging: no set list in %s/simple.map", folder);
        outcome.result = platform::ERROR_FILE_NOT_FOUND;
        return outcome;
    }
    while (std::getline(map, line) && !line.empty()) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            continue;
        }
        const std::string head = line.substr(0, bar);
        const std::size_t colon = head.find(':');
        // Parsing stops at the colon, so "5:10" gives id 5 in decimal and, from the text after the
        // colon, flags 0x10 in hexadecimal. Without a colon the flags are 0.
        const long long id = std::strtoll(head.c_str(), nullptr, 10);
        std::uint32_t flags =
            colon == std::string::npos
                ? 0
                : static_cast<std::uint32_t>(std::strtoul(head.c_str() + colon + 1, nullptr, 16));
        std::set<wxString> folders;
        // If the configuration store cannot be read, the set is still listed, with just the flags
        // that the listing gave.
        if (helper.GetSetFolders(id, folders)) {
            for (const wxString& name : folders) {
                // Lower case on both sides makes the match independent of how the id was written.
                // The closing slash ensures that a whole id is matched, and one such folder is
                // enough to set the flag.
                const wxString lower = name.Lower();
                if (lower.StartsWith("vss/b2014c9e-8711-4c5c-a5a9-3cf384484757/")) {
                    flags |= kSetHasDirectoryComponents;
                }
                if (lower.StartsWith("vss/76fe1ac4-15f7-4bcd-987e-8e1acb462fb7/")) {
                    flags |= kSetHasMailStoreComponents;
                }
            }
        }
        // Written in the same form as it was read, decimal id and hexadecimal flags. The name is
        // everything after the first bar, so further bars in it survive.
        outcome.text += wxString::Format("%lld:%x|", id, flags) +
                        wxString::FromUTF8(line.substr(bar + 1)) + "\n";
    }
    return outcome;
}

wxString CheckStagingDirectory(const fs::path& folder) {
    const fs::path root = DataFilePath("vssrestore");
    const std::string name = folder.filename().string();
    // A comparison of the path as written, without resolving it: the folder must be named as a
    // direct child of "vssrestore". A trailing slash is enough to be refused.
    if (folder.parent_path() != root || name.rfind(Prefix(), 0) != 0) {
        return "is not a staging folder of the service: " + folder.string();
    }
    // The parent is checked as well, since whoever could write there could replace the staging
    // folder itself.
    for (const fs::path& step : {root, folder}) {
        platform::PathFacts facts;
        if (!platform::factsOf(step.string(), &facts)) {
            return "does not exist: " + step.string();
        }
        // No permission may be left for group or others: 0700 & 077 is 0 and passes, 0750 & 077 is
        // 050 and is refused.
        if (facts.link || !facts.folder || facts.owner != 0 || (facts.mode & 077) != 0) {
            return "is not a private folder of the service: " + step.string();
        }
    }
    return {};
}

VssRestoreHelper::~VssRestoreHelper() {
    CloseConfigDb();
}

// The statement is finalized before its database is closed, because SQLite does not fully close a
// connection that still has statements. Exceptions stop here, as the destructor runs this too.
void VssRestoreHelper::CloseConfigDb() {
    try {
        m_setFolders.Finalize();
    } catch (const wxSQLite3Exception&) {
    }
    CloseQuietly(m_config);
}

// Forgets the backup time only; the folder and an open store stay as they are.
void VssRestoreHelper::Reset() {
    m_backupTime = 0;
}

bool VssRestoreHelper::SetStagingDirectory(const wxString& text) {
    const fs::path folder(text.utf8_string());
    platform::PathFacts facts;
    if (!platform::factsOf(folder.string(), &facts) || !facts.folder) {
        wxLogError("Staging directory does not exist: %s", text);
        return false;
    }
    if (wxString why = CheckStagingDirectory(folder); !why.empty()) {
        wxLogError("Staging directory refused: %s", why);
        return false;
    }
    // Completeness means a "VSS" folder plus "conf.dat" and "simple.map", neither of which may be
    // a folder or a link, so that later reads stay inside the staging folder.
    platform::PathFacts vss, conf, map;
    if (!platform::factsOf((folder / "VSS").string(), &vss) || !vss.folder ||
        !platform::factsOf((folder / "conf.dat").string(), &conf) || conf.folder || conf.link ||
        !platform::factsOf((folder / "simple.map").string(), &map) || map.folder || map.link) {
        wxLogError("Staging directory does not contain VSS metadata: %s", text);
        return false;
    }
    // Reached only when every check has passed, so a refused folder leaves the helper on its
    // former one. The old store must be closed here, or OpenConfigDb would find it open and answer
    // from the previous folder.
    CloseConfigDb();
    Reset();
    std::ifstream time(folder / "backuptime");
    std::int64_t value = 0;
    // A missing or unreadable time is no failure at this point; it stays 0 from the reset.
    if (time >> value) {
        m_backupTime = value;
    }
    m_folder = text;
    return true;
}

bool VssRestoreHelper::OpenConfigDb() {
    // The store is opened on first need and then kept, so listing many sets opens it once.
    if (m_config.IsOpen()) {
        return true;
    }
    const fs::path folder(m_folder.utf8_string());
    const fs::path conf = folder / "conf.dat";
    const fs::path decomp = folder / "conf.dat.decomp";
    platform::PathFacts facts;
    // A decompressed copy from an earlier call is used as it is, and "conf.dat" is not read again.
    if (!platform::factsOf(decomp.string(), &facts)) {
        if (!platform::factsOf(conf.string(), &facts)) {
            wxLogError("VssRestoreHelper: conf.dat not present in staging directory");
            return false;
        }
        // Decompressed under a temporary name: a damaged file never takes the final name.
        const fs::path temporary = folder / "conf.dat.decomp.tmp";
        std::error_code ignored;
        if (!Inflate(conf, temporary)) {
            fs::remove(temporary, ignored);
            wxLogError("VssRestoreHelper: invalid restored config db: %s",
                       "conf.dat cannot be decompressed");
            return false;
        }
        fs::rename(temporary, decomp, ignored);
        if (ignored) {
            wxLogError("VssRestoreHelper: invalid restored config db: %s", ignored.message());
            return false;
        }
    }
    try {
        m_config.Open(wxString::FromUTF8(decomp.string()), wxEmptyString, WXSQLITE_OPEN_READONLY);
    } catch (const wxSQLite3Exception& e) {
        CloseQuietly(m_config);
        wxLogError("VssRestoreHelper: invalid restored config db: %s", e.GetMessage());
        return false;
    }
    try {
        m_setFolders = m_config.PrepareStatement(
            "SELECT fsitems.folder FROM fsitems WHERE fsitems.set_id = ?");
    } catch (const wxSQLite3Exception& e) {
        // Closing matters here: a database left open would make the next call return true at the
        // top with no statement prepared. A store without the expected table ends up in this
        // branch.
        CloseQuietly(m_config);
        wxLogError("VssRestoreHelper: invalid restored config db: %s", e.GetMessage());
        return false;
    }
    return true;
}

// Adds to `folders` without clearing it, and duplicates merge. If reading fails part way, the rows
// read so far remain in the set, so callers should look at it only after true.
bool VssRestoreHelper::GetSetFolders(std::int64_t setId, std::set<wxString>& folders) {
    if (!OpenConfigDb()) {
        return false;
    }
    try {
        // The statement is shared by all calls; SQLite refuses a new binding until the previous
        // run has been reset.
        m_setFolders.Reset();
        m_setFolders.Bind(1, wxLongLong(setId));
        wxSQLite3ResultSet rs = m_setFolders.ExecuteQuery();
        while (rs.NextRow()) {
            folders.insert(rs.GetString(0));
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("VssRestoreHelper: failed to enumerate fsitems in set %lld: %s",
                   static_cast<long long>(setId), e.GetMessage());
        return false;
    }
}

bool DeleteStagingDirectory(const fs::path& folder) {
    // Removal goes by name from the opened parent. The name and place are not checked here, so
    // callers must pass a staging folder, such as one just made or one listed by its prefix.
    platform::AnchoredFolder parent = platform::AnchoredFolder::open(folder.parent_path().string());
    std::string failed;
    bool failedIsFolder = false;
    if (!parent.valid() ||
        !parent.removeTree(folder.filename().string(), &failed, &failedIsFolder)) {
        wxLogError("Failed to delete contents of temporary staging directory: %d",
                   platform::GetLastError());
        return false;
    }
    return true;
}

void CleanupRestoreStagingDirectories(std::int64_t now) {
    const std::int64_t expiry =
        static_cast<std::int64_t>(OptionsSettings::GetVssTempStagingExpiryDays()) * 86400;
    const fs::path root = DataFilePath("vssrestore");
    // Names are gathered first and removed afterwards, so the directory does not change while it
    // is being listed.
    std::vector<fs::path> folders;
    platform::listFolder(root.string(),
                         [&](std::string_view name, const platform::WIN32_FILE_ATTRIBUTE_DATA&) {
                             if (name.rfind(Prefix(), 0) == 0) {
                                 folders.push_back(root / std::string(name));
                             }
                             return true;
                         });
    for (const fs::path& folder : folders) {
        // Checked again here: a folder may have been swapped for a link since it was listed.
        platform::PathFacts facts;
        if (!platform::factsOf(folder.string(), &facts) || facts.link || !facts.folder) {
            continue;
        }
        // With an expiry of 7 days the limit is 604800 seconds; a folder exactly that old stays,
        // and one a second older goes.
        if (now - facts.mtime > expiry) {
            DeleteStagingDirectory(folder);
        }
    }
    // Comes after the removals, so requests whose folders have just gone are dealt with in the
    // same run.
    VssRestoreDatabase db;
    db.RemoveDeletedRestoreInfo();
}

}  // namespace brelloc::restore
