/*
 * Applies access modes to the installation's folders and stores, and walks registry keys
 * recursively to copy or delete them. SecureServiceInstallation settles the program folder first
 * and goes on to ShareServiceStores only if that worked. The latter takes its folders from a fixed
 * table and picks the files inside by name, so a file it does not know keeps its rights; a failed
 * share is logged and remembered while the work goes on. A registry copy stops at its first error
 * instead, and CopyKeyTree then calls DeleteKeyTree to undo a key it had just made.
 */
#include "service/app/access_rights.h"

#include <wx/log.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/admingroup.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/service.h"
#include "service/db/sqlite_manifest.h"

namespace brelloc::app {

namespace {

// The mode of a store's name, or of a journal beside it; 0 for any other name. The manifest's
// copies are stores the programs open.
unsigned SharedStoreMode(std::string name,
                         const std::vector<std::pair<std::string, unsigned>>& stores) {
    // Strips one suffix so that a journal gets the mode of its store: "changes.dat-journal" is
    // looked up as "changes.dat". The size test keeps a name that is nothing but a suffix from
    // becoming empty.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string end(suffix);
        if (name.size() > end.size() &&
            name.compare(name.size() - end.size(), end.size(), end) == 0) {
            name.resize(name.size() - end.size());
            break;
        }
    }
    // Copies are recognised by the form of their name, not from the list, so one is shared in
    // whichever of the two folders it lies.
    if (IsManifestCopyName(name)) {
        return platform::kSharedStoreMode;
    }
    for (const auto& [store, mode] : stores) {
        if (name == store) {
            return mode;
        }
    }
    return 0;
}

// The failure text is a format string with one %d for the error code, so a new caller must pass
// exactly that form.
bool secure(const std::string& path, const char* failure) {
    if (platform::secureFolder(path, 0755)) {
        return true;
    }
    wxLogError(failure, static_cast<int>(platform::GetLastError()));
    return false;
}

// Closes its handle at the end of the scope, so the early returns below need no clean-up. Code
// that closes the handle sooner must set it to null, or it would be closed twice.
struct Key {
    platform::HKEY handle = nullptr;
    ~Key() {
        if (handle) {
            platform::RegCloseKey(handle);
        }
    }
};

// Returns 0 or the first copy error, and leaves what it has already copied for the caller to undo.
// Both flags hold for the whole tree: without copyValues only the bare keys are made.
platform::LONG copyInto(platform::HKEY source, platform::HKEY destination, bool copySubkeys,
                        bool copyValues) {
    if (copyValues) {
        std::string name;
        platform::DWORD type = 0;
        for (platform::DWORD i = 0; platform::RegEnumValue(source, i, &name, &type) == 0; ++i) {
            std::string data;
            // Enumeration yields only the name and the type, so the data takes a second query by
            // name.
            platform::LONG r = platform::RegQueryValueEx(source, name, &type, &data);
            if (r == 0) {
                r = platform::RegSetValueEx(destination, name, type, data);
            }
            if (r != 0) {
                return r;
            }
        }
    }
    if (copySubkeys) {
        std::string name;
        for (platform::DWORD i = 0; platform::RegEnumKeyEx(source, i, &name) == 0; ++i) {
            Key from;
            Key to;
            platform::DWORD disposition = 0;
            platform::LONG r =
                platform::RegOpenKeyEx(source, name, 0, platform::KEY_READ, &from.handle);
            if (r == 0) {
                // A sub-key that is already there is opened, not refused, so copying onto an
                // existing tree merges the two.
                r = platform::RegCreateKeyEx(destination, name, 0, 0, platform::KEY_ALL_ACCESS,
                                             &to.handle, &disposition);
            }
            if (r == 0) {
                r = copyInto(from.handle, to.handle, true, copyValues);
            }
            if (r != 0) {
                return r;
            }
        }
    }
    return 0;
}

}  // namespace

bool SecureServiceInstallation() {
    const std::string program = platform::GetModuleFileNameW();
    if (program.empty()) {
        wxLogError("Unable to locate module directory: %d",
                   static_cast<int>(platform::GetLastError()));
        return false;
    }
    return secure(std::filesystem::path(program).parent_path().string(),
                  "Unable to set ACL on program directory: %d") &&
           ShareServiceStores();
}

