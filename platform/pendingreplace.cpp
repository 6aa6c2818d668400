/*
 * Records file replacements in an on-disk list and carries them out later in one pass.
 * queueReplacementAtStart checks a request and appends one record; RegReplaceKeyW reaches it once
 * hiveFileOf has turned a key into a store file. applyPendingReplacements reads the records back
 * and hands them one by one to apply, which repeats the checks against the file system as it is by
 * then, and unlinks the list at the end. A mutex keeps appending and applying apart within the
 * process.
 */
#include "platform/pendingreplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "platform/targetfolder.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListName = "pending.list";
constexpr const char* kHiveName = "registry.db";
std::mutex g_listMutex;

// Compares whole path components, so /data/pendingx is not below /data/pending, and a folder is
// not below itself. The comparison is purely textual: links and ".." are not resolved. Without the
// test for an empty folder the loop would not run, and any non-empty path would count as below it.
bool isBelow(const fs::path& path, const fs::path& folder) {
    if (folder.empty()) {
        return false;
    }
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) {
            return false;
        }
    }
    return p != path.end();
}

// The owner of `path` now, or the service's user when it is missing; false when it is there
// but no regular file (a link, a folder).
bool ownerFor(const fs::path& path, uid_t* owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *owner = ::geteuid();
        // A missing destination is acceptable, any other lstat failure is not. geteuid cannot
        // fail, so errno is still the one lstat set.
        return errno == ENOENT;
    }
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    *owner = st.st_uid;
    return true;
}

// One record of the list, with its members in the order the fields are written. The owner is the
// destination's uid at queueing time, kept in the file as decimal text.
struct Entry {
    std::string staged, destination, keepOld;
    uid_t owner = 0;
};

// A list that cannot be opened, is no regular file or belongs to another user gives no entries,
// just as an empty one does.
std::vector<Entry> readList(const fs::path& list) {
    std::vector<Entry> entries;
    const int fd = ::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return entries;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Only text closed by a NUL becomes a field, so a tail without one is ignored. Empty fields
    // must be kept: keepOld may be empty, and dropping it would move the uid into its place.
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(text.substr(start, nul - start));
    }
    // Entries are built from complete groups of four: nine fields give two entries, and the ninth
    // field is left over.
    for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
        entries.push_back({fields[i], fields[i + 1], fields[i + 2],
                           static_cast<uid_t>(std::strtoul(fields[i + 3].c_str(), nullptr, 10))});
    }
    return entries;
}

// Copies the open `from` into a new file beside `name` in `folder` and renames it over `name`;
// the new file gets `owner` and `mode`.
bool replaceFrom(int from, const TargetFolder& folder, const std::string& name, uid_t owner,
                 mode_t mode) {
    // For registry.db this is ".registry.db.pending". The name is the same on each run, so a file
    // left by an interrupted one is removed before the new one is created.
    const std::string part = "." + name + ".pending";
    folder.remove(part);
    const int to = folder.createFile(part);
    if (to < 0) {
        return false;
    }
    bool ok = true;
    char buffer[65536];
    std::int64_t offset = 0;
    for (;;) {
        // pread takes its own offset, so the copy starts at byte 0 wherever the position of `from`
        // stands.
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!writeFileAt(to, buffer, static_cast<std::size_t>(n), offset)) {
            ok = false;
            break;
        }
        offset += n;
    }
    // Owner, mode and flush come before the rename, so that `name` goes straight from the old file
    // to a finished one. A group of -1 leaves the new file's group as it is.
    ok = ok && ::fchown(to, owner, static_cast<gid_t>(-1)) == 0 && ::fchmod(to, mode) == 0 &&
         flushFileData(to);
    closeFile(to);
    if (!ok || !folder.rename(part, name, true)) {
        folder.remove(part);
        return false;
    }
    return true;
}

std::string apply(const Entry& e, const fs::path& pending) {
    const fs::path staged(e.staged), destination(e.destination);
    const std::string what = e.destination + " <= " + e.staged + ": ";
    if (staged.parent_path() != pending || !isOwnStoreFile(e.destination)) {
        return what + "refused (not a store file of the service's)";
    }
    const int from = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (from < 0 || ::fstat(from, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (from >= 0) {
            ::close(from);
        }
        return what + "refused (the waiting file is missing or not the service's)";
    }
    // From here on each outcome runs to the end of the function, where the waiting file is closed
    // and unlinked, so a failed entry is not tried again.
    std::string outcome;
    TargetFolder folder = TargetFolder::open(destination.parent_path().string(), false);
    const std::string name = destination.filename().string();
    mode_t mode = 0600;
    // A destination folder that cannot be opened counts as `other`, which leads to the refusal
    // below.
    TargetFolder::Entry kind = folder.valid() ? folder.entry(name) : TargetFolder::Entry::other;
    if (kind == TargetFolder::Entry::file) {
        const int old = folder.openFile(name);
        struct stat current {};
        // The owner must still be the uid recorded at queueing. If the open or fstat fails, mode
        // becomes 0, but owned is then false and the entry is refused before mode is used.
        const bool owned = old >= 0 && ::fstat(old, &current) == 0 && current.st_uid == e.owner;
        mode = current.st_mode & 0777;
        if (old >= 0) {
            closeFile(old);
        }
        if (!owned) {
            kind = TargetFolder::Entry::other;
        }
    }
    if (kind != TargetFolder::Entry::file && kind != TargetFolder::Entry::missing) {
        outcome = "refused (the destination is a link, not a file, or changed owner)";
    } else {
        // Only the last component counts, so the old file stays in the destination's folder:
        // "/a/b/registry.db.old" is kept as "registry.db.old".
        const std::string keep = fs::path(e.keepOld).filename().string();
        bool kept = true;
        if (!keep.empty() && kind == TargetFolder::Entry::file) {
            // The old hive and its journal stay together, so neither is rolled into the other.
            kept = folder.rename(name, keep, true);
            if (kept && folder.entry(name + "-journal") == TargetFolder::Entry::file) {
                kept = folder.rename(name + "-journal", keep + "-journal", true);
            }
        }
        if (!kept) {
            outcome = "failed to keep the old file (error " + std::to_string(GetLastError()) + ")";
        } else if (!replaceFrom(from, folder, name, e.owner, mode)) {
            outcome = "failed (error " + std::to_string(GetLastError()) + ")";
        } else {
            outcome = "replaced";
        }
    }
    ::close(from);
    ::unlink(staged.c_str());
    return what + outcome;
}

}  // namespace

