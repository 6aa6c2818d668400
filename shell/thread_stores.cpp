#include "shell/thread_stores.h"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/locations.h"
#include "platform/thread.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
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

void ReleaseStoreSettings() {
    std::lock_guard<std::mutex> hold(g_stateSettingsLock);
    if (g_stateSettingsMade) {
        StateSettings::Shutdown();
        OptionsSettings::Shutdown();
        g_stateSettingsMade = false;
    }
}

std::pair<std::string, std::string> VolumeLocationOf(
    const std::vector<platform::MountEntry>& mounts, const std::string& path) {
    const platform::MountEntry* best = nullptr;
    for (const auto& mount : mounts) {
        if (isAtOrBelow(path, mount.mountPoint) &&
            (best == nullptr || mount.mountPoint.size() >= best->mountPoint.size())) {
            best = &mount;  // a later mount over the same point hides the earlier
        }
    }
    if (best == nullptr) {
        return {};
    }
    std::string rest = best->mountPoint == "/" ? path : path.substr(best->mountPoint.size());
    std::string inside = best->root == "/" ? rest : best->root + rest;
    if (inside.empty()) {
        inside = "/";
    }
    return {platform::volumeIdentity(best->major, best->minor), inside};
}

ThreadStores::ThreadStores(std::filesystem::path dataDir) : m_dataDir(std::move(dataDir)) {}

ThreadStores::~ThreadStores() {
    sqlite3_finalize(m_lastType);
    sqlite3_close_v2(m_changes);
    sqlite3_close_v2(m_manifest);
}

bool ThreadStores::OpenManifest() {
    if (m_manifestTried) {
        return m_manifest != nullptr;
    }
    m_manifestTried = true;
    if (m_dataDir.empty()) {
        return false;
    }
    // The copy the service switched to last ("manifestnumber": 0 the first, N "manifest.dat.N").
    const int number = ManifestNumberSetting();
    std::filesystem::path file = m_dataDir / "manifest.dat";
    if (number != 0) {
        file += "." + std::to_string(number);
    }
    m_manifest = OpenStoreReadOnly(file);
    if (m_manifest == nullptr) {
        return false;
    }
    sqlite3_stmt* names = nullptr;
    const char* sql =
        "SELECT filename FROM files WHERE EXISTS (SELECT NULL FROM patches WHERE "
        "file_id=files.rowid LIMIT 1)";
    if (sqlite3_prepare_v2(m_manifest, sql, -1, &names, nullptr) != SQLITE_OK) {
        sqlite3_finalize(names);
        return true;  // open, and nothing backed up
    }
    int rc;
    while ((rc = sqlite3_step(names)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(names, 0));
        if (text != nullptr) {
            m_liveNames.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(names, 0)));
        }
    }
    if (rc != SQLITE_DONE) {
        m_liveNames.clear();  // a half-read set would call backed-up files new
    }
    sqlite3_finalize(names);
    return true;
}

bool ThreadStores::HasBackedUpVersions(const std::string& path) {
    return OpenManifest() && m_liveNames.count(path) != 0;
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
    const std::filesystem::path dir = platform::serviceConfigDirOfService();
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
    return true;
}

bool ThreadStores::IsFileChanged(const std::string& path) {
    if (!OpenChanges()) {
        return false;
    }
    const auto [device, file] = VolumeLocationOf(m_mounts, path);
    if (device.empty()) {
        return false;
    }
    sqlite3_bind_text(m_lastType, 1, device.data(), static_cast<int>(device.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(m_lastType, 2, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
    bool changed = false;
    if (sqlite3_step(m_lastType) == SQLITE_ROW) {
        if (sqlite3_column_type(m_lastType, 0) == SQLITE_NULL) {
            changed = true;
        } else {
            const int type = sqlite3_column_int(m_lastType, 0);
            changed = type == 0 || type == 1 || type == 5;
        }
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
    auto fresh = std::make_shared<ThreadStores>(platform::serviceDataDirOfService());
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
