/*
 * Carries the listed keys and values of the running system into a restored machine hive file.
 * MergeKeysNotToRestore loads the file, works out its control set, gathers the lists of both sides
 * into one set for SYSTEM and one for SOFTWARE, and hands each set to MergeKeys, which picks
 * ReplaceKey, MergeSubkeys or CopyValue by how a text ends. Source paths are used as listed, while
 * destination paths go through MapControlSet. Something missing on the running side counts as
 * success; a failed copy stops the merge and leaves the copies already made in place.
 */
#include "service/restore/registry_merge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/log.h>

#include "platform/crtstring.h"
#include "platform/errors.h"

namespace brelloc::restore {

namespace {

using platform::HKEY;

constexpr const char* kKeysNotToRestore = "Control\\BackupRestore\\KeysNotToRestore";
constexpr const char* kSoftwarePrefix = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";
constexpr const char* kCurrentControlSet = "CurrentControlSet";

// A key handle closed when it goes.
class MergeKey {
public:
    MergeKey() = default;
    // Two owners of one handle would close it twice.
    MergeKey(const MergeKey&) = delete;
    MergeKey& operator=(const MergeKey&) = delete;
    ~MergeKey() {
        if (m_key != nullptr) {
            platform::RegCloseKey(m_key);
        }
    }
    // For calls that fill in the handle. Use it on an object that holds none yet, because a handle
    // overwritten this way is not closed.
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }
    bool Open(HKEY parent, const std::string& path, platform::REGSAM sam) {
        return platform::RegOpenKeyEx(parent, path, 0, sam, &m_key) == platform::ERROR_SUCCESS;
    }
    bool Create(HKEY parent, const std::string& path) {
        return platform::RegCreateKeyEx(parent, path, 0, platform::REG_OPTION_BACKUP_RESTORE,
                                        platform::KEY_ALL_ACCESS, &m_key,
                                        nullptr) == platform::ERROR_SUCCESS;
    }

private:
    HKEY m_key = nullptr;
};

bool KeyExists(HKEY parent, const std::string& path) {
    MergeKey key;
    return key.Open(parent, path, platform::KEY_READ);
}

bool StartsWithAsciiNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && platform::_strnicmp(text.c_str(), prefix, n) == 0;
}

