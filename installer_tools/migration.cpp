// CopyOldBrellocRegistry and DemandStartDisabledServices: settings of an earlier brand carried
// over, and the system's services left as their administrator set them.
#include <array>
#include <cstring>

#include "installer_tools/setup_actions.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace brelloc::setup {

namespace {

using platform::HKEY;
using platform::LONG;

constexpr LONG kOk = 0;
constexpr LONG kNoMoreItems = static_cast<LONG>(platform::ERROR_NO_MORE_ITEMS);
constexpr LONG kFileNotFound = static_cast<LONG>(platform::ERROR_FILE_NOT_FOUND);
constexpr LONG kPathNotFound = static_cast<LONG>(platform::ERROR_PATH_NOT_FOUND);

// Values that belong to one installation and never move to another brand (exact names).
constexpr std::array<const char*, 5> kSkippedValues = {"LocalBackupWorkQueueFile", "AppVersion",
                                                       "partnername", "adminemail", "adminname"};

// Compares the whole name, case included: "AppVersion" is skipped, "APPVERSION" is copied.
// copyRegistryTree asks this at each depth, so a listed name is left out of sub-keys too.
bool isSkipped(const std::string& name) {
    for (const char* skipped : kSkippedValues) {
        if (name == skipped)
            return true;
    }
    return false;
}

// Closes the key on every way out, early returns included; a key that was never opened stays null
// and is left alone. Don't copy one: both copies would close the same handle.
struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key != nullptr)
            platform::RegCloseKey(key);
    }
};

// Copies `source` with its values (whatever their size) and sub-keys to parent\name. Keys are
// read with the rights the installer has: a key it may not read fails the copy, and its
// permissions are left as they are.
LONG copyRegistryTree(HKEY source, HKEY parent, const std::string& name, MSIHANDLE session) {
    // Stays open until the return, because the recursive calls below create their keys under it.
    KeyCloser destination;
    DWORD disposition = 0;
    // Opens the key if it already exists, so the copy merges into it: values of the same name are
    // overwritten, others stay. A later failure leaves in place what was copied so far.
    LONG result = platform::RegCreateKeyEx(parent, name, 0, platform::REG_OPTION_NON_VOLATILE,
                                           platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY,
                                           &destination.key, &disposition);
    if (result != kOk)
        return result;
    // The index counts the source's values, which this loop doesn't change, so a skipped value
    // uses up its index like a copied one. The normal end is ERROR_NO_MORE_ITEMS; other errors
    // fail the copy.
    for (DWORD index = 0;; ++index) {
        std::string value;
        DWORD type = 0;
        result = platform::RegEnumValue(source, index, &value, &type);
        if (result == kNoMoreItems)
            break;
        if (result != kOk)
            return result;
        logMessage(session, formatText("CopyOldBrellocRegistry: Reading %s", value.c_str()));
        if (isSkipped(value)) {
            logMessage(session, formatText("CopyOldBrellocRegistry: Skipping %s", value.c_str()));
            continue;
        }
        // Type and bytes go over untouched, so data holding zero bytes, such as the REG_MULTI_SZ
        // "a\0b\0\0", keeps its full length.
        std::string data;
        result = platform::RegQueryValueEx(source, value, &type, &data);
        if (result == kOk)
            result = platform::RegSetValueEx(destination.key, value, type, data);
        if (result != kOk)
            return result;
        logMessage(session, formatText("CopyOldBrellocRegistry: Copying %s to subkey %s",
                                       value.c_str(), name.c_str()));
    }
    for (DWORD index = 0;; ++index) {
        std::string subKey;
        result = platform::RegEnumKeyEx(source, index, &subKey);
        if (result == kNoMoreItems)
            break;
        if (result != kOk)
            return result;
        // Declared inside the loop so that each sub-key is closed before the next is opened.
        KeyCloser child;
        result = platform::RegOpenKeyEx(source, subKey, 0,
                                        platform::KEY_READ | platform::KEY_WOW64_64KEY, &child.key);
        if (result != kOk) {
            logMessage(session,
                       formatText("CopyOldBrellocRegistry: Can't open sub key: %s, error = %d",
                                  subKey.c_str(), static_cast<int>(result)));
            return result;
        }
        // The new key becomes the parent one level down: for OldBrand\state\deeper, the first call
        // creates NewBrand, the second creates state under it, the third creates deeper under
        // that.
        result = copyRegistryTree(child.key, destination.key, subKey, session);
        if (result != kOk)
            return result;
    }
    return kOk;
}

