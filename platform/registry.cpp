/*
 * Keeps registry hives as SQLite databases and serves the Reg calls from them. A call checks its
 * handle, resolves it to a hive and a key id, locks the hive, takes on its identity, opens the
 * connection if needed and runs cached statements. Changes run in a WriteTransaction that raises
 * the hive's serial, stamps it on the touched key and its ancestors and, after COMMIT, raises a
 * counter in a shared mapped file. That counter wakes the watcher threads, which compare the
 * stamps with the serial noted when a watch was armed. A hive closes when nothing refers to it any
 * more.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/admingroup.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "platform/fsidentity.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/wait.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHiveFile = "registry.db";
constexpr const char* kSequenceFile = "registry.seq";
constexpr size_t kSequenceSize = 4096;

long futex(std::atomic<std::uint32_t>* address, int op, std::uint32_t value,
           const timespec* timeout = nullptr) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(address), op, value, timeout,
                     nullptr, 0);
}

// Sleeps until the shared `sequence` leaves `seen` or the process-private `stop` leaves 0,
// whichever comes first; a change made before the call returns at once, so neither wake can
// be lost. Kernels without the vectored wait fall back to short timed waits on the sequence.
void waitForChangeOrStop(std::atomic<std::uint32_t>* sequence, std::uint32_t seen,
                         std::atomic<std::uint32_t>* stop) {
    // The sequence lies in a file mapping that other processes wake, so it must not carry the
    // private flag. The stop word belongs to this process and is woken with FUTEX_WAKE_PRIVATE, so
    // its flag has to match.
    futex_waitv waiters[2] = {};
    waiters[0].val = seen;
    waiters[0].uaddr = reinterpret_cast<std::uintptr_t>(sequence);
    waiters[0].flags = FUTEX_32;
    waiters[1].val = 0;
    waiters[1].uaddr = reinterpret_cast<std::uintptr_t>(stop);
    waiters[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    // Every outcome but a missing system call returns here: a wake, a value that had already
    // moved, or a signal. The caller looks at both words again, so a needless return costs one
    // more turn of its loop.
    if (::syscall(SYS_futex_waitv, waiters, 2, 0, nullptr, 0) >= 0 || errno != ENOSYS)
        return;
    // 50,000,000 ns is 50 ms. This wait does not watch the stop word, so the slice bounds how long
    // a stop can go unnoticed.
    const timespec slice{0, 50 * 1000 * 1000};
    futex(sequence, FUTEX_WAIT, seen, &slice);
}

gid_t primaryGroupOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_gid;
    return static_cast<gid_t>(uid);
}

// Borrows a cached statement for one use and hands it back reset and without bindings; the Hive
// stays the owner and finalizes it. Without the reset, a SELECT stopped at its first row would
// keep its read lock on the database. The guard must end before the same SQL is used again,
// because both uses would share one handle.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    explicit Statement(sqlite3_stmt* s) : handle(s) {}
    ~Statement() {
        if (handle) {
            sqlite3_reset(handle);
            sqlite3_clear_bindings(handle);
        }
    }
};

}  // namespace

// The types a key holds have a name of their own: the key type is declared in the header, so
// its members may not be of file-local types.
namespace registry_detail {

enum class Root { classes, currentUser, machine, users };

// One armed notification, held by the key and by its hive's list. It fires once: settle signals
// the event and drops the watch from the list. The event belongs to whoever armed the watch and is
// not closed from here.
struct Watch {
    std::int64_t keyId = 0;
    bool subtree = false;
    DWORD filter = 0;
    std::int64_t baseline = 0;  // the hive's serial when the watch was armed
    std::uint32_t seenSequence = 0;
    HANDLE event = nullptr;
};

// One hive file with its connection. The connection and the statement cache are guarded by
// `mutex`; the watches by `watchMutex`, which is never taken while `mutex` is held.
// The machine hive's files are the administrators' to write and everyone's to read, whatever
// the umask: root's group comes from the folder (setgid, set by the service; the group's name
// is itself a setting of this hive, so it is not looked up here).
void keepSharedMode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) != kSharedSettingsMode)
        ::fchmod(fd, kSharedSettingsMode);
}

// The state behind the handles of one hive. It starts closed; open connects it at first need, and
// a failed open leaves it closed, so a later call tries again. Where both locks are needed,
// watchMutex comes first and mutex second, as in settle.
struct Hive {
    fs::path folder;
    // A hive opened by its file (RegOpenHiveFile): that file in `folder`, no sequence mapping
    // beside it, never created.
    fs::path standaloneFile;
    bool perUser = false;
    uid_t owner = 0;
    bool foreign = false;  // a user's hive opened by root: file calls run as that user
    gid_t ownerGroup = 0;

    std::mutex mutex;
    sqlite3* db = nullptr;
    bool writable = false;
    std::map<std::string, sqlite3_stmt*> statements;

    std::atomic<std::uint32_t>* sequence = nullptr;
    bool sequenceWritable = false;
    // The sequence every watch has been checked against; a reader that finds the sequence
    // there has nothing to settle and takes no lock.
    std::atomic<std::uint32_t> settledSequence{0};

    std::mutex watchMutex;
    std::vector<std::shared_ptr<Watch>> watches;
    std::thread watcher;
    // Leaves 0 once the hive closes; the watcher sleeps on it beside the shared sequence, so
    // a stop that lands between its last look and its sleep still ends the sleep.
    std::atomic<std::uint32_t> stopping{0};

    // The order matters. The watcher reads the mapping and the connection, so it is joined before
    // either goes. The store comes before the wake, so that a watcher about to sleep sees the new
    // value and one already asleep is woken. Statements are finalized before sqlite3_close, which
    // refuses a connection that still has some.
    ~Hive() {
        if (watcher.joinable()) {
            stopping.store(1, std::memory_order_release);
            futex(&stopping, FUTEX_WAKE_PRIVATE, INT32_MAX);
            watcher.join();
        }
        for (auto& [sql, statement] : statements)
            sqlite3_finalize(statement);
        if (db)
            sqlite3_close(db);
        if (sequence)
            ::munmap(sequence, kSequenceSize);
    }

    fs::path file() const { return standaloneFile.empty() ? folder / kHiveFile : standaloneFile; }

    FsIdentity identity() const { return FsIdentity(foreign, owner, ownerGroup); }

    // A per-user hive must be the user's own, and neither it nor its folder a link.
    bool ownedAsExpected(const fs::path& path) const {
        // lstat looks at the path itself, so a link is seen as a link and not followed. A missing
        // path passes, because open may be about to create it; other failures refuse.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT;
        if (S_ISLNK(st.st_mode))
            return false;
        return !perUser || st.st_uid == owner;
    }

    // Compiles a statement once per SQL text and hands out the same handle after that. The caller
    // wraps it in Statement and must not use the same text again while that guard lives. A failed
    // compile is not cached, so the next call tries again.
    sqlite3_stmt* prepare(const char* sql) {
        auto found = statements.find(sql);
        if (found != statements.end())
            return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK)
            return nullptr;
        statements.emplace(sql, statement);
        return statement;
    }

    bool exec(const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Translates the connection's last error, so it must run before another SQLite call replaces
    // that error. No branch gives ERROR_SUCCESS, so a failure path cannot report success by
    // mistake.
    LONG mapSqliteError() const {
        // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, or 5 + 2 * 256, and
        // becomes 5, SQLITE_BUSY. Without a connection there is no code to ask for, and
        // SQLITE_CANTOPEN is used.
        int code = db ? sqlite3_errcode(db) & 0xFF : SQLITE_CANTOPEN;
        switch (code) {
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_AUTH:
                return ERROR_ACCESS_DENIED;
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return ERROR_BUSY;
            case SQLITE_FULL:
                return ERROR_DISK_FULL;
            case SQLITE_CANTOPEN:
                return ERROR_FILE_NOT_FOUND;
            default:
                return ERROR_BADDB;
        }
    }

    // Maps the shared counter, for writing where the file allows it. With create set the file must
    // open for writing; without it a failed write open falls back to reading, so a process without
    // write rights can still be woken by others.
    bool mapSequence(bool create) {
        if (sequence)
            return true;
        if (!standaloneFile.empty())
            return false;
        fs::path path = folder / kSequenceFile;
        if (!ownedAsExpected(path))
            return false;
        int flags = O_CLOEXEC | O_NOFOLLOW | (create ? O_RDWR | O_CREAT : O_RDWR);
        int fd = ::open(path.c_str(), flags, perUser ? 0600 : kSharedSettingsMode);
        bool canWrite = fd >= 0;
        if (canWrite && !perUser)
            keepSharedMode(fd);
        if (fd < 0 && !create)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        struct stat st {};
        // Touching a mapped page beyond the end of the file raises SIGBUS, so the file must hold
        // the full 4096 bytes first. ftruncate fills the new part with zeros, so a new counter
        // starts at 0. A reader cannot grow the file and gives up on a short one below.
        if (::fstat(fd, &st) != 0 || (canWrite && st.st_size < static_cast<off_t>(kSequenceSize) &&
                                      ::ftruncate(fd, kSequenceSize) != 0)) {
            ::close(fd);
            return false;
        }
        if (!canWrite && st.st_size < static_cast<off_t>(kSequenceSize)) {
            ::close(fd);
            return false;
        }
        void* map = ::mmap(nullptr, kSequenceSize, PROT_READ | (canWrite ? PROT_WRITE : 0),
                           MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED)
            return false;
        sequence = static_cast<std::atomic<std::uint32_t>*>(map);
        sequenceWritable = canWrite;
        return true;
    }

    // Opens the connection when the file exists, or creates it when `create`. Holds `mutex`.
    LONG open(bool create) {
        if (db)
            return ERROR_SUCCESS;
        auto id = identity();
        if (!ownedAsExpected(folder) || !ownedAsExpected(file()))
            return ERROR_ACCESS_DENIED;
        std::error_code ec;
        bool exists = fs::exists(file(), ec);
        if (!exists && (!create || !standaloneFile.empty()))
            return ERROR_FILE_NOT_FOUND;
        if (!exists) {
            // Parents of a user's folder are made with that user's rights (FsIdentity), so
            // they end up theirs; the machine's folder and hive are the administrators'
            // (the service gives the folder its group and mode at start).
            fs::create_directories(folder, ec);
            if (ec)
                return ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED
                                                          : ERROR_PATH_NOT_FOUND;
            if (perUser)
                ::chmod(folder.c_str(), 0700);
            // The file is made here, empty, so that its mode can be chosen; SQLite takes an empty
            // file for a new database. O_NOFOLLOW makes the open fail if a link has taken the name
            // since the check above.
            int fd = ::open(file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                            perUser ? 0600 : kSharedSettingsMode);
            if (fd < 0)
                return errno == EACCES ? ERROR_ACCESS_DENIED : setLastErrorFromErrno(errno);
            if (!perUser)
                keepSharedMode(fd);
            ::close(fd);
        }
        // SQLite writes its journal beside the database, so a writable file in a folder that is
        // not writable still counts as read-only.
        bool canWrite =
            ::access(file().c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
        int flags = (canWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
        // A failed open usually still returns a connection, which holds the error, so the error is
        // read first and the connection closed after that. Setting db back to null marks the hive
        // as closed.
        if (sqlite3_open_v2(file().c_str(), &db, flags, nullptr) != SQLITE_OK) {
            LONG error = mapSqliteError();
            sqlite3_close(db);
            db = nullptr;
            return error;
        }
        writable = canWrite;
        sqlite3_busy_timeout(db, 60000);
        // A hive opened by its file is taken as it is: nothing is added to another database.
        if (writable && standaloneFile.empty()) {
            // One write transaction sets up the schema, so two processes opening a new hive
            // together take turns and the second finds everything in place. Key 0 is the root; its
            // parent -1 is no key's id and ends upward walks. vserial and nserial stamp changes to
            // a key's own values and names, tvserial and tnserial those at or below it. NOCASE
            // matches names without regard to ASCII case.
            bool ok =
                exec("BEGIN IMMEDIATE") &&
                exec(
                    "CREATE TABLE IF NOT EXISTS meta(serial INTEGER NOT NULL);"
                    "INSERT INTO meta(serial) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM meta);"
                    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY,"
                    " parent INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
                    " vserial INTEGER NOT NULL DEFAULT 0, nserial INTEGER NOT NULL DEFAULT 0,"
                    " tvserial INTEGER NOT NULL DEFAULT 0, tnserial INTEGER NOT NULL DEFAULT 0,"
                    " UNIQUE(parent, name));"
                    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(0, -1, '');"
                    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL,"
                    " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
                    " data BLOB NOT NULL, PRIMARY KEY(key, name));") &&
                exec("COMMIT");
            if (!ok) {
                LONG error = mapSqliteError();
                exec("ROLLBACK");
                sqlite3_close(db);
                db = nullptr;
                return error;
            }
        }
        // The result is ignored: a hive without the counter still reads and writes, it just cannot
        // announce changes or run a watcher.
        mapSequence(writable);
        return ERROR_SUCCESS;
    }

    // Tells every process that the hive changed.
    void announce() {
        // The counter is raised before the wake, so a watcher about to sleep on the old value
        // finds it changed and returns at once. INT32_MAX wakes all sleepers, in other processes
        // too.
        if (sequence && sequenceWritable) {
            sequence->fetch_add(1, std::memory_order_acq_rel);
            futex(sequence, FUTEX_WAKE, INT32_MAX);
        }
    }

    std::int64_t serial() {
        sqlite3_stmt* s = prepare("SELECT serial FROM meta");
        if (!s)
            return 0;
        Statement guard(s);
        return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    }

    // True when the watched key changed (or is gone) since the watch was armed. Holds `mutex`.
    bool changed(const Watch& watch) {
        if (!db)
            return false;
        sqlite3_stmt* s =
            prepare("SELECT vserial, nserial, tvserial, tnserial FROM keys WHERE id = ?");
        // If the query cannot be prepared the watch fires: a needless signal makes its owner look
        // again, while a missed one would lose a change.
        if (!s)
            return true;
        Statement guard(s);
        sqlite3_bind_int64(s, 1, watch.keyId);
        int rc = sqlite3_step(s);
        if (rc == SQLITE_BUSY)
            return false;  // a writer holds the file; its announcement brings us back
        if (rc != SQLITE_ROW)
            return true;
        // The subtree columns take in the key itself. With baseline 7, a change stamped 8 fires,
        // while one stamped 7 was already there when the watch was armed. Filter bits other than
        // these two have no part in the answer.
        std::int64_t values = sqlite3_column_int64(s, watch.subtree ? 2 : 0);
        std::int64_t names = sqlite3_column_int64(s, watch.subtree ? 3 : 1);
        return ((watch.filter & REG_NOTIFY_CHANGE_LAST_SET) && values > watch.baseline) ||
               ((watch.filter & REG_NOTIFY_CHANGE_NAME) && names > watch.baseline);
    }

    // Signals and drops the watches whose keys changed. With `onlyIfMoved`, watches that have
    // seen the current sequence are skipped without a query.
    void settle(bool onlyIfMoved) {
        // Read before the keys are queried. A commit that lands during the queries raises the
        // counter past this value, so the next pass looks again instead of taking the keys as
        // checked.
        std::uint32_t now = sequence ? sequence->load(std::memory_order_acquire) : 0;
        if (onlyIfMoved && sequence && settledSequence.load(std::memory_order_acquire) == now)
            return;
        // Held to the end, so a watch cannot be removed between being found changed and being
        // signalled. Once RegCloseKey has taken its watch out of the list, the event gets no more
        // signals from here.
        std::lock_guard watchLock(watchMutex);
        if (watches.empty()) {
            settledSequence.store(now, std::memory_order_release);
            return;
        }
        std::vector<std::shared_ptr<Watch>> fired;
        {
            std::lock_guard lock(mutex);
            auto id = identity();
            for (auto& watch : watches) {
                if (onlyIfMoved && sequence && watch->seenSequence == now)
                    continue;
                watch->seenSequence = now;
                if (changed(*watch))
                    fired.push_back(watch);
            }
        }
        for (auto& watch : fired) {
            // The watch leaves the list as it fires, so one arming gives one signal and the owner
            // must arm again for the next change.
            SetEvent(watch->event);
            watches.erase(std::find(watches.begin(), watches.end(), watch));
        }
        // Only now: a reader that skips settling must find the events already signalled.
        settledSequence.store(now, std::memory_order_release);
    }

    void watchLoop() {
        while (!stopping.load(std::memory_order_acquire)) {
            // Taken before settle and waited on afterwards: a change that arrives while settle
            // runs makes the counter differ from this value, so the wait returns at once and the
            // loop goes round again.
            std::uint32_t seen = sequence->load(std::memory_order_acquire);
            settle(true);
            waitForChangeOrStop(sequence, seen, &stopping);
        }
    }

    void startWatcher() {
        // The caller holds watchMutex, so two threads cannot both find no watcher. The thread uses
        // the bare pointer, as ~Hive joins it; a shared_ptr in the thread would keep the hive from
        // closing.
        if (!watcher.joinable() && sequence)
            watcher = std::thread([this] { watchLoop(); });
    }
};

}  // namespace registry_detail

using registry_detail::Hive;
using registry_detail::Root;
using registry_detail::Watch;

// What an HKEY points to. A predefined key carries just its root and is resolved to a hive at each
// use; an opened one holds a key id and a reference that keeps its hive open. sam is the access
// asked for at opening, and watch is the latest one armed through this key, fired or not.
struct RegistryKey {
    bool predefined = false;
    Root root = Root::machine;
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    REGSAM sam = 0;
    std::shared_ptr<Watch> watch;
};

namespace {

// Static objects of the programs hold open keys (the settings sections) and close them in
// their destructors at exit, possibly after statics made later than they were would have gone:
// the set and its lock are never destroyed.
std::mutex& liveKeysMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<RegistryKey*>& liveKeys() {
    static auto* keys = new std::set<RegistryKey*>;
    return *keys;
}

RegistryKey* predefinedKeys() {
    static RegistryKey* keys = [] {
        static RegistryKey all[4];
        // The order fixes the index that predefinedKey takes: 0 classes, 1 current user, 2
        // machine, 3 users.
        const Root roots[4] = {Root::classes, Root::currentUser, Root::machine, Root::users};
        for (int i = 0; i < 4; ++i) {
            all[i].predefined = true;
            all[i].root = roots[i];
        }
        return all;
    }();
    return keys;
}

bool isPredefined(HKEY key) {
    RegistryKey* keys = predefinedKeys();
    return key >= keys && key < keys + 4;
}

// Looks the address up in the set without reading through it, so a closed handle is turned down
// and not dereferenced. The lock ends with the call, so the answer holds only while no other
// thread closes the key.
bool isLive(HKEY key) {
    if (key == nullptr)
        return false;
    if (isPredefined(key))
        return true;
    std::lock_guard lock(liveKeysMutex());
    return liveKeys().count(key) != 0;
}

// Gives one Hive per folder within the process, so handles on a folder share its connection, locks
// and watches. The map holds weak pointers: the hive closes with its last holder, and a later call
// makes a new one in the same slot. perUser and owner count just when the hive is made.
std::shared_ptr<Hive> hiveAt(const fs::path& folder, bool perUser, uid_t owner) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Hive>> hives;
    std::lock_guard lock(mutex);
    auto& slot = hives[folder.string()];
    if (auto hive = slot.lock())
        return hive;
    auto hive = std::make_shared<Hive>();
    hive->folder = folder;
    hive->perUser = perUser;
    hive->owner = owner;
    hive->foreign = perUser && ::geteuid() == 0 && owner != 0;
    if (hive->foreign)
        hive->ownerGroup = primaryGroupOf(owner);
    slot = hive;
    return hive;
}

std::shared_ptr<Hive> userHive(uid_t uid) {
    fs::path folder = userConfigDir(uid);
    return folder.empty() ? nullptr : hiveAt(folder, true, uid);
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

// Accepts decimal digits up to 4294967294. 4294967295 is refused because as a uid_t it is -1,
// which system calls take to mean no user. The range check comes before the cast, so a larger
// number such as 4294968296 cannot wrap round to uid 1000.
bool parseUid(const std::string& text, uid_t* uid) {
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 0xFFFFFFFEul)
        return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

// The hive and key id that `parent` stands for, with the components of `subKey` still to walk.
LONG resolve(HKEY parent, const std::string& subKey, std::shared_ptr<Hive>* hive, std::int64_t* id,
             std::vector<std::string>* rest) {
    *rest = splitPath(subKey);
    if (!isPredefined(parent)) {
        *hive = parent->hive;
        *id = parent->id;
        return ERROR_SUCCESS;
    }
    *id = 0;
    switch (parent->root) {
        case Root::machine: {
            fs::path folder = serviceConfigDir();
            if (folder.empty())
                return ERROR_FILE_NOT_FOUND;
            *hive = hiveAt(folder, false, 0);
            return ERROR_SUCCESS;
        }
        case Root::currentUser:
            *hive = userHive(::geteuid());
            return *hive ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        // The first component names the user. For 1000\Software, called as uid 1000, the hive is
        // that user's and Software is left in rest. The users root itself has no hive, so an empty
        // path is not found.
        case Root::users: {
            if (rest->empty())
                return ERROR_FILE_NOT_FOUND;
            uid_t uid = 0;
            if (!parseUid(rest->front(), &uid))
                return ERROR_FILE_NOT_FOUND;
            if (::geteuid() != 0 && uid != ::geteuid())
                return ERROR_ACCESS_DENIED;
            rest->erase(rest->begin());
            *hive = userHive(uid);
            return *hive ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
        case Root::classes:
            break;
    }
    return ERROR_FILE_NOT_FOUND;
}

bool wantsWrite(REGSAM sam) {
    return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE)) != 0;
}

// The id of the child `name` of `parent`, or -1. Holds the hive's mutex.
std::int64_t childId(Hive& hive, std::int64_t parent, const std::string& name) {
    // The name column is NOCASE, so Foo finds foo. The root already holds id 0 and the ids SQLite
    // assigns here are positive, so -1 cannot be mistaken for a child.
    sqlite3_stmt* s = hive.prepare("SELECT id FROM keys WHERE parent = ? AND name = ?");
    if (!s)
        return -1;
    Statement guard(s);
    sqlite3_bind_int64(s, 1, parent);
    sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
}

// `resolve` for a handle that must still be open.
LONG locate(HKEY parent, const std::string& subKey, std::shared_ptr<Hive>* hive, std::int64_t* id,
            std::vector<std::string>* rest) {
    return isLive(parent) ? resolve(parent, subKey, hive, id, rest) : ERROR_INVALID_HANDLE;
}

// Opens an existing hive for a change. Holds the hive's mutex.
LONG openForChange(Hive& hive) {
    // Opened without create, so a delete or a copy does not make a hive file just to find it
    // empty.
    LONG error = hive.open(false);
    if (error != ERROR_SUCCESS)
        return error;
    return hive.writable ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Walks `rest` down from *id; *parentId gets the last key's parent. False when one is missing.
bool walkTo(Hive& hive, const std::vector<std::string>& rest, std::int64_t* id,
            std::int64_t* parentId) {
    // With a as key 3 under the root and b as key 5 under a, walking a, b from 0 ends with *id 5
    // and *parentId 3. An empty path changes neither, so the caller sets *parentId beforehand.
    for (const auto& part : rest) {
        *parentId = *id;
        *id = childId(hive, *id, part);
        if (*id < 0)
            return false;
    }
    return true;
}

// A handle holds just an id, and another handle or process may have deleted that key since, so
// calls ask here before relying on it.
bool keyExists(Hive& hive, std::int64_t id) {
    sqlite3_stmt* s = hive.prepare("SELECT 1 FROM keys WHERE id = ?");
    if (!s)
        return false;
    Statement guard(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_ROW;
}

// Marks a change of values (column pair v) or names (n) in `id` and its ancestors.
bool markChanged(Hive& hive, std::int64_t id, std::int64_t serial, bool names) {
    // up starts at the key and climbs by parent until the root, whose parent is below 0. For a
    // value change with serial 8 in key 5, below 3, below root 0, tvserial becomes 8 in 5, 3 and
    // 0, but vserial becomes 8 in 5 alone. A subtree watch on 3 thus fires and a plain one does
    // not.
    const char* sql =
        names
            ? "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL SELECT k.parent FROM keys k, up"
              " WHERE k.id = up.id AND k.parent >= 0)"
              " UPDATE keys SET tnserial = ?2, nserial = CASE WHEN id = ?1 THEN ?2 ELSE nserial END"
              " WHERE id IN (SELECT id FROM up)"
            : "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL SELECT k.parent FROM keys k, up"
              " WHERE k.id = up.id AND k.parent >= 0)"
              " UPDATE keys SET tvserial = ?2, vserial = CASE WHEN id = ?1 THEN ?2 ELSE vserial END"
              " WHERE id IN (SELECT id FROM up)";
    sqlite3_stmt* s = hive.prepare(sql);
    if (!s)
        return false;
    Statement guard(s);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, serial);
    return sqlite3_step(s) == SQLITE_DONE;
}

// A write transaction: begun IMMEDIATE with the hive's serial bumped; commit() announces it.
class WriteTransaction {
public:
    // BEGIN IMMEDIATE takes the write lock at the start, so what is read afterwards cannot be
    // changed by another process before the commit. The constructor has no return value, so the
    // caller must look at error() before going on.
    explicit WriteTransaction(Hive& hive) : m_hive(hive) {
        if (!hive.exec("BEGIN IMMEDIATE")) {
            m_error = hive.mapSqliteError();
            return;
        }
        // Set before the serial is raised, so that a failure there is rolled back too.
        m_open = true;
        if (!hive.exec("UPDATE meta SET serial = serial + 1")) {
            m_error = hive.mapSqliteError();
            return;
        }
        // Read inside the transaction, so it sees its own raise: 7 becomes 8 here, and after the
        // commit the next writer gets 9.
        m_serial = hive.serial();
    }
    ~WriteTransaction() {
        if (m_open)
            m_hive.exec("ROLLBACK");
    }
    LONG error() const { return m_error; }
    std::int64_t serial() const { return m_serial; }
    // Keeps the first error. It has to be called right after the failing step, while the
    // connection still holds its code.
    LONG fail() {
        if (m_error == ERROR_SUCCESS)
            m_error = m_hive.mapSqliteError();
        return m_error;
    }
    LONG commit() {
        // A failed COMMIT leaves m_open set, so the destructor rolls back. The announcement waits
        // for success, since a process woken earlier would read the old state and go back to
        // sleep.
        if (!m_hive.exec("COMMIT"))
            return fail();
        m_open = false;
        m_hive.announce();
        return ERROR_SUCCESS;
    }

private:
    Hive& m_hive;
    bool m_open = false;
    LONG m_error = ERROR_SUCCESS;
    std::int64_t m_serial = 0;
};

// The caller owns the key until RegCloseKey frees it. Being in the live set is what makes the
// handle usable.
HKEY newKey(const std::shared_ptr<Hive>& hive, std::int64_t id, REGSAM sam) {
    auto* key = new RegistryKey;
    key->hive = hive;
    key->id = id;
    key->sam = sam;
    std::lock_guard lock(liveKeysMutex());
    liveKeys().insert(key);
    return key;
}

// Walks as far as keys exist and, for create, adds the missing ones in a single transaction. The
// locals are declared in the order hive, lock, identity, transaction, so they end in reverse: a
// rollback runs first, then the identity ends, then the lock, and the reference to the hive goes
// last.
LONG openOrCreate(HKEY parent, const std::string& subKey, REGSAM sam, bool create, HKEY* result,
                  DWORD* disposition) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!isLive(parent))
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    std::vector<std::string> rest;
    LONG error = resolve(parent, subKey, &hive, &id, &rest);
    if (error != ERROR_SUCCESS)
        return error;
    bool write = create || wantsWrite(sam);
    std::lock_guard lock(hive->mutex);
    auto identity = hive->identity();
    error = hive->open(create);
    // The key keeps the hive although it has no file yet; later calls through the key try to open
    // it again and find a file made since.
    if (error == ERROR_FILE_NOT_FOUND && !create && rest.empty() && isPredefined(parent) &&
        !write) {
        *result = newKey(hive, 0, sam);  // an empty hive's root still opens
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS)
        return error;
    if (write && !hive->writable)
        return ERROR_ACCESS_DENIED;
    if (!keyExists(*hive, id))
        return ERROR_KEY_DELETED;
    DWORD outcome = REG_OPENED_EXISTING_KEY;
    size_t walked = 0;
    // Stops at the first missing component. For a\b\c with only a present, walked ends at 1 and id
    // is that of a; create then adds b and c.
    for (; walked < rest.size(); ++walked) {
        std::int64_t child = childId(*hive, id, rest[walked]);
        if (child < 0)
            break;
        id = child;
    }
    if (walked < rest.size()) {
        if (!create)
            return ERROR_FILE_NOT_FOUND;
        WriteTransaction tx(*hive);
        if (tx.error() != ERROR_SUCCESS)
            return tx.error();
        // The deepest key that existed before. It gains a child, so it gets the name stamp; the
        // new keys cannot have watches yet and need none.
        std::int64_t attachedTo = id;
        for (; walked < rest.size(); ++walked) {
            sqlite3_stmt* s = hive->prepare("INSERT INTO keys(parent, name) VALUES(?, ?)");
            if (!s)
                return tx.fail();
            Statement guard(s);
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_text(s, 2, rest[walked].data(), static_cast<int>(rest[walked].size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(s) != SQLITE_DONE)
                return tx.fail();
            id = sqlite3_last_insert_rowid(hive->db);
        }
        if (!markChanged(*hive, attachedTo, tx.serial(), true))
            return tx.fail();
        error = tx.commit();
        if (error != ERROR_SUCCESS)
            return error;
        outcome = REG_CREATED_NEW_KEY;
    }
    if (disposition)
        *disposition = outcome;
    *result = newKey(hive, id, sam);
    return ERROR_SUCCESS;
}

// Resolves a key handle for value access: its hive opened and the key still there.
LONG valueTarget(HKEY key, bool write, std::shared_ptr<Hive>* hive, std::int64_t* id) {
    // Works out the hive and id and checks the handle's rights, without touching the hive's file.
    // The callers lock and open the hive and find out for themselves whether the key still exists.
    if (!isLive(key))
        return ERROR_INVALID_HANDLE;
    std::vector<std::string> rest;
    LONG error = resolve(key, "", hive, id, &rest);
    if (error != ERROR_SUCCESS)
        return error;
    if (!rest.empty())
        return ERROR_FILE_NOT_FOUND;
    // Predefined keys have no rights recorded, so they are exempt here; whether the hive is
    // writable decides later.
    if (!isPredefined(key) && write && !wantsWrite(key->sam))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

// The index must be 0 to 3, as the array holds four keys.
HKEY predefinedKey(int which) {
    return &predefinedKeys()[which];
}

LONG RegOpenKeyEx(HKEY parent, const std::string& subKey, DWORD, REGSAM sam, HKEY* result) {
    if (takeInjectedFault("RegOpenKeyEx")) {
        if (result)
            *result = nullptr;
        return static_cast<LONG>(GetLastError());
    }
    return openOrCreate(parent, subKey, sam, false, result, nullptr);
}

LONG RegCreateKeyEx(HKEY parent, const std::string& subKey, DWORD, DWORD, REGSAM sam, HKEY* result,
                    DWORD* disposition) {
    if (takeInjectedFault("RegCreateKeyEx")) {
        if (result)
            *result = nullptr;
        return static_cast<LONG>(GetLastError());
    }
    return openOrCreate(parent, subKey, sam, true, result, disposition);
}

LONG RegCloseKey(HKEY key) {
    if (isPredefined(key))
        return ERROR_SUCCESS;
    {
        // Taking the key out of the set decides who frees it: if two threads close the same
        // handle, erase returns 1 to one of them and the other gets ERROR_INVALID_HANDLE.
        std::lock_guard lock(liveKeysMutex());
        if (key == nullptr || liveKeys().erase(key) == 0)
            return ERROR_INVALID_HANDLE;
    }
    // The hive's list must lose the watch before the key goes, or the event could be signalled
    // after the caller has disposed of it. The lock sits in this inner block because deleting the
    // key can destroy the hive, and with it the mutex being held. A watch that has already fired
    // is simply not found.
    if (key->watch && key->hive) {
        std::lock_guard lock(key->hive->watchMutex);
        auto& watches = key->hive->watches;
        watches.erase(std::remove(watches.begin(), watches.end(), key->watch), watches.end());
    }
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const std::string& name, DWORD* type, std::string* data) {
    if (takeInjectedFault("RegQueryValueEx"))
        return static_cast<LONG>(GetLastError());
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    LONG error = valueTarget(key, false, &hive, &id);
    if (error != ERROR_SUCCESS)
        return error;
    std::lock_guard lock(hive->mutex);
    auto identity = hive->identity();
    error = hive->open(false);
    if (error != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    sqlite3_stmt* s = hive->prepare("SELECT type, data FROM vals WHERE key = ? AND name = ?");
    if (!s)
        return hive->mapSqliteError();
    Statement guard(s);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    // No row can mean a missing value or a missing key, so the key is looked up to tell them
    // apart.
    if (rc == SQLITE_DONE)
        return keyExists(*hive, id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW)
        return hive->mapSqliteError();
    if (type)
        *type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    if (data) {
        // SQLite gives a null pointer for an empty blob, which becomes an empty string here. The
        // bytes are valid only until the statement is reset, so they are copied while the guard
        // lives.
        const void* bytes = sqlite3_column_blob(s, 1);
        int size = sqlite3_column_bytes(s, 1);
        data->assign(static_cast<const char*>(bytes), bytes ? static_cast<size_t>(size) : 0);
    }
    return ERROR_SUCCESS;
}

namespace {

// The frame every value write shares: the key's hive opened (created for a set), locked and
// accessed as its owner, one write transaction around `change`, which runs the statement; on
// success the key is marked changed and the transaction committed, announcing the change.
template <class Change>
LONG changeValue(HKEY key, bool create, Change change) {
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    LONG error = valueTarget(key, true, &hive, &id);
    if (error != ERROR_SUCCESS)
        return error;
    std::lock_guard lock(hive->mutex);
    auto identity = hive->identity();
    error = hive->open(create);
    if (error != ERROR_SUCCESS)
        return create ? error : ERROR_FILE_NOT_FOUND;  // no hive holds no value to delete
    if (!hive->writable)
        return ERROR_ACCESS_DENIED;
    // Declared after the lock and the identity, so a rollback in its destructor still runs under
    // both.
    WriteTransaction tx(*hive);
    if (tx.error() != ERROR_SUCCESS)
        return tx.error();
    // An error from change, a value that was not there included, returns without a commit: the
    // raised serial is undone and no watcher is woken.
    error = change(*hive, id, tx);
    if (error != ERROR_SUCCESS)
        return error;
    if (!markChanged(*hive, id, tx.serial(), false))
        return tx.fail();
    return tx.commit();
}

}  // namespace

LONG RegSetValueEx(HKEY key, const std::string& name, DWORD type, const std::string& data) {
    if (takeInjectedFault("RegSetValueEx"))
        return static_cast<LONG>(GetLastError());
    if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8))
        return ERROR_INVALID_PARAMETER;
    return changeValue(key, true, [&](Hive& hive, std::int64_t id, WriteTransaction& tx) -> LONG {
        // Asked inside the transaction, so another process cannot delete the key before the
        // insert. The tables have no foreign key that would stop a value from being stored under a
        // missing key.
        if (!keyExists(hive, id))
            return ERROR_KEY_DELETED;
        // An existing value keeps the spelling of its name; only type and data change.
        sqlite3_stmt* s = hive.prepare(
            "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
            " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
        if (!s)
            return tx.fail();
        Statement guard(s);
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, type);
        // data() is non-null even for an empty string, so an empty value is stored as a
        // zero-length blob and not as NULL, which the column forbids.
        sqlite3_bind_blob(s, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        return sqlite3_step(s) == SQLITE_DONE ? ERROR_SUCCESS : tx.fail();
    });
}

LONG RegDeleteValue(HKEY key, const std::string& name) {
    return changeValue(key, false, [&](Hive& hive, std::int64_t id, WriteTransaction& tx) -> LONG {
        sqlite3_stmt* s = hive.prepare("DELETE FROM vals WHERE key = ? AND name = ?");
        if (!s)
            return tx.fail();
        Statement guard(s);
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE)
            return tx.fail();
        return sqlite3_changes(hive.db) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    });
}

namespace {

// What a call that names a key below a handle may do with the handle's own key.
enum class OwnKey { allowed, refused, needsWrite };

// The frame of the calls on a key named below `parent` (tree deletes and copies): the key
// located, its hive locked, accessed as its owner and opened (for a change when `change`);
// `work(hive, id, parentId)` runs on it, parentId being id itself for the handle's own key. A
// key that is gone answers ERROR_KEY_DELETED when it is the handle's own, ERROR_FILE_NOT_FOUND
// below it.
template <class Work>
LONG onNamedKey(const char* call, HKEY parent, const std::string& subKey, OwnKey own, bool change,
                Work work) {
    if (takeInjectedFault(call))
        return static_cast<LONG>(GetLastError());
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    std::vector<std::string> rest;
    LONG error = locate(parent, subKey, &hive, &id, &rest);
    if (error != ERROR_SUCCESS)
        return error;
    // Also true for backslashes alone, and for a bare uid under the users root, since resolve has
    // already taken that part off.
    const bool itself = rest.empty();
    if (itself && (own == OwnKey::refused || (own == OwnKey::needsWrite && !isPredefined(parent) &&
                                              !wantsWrite(parent->sam))))
        return ERROR_ACCESS_DENIED;
    std::lock_guard lock(hive->mutex);
    auto identity = hive->identity();
    error = change ? openForChange(*hive) : hive->open(false);
    if (error != ERROR_SUCCESS)
        return error;
    // For an empty path this stays equal to id, which is how RegDeleteTree recognises the handle's
    // own key.
    std::int64_t parentId = id;
    if (!walkTo(*hive, rest, &id, &parentId) || !keyExists(*hive, id))
        return itself ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    return work(*hive, id, parentId);
}

}  // namespace

LONG RegDeleteKey(HKEY parent, const std::string& subKey) {
    // Only a key without sub-keys goes; a hive's root never does.
    auto deleteLeaf = [](Hive& hive, std::int64_t id, std::int64_t parentId) -> LONG {
        // The transaction starts before the look for sub-keys, so no other process can add one
        // between the look and the delete.
        WriteTransaction tx(hive);
        if (tx.error() != ERROR_SUCCESS)
            return tx.error();
        {
            sqlite3_stmt* s = hive.prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
            if (!s)
                return tx.fail();
            Statement guard(s);
            sqlite3_bind_int64(s, 1, id);
            if (sqlite3_step(s) == SQLITE_ROW)
                return ERROR_ACCESS_DENIED;
        }
        // Nothing in the schema removes a key's values along with it, so both tables need a
        // delete.
        for (const char* sql :
             {"DELETE FROM vals WHERE key = ?", "DELETE FROM keys WHERE id = ?"}) {
            sqlite3_stmt* s = hive.prepare(sql);
            if (!s)
                return tx.fail();
            Statement guard(s);
            sqlite3_bind_int64(s, 1, id);
            if (sqlite3_step(s) != SQLITE_DONE)
                return tx.fail();
        }
        // The parent lost a name. Watches on the deleted key need no stamp, since changed finds no
        // row for them and fires.
        if (!markChanged(hive, parentId, tx.serial(), true))
            return tx.fail();
        return tx.commit();
    };
    return onNamedKey("RegDeleteKey", parent, subKey, OwnKey::refused, true, deleteLeaf);
}

LONG RegLoadAppKey(const std::string& file, HKEY* result, REGSAM sam) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (takeInjectedFault("RegLoadAppKey"))
        return static_cast<LONG>(GetLastError());
    const fs::path path(file);
    if (!path.is_absolute() || !path.has_filename())
        return ERROR_INVALID_PARAMETER;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : setLastErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return ERROR_ACCESS_DENIED;  // a link, a folder or a device is no hive of ours
    // This hive does not go through hiveAt, so two loads of one file get separate connections, and
    // SQLite's file locks keep them in order. The keys opened on it hold it open, and closing the
    // last of them closes the file.
    auto hive = std::make_shared<Hive>();
    hive->folder = path.parent_path();
    hive->standaloneFile = path;
    hive->perUser = true;  // the caller's own file in the caller's own folder
    hive->owner = ::geteuid();
    std::lock_guard lock(hive->mutex);
    LONG error = hive->open(false);
    if (error != ERROR_SUCCESS)
        return error;
    if (wantsWrite(sam) && !hive->writable)
        return ERROR_ACCESS_DENIED;
    // open adds no tables to such a file, so a database that is not a hive, or one without the
    // root row, shows up here.
    if (!keyExists(*hive, 0))
        return ERROR_BADDB;
    *result = newKey(hive, 0, sam);
    return ERROR_SUCCESS;
}

namespace {

// The opening clause of statements over a key and everything below it: tree starts with ?1 and
// takes in the children of the ids it already has. With 5 and 6 under 3 and 8 under 5, ?1 = 3
// gives 3, 5, 6 and 8.
constexpr const char* kSubtree =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN tree t"
    " ON k.parent = t.id) ";

// A key tree read whole from one hive, to be written into another without holding both.
struct KeyTree {
    struct Value {
        std::string name;
        DWORD type = 0;
        std::string data;
    };
    struct Node {
        std::int64_t parent = -1;
        std::string name;
        std::vector<std::int64_t> children;  // in creation order
        std::vector<Value> values;           // likewise
    };
    std::int64_t root = 0;
    std::map<std::int64_t, Node> nodes;
};

// Runs `select` (over the subtree's ids in "tree", ?1 its root) and hands each row to `onRow`.
template <class OnRow>
LONG eachSubtreeRow(Hive& hive, std::int64_t root, const char* select, OnRow onRow) {
    const std::string sql = std::string(kSubtree) + select;
    sqlite3_stmt* s = hive.prepare(sql.c_str());
    if (!s)
        return hive.mapSqliteError();
    Statement guard(s);
    sqlite3_bind_int64(s, 1, root);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        onRow(s);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : hive.mapSqliteError();
}

LONG readTree(Hive& hive, std::int64_t root, KeyTree* tree) {
    tree->root = root;
    // Makes the root's node even for a key without sub-keys or values, since writeTree looks it up
    // with at, which throws for a missing id.
    tree->nodes[root];
    LONG error = eachSubtreeRow(
        hive, root,
        "SELECT k.id, k.parent, k.name FROM keys k JOIN tree t"
        " ON k.id = t.id WHERE k.id <> ?1 ORDER BY k.id",
        [&](sqlite3_stmt* row) {
            KeyTree::Node& node = tree->nodes[sqlite3_column_int64(row, 0)];
            node.parent = sqlite3_column_int64(row, 1);
            node.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)));
        });
    if (error != ERROR_SUCCESS)
        return error;
    // The map runs in rising id order, so the children lists come out in that order. A parent is
    // either the root or another key of the subtree, so its node exists and the loop adds none
    // while iterating.
    for (auto& [id, node] : tree->nodes) {
        if (id != root)
            tree->nodes[node.parent].children.push_back(id);
    }
    return eachSubtreeRow(
        hive, root,
        "SELECT v.key, v.name, v.type, v.data FROM vals v JOIN tree t"
        " ON v.key = t.id ORDER BY v.rowid",
        [&](sqlite3_stmt* row) {
            KeyTree::Value value;
            value.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)));
            value.type = static_cast<DWORD>(sqlite3_column_int64(row, 2));
            const void* bytes = sqlite3_column_blob(row, 3);
            value.data.assign(static_cast<const char*>(bytes),
                              bytes ? static_cast<size_t>(sqlite3_column_bytes(row, 3)) : 0);
            tree->nodes[sqlite3_column_int64(row, 0)].values.push_back(std::move(value));
        });
}

// Writes `node` and everything below it into key `target` of `hive`, inside `tx`.
LONG writeTree(Hive& hive, WriteTransaction& tx, const KeyTree& tree, std::int64_t node,
               std::int64_t target) {
    const KeyTree::Node& from = tree.nodes.at(node);
    // Values of the same name are overwritten and others in the target stay, so a copy merges into
    // what is there.
    for (const KeyTree::Value& value : from.values) {
        sqlite3_stmt* s = hive.prepare(
            "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
            " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
        if (!s)
            return tx.fail();
        Statement guard(s);
        sqlite3_bind_int64(s, 1, target);
        sqlite3_bind_text(s, 2, value.name.data(), static_cast<int>(value.name.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, value.type);
        sqlite3_bind_blob(s, 4, value.data.data(), static_cast<int>(value.data.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE)
            return tx.fail();
    }
    if (!markChanged(hive, target, tx.serial(), false) ||
        !markChanged(hive, target, tx.serial(), true))
        return tx.fail();
    for (std::int64_t child : from.children) {
        const std::string& name = tree.nodes.at(child).name;
        std::int64_t made = childId(hive, target, name);
        if (made < 0) {
            sqlite3_stmt* s = hive.prepare("INSERT INTO keys(parent, name) VALUES(?, ?)");
            if (!s)
                return tx.fail();
            // This guard ends with the block, before the recursion below uses the same INSERT for
            // a deeper key. If it lasted longer, both levels would share one statement handle.
            Statement guard(s);
            sqlite3_bind_int64(s, 1, target);
            sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(s) != SQLITE_DONE)
                return tx.fail();
            made = sqlite3_last_insert_rowid(hive.db);
        }
        LONG error = writeTree(hive, tx, tree, child, made);
        if (error != ERROR_SUCCESS)
            return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegDeleteTree(HKEY parent, const std::string& subKey) {
    // Without a sub-key the key stays and loses its contents.
    auto deleteSubtree = [](Hive& hive, std::int64_t id, std::int64_t parentId) -> LONG {
        const bool itself = id == parentId;  // the handle's own key
        // -1 is no key's id, so for a named key the exclusion in the second delete matches nothing
        // and the key itself goes too.
        const std::int64_t kept = itself ? id : -1;
        WriteTransaction tx(hive);
        if (tx.error() != ERROR_SUCCESS)
            return tx.error();
        const std::string deleteValues =
            std::string(kSubtree) + "DELETE FROM vals WHERE key IN (SELECT id FROM tree)";
        const std::string deleteKeys =
            std::string(kSubtree) +
            "DELETE FROM keys WHERE id IN (SELECT id FROM tree) AND id <> ?2";
        // Values go first: both statements find the subtree by walking the keys table, and once
        // the keys are deleted that walk no longer reaches the values below them.
        for (const std::string& sql : {deleteValues, deleteKeys}) {
            sqlite3_stmt* s = hive.prepare(sql.c_str());
            if (!s)
                return tx.fail();
            Statement guard(s);
            sqlite3_bind_int64(s, 1, id);
            if (sql == deleteKeys)
                sqlite3_bind_int64(s, 2, kept);
            if (sqlite3_step(s) != SQLITE_DONE)
                return tx.fail();
        }
        // A named key is gone afterwards, so its parent gets the stamp, for names alone. The
        // handle's own key stays but has lost values as well as sub-keys, so it gets both stamps.
        const std::int64_t marked = itself ? id : parentId;
        if (!markChanged(hive, marked, tx.serial(), true) ||
            (itself && !markChanged(hive, marked, tx.serial(), false)))
            return tx.fail();
        return tx.commit();
    };
    return onNamedKey("RegDeleteTree", parent, subKey, OwnKey::needsWrite, true, deleteSubtree);
}

LONG RegCopyTree(HKEY source, const std::string& subKey, HKEY destination) {
    // The source is read whole and its lock released before the destination is locked. Both may be
    // in the same hive, whose mutex cannot be taken twice, and copies in opposite directions
    // cannot block each other. A copy into the source's own subtree also ends, as this tree does
    // not grow while it is written.
    KeyTree tree;
    LONG error = onNamedKey(
        "RegCopyTree", source, subKey, OwnKey::allowed, false,
        [&](Hive& hive, std::int64_t id, std::int64_t) { return readTree(hive, id, &tree); });
    if (error != ERROR_SUCCESS)
        return error;
    std::shared_ptr<Hive> hive;
    std::int64_t target = 0;
    error = valueTarget(destination, true, &hive, &target);
    if (error != ERROR_SUCCESS)
        return error;
    std::lock_guard lock(hive->mutex);
    auto identity = hive->identity();
    error = openForChange(*hive);
    if (error != ERROR_SUCCESS)
        return error;
    WriteTransaction tx(*hive);
    if (tx.error() != ERROR_SUCCESS)
        return tx.error();
    if (!keyExists(*hive, target))
        return ERROR_KEY_DELETED;
    error = writeTree(*hive, tx, tree, tree.root, target);
    if (error != ERROR_SUCCESS)
        return error;
    return tx.commit();
}

namespace {

// The index-th row of an enumeration query over one key: its text column 0 into *name and,
// when asked, its integer column 1 into *type.
LONG enumerate(HKEY key, const char* sql, DWORD index, std::string* name, DWORD* type) {
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    LONG error = valueTarget(key, false, &hive, &id);
    if (error != ERROR_SUCCESS)
        return error;
    std::lock_guard lock(hive->mutex);
    auto identity = hive->identity();
    if (hive->open(false) != ERROR_SUCCESS)
        return ERROR_NO_MORE_ITEMS;
    sqlite3_stmt* s = hive->prepare(sql);
    if (!s)
        return hive->mapSqliteError();
    Statement guard(s);
    sqlite3_bind_int64(s, 1, id);
    // index counts the rows as they are at this call. After the entry at 0 is deleted the next one
    // moves to 0, so a caller that deletes while listing asks for 0 again.
    sqlite3_bind_int64(s, 2, index);
    if (sqlite3_step(s) != SQLITE_ROW)
        return ERROR_NO_MORE_ITEMS;
    name->assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (type)
        *type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name) {
    if (!isLive(key) || name == nullptr)
        return key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    // resolve refuses the users root without a uid, so its names are built here from the hive
    // files found on disk, afresh at each call.
    if (key == HKEY_USERS) {
        auto users = registryUsers();
        if (index >= users.size())
            return ERROR_NO_MORE_ITEMS;
        *name = std::to_string(users[index]);
        return ERROR_SUCCESS;
    }
    return enumerate(key, "SELECT name FROM keys WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?",
                     index, name, nullptr);
}

// Rowid order is the order in which values were first stored; an overwritten value keeps its
// place, as the upsert changes the row where it is.
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type) {
    if (!isLive(key) || name == nullptr)
        return key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return enumerate(key,
                     "SELECT name, type FROM vals WHERE key = ? ORDER BY rowid LIMIT 1 OFFSET ?",
                     index, name, type);
}

LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                             BOOL asynchronous) {
    if (takeInjectedFault("RegNotifyChangeKeyValue"))
        return static_cast<LONG>(GetLastError());
    if (!isLive(key) || isPredefined(key))
        return ERROR_INVALID_HANDLE;
    if (!(key->sam & KEY_NOTIFY))
        return ERROR_ACCESS_DENIED;
    if ((filter & 0xF) == 0)
        return ERROR_INVALID_PARAMETER;
    HANDLE own = nullptr;
    if (!asynchronous) {
        own = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!own)
            return ERROR_NOT_ENOUGH_MEMORY;
        event = own;
    } else if (event == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Hive& hive = *key->hive;
    auto watch = std::make_shared<Watch>();
    watch->keyId = key->id;
    watch->subtree = watchSubtree != FALSE;
    watch->filter = filter;
    watch->event = event;
    {
        std::lock_guard lock(hive.mutex);
        auto identity = hive.identity();
        if (hive.open(false) == ERROR_SUCCESS) {
            // The counter is read before the serial. In the other order, serial 7 could be read, a
            // commit could then stamp 8 and raise the counter from 4 to 5, and 5 would be noted as
            // seen: settle would skip the watch and that change would be lost until another came.
            // In this order, such a commit is either part of the baseline or moves the counter
            // past the noted value.
            watch->seenSequence =
                hive.sequence ? hive.sequence->load(std::memory_order_acquire) : 0;
            watch->baseline = hive.serial();
        }
    }
    {
        std::lock_guard lock(hive.watchMutex);
        // A key has one watch at a time; arming again replaces it, and the earlier watch's event
        // gets no more signals.
        if (key->watch)
            hive.watches.erase(std::remove(hive.watches.begin(), hive.watches.end(), key->watch),
                               hive.watches.end());
        key->watch = watch;
        hive.watches.push_back(watch);
        hive.startWatcher();
    }
    if (own) {
        // Without a watcher (no sequence mapping) nothing would wake us: look now and then.
        while (WaitForSingleObject(own, hive.sequence ? INFINITE : 100) == WAIT_TIMEOUT)
            hive.settle(false);
        CloseHandle(own);
    }
    return ERROR_SUCCESS;
}

void RegRefreshNotifications(HKEY key) {
    if (!isLive(key) || isPredefined(key) || !key->watch)
        return;
    // Brings the event up to date now instead of when the watcher thread gets to run, so a change
    // already announced is signalled on return. If the counter has been settled already, this
    // takes no hive lock.
    key->hive->settle(true);
}

// Replaces %NAME% with the variable's value in one pass, without scanning the value again. With
// USER set to ann, 100%%USER% first meets an empty name between the two signs, writes 100% and
// resumes at the second sign, which now opens %USER%; the result is 100%ann. A sign without a
// partner is copied along with the rest of the text.
std::string ExpandEnvironmentStrings(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            i = close + 1;
        } else {
            // Not a variable: keep the first "%" and look again from the second.
            out += '%';
            out.append(name);
            i = close;
        }
    }
    return out;
}

std::vector<unsigned> registryUsers() {
    // A set gives rising uids without repeats, so an index into the result means the same user
    // from call to call while the hives stay the same.
    std::set<unsigned> uids;
    auto consider = [&](uid_t uid) {
        fs::path folder = userConfigDir(uid);
        struct stat st {};
        if (!folder.empty() && ::lstat((folder / kHiveFile).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == uid)
            uids.insert(uid);
    };
    const char* root = std::getenv(kLocationRootVariable);
    if (root && *root) {
        std::error_code ec;
        // With the location root set, users are the entries under home whose names are uids, such
        // as 1000. If the folder cannot be read, ec takes the error and the loop has no entries.
        for (const auto& entry : fs::directory_iterator(fs::path(root) / "home", ec)) {
            uid_t uid = 0;
            if (parseUid(entry.path().filename().string(), &uid))
                consider(uid);
        }
    } else {
        // getpwent keeps its place in shared state, so the walk is finished before consider runs,
        // and a lookup made there cannot disturb it.
        std::vector<uid_t> all;
        ::setpwent();
        while (passwd* entry = ::getpwent())
            all.push_back(entry->pw_uid);
        ::endpwent();
        for (uid_t uid : all)
            consider(uid);
    }
    return {uids.begin(), uids.end()};
}

}  // namespace platform