// Whether a listed text stays inside the hive key it is read against.
bool InsideTheHive(const std::string& text) {
    if (text.empty() || text.front() == '\\' || StartsWithAsciiNoCase(text, "HKEY_")) {
        return false;
    }
    std::size_t start = 0;
    // A trailing "\" (whole key) leaves no component after it.
    const std::size_t end = text.back() == '\\' ? text.size() - 1 : text.size();
    // The "<=" lets an empty last component be seen: for "A" followed by two backslashes, end is
    // 2, the second round starts at 2 and finds an empty part, so the text is refused. With one
    // backslash end is 1, and the loop stops after "A".
    while (start <= end) {
        std::size_t next = text.find('\\', start);
        if (next == std::string::npos || next > end) {
            next = end;
        }
        const std::string part = text.substr(start, next - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = next + 1;
    }
    return true;
}

// The number in a "start" value, when it has one.
bool ReadStart(HKEY parent, const std::string& path, std::uint64_t* start) {
    MergeKey key;
    if (!key.Open(parent, path, platform::KEY_READ)) {
        return false;
    }
    platform::DWORD type = 0;
    std::string data;
    // Type and length must agree; anything else counts as having no start number.
    if (platform::RegQueryValueEx(key.get(), "start", &type, &data) != platform::ERROR_SUCCESS ||
        !((type == platform::REG_DWORD && data.size() == 4) ||
          (type == platform::REG_QWORD && data.size() == 8))) {
        return false;
    }
    *start = 0;
    // The bytes are little-endian, so the loop runs from the last one down: 02 01 00 00 gives 0,
    // 0, 1 and then 0x102. The unsigned cast keeps bytes from 0x80 up from being sign-extended.
    for (std::size_t i = data.size(); i-- > 0;) {
        *start = (*start << 8) | static_cast<unsigned char>(data[i]);
    }
    return true;
}

// The destination key replaced by the source's tree; a missing source changes nothing.
bool ReplaceKey(HKEY destination, const std::string& destinationPath, HKEY source,
                const std::string& sourcePath) {
    MergeKey from;
    // Opened before anything is deleted, since after the delete it would be too late to leave the
    // destination as it was.
    if (!from.Open(source, sourcePath, platform::KEY_READ)) {
        return true;
    }
    // The old tree goes first because RegCopyTree adds to what is there: subkeys and values that
    // the source lacks would otherwise survive. Not finding the key just means there is nothing to
    // delete.
    const platform::LONG deleted = platform::RegDeleteTree(destination, destinationPath);
    if (deleted != platform::ERROR_SUCCESS && deleted != platform::ERROR_FILE_NOT_FOUND) {
        return false;
    }
    MergeKey to;
    platform::LONG rc = platform::RegCreateKeyEx(destination, destinationPath, 0,
                                                 platform::REG_OPTION_BACKUP_RESTORE,
                                                 platform::KEY_ALL_ACCESS, to.out(), nullptr);
    if (rc == platform::ERROR_SUCCESS) {
        rc = platform::RegCopyTree(from.get(), "", to.get());
    }
    if (rc != platform::ERROR_SUCCESS) {
        wxLogError("ReplaceKey: failed to copy %s to %s: %ld", sourcePath, destinationPath,
                   static_cast<long>(rc));
        return false;
    }
    return true;
}

// Handles a text ending in "\*", with that ending already removed from `parent`. It walks the
// source's subkeys, so a subkey found only in the destination is not touched.
bool MergeSubkeys(const std::string& parent, HKEY source, HKEY destination,
                  const std::string& controlSet) {
    // The names are collected in full and the enumerating handle closed before the first copy.
    std::vector<std::string> names;
    {
        MergeKey from;
        if (!from.Open(source, parent, platform::KEY_READ)) {
            return true;
        }
        std::string name;
        for (platform::DWORD i = 0;
             platform::RegEnumKeyEx(from.get(), i, &name) == platform::ERROR_SUCCESS; ++i) {
            names.push_back(name);
        }
    }
    // With "CurrentControlSet\Services" and "ControlSet002", subkey A is read from
    // "CurrentControlSet\Services\A" and written to "ControlSet002\Services\A".
    const std::string mapped = MapControlSet(parent, controlSet);
    for (const std::string& s : names) {
        const std::string from = parent + "\\" + s;
        const std::string to = mapped + "\\" + s;
        if (!KeyExists(destination, to)) {
            if (!ReplaceKey(destination, to, source, from)) {
                wxLogError("MergeKeys: failed key copy for %s", s);
                return false;
            }
            continue;
        }
        std::uint64_t sourceStart = 0;
        // Without a start number on the running side there is nothing to compare, so the restored
        // subkey stays.
        if (!ReadStart(source, from, &sourceStart)) {
            continue;
        }
        std::uint64_t restoredStart = 0;
        // A smaller number means an earlier start: 2 here against a restored 3 replaces the
        // subkey, while 3 against 2, or equal numbers, keep the restored one. A restored subkey
        // with no start number is replaced.
        if (ReadStart(destination, to, &restoredStart)) {
            if (sourceStart < restoredStart && !ReplaceKey(destination, to, source, from)) {
                wxLogError("MergeKeys: failed to replace subkey with < start: %s", s);
                return false;
            }
        } else if (!ReplaceKey(destination, to, source, from)) {
            wxLogError("MergeKeys: failed to replace subkey with start: %s", s);
            return false;
        }
    }
    return true;
}

bool CopyValue(const std::string& text, HKEY source, HKEY destination,
               const std::string& controlSet) {
    // The last backslash parts key path from value name: "Vendor\Setting" gives "Vendor" and
    // "Setting". A text without one names a value of the hive key itself.
    const std::size_t slash = text.rfind('\\');
    const std::string path = slash == std::string::npos ? std::string() : text.substr(0, slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    MergeKey from;
    platform::DWORD type = 0;
    std::string data;
    // The value is read before the destination key is created, so an absent value leaves no empty
    // key behind.
    if (!from.Open(source, path, platform::KEY_READ) ||
        platform::RegQueryValueEx(from.get(), name, &type, &data) != platform::ERROR_SUCCESS) {
        return true;
    }
    MergeKey to;
    if (!to.Create(destination, MapControlSet(path, controlSet)) ||
        platform::RegSetValueEx(to.get(), name, type, data) != platform::ERROR_SUCCESS) {
        wxLogError("MergeKeys: failed to copy value %s", text);
        return false;
    }
    return true;
}

}  // namespace

// Adds to both sets without clearing them, so calls for several lists accumulate, and a text found
// twice is kept once.
void ReadKeysNotToRestore(HKEY key, const std::string& path, KeyTexts& software, KeyTexts& system) {
    MergeKey list;
    if (!list.Open(key, path, platform::KEY_READ)) {
        return;
    }
    std::string name;
    for (platform::DWORD i = 0;
         platform::RegEnumValue(list.get(), i, &name, nullptr) == platform::ERROR_SUCCESS; ++i) {
        std::string data;
        if (platform::RegQueryValueEx(list.get(), name, nullptr, &data) !=
            platform::ERROR_SUCCESS) {
            continue;
        }
        // A list of texts, each ended by a NUL; an empty one ends the list.
        std::size_t start = 0;
        // For "A", NUL, "B", NUL, NUL the rounds take "A" from 0 and "B" from 2, then find an
        // empty text at 4 and stop. Data lacking its last NUL still yields its final text.
        while (start < data.size()) {
            std::size_t end = data.find('\0', start);
            if (end == std::string::npos) {
                end = data.size();
            }
            if (end == start) {
                break;
            }
            const std::string text = data.substr(start, end - start);
            if (StartsWithAsciiNoCase(text, kSoftwarePrefix)) {
                software.insert(text.substr(std::strlen(kSoftwarePrefix)));
            } else {
                // Texts naming other roots land here too; MergeKeys refuses them through
                // InsideTheHive.
                system.insert(text);
            }
            start = end + 1;
        }
    }
}

std::string MapControlSet(const std::string& key, const std::string& controlSet) {
    const std::size_t n = std::strlen(kCurrentControlSet);
    // The comparison ignores case, as registry names do. An empty `controlSet` means no mapping,
    // which is what the SOFTWARE merge passes.
    if (controlSet.empty() || !StartsWithAsciiNoCase(key, kCurrentControlSet)) {
        return key;
    }
    return controlSet + key.substr(n);
}

bool MergeKeys(const KeyTexts& set, HKEY source, HKEY destination, const std::string& controlSet) {
    for (const std::string& text : set) {
        // A refused text is skipped and does not fail the merge. This test also rules out the
        // empty text, which the back() call below depends on.
        if (!InsideTheHive(text)) {
            wxLogWarning("MergeKeys: refused key text %s: it names no key inside the hive", text);
            continue;
        }
        if (text.back() == '\\') {
            const std::string key = text.substr(0, text.size() - 1);
            if (!ReplaceKey(destination, MapControlSet(key, controlSet), source, key)) {
                wxLogError("MergeKeys: failed key replace for %s", key);
                return false;
            }
        } else if (text.size() >= 3 && text.compare(text.size() - 2, 2, "\\*") == 0) {
            // Removing the two characters leaves the parent key; the length test above ensures
            // that at least one character remains.
            if (!MergeSubkeys(text.substr(0, text.size() - 2), source, destination, controlSet)) {
                return false;
            }
        } else if (!CopyValue(text, source, destination, controlSet)) {
            return false;
        }
    }
    return true;
}

bool MergeKeysNotToRestore(const std::string& restoredHive) {
    // Declared before the other handles so that it is closed last, after those opened below it.
    MergeKey restored;
    const platform::LONG loaded =
        platform::RegLoadAppKey(restoredHive, restored.out(), platform::KEY_ALL_ACCESS);
    if (loaded != platform::ERROR_SUCCESS) {
        wxLogError("RestoreRegistry: Failed to load restored machine hive (%ld)",
                   static_cast<long>(loaded));
        return false;
    }
    std::string controlSet;
    MergeKey select;
    if (select.Open(restored.get(), "SYSTEM\\Select", platform::KEY_READ)) {
        platform::DWORD type = 0;
        std::string data;
        // Once the Select key exists, an unreadable number ends the merge: going on unmapped would
        // write the kept keys under "CurrentControlSet" rather than the set this hive names.
        if (platform::RegQueryValueEx(select.get(), "Current", &type, &data) !=
                platform::ERROR_SUCCESS ||
            type != platform::REG_DWORD || data.size() != 4) {
            wxLogError(
                "RestoreRegistry: failed to determine CurrentControlSet mapping in temporary "
                "SYSTEM hive");
            return false;
        }
        std::uint32_t current = 0;
        std::memcpy(&current, data.data(), 4);  // little-endian, as the registry stores it
        char name[32];
        // The number is padded to three digits, so 2 becomes "ControlSet002"; even ten digits fit
        // the buffer.
        std::snprintf(name, sizeof name, "ControlSet%03u", current);
        controlSet = name;
    }
    KeyTexts software;
    KeyTexts system;
    // Both lists are read before anything is merged, because the merge may itself replace keys in
    // the restored copy, the one holding its list included.
    ReadKeysNotToRestore(HKEY_LOCAL_MACHINE,
                         std::string("SYSTEM\\") + kCurrentControlSet + "\\" + kKeysNotToRestore,
                         software, system);
    ReadKeysNotToRestore(restored.get(),
                         "SYSTEM\\" + (controlSet.empty() ? kCurrentControlSet : controlSet) +
                             "\\" + kKeysNotToRestore,
                         software, system);
    // Each side's hive key; a live side without one has nothing to keep.
    const auto merge = [&](const char* hive, const KeyTexts& set, const std::string& sets) {
        MergeKey live;
        MergeKey copy;
        // Tested before Create, so a hive key with nothing to merge is not made in the restored
        // copy.
        if (set.empty() || !live.Open(HKEY_LOCAL_MACHINE, hive, platform::KEY_READ)) {
            return true;
        }
        return copy.Create(restored.get(), hive) && MergeKeys(set, live.get(), copy.get(), sets);
    };
    // SYSTEM goes first, and its failure leaves SOFTWARE unmerged.
    if (!merge("SYSTEM", system, controlSet) || !merge("SOFTWARE", software, std::string())) {
        wxLogError("RestoreRegistry: failed to merge keys");
        return false;
    }
    return true;
}

}  // namespace brelloc::restore
