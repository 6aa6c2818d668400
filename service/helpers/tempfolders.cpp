/*
 * Picks folders for temporary files and hands out unused names in them. GetTempDirectories works
 * the list out from the options, falling back to the system folder, and InitTempDirectories stores
 * it as the process-wide list. ChooseTempDirectory draws from that list or from one the caller
 * passes, filtering by volume and free space and rotating with a shared counter. The stored list
 * is immutable and replaced as a whole, so a reader goes on using the one it fetched while another
 * thread stores a new one.
 */
#include "service/helpers/tempfolders.h"

#include <wx/arrstr.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/locations.h"
#include "service/helpers/filesystem.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/wxregkey.h"
#include "veltan/config.h"
#include "veltan/streams/temp.h"

namespace {

using List = std::vector<TempDirectory>;

// Guards the g_list pointer only; the list behind it is const and needs no lock once fetched.
std::mutex g_listMutex;
std::shared_ptr<const List> g_list = std::make_shared<const List>();
std::atomic<std::uint32_t> g_counter{0};

std::shared_ptr<const List> CurrentList() {
    std::lock_guard lock(g_listMutex);
    return g_list;
}

void StoreList(List list) {
    // The new list is built before the lock is taken, so readers wait only for the pointer to be
    // swapped.
    auto shared = std::make_shared<const List>(std::move(list));
    std::lock_guard lock(g_listMutex);
    g_list = std::move(shared);
}

wxString WithSlash(const wxString& path) {
    return path.EndsWith("/") ? path : path + "/";
}

bool IsFolder(const wxString& path) {
    const platform::DWORD attributes = platform::GetFileAttributesA(PathBytes(path));
    return attributes != platform::INVALID_FILE_ATTRIBUTES &&
           (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Locate(const wxString& folder, wxString* device, wxString* mountRoot) {
    std::string point, number;
    if (!platform::volumeOfPath(PathBytes(folder), &point, &number))
        return false;
    *device = wxString::FromUTF8(number);
    *mountRoot = wxString::FromUTF8(point);
    return true;
}

bool HasDevice(const List& list, const wxString& device) {
    for (const auto& entry : list)
        if (entry.device == device)
            return true;
    return false;
}

wxString OptionsKeyPath() {
    return GetMachineRootKeyPath() + "\\options";
}

// A name in the folder is free when nothing, not even a dangling link, has it.
bool NameIsFree(const std::string& name, platform::DWORD* error) {
    if (platform::GetFileAttributesA(name) != platform::INVALID_FILE_ATTRIBUTES)
        return false;
    *error = platform::GetLastError();
    // The error is saved before this second probe, which may replace it; ChooseTempDirectory needs
    // the first one to tell a missing folder from a missing file.
    std::int64_t size = 0;
    return !platform::getFileSizeA(name, &size, false);
}

}  // namespace

wxString GetSystemTempDirectory() {
    const auto data = platform::serviceDataDir();
    if (data.empty())
        return wxString();
    wxString folder = wxString::FromUTF8(data.string());
    if (LongMkDir(folder) != 0)
        return wxString();
    // Joined without a slash, so folder must end with one by the time LongMkDir has returned.
    const wxString temp = folder + "temp";
    if (!platform::ensureOwnedFolder(PathBytes(temp), 0700))
        return wxString();
    return temp + "/";
}

std::vector<TempDirectory> GetTempDirectories() {
    const wxString system = GetSystemTempDirectory();
    if (system.empty())
        wxLogError("Invalid System TempDir:(%s).",
                   wxString::FromUTF8((platform::serviceDataDir() / "temp").string()));
    // The temporary-file stream has a folder of its own: a file it cannot make there is the
    // configuration's fault, which the log names.
    try {
        Veltan::TempStream probe("", true);
        probe.close();
    } catch (...) {
        Veltan::ConfigVarBase::ptr folder = Veltan::Config::lookupByName("veltan.tempdir");
        // A blank setting names no folder to blame, so nothing is logged for it. In both cases the
        // search for folders goes on.
        const std::string value = folder ? folder->toString() : std::string();
        if (!value.empty())
            wxLogError("Invalid value defined for RegKey \"veltan.tempdir\":(%s)",
                       wxString::FromUTF8(value));
    }
    List result;
    // Silences the registry reads below. It has to come after the two error messages above, which
    // would otherwise be lost.
    wxLogNull quiet;
    wxRegKey options(OptionsKeyPath());
    wxArrayString entries;
    if (options.Exists() && options.GetValueType("tempdir") == wxRegKey::Type_Multi_String &&
        options.QueryValue("tempdir", entries)) {
        for (const auto& entry : entries) {
            TempDirectory candidate{entry, wxString(), wxString()};
            // An entry is dropped when it is not a folder, its volume cannot be named, or an
            // earlier entry is on the same volume. With two folders on 8:1 and one on 8:2, the
            // first and third remain.
            if (!IsFolder(entry) || !Locate(entry, &candidate.device, &candidate.mountRoot) ||
                candidate.device.empty() || HasDevice(result, candidate.device))
                continue;
            result.push_back(candidate);
        }
        // When no entry qualifies, the search goes on to the single text and then to the system
        // folder.
        if (!result.empty())
            return result;
    }
    wxString single;
    if (options.Exists() && options.QueryValue("tempdir", single, true) && !single.empty() &&
        IsFolder(single))
        return {TempDirectory{single, wxString(), wxString()}};
    if (system.empty())
        return {};
    return {TempDirectory{system, wxString(), wxString()}};
}

void InitTempDirectories() {
    List list = GetTempDirectories();
    wxLogMessage("Temp Dirs include:");
    for (auto& entry : list) {
        // ChooseTempDirectory appends the file name directly to the path, so the slash must be
        // there before the list is stored.
        entry.path = WithSlash(entry.path);
        wxLogMessage("\t%s", entry.path);
    }
    StoreList(std::move(list));
}

std::vector<TempDirectory> BuildTempDirectoryList(const std::map<wxString, wxString>& folders) {
    List result;
    // The map is walked in key order, so of several folders on one volume the one that sorts first
    // is kept. The recorded mount root is the caller's value, not the one Locate finds, and paths
    // are kept as given, without an added slash.
    for (const auto& [folder, mountRoot] : folders) {
        wxString device, unusedRoot;
        if (!IsFolder(folder) || !Locate(folder, &device, &unusedRoot) || device.empty() ||
            HasDevice(result, device))
            continue;
        result.push_back(TempDirectory{folder, device, mountRoot});
    }
    return result;
}

std::vector<TempDirectory> GetTempDirectoryList() {
    return *CurrentList();
}

wxString GetFirstTempDirectory() {
    const auto list = CurrentList();
    return list->empty() ? wxString() : list->front().path;
}

wxString ChooseTempDirectory(const wxString& avoidDevice, std::uint64_t bytesNeeded,
                             const std::vector<TempDirectory>* list, wxString* mountRoot) {
    // Holding this pointer for the whole call keeps `given` valid even after StoreList has
    // replaced the process-wide list.
    const auto processList = CurrentList();
    const List& given = list != nullptr ? *list : *processList;
    const std::int64_t extra = bytesNeeded == kNoSpaceCheck ? 0 : OptionsSettings::GetTempExtra();
    List candidates;
    for (const auto& entry : given) {
        if (!avoidDevice.empty() && entry.device == avoidDevice)
            continue;
        std::uint64_t available = 0;
        // A folder whose free space cannot be read stays a candidate. The arithmetic is signed so
        // that a reserve larger than the free space goes negative instead of wrapping: with 10
        // free and a reserve of 4, a need of 6 passes and 7 does not; with 3 free, even 0 fails.
        if (bytesNeeded != kNoSpaceCheck &&
            platform::GetDiskFreeSpaceExA(PathBytes(entry.path), &available) &&
            static_cast<std::int64_t>(available) - extra < static_cast<std::int64_t>(bytesNeeded))
            continue;
        candidates.push_back(entry);
    }
    if (candidates.empty()) {
        // Avoiding a volume is a preference, so the search runs once more without it. The empty
        // device ends the recursion.
        if (!avoidDevice.empty())
            return ChooseTempDirectory(wxString(), bytesNeeded, list, mountRoot);
        return wxString();
    }
    const wxString code = wxString::FromUTF8(platform::productCodeName());
    while (true) {
        // All callers share the counter, so successive numbers walk the candidates in turn: with
        // two folders, 5 picks index 1 and 6 picks index 0. Numbers may come round again after the
        // reset, which the check for a free name covers.
        std::uint32_t n = ++g_counter;
        if (n == 0x6FFFFFFF)
            g_counter = 0;
        const TempDirectory& chosen = candidates[n % candidates.size()];
        const wxString name = wxString::Format("%s%s_%u", chosen.path, code, n);
        if (mountRoot != nullptr)
            *mountRoot = chosen.mountRoot;
        platform::DWORD error = 0;
        if (!NameIsFree(PathBytes(name), &error))
            continue;
        // Only a missing path counts as the folder being gone; with any other error the name is
        // returned.
        if (error != platform::ERROR_PATH_NOT_FOUND)
            return name;
        wxLogError("Cannot access temp dir %s - removing from consideration (%d)", chosen.path,
                   static_cast<int>(error));
        // Built from the full list rather than the candidates, so folders passed over only for
        // space or volume are kept for later calls.
        List remaining;
        for (const auto& entry : given)
            if (entry.path != chosen.path)
                remaining.push_back(entry);
        if (remaining.empty())
            return wxString();
        // Only the process-wide list is updated for later calls; a caller's own list is narrowed
        // just for this retry.
        if (list == nullptr) {
            StoreList(remaining);
            return ChooseTempDirectory(wxString(), bytesNeeded, nullptr, mountRoot);
        }
        return ChooseTempDirectory(wxString(), bytesNeeded, &remaining, mountRoot);
    }
}

wxString GetPublicTempDirectory() {
    wxLogNull quiet;
    wxRegKey options(OptionsKeyPath());
    wxString stored;
    if (options.Exists() && options.QueryValue("publictempdir", stored, true) && !stored.empty() &&
        IsFolder(stored))
        return WithSlash(stored);
    const auto data = platform::serviceDataDir();
    if (!data.empty()) {
        wxString folder = wxString::FromUTF8(data.string());
        const wxString pub = WithSlash(folder) + "public-temp";
        // The sticky bit in 01777 lets every user create files while keeping users from deleting
        // each other's.
        if (LongMkDir(folder) == 0 && platform::ensureOwnedFolder(PathBytes(pub), 01777)) {
            // Recording the folder lets later calls return it from the first branch. If the key
            // cannot be created, the folder is still returned.
            if (options.Create())
                options.SetValue("publictempdir", pub + "/");
            return pub + "/";
        }
    }
    return GetFirstTempDirectory();
}

void CleanPreparedFiles() {
    const wxString pattern = wxString::FromUTF8(platform::productCodeName()) + "_*";
    for (const auto& entry : *CurrentList()) {
        std::vector<platform::FolderEntry> names;
        if (!platform::listFolder(PathBytes(entry.path), &names)) {
            wxLogError("Unable to open temp directory to clean out prepared files");
            return;
        }
        for (const auto& name : names) {
            // The name goes through PathFromBytes and back through PathBytes, so a name that is
            // not UTF-8 can still be matched and deleted.
            const wxString text = PathFromBytes(name.name);
            if (!name.isFolder && wxMatchWild(pattern, text))
                platform::DeleteFileA(PathBytes(WithSlash(entry.path) + text));
        }
    }
}