fs::path pendingReplacementFolder() {
    const fs::path data = serviceDataDir();
    if (data.empty()) {
        return {};
    }
    const fs::path folder = data / "pending";
    return makePrivateFolder(folder.string(), 0700) ? folder : fs::path();
}

bool isOwnStoreFile(const std::string& path) {
    const fs::path p(path);
    if (!isPlainAbsolutePath(path)) {
        return false;
    }
    const fs::path data = serviceDataDir();
    // Both lie in the data folder and would pass the next test, so they have to be ruled out
    // before it.
    if (isBelow(p, data / "pending") || p == data / kListName) {
        return false;  // the queue's own files
    }
    if (isBelow(p, serviceConfigDir()) || isBelow(p, data)) {
        return true;
    }
    // A user's hive: <that user's configuration folder>/registry.db.
    for (unsigned uid : registryUsers()) {
        if (p == userConfigDir(uid) / kHiveName) {
            return true;
        }
    }
    return false;
}

BOOL queueReplacementAtStart(const std::string& staged, const std::string& destination,
                             const std::string& keepOldAs) {
    if (takeInjectedFault("MoveFileExW")) {
        return FALSE;
    }
    const fs::path pending = pendingReplacementFolder();
    if (pending.empty() || fs::path(staged).parent_path() != pending ||
        !isOwnStoreFile(destination)) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) {
        return failWith(ERROR_FILE_NOT_FOUND);
    }
    uid_t owner = 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !ownerFor(destination, &owner)) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    std::string record;
    // An empty keepOldAs still adds its NUL, so that the record has the four fields readList
    // counts on.
    for (const std::string& field :
         {staged, destination, keepOldAs, std::to_string(static_cast<unsigned>(owner))}) {
        record += field;
        record += '\0';
    }
    std::lock_guard lock(g_listMutex);
    const fs::path list = pending.parent_path() / kListName;
    const int fd =
        ::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    const ssize_t n = ::write(fd, record.data(), record.size());
    // Saved at once, because fsync and close may overwrite errno.
    const int err = errno;
    // The entry counts as queued only when it is written whole and fsync has succeeded. A short
    // write sets no errno, so it is reported as EIO.
    const bool ok = n == static_cast<ssize_t>(record.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        setLastErrorFromErrno(n < 0 ? err : EIO);
        return FALSE;
    }
    return TRUE;
}

fs::path hiveFileOf(HKEY key, const std::string& subKey) {
    if (key == HKEY_LOCAL_MACHINE && subKey.empty()) {
        const fs::path folder = serviceConfigDir();
        return folder.empty() ? fs::path() : folder / kHiveName;
    }
    // At most nine digits are accepted, so the number fits a 32-bit uid: 999999999 passes, while
    // 1000000000 names no hive.
    if (key == HKEY_USERS && !subKey.empty() &&
        subKey.find_first_not_of("0123456789") == std::string::npos && subKey.size() < 10) {
        const fs::path folder = userConfigDir(static_cast<uid_t>(std::stoul(subKey)));
        return folder.empty() ? fs::path() : folder / kHiveName;
    }
    return {};
}

LONG RegReplaceKeyW(HKEY key, const std::string& subKey, const std::string& newFile,
                    const std::string& oldFile) {
    const fs::path hive = hiveFileOf(key, subKey);
    if (hive.empty()) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    // An old name given as a path is cut to its file name; an empty one means that the old hive is
    // not kept.
    if (!queueReplacementAtStart(newFile, hive.string(), fs::path(oldFile).filename().string())) {
        return static_cast<LONG>(GetLastError());
    }
    return static_cast<LONG>(ERROR_SUCCESS);
}

std::vector<std::string> applyPendingReplacements() {
    std::vector<std::string> notes;
    const fs::path data = serviceDataDir();
    if (data.empty()) {
        return notes;
    }
    // Held for the whole pass, so an entry queued meanwhile by another thread waits and goes into
    // a new list after the unlink.
    std::lock_guard lock(g_listMutex);
    const fs::path list = data / kListName;
    const fs::path pending = data / "pending";
    // Cleared only after: an entry applied twice finds its waiting file gone and is dropped.
    for (const Entry& e : readList(list)) {
        // Entries run in the order they were queued, so of two for one destination the later
        // content ends up in place when both succeed.
        notes.push_back(apply(e, pending));
    }
    ::unlink(list.c_str());
    return notes;
}

}  // namespace platform
