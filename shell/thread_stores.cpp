#include "shell/thread_stores.h"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/locations.h"
#include "platform/systemstate.h"
#include "platform/thread.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "shell/service_pipe.h"
#include "shell/shared_configuration.h"

namespace Shell {
namespace {

struct ThreadStoresRegistry {
    std::mutex lock;
    bool serving = false;
    std::uint64_t generation = 0;
    // The cache's reference of each thread's stores, by thread id.
    std::map<platform::DWORD, std::shared_ptr<ThreadStores>> byThread;
};

ThreadStoresRegistry& registry() {
    static auto* r = new ThreadStoresRegistry;  // outlives the threads' exit hooks
    return *r;
}

// The calling thread's view of its entry; its end drops the thread's stores.
struct ThreadSlot {
    std::weak_ptr<ThreadStores> stores;
    std::uint64_t generation = 0;
    ~ThreadSlot() {
        if (stores.expired()) {
            return;
        }
        ThreadStoresRegistry& r = registry();
        std::shared_ptr<ThreadStores> dropped;
        std::lock_guard<std::mutex> hold(r.lock);
        const auto found = r.byThread.find(platform::GetCurrentThreadId());
        if (found != r.byThread.end() && found->second == stores.lock()) {
            dropped = std::move(found->second);
            r.byThread.erase(found);
        }
    }
};
thread_local ThreadSlot t_slot;

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::mutex g_stateSettingsLock;
bool g_stateSettingsMade = false;

}  // namespace

void ensureSettings() {
    // Made on the first question, not while the module loads: no file work at loading.
    std::lock_guard<std::mutex> hold(g_stateSettingsLock);
    if (!g_stateSettingsMade) {
        OptionsSettings::Init();
        StateSettings::Init();
        g_stateSettingsMade = true;
    }
}

int ManifestNumberSetting() {
    ensureSettings();
    return StateSettings::GetManifestNumber();
}

bool OverlaysDisabled() {
    ensureSettings();
    return OptionsSettings::GetDisableShellIconOverlays();
}

bool ContextMenuDisabled() {
    ensureSettings();
    return OptionsSettings::GetDisableShellContextMenu();
}

bool CurrentUserMayRestore(std::chrono::milliseconds wait) {
    ensureSettings();
    if (!IsDirectoryAuthType()) {
        return true;
    }
    const auto answer = ServiceMauAnswer(wait);
    return !answer || !answer->refused;
}

void ReleaseStoreSettings() {
    std::lock_guard<std::mutex> hold(g_stateSettingsLock);
    if (g_stateSettingsMade) {
        StateSettings::Shutdown();
        OptionsSettings::Shutdown();
        g_stateSettingsMade = false;
    }
}

namespace {
// The mount that holds `path` (the longest mount point holding it component by component; null
// when none does), and the path inside its volume.
const platform::MountEntry* MountHolding(const std::vector<platform::MountEntry>& mounts,
                                         const std::string& path, std::string& inside) {
    const platform::MountEntry* best = nullptr;
    for (const auto& mount : mounts) {
        if (isAtOrBelow(path, mount.mountPoint) &&
            (best == nullptr || mount.mountPoint.size() >= best->mountPoint.size())) {
            best = &mount;  // a later mount over the same point hides the earlier
        }
    }
    if (best == nullptr) {
        return nullptr;
    }
    std::string rest = best->mountPoint == "/" ? path : path.substr(best->mountPoint.size());
    inside = best->root == "/" ? rest : best->root + rest;
    if (inside.empty()) {
        inside = "/";
    }
    return best;
}
}  // namespace

std::pair<std::string, std::string> VolumeLocationOf(
    const std::vector<platform::MountEntry>& mounts, const std::string& path) {
    std::string inside;
    const platform::MountEntry* mount = MountHolding(mounts, path, inside);
    if (mount == nullptr) {
        return {};
    }
    return {platform::volumeIdentity(mount->major, mount->minor), inside};
}

std::string MountPointOf(const std::vector<platform::MountEntry>& mounts, const std::string& path) {
    std::string inside;
    const platform::MountEntry* mount = MountHolding(mounts, path, inside);
    if (mount == nullptr) {
        return {};
    }
    return mount->mountPoint.ends_with('/') ? mount->mountPoint : mount->mountPoint + '/';
}

ThreadStores::ThreadStores(std::filesystem::path dataDir) : m_dataDir(std::move(dataDir)) {}

ThreadStores::~ThreadStores() {
    sqlite3_finalize(m_lastType);
    sqlite3_close_v2(m_changes);
    CloseManifest();
}

bool ThreadStores::OpenManifest() {
    // The service switches to a new copy now and then: the setting is looked at again after a
    // second, and the handle follows it (a registry read on every question would cost more than
    // the question).
    constexpr std::uint64_t kRecheckMs = 1000;
    if (m_manifestTried) {
        const std::uint64_t now = platform::GetTickCount64();
        if (now - m_manifestCheckedAt < kRecheckMs) {
            return m_hasVersions != nullptr;
        }
        m_manifestCheckedAt = now;
        if (m_dataDir.empty() || ManifestNumberSetting() == m_manifestNumber) {
            return m_hasVersions != nullptr;
        }
        CloseManifest();
    }
    m_manifestTried = true;
    m_manifestCheckedAt = platform::GetTickCount64();
    if (m_dataDir.empty()) {
        return false;
    }
    // The copy the service switched to last ("manifestnumber": 0 the first, N "manifest.dat.N").
    m_manifestNumber = ManifestNumberSetting();
    std::filesystem::path file = m_dataDir / "manifest.dat";
    if (m_manifestNumber != 0) {
        file += "." + std::to_string(m_manifestNumber);
    }
    m_manifest = OpenStoreReadOnly(file);
    if (m_manifest == nullptr) {
        return false;
    }
    // By the names' key: a thread's first question costs an opening, not a read of every name.
    const char* sql =
        "SELECT EXISTS (SELECT NULL FROM patches WHERE file_id=files.rowid) FROM files WHERE "
        "filename=?";
    if (sqlite3_prepare_v3(m_manifest, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_hasVersions,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_hasVersions);
        m_hasVersions = nullptr;  // a manifest without the tables has nothing backed up
    }
    return m_hasVersions != nullptr;
}

void ThreadStores::CloseManifest() {
    sqlite3_finalize(m_hasVersions);
    m_hasVersions = nullptr;
    sqlite3_close_v2(m_manifest);
    m_manifest = nullptr;
    m_round = {};
    m_answers.clear();
    m_answersManifest = m_answersChanges = -3;
}

bool ThreadStores::HasBackedUpVersions(const std::string& path) {
    return LookUpBackedUp(path) == 1;
}

int ThreadStores::LookUpBackedUp(const std::string& path) {
    if (!OpenManifest()) {
        return 0;
    }
    sqlite3_bind_text(m_hasVersions, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(m_hasVersions);
    const int has = rc == SQLITE_ROW    ? (sqlite3_column_int(m_hasVersions, 0) != 0 ? 1 : 0)
                    : rc == SQLITE_DONE ? 0
                                        : -1;
    // Reset at once: a statement left on a row keeps the file's read lock from the writer.
    sqlite3_reset(m_hasVersions);
    sqlite3_clear_bindings(m_hasVersions);
    return has;
}

namespace {
// The file change counter of the database's header, which every commit of a rollback-journal
// database moves (and a rollback restores): read through the connection's own file without a
// lock, one read of four bytes. -2 when it cannot be read, -1 for no database.
std::int64_t changeCounter(sqlite3* db) {
    if (db == nullptr) {
        return -1;
    }
    sqlite3_file* file = nullptr;
    unsigned char bytes[4] = {};
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr ||
        file->pMethods->xRead(file, bytes, 4, 24) != SQLITE_OK) {
        return -2;
    }
    return (std::int64_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}
}  // namespace

void ThreadStores::BeginRound(const std::string& path) {
    m_round.path = path;
    m_round.kinds = 0;
    m_round.backedUp = m_round.changed = -1;
    // Answers kept from earlier rounds hold while neither store was written since.
    OpenManifest();
    OpenChanges();
    const std::int64_t manifest = changeCounter(m_hasVersions ? m_manifest : nullptr);
    const std::int64_t changes = changeCounter(m_lastType ? m_changes : nullptr);
    if (manifest != m_answersManifest || changes != m_answersChanges) {
        m_answers.clear();
        m_answersManifest = manifest;
        m_answersChanges = changes;
    }
    const auto kept = m_answers.find(path);
    if (kept != m_answers.end()) {
        m_round.backedUp = kept->second.backedUp;
        m_round.changed = kept->second.changed;
    }
}

void ThreadStores::KeepAnswers() {
    // Only answers read while the stores stood still: a commit during the read, or a store
    // that could not be read, leaves nothing to keep.
    if (m_answersManifest == -2 || m_answersChanges == -2 ||
        changeCounter(m_hasVersions ? m_manifest : nullptr) != m_answersManifest ||
        changeCounter(m_lastType ? m_changes : nullptr) != m_answersChanges) {
        return;
    }
    constexpr std::size_t kMostAnswers = 1 << 16;
    if (m_answers.size() >= kMostAnswers) {
        m_answers.clear();
    }
    Answers& kept = m_answers[m_round.path];
    kept.backedUp = static_cast<std::int8_t>(m_round.backedUp);
    kept.changed = static_cast<std::int8_t>(m_round.changed);
}

bool ThreadStores::MarkBackedUp(const std::string& path, int kind) {
    const unsigned bit = 1u << kind;
    if (m_round.path != path || (m_round.kinds & bit) != 0) {
        BeginRound(path);
    }
    m_round.kinds |= bit;
    if (m_round.backedUp < 0) {
        const int has = LookUpBackedUp(path);
        if (has < 0) {
            return false;  // busy or failed: answered "no", read again next time
        }
        m_round.backedUp = has;
        KeepAnswers();
    }
    return m_round.backedUp == 1;
}

bool ThreadStores::MarkChanged(const std::string& path, int kind) {
    if (m_round.path != path || (m_round.kinds & (1u << kind)) == 0 || m_round.backedUp < 0) {
        return IsFileChanged(path);  // not within a round MarkBackedUp began
    }
    if (m_round.changed < 0) {
        const int changed = LookUpChanged(path);
        if (changed < 0) {
            return false;
        }
        m_round.changed = changed;
        KeepAnswers();
    }
    return m_round.changed == 1;
}

bool ThreadStores::OverlaysOff() {
    if (m_overlaysOff < 0) {
        m_overlaysOff = OverlaysDisabled() ? 1 : 0;
    }
    return m_overlaysOff == 1;
}

bool ThreadStores::HasFilesBelow(const std::string& folder) {
    if (!OpenManifest()) {
        return false;
    }
    // Names below "a/b/" sort from "a/b/" to "a/b0" ('0' follows '/').
    std::string low = folder;
    if (low.empty() || low.back() != '/') {
        low += '/';
    }
    std::string high = low;
    high.back() = '0';
    sqlite3_stmt* below = nullptr;
    const char* sql =
        "SELECT 1 FROM files WHERE filename>? AND filename<? AND EXISTS (SELECT NULL FROM "
        "patches WHERE file_id=files.rowid LIMIT 1) LIMIT 1";
    bool found = false;
    if (sqlite3_prepare_v2(m_manifest, sql, -1, &below, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(below, 1, low.data(), static_cast<int>(low.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(below, 2, high.data(), static_cast<int>(high.size()), SQLITE_TRANSIENT);
        found = sqlite3_step(below) == SQLITE_ROW;
    }
    sqlite3_finalize(below);
    return found;
}

std::uint32_t SelectionFlagsOfState(std::int64_t state) {
    if (state < 0 || state > 0xffffffff) {
        return 0;
    }
    if ((state & 0x0f) != 0) {
        // The states an older configuration stored, in the tree's flags.
        static const std::uint32_t kLegacy[] = {0, 0x100, 0x10, 0x110, 0x10, 0x110, 0x120, 0x120};
        return state >= 8 ? 0 : kLegacy[state];
    }
    return static_cast<std::uint32_t>(state);
}

bool ThreadStores::IsSelected(const std::string& path) {
    const std::shared_ptr<const ShellConfiguration> conf = GetSharedConfiguration();
    return conf && conf->Takes(path);
}

std::vector<int> ReadSelectionStates(const std::vector<std::string>& paths) {
    std::vector<int> states(paths.size(), 0);
    const std::filesystem::path dir = platform::serviceConfigDir();
    sqlite3* conf = dir.empty() ? nullptr : OpenStoreReadOnly(dir / "conf.dat");
    sqlite3_stmt* state = nullptr;
    if (conf != nullptr && sqlite3_prepare_v2(conf, "SELECT state FROM filesystem WHERE folder=?",
                                              -1, &state, nullptr) == SQLITE_OK) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string folder = paths[i];
            while (folder.size() > 1 && folder.back() == '/') {
                folder.pop_back();  // stored without the trailing '/'
            }
            sqlite3_bind_text(state, 1, folder.data(), static_cast<int>(folder.size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(state) == SQLITE_ROW) {
                states[i] = sqlite3_column_int(state, 0);
            }
            sqlite3_reset(state);
        }
    }
    sqlite3_finalize(state);
    sqlite3_close_v2(conf);
    return states;
}

bool ThreadStores::OpenChanges() {
    if (m_changesTried) {
        return m_lastType != nullptr;
    }
    m_changesTried = true;
    if (m_dataDir.empty()) {
        return false;
    }
    m_changes = OpenStoreReadOnly(m_dataDir / "changes.dat");
    if (m_changes == nullptr) {
        return false;
    }
    const char* sql =
        "SELECT type FROM files, ops WHERE device=? AND filename=? AND ops.filename_id=files.id "
        "ORDER BY ops.timestamp DESC LIMIT 1";
    if (sqlite3_prepare_v2(m_changes, sql, -1, &m_lastType, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_lastType);
        m_lastType = nullptr;
        return false;
    }
    m_mounts = platform::readMountTable();
    m_mountIds.assign(m_mounts.size(), std::string());
    return true;
}

bool ThreadStores::IsFileChanged(const std::string& path) {
    return LookUpChanged(path) == 1;
}

int ThreadStores::LookUpChanged(const std::string& path) {
    if (!OpenChanges()) {
        return 0;
    }
    std::string file;
    const platform::MountEntry* mount = MountHolding(m_mounts, path, file);
    if (mount == nullptr) {
        return 0;
    }
    // Read once per mount: the identity is looked up in the system's device files.
    std::string& device = m_mountIds[static_cast<std::size_t>(mount - m_mounts.data())];
    if (device.empty()) {
        device = platform::volumeIdentity(mount->major, mount->minor);
        if (device.empty()) {
            return 0;
        }
    }
    sqlite3_bind_text(m_lastType, 1, device.data(), static_cast<int>(device.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(m_lastType, 2, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
    int changed = 0;
    const int rc = sqlite3_step(m_lastType);
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(m_lastType, 0) == SQLITE_NULL) {
            changed = 1;
        } else {
            const int type = sqlite3_column_int(m_lastType, 0);
            changed = type == 0 || type == 1 || type == 5 ? 1 : 0;
        }
    } else if (rc != SQLITE_DONE) {
        changed = -1;
    }
    // Reset at once: a statement left on a row keeps the file's read lock from the writer.
    sqlite3_reset(m_lastType);
    sqlite3_clear_bindings(m_lastType);
    return changed;
}

std::shared_ptr<ThreadStores> GetThreadStores() {
    ThreadStoresRegistry& r = registry();
    std::shared_ptr<ThreadStores> mine = t_slot.stores.lock();
    std::lock_guard<std::mutex> hold(r.lock);
    if (!r.serving) {
        return nullptr;
    }
    if (mine && t_slot.generation == r.generation) {
        return mine;
    }
    // Constructing opens nothing: the stores open on the first question, outside this lock.
    auto fresh = std::make_shared<ThreadStores>(platform::serviceDataDir());
    r.byThread[platform::GetCurrentThreadId()] = fresh;
    t_slot.stores = fresh;
    t_slot.generation = r.generation;
    return fresh;
}

void SetThreadStoresServing(bool serving) {
    ThreadStoresRegistry& r = registry();
    std::map<platform::DWORD, std::shared_ptr<ThreadStores>> dropped;
    std::lock_guard<std::mutex> hold(r.lock);
    r.serving = serving;
    ++r.generation;
    if (!serving) {
        dropped.swap(r.byThread);
    }
}

}  // namespace Shell