// One hive: true when the old brand's key was copied or is not there.
bool copyHive(MSIHANDLE session, HKEY root, const char* hive, const std::string& oldPath,
              const std::string& newPath) {
    KeyCloser old;
    LONG result = platform::RegOpenKeyEx(root, "SOFTWARE\\" + oldPath, 0,
                                         platform::KEY_READ | platform::KEY_WOW64_64KEY, &old.key);
    // A missing key and a missing parent have separate codes. Both count as success, since the old
    // settings may be in one hive only.
    if (result == kFileNotFound || result == kPathNotFound) {
        logMessage(
            session,
            formatText("CopyOldBrellocRegistry: No old registry key in %s: nothing to copy", hive));
        return true;
    }
    if (result != kOk) {
        logMessage(session,
                   formatText("CopyOldBrellocRegistry: Couldn't open old registry key in %s: %d",
                              hive, static_cast<int>(result)));
        return false;
    }
    KeyCloser software;
    DWORD disposition = 0;
    result = platform::RegCreateKeyEx(root, "SOFTWARE", 0, platform::REG_OPTION_NON_VOLATILE,
                                      platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY,
                                      &software.key, &disposition);
    if (result != kOk) {
        logMessage(session, formatText("CopyOldBrellocRegistry: Couldn't open %s\\SOFTWARE key: %d",
                                       hive, static_cast<int>(result)));
        return false;
    }
    // newPath takes the place of the old key's name, so SOFTWARE\OldBrand becomes
    // SOFTWARE\NewBrand. The error code is dropped here, and the message names just the hive.
    if (copyRegistryTree(old.key, software.key, newPath, session) != kOk) {
        logMessage(session,
                   formatText("CopyOldBrellocRegistry: something wrong happened when copying %s "
                              "registry.",
                              hive));
        return false;
    }
    return true;
}

}  // namespace

// Both names are read before a key is touched, so a missing one fails with the registry unchanged.
DWORD CopyOldBrellocRegistry(MSIHANDLE session) {
    std::string newPath;
    std::string oldPath;
    if (!readProperty(session, "REGPATH", &newPath)) {
        logMessage(session, "CopyOldBrellocRegistry: REGPATH is not set");
        return kActionFailed;
    }
    if (!readProperty(session, "OLDBRANDREGPATH", &oldPath)) {
        logMessage(session, "CopyOldBrellocRegistry: OLDBRANDREGPATH is not set.");
        return kActionFailed;
    }
    // HKLM goes first, and a failure there skips HKCU. If HKCU fails, the action fails though the
    // HKLM copy stays in place.
    if (!copyHive(session, HKEY_LOCAL_MACHINE, "HKLM", oldPath, newPath) ||
        !copyHive(session, HKEY_CURRENT_USER, "HKCU", oldPath, newPath))
        return kActionFailed;
    return kActionSucceeded;
}

// Reports success, so a package that calls the action isn't stopped by it.
DWORD DemandStartDisabledServices(MSIHANDLE session) {
    // The services this once made startable are the system's: a start type an administrator
    // chose stays as it is.
    logMessage(session,
               "DemandStartDisabledServices: nothing to do: the system's services keep the start "
               "types their administrator chose");
    return kActionSucceeded;
}

}  // namespace brelloc::setup
