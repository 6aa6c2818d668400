// The stores the overlays read, one read-only handle of each per thread of the host: the
// manifest copy (which files have backed-up versions), the change log "changes.dat" (which
// changed since) and the configuration "conf.dat" (which files are selected). Opened on a thread's
// first question, never created or written; a thread that ends closes its own, and the module's
// last release drops every thread's.
//
// Thread safety: a ThreadStores belongs to the thread that GetThreadStores gave it to; the
// functions below may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/volumes.h"
#include "service/selection/backup_set.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Shell {

class ThreadStores {
public:
    explicit ThreadStores(std::filesystem::path dataDir);
    ~ThreadStores();
    ThreadStores(const ThreadStores&) = delete;
    ThreadStores& operator=(const ThreadStores&) = delete;

    // Whether `path` has a version in the manifest's patches; false when the manifest cannot
    // be read. Looked up by the manifest's key on each call: a thread keeps no copy of the
    // names, and sees what the service wrote last.
    bool HasBackedUpVersions(const std::string& path);
    // Whether the newest logged operation of `path` leaves it changed since its backup (a
    // whole rewrite, a creation, a rename target, or an unknown type); false when the log has
    // none or cannot be read.
    bool IsFileChanged(const std::string& path);
    // OverlaysDisabled, read once per handle: the marks are asked for every item shown.
    bool OverlaysOff();
    // Whether some file below `folder` has a version in the manifest's patches.
    bool HasFilesBelow(const std::string& folder);
    // Whether the backup takes `path`: it is not excluded by default, its exclusions do not
    // name it, no selected set that excludes files contains it, and the configuration's
    // file-system selection takes it (its own entry marked or recursive, or the nearest
    // recorded folder above it recursive) or a selected set does (its folders and rules);
    // false when conf.dat cannot be read. The process shares one copy of it
    // (shell/shared_configuration.h), loaded again shortly after the configuration changes.
    bool IsSelected(const std::string& path);

    // The overlays' reads: HasBackedUpVersions and IsFileChanged, but the questions of the
    // three kinds (OverlayKind) about one path in a row share one read of each store; a kind
    // that asks again about the same path reads afresh.
    bool MarkBackedUp(const std::string& path, int kind);
    bool MarkChanged(const std::string& path, int kind);

private:
    bool OpenManifest();
    void CloseManifest();
    // 1 yes, 0 no, -1 the store was busy or failed.
    int LookUpBackedUp(const std::string& path);
    int LookUpChanged(const std::string& path);
    void BeginRound(const std::string& path);
    void KeepAnswers();
    bool OpenChanges();

    std::filesystem::path m_dataDir;
    sqlite3* m_manifest = nullptr;
    sqlite3_stmt* m_hasVersions = nullptr;
    bool m_manifestTried = false;
    int m_manifestNumber = 0;               // the copy open now
    std::uint64_t m_manifestCheckedAt = 0;  // tick of the last look at the setting
    struct MarkRound {
        std::string path;
        unsigned kinds = 0;               // bit per kind asked in this round
        int backedUp = -1, changed = -1;  // -1 not read yet
    } m_round;
    // Earlier rounds' answers by path, while the two stores' change counters stay as read.
    struct Answers {
        std::int8_t backedUp = -1, changed = -1;
    };
    std::unordered_map<std::string, Answers> m_answers;
    std::int64_t m_answersManifest = -3, m_answersChanges = -3;
    sqlite3* m_changes = nullptr;
    sqlite3_stmt* m_lastType = nullptr;
    bool m_changesTried = false;
    std::vector<platform::MountEntry> m_mounts;
    std::vector<std::string> m_mountIds;  // each mount's volume identity, empty until asked
    int m_overlaysOff = -1;               // -1 not read yet
};

// A stored "filesystem" state as selection flags: the legacy small states mapped, the rest
// as they are (0x20 marked, 0x100 recursive).
std::uint32_t SelectionFlagsOfState(std::int64_t state);

// (volume identity, path inside the volume) of an absolute path, by the longest mount point
// that holds it component by component; two empty texts when none does.
std::pair<std::string, std::string> VolumeLocationOf(
    const std::vector<platform::MountEntry>& mounts, const std::string& path);
// The mount point of the volume that holds an absolute path, ending with "/" (the path a
// free-space question takes); empty when no mount holds it.
std::string MountPointOf(const std::vector<platform::MountEntry>& mounts, const std::string& path);

// Each path's state in the configuration's file-system selection (0 when it has none, or the
// configuration cannot be read): conf.dat opened read-only for this call, nothing created.
std::vector<int> ReadSelectionStates(const std::vector<std::string>& paths);

// The "manifestnumber" state setting, its settings made on the first call; released by
// ReleaseStoreSettings when the module detaches.
int ManifestNumberSetting();
// The options "disableshelliconoverlays2" and "disableshellcontextmenu" (the user's value
// first): no marks, no menu.
bool OverlaysDisabled();
bool ContextMenuDisabled();
// Whether the calling user may restore here: always unless the account signs on through a
// directory, then as the service answers (ServiceMauAnswer, waiting up to `wait` for a first
// answer; without one, yes: the service checks each restore again). The settings are made on
// the first call.
bool CurrentUserMayRestore(std::chrono::milliseconds wait);
// The wait of a caller that may block for the service's first answer (not a file manager's
// thread).
inline constexpr std::chrono::seconds kMauAnswerWait{5};
void ReleaseStoreSettings();

// The calling thread's stores, opened on its first call; null while the module is not serving
// (no holder in full mode). The caller's reference keeps them alive across a release of all.
std::shared_ptr<ThreadStores> GetThreadStores();
// Serving starts (the holder's creation in full mode) or stops (its last release: every
// thread's stores are dropped, and a thread asking again later opens new ones).
void SetThreadStoresServing(bool serving);

}  // namespace Shell