bool ShareServiceStores() {
    namespace fs = std::filesystem;
    // Names count only within their own row: a conf.dat in the data folder is matched against the
    // data stores and left alone.
    const struct {
        fs::path folder;
        unsigned mode;
        const char* failure;
        std::vector<std::pair<std::string, unsigned>> stores;
    } places[] = {
        {platform::serviceConfigDir(),
         platform::kSharedOpenFolderMode,
         "Unable to apply new DACL to config: %d",
         {{"registry.db", platform::kSharedSettingsMode},
          {"registry.seq", platform::kSharedSettingsMode},
          {"conf.dat", platform::kSharedStoreMode}}},
        {platform::serviceDataDir(),
         platform::kSharedFolderMode,
         "Unable to apply new DACL to data: %d",
         {{"state.dat", platform::kSharedStoreMode},
          {"changes.dat", platform::kSharedStoreMode},
          {"backuptimehashes.dat", platform::kSharedStoreMode}}},
    };
    bool ok = true;
    for (const auto& place : places) {
        if (place.folder.empty() ||
            !platform::shareWithAdministrators(place.folder.string(), place.mode)) {
            wxLogError(place.failure, static_cast<int>(platform::GetLastError()));
            ok = false;
            // The files of a folder that could not be shared are not touched, but the next folder
            // still gets its turn.
            continue;
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(place.folder, ec)) {
            const std::string name = entry.path().filename().string();
            const unsigned mode = SharedStoreMode(name, place.stores);
            // Tests the entry itself, not what it points to: following a link could open up a file
            // that is meant to stay private. A skipped link does not count as a failure.
            if (mode == 0 || entry.is_symlink(ec)) {
                continue;
            }
            if (!platform::shareWithAdministrators(entry.path().string(), mode)) {
                wxLogError("Unable to share %s with the administrators: %d", entry.path().string(),
                           static_cast<int>(platform::GetLastError()));
                ok = false;
            }
        }
    }
    return ok;
}

platform::LONG CopyKeyTree(platform::HKEY sourceRoot, const std::string& sourceKey,
                           platform::HKEY destinationRoot, const std::string& destinationKey,
                           bool copySubkeys, bool copyValues, bool allowExisting) {
    // The source is opened before the destination is created, so a missing source leaves no empty
    // key behind.
    Key source;
    platform::LONG r =
        platform::RegOpenKeyEx(sourceRoot, sourceKey, 0, platform::KEY_READ, &source.handle);
    if (r != 0) {
        return r;
    }
    Key destination;
    platform::DWORD disposition = 0;
    r = platform::RegCreateKeyEx(destinationRoot, destinationKey, 0, 0, platform::KEY_ALL_ACCESS,
                                 &destination.handle, &disposition);
    if (r != 0) {
        return r;
    }
    // RegCreateKeyEx also succeeds on a key that exists, and only the disposition tells the cases
    // apart. It decides both whether to refuse and whether a failed copy may be deleted.
    const bool created = disposition == platform::REG_CREATED_NEW_KEY;
    if (!created && !allowExisting) {
        return platform::ERROR_ALREADY_EXISTS;
    }
    r = copyInto(source.handle, destination.handle, copySubkeys, copyValues);
    if (r != 0 && created) {
        // Only a key this call made is undone; an existing one keeps what it had.
        platform::RegCloseKey(destination.handle);
        destination.handle = nullptr;
        // The result of the clean-up is dropped, so the caller learns why the copy failed.
        DeleteKeyTree(destinationRoot, destinationKey);
    }
    return r;
}

platform::LONG DeleteKeyTree(platform::HKEY parent, const std::string& key) {
    Key handle;
    platform::LONG r =
        platform::RegOpenKeyEx(parent, key, 0, platform::KEY_ALL_ACCESS, &handle.handle);
    if (r != 0) {
        return r;
    }
    std::string name;
    // A deleted sub-key moves the later ones down, so the index advances only past one that stays.
    // With a, b and c, where b cannot go: index 0 deletes a, 0 fails on b, 1 deletes c, and 1
    // finds nothing more.
    platform::DWORD index = 0;
    while (platform::RegEnumKeyEx(handle.handle, index, &name) == 0) {
        // A sub-key that cannot go is passed over; the others are still deleted.
        if (DeleteKeyTree(handle.handle, name) != 0) {
            ++index;
        }
    }
    // Our own handle is closed before the key is deleted, and set to null so that the destructor
    // does not close it again.
    platform::RegCloseKey(handle.handle);
    handle.handle = nullptr;
    return platform::RegDeleteKey(parent, key);
}

}  // namespace brelloc::app
