// ProcessConfigData, ClearInnoSetupDriverRef, SetStartMenuAttributes, the temporary folders'
// actions and SetProperties.
#include <array>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "installer_tools/setup_actions.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/locations.h"
#include "platform/registry.h"

namespace brelloc::setup {

namespace fs = std::filesystem;

namespace {

using platform::HKEY;
using platform::LONG;

// Closes the key on every way out of a function, the early returns included. The key stays null
// until an open fills it in, and a null key is not closed.
struct OpenKey {
    HKEY key = nullptr;
    ~OpenKey() {
        if (key != nullptr)
            platform::RegCloseKey(key);
    }
};

// How a listed path goes at purge: a folder with everything in it, or only when empty (as the
// system removes a folder marked for deletion at restart).
constexpr char kWholeTree = 'T';
constexpr char kWhenEmpty = 'E';

// Writes the list that processPendingDeletions later works through: one path a line, as its
// letter, a space and the path, such as "E /some/folder". Nothing is deleted here. The reader goes
// from top to bottom, so what a folder holds must be marked before the folder itself.
class DeletionList {
public:
    DeletionList() {
        const fs::path list = pendingDeletionList();
        std::error_code error;
        // The error is not looked at: if the folder could not be made, the open below fails and
        // good() tells it.
        fs::create_directories(list.parent_path(), error);
        // Appending keeps the entries of an earlier run that have not been processed yet.
        out_.open(list, std::ios::app);
    }
    // The list is read line by line, so a path with a line break would come back as two wrong
    // paths; such a path is left out.
    void mark(const fs::path& path, char how) {
        if (path.native().find('\n') == std::string::npos)
            out_ << how << ' ' << path.native() << '\n';
    }
    // Every entry of `folder` ("." and ".." aside), without descending: a "backup" folder goes
    // only when it is empty, as the copies kept in it must stay.
    void markEntries(const fs::path& folder) {
        // A folder that is missing or cannot be listed adds no entries.
        std::vector<platform::FolderEntry> entries;
        if (!platform::listFolder(folder.string(), &entries))
            return;
        for (const auto& entry : entries)
            mark(folder / entry.name, entry.name == "backup" ? kWhenEmpty : kWholeTree);
    }
    bool good() const { return out_.good(); }

private:
    std::ofstream out_;
};

// Copies what `folder` holds (its "backup" folder aside) into folder/backup, folders with their
// content; links are copied as links, never followed.
void copyFilesToBackupFolder(MSIHANDLE session, const fs::path& folder) {
    const fs::path backup = folder / "backup";
    std::error_code error;
    fs::create_directory(backup, error);
    std::vector<platform::FolderEntry> entries;
    if (!platform::listFolder(folder.string(), &entries))
        return;
    for (const auto& entry : entries) {
        // Copying "backup" into itself would nest the copies one level deeper.
        if (entry.name == "backup")
            continue;
        fs::copy(folder / entry.name, backup / entry.name,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                     fs::copy_options::copy_symlinks,
                 error);
        // A failed entry is logged and the loop goes on, so one unreadable file does not cost the
        // copies of the others.
        if (error)
            logMessage(session, formatText("ProcessConfigData: Couldn't copy %s: %s",
                                           (folder / entry.name).c_str(), error.message().c_str()));
    }
}

// Splits a REG_MULTI_SZ value: strings each ended by a null, the list ended by an empty one.
// "a\0b\0\0" gives "a" and "b" and stops at the empty string at offset 4. Data that ends without
// its last null still yields its last string.
std::vector<std::string> splitMultiString(const std::string& data) {
    std::vector<std::string> strings;
    size_t start = 0;
    while (start < data.size()) {
        const size_t end = data.find('\0', start);
        const std::string item = data.substr(start, end == std::string::npos ? end : end - start);
        if (item.empty())
            break;
        strings.push_back(item);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return strings;
}

// The whole of a deferred action's "CustomActionData", whatever its length: the first read
// learns the length. False when the property is missing.
bool readCustomActionData(MSIHANDLE session, std::string* text) {
    DWORD size = 0;
    std::string ignored;
    // An empty property counts as missing too, since its length is 0.
    if (platform::MsiGetPropertyW(session, "CustomActionData", nullptr, &size) !=
            platform::ERROR_MORE_DATA ||
        size == 0)
        return false;
    // The length learned leaves out the terminating null, while the size passed in must have room
    // for it.
    size += 1;
    return platform::MsiGetPropertyW(session, "CustomActionData", text, &size) ==
           platform::ERROR_SUCCESS;
}

// Undoes the joining in SchedRemoveTempDirectories, which puts a bar after each folder. For "a|b|"
// the last round starts at offset 4, the very end, finds an empty part and drops it.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('|', start);
        const std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        if (!part.empty())
            parts.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

// The list lies beside the data folder, not in it, so that folder can be emptied and removed while
// the list is still being read. The result is empty when the data folder has no name.
std::string pendingDeletionList() {
    const fs::path data = platform::serviceDataDir();
    return data.empty()
               ? std::string()
               : (data.parent_path() / (platform::productCodeName() + ".pending-deletions"))
                     .string();
}

// Deletes what DeletionList wrote down, in the order of the lines, and returns how many listed
// paths are still there. Without a list the loop never runs and the result is 0.
size_t processPendingDeletions() {
    const std::string listPath = pendingDeletionList();
    std::ifstream in(listPath);
    std::string line;
    size_t remaining = 0;
    while (std::getline(in, line)) {
        // A usable line has at least three characters: the letter, the space and one character of
        // path.
        if (line.size() < 3 || line[1] != ' ')
            continue;
        const std::string path = line.substr(2);
        std::error_code error;
        // The link itself is examined, not its target, so a dangling link is still found and
        // removed. A path already gone is skipped, which makes a path listed twice harmless.
        const auto status = fs::symlink_status(path, error);
        if (error || !fs::exists(status))
            continue;
        // Removal never follows a link: a link goes itself, a folder's walk enters none.
        if (status.type() == fs::file_type::directory && line[0] == kWholeTree)
            platform::removeFolderTree(path, {});
        else
            fs::remove(path, error);  // a folder only when empty
        // The file system is asked again whatever the removal reported. When copies were kept, a
        // "backup" folder with files in it stays, and so does the folder around it: both count.
        if (fs::exists(fs::symlink_status(path, error)))
            ++remaining;
    }
    in.close();
    std::error_code error;
    // The list goes even when paths remain, so a second call has nothing to do.
    fs::remove(listPath, error);
    return remaining;
}

// Decides what happens to the configuration and data at removal, but deletes nothing itself: it
// may copy files into the backup folders, then writes the list for processPendingDeletions. The
// property holds up to four fields parted by bars: "#1" in the first asks the user, the second
// names a further folder to remove once empty, the fourth is the question.
DWORD ProcessConfigData(MSIHANDLE session) {
    std::string data;
    if (!readProperty(session, "CustomActionData", &data, 1024)) {
        logMessage(session, "ProcessConfigData: Missing CustomActionData");
        return kActionFailed;
    }
    std::array<std::string, 4> fields;
    size_t start = 0;
    for (size_t field = 0; field < fields.size(); ++field) {
        // The last field takes the whole rest, so the question may contain bars:
        // "#1|/a|x|Keep|copy?" leaves "Keep|copy?" in fields[3]. With fewer bars the remaining
        // fields stay empty.
        const size_t end = field + 1 < fields.size() ? data.find('|', start) : std::string::npos;
        fields[field] = data.substr(start, end == std::string::npos ? end : end - start);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // No is the default: unless the question is asked and answered with yes, no copies are made.
    int answer = platform::IDNO;
    if (fields[0] == "#1") {
        const MSIHANDLE record = platform::MsiCreateRecord(1);
        // Field 0 of an installer record holds the message text.
        platform::MsiRecordSetStringW(record, 0, fields[3]);
        answer = platform::MsiProcessMessage(
            session, platform::INSTALLMESSAGE_USER | platform::MB_YESNO | platform::MB_ICONQUESTION,
            record);
        platform::MsiCloseHandle(record);
        // Zero means that nobody handled the message, as in an installation without a user
        // interface; it counts as no.
        if (answer == 0)
            answer = platform::IDNO;
    }
    // The configuration and data folders are the service's own places on this system.
    const fs::path config = platform::serviceConfigDir();
    const fs::path dataFolder = platform::serviceDataDir();
    // An empty path joined with "backup" would be a relative one, and the list would then name
    // entries of the current directory. So this stops before a list is opened.
    if (config.empty() || dataFolder.empty()) {
        logMessage(session, "ProcessConfigData: the service's folders cannot be named");
        return kActionFailed;
    }
    DeletionList list;
    if (answer == platform::IDYES) {
        copyFilesToBackupFolder(session, config);
        copyFilesToBackupFolder(session, dataFolder);
    } else {
        // Without copies the old backups are to go as well. Their contents are listed first, so
        // each "backup" folder is empty when its own line, written by markEntries below, is
        // reached. After a yes these lines are missing and the filled folder survives.
        list.markEntries(config / "backup");
        list.markEntries(dataFolder / "backup");
    }
    // The entries come before the folder that holds them, as a folder marked kWhenEmpty goes only
    // once they are gone.
    list.markEntries(config);
    list.mark(config, kWhenEmpty);
    list.markEntries(dataFolder);
    // markEntries lists what exists now; naming the two logs also covers one that is written
    // between now and the purge. The letter makes no difference for a plain file.
    list.mark(dataFolder / "filter_raw.log", kWhenEmpty);
    list.mark(dataFolder / "filter_raw.log.1", kWhenEmpty);
    list.mark(dataFolder, kWhenEmpty);
    if (!fields[1].empty())
        list.mark(fs::path(fields[1]), kWhenEmpty);
    if (!list.good()) {
        logMessage(session, formatText("ProcessConfigData: Couldn't write %s",
                                       pendingDeletionList().c_str()));
        return kActionFailed;
    }
    logMessage(session,
               formatText("ProcessConfigData: %s, deleted at purge",
                          answer == platform::IDYES ? "copies kept in backup" : "nothing kept"));
    return kActionSucceeded;
}

// Takes one "Unknown Driver Store" out of the driver's RefCount strings and leaves the others in
// their order. A key that cannot be opened is a failure, but a RefCount that is absent or of
// another type means there is nothing to clear, and that is a success.
DWORD ClearInnoSetupDriverRef(MSIHANDLE session) {
    std::string codeName;
    if (!readProperty(session, "CustomActionData", &codeName)) {
        logMessage(session, "ClearInnoSetupDriverRef: Missing CustomActionData");
        return kActionFailed;
    }
    const std::string path =
        formatText("SYSTEM\\CurrentControlSet\\Services\\%sFilter\\DriverInfo", codeName.c_str());
    OpenKey key;
    LONG result = platform::RegOpenKeyEx(
        HKEY_LOCAL_MACHINE, path, 0, platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE, &key.key);
    if (result != 0) {
        logMessage(session, formatText("ClearInnoSetupDriverRef: Failed to open HKLM\\%s: %d",
                                       path.c_str(), static_cast<int>(result)));
        return kActionFailed;
    }
    DWORD type = 0;
    // Without a buffer this first query gives just the type, so a value of the wrong type is never
    // split as a string list.
    if (platform::RegQueryValueEx(key.key, "RefCount", &type, nullptr) != 0 ||
        type != platform::REG_MULTI_SZ)
        return kActionSucceeded;
    std::string data;
    result = platform::RegQueryValueEx(key.key, "RefCount", &type, &data);
    if (result != 0) {
        logMessage(session,
                   formatText("ClearInnoSetupDriverRef: Failed to query HKLM\\%s\\RefCount: %d",
                              path.c_str(), static_cast<int>(result)));
        return kActionFailed;
    }
    std::vector<std::string> strings = splitMultiString(data);
    bool found = false;
    std::string kept;
    for (const auto& string : strings) {
        // One reference is dropped, not every equal one: A, Unknown Driver Store, B, Unknown
        // Driver Store becomes A, B, Unknown Driver Store.
        if (!found && string == "Unknown Driver Store") {
            found = true;
            continue;
        }
        kept += string;
        kept += '\0';
    }
    // Nothing was taken out, so the value is not written back.
    if (!found)
        return kActionSucceeded;
    // The extra null ends the list: A and B are stored as "A\0B\0\0".
    kept += '\0';
    result = platform::RegSetValueEx(key.key, "RefCount", platform::REG_MULTI_SZ, kept);
    if (result != 0) {
        logMessage(session,
                   formatText("ClearInnoSetupDriverRef: Failed to set HKLM\\%s\\RefCount: %d",
                              path.c_str(), static_cast<int>(result)));
        return kActionFailed;
    }
    return kActionSucceeded;
}

// Still insists on its property and logs the folder, though it changes nothing on disk.
DWORD SetStartMenuAttributes(MSIHANDLE session) {
    std::string folder;
    if (!readProperty(session, "CustomActionData", &folder)) {
        logMessage(session, "SetStartMenuAttributes: Missing CustomActionData");
        return kActionFailed;
    }
    // Menus here come from desktop entries; no folder settings file needs hiding.
    logMessage(session, formatText("SetStartMenuAttributes: nothing to do for %s: desktop entries "
                                   "need no folder attributes",
                                   folder.c_str()));
    return kActionSucceeded;
}

// Reads the temporary folders recorded in the registry and hands them to the two deferred actions
// below, which cannot read ordinary properties when they run. Only a missing REGPATH fails the
// action; later troubles are logged and end in success, so leftover folders do not stop the
// installer.
DWORD SchedRemoveTempDirectories(MSIHANDLE session) {
    std::string regPath;
    if (!readProperty(session, "REGPATH", &regPath)) {
        logMessage(session, "SchedRemoveTempDirectories: REGPATH is not set");
        return kActionFailed;
    }
    OpenKey state;
    LONG result =
        platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + regPath + "\\state", 0,
                               platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &state.key);
    if (result != 0) {
        logMessage(session, formatText("SchedRemoveTempDirectories: Couldn't open state key: %d",
                                       static_cast<int>(result)));
        return kActionSucceeded;
    }
    DWORD type = 0;
    if (platform::RegQueryValueEx(state.key, "createdtempdirs", &type, nullptr) != 0 ||
        type != platform::REG_MULTI_SZ) {
        logMessage(session, "SchedRemoveTempDirectories: Nothing to remove");
        return kActionSucceeded;
    }
    std::string data;
    result = platform::RegQueryValueEx(state.key, "createdtempdirs", &type, &data);
    if (result != 0) {
        logMessage(session,
                   formatText("SchedRemoveTempDirectories: Couldn't read state.createdtempdirs: %d",
                              static_cast<int>(result)));
        return kActionSucceeded;
    }
    // The folders /t/a and /t/b become "/t/a|/t/b|"; splitList drops the empty part after the last
    // bar.
    std::string list;
    for (const auto& folder : splitMultiString(data))
        list += folder + "|";
    logMessage(session, formatText("SchedRemoveTempDirectories: %s", list.c_str()));
    // The rollback is scheduled first, so that the installer knows how to undo the removal.
    for (const char* action : {"RollbackRemoveTempDirectories", "ExecRemoveTempDirectories"}) {
        // A deferred action receives the property that bears its own name as its CustomActionData,
        // and the value is taken when the action is scheduled. So it must be set before
        // MsiDoActionW.
        DWORD error = platform::MsiSetPropertyW(session, action, list);
        if (error != platform::ERROR_SUCCESS) {
            logMessage(session, formatText("SchedRemoveTempDirectories: Failed to init %s: %u",
                                           action, error));
            break;
        }
        error = platform::MsiDoActionW(session, action);
        if (error != platform::ERROR_SUCCESS) {
            logMessage(session, formatText("SchedRemoveTempDirectories: Failed to schedule %s: %u",
                                           action, error));
            // Leaving the loop here means that a rollback which could not be scheduled keeps the
            // removal from being scheduled too.
            break;
        }
    }
    return kActionSucceeded;
}

// Runs deferred with the list from SchedRemoveTempDirectories. A folder that cannot be removed is
// passed over, and the action still succeeds.
DWORD RemoveTempDirectories(MSIHANDLE session) {
    std::string text;
    // The list grows with the number of folders, so it is read by its real length.
    if (!readCustomActionData(session, &text)) {
        logMessage(session, "RemoveTempDirectories: Missing CustomActionData");
        return kActionFailed;
    }
    logMessage(session, formatText("RemoveTempDirectories: CustomActionData = %s", text.c_str()));
    for (const auto& folder : splitList(text))
        platform::RemoveDirectoryA(folder);  // only an empty folder goes
    return kActionSucceeded;
}

// Undoes RemoveTempDirectories by making every listed folder again. Those that were never removed
// still exist, so creating them fails, and that result is ignored. The folders come back empty, as
// only empty ones had gone.
DWORD RollbackRemoveTempDirectories(MSIHANDLE session) {
    std::string text;
    if (!readCustomActionData(session, &text)) {
        logMessage(session, "RollbackRemoveTempDirectories: Missing CustomActionData");
        return kActionFailed;
    }
    logMessage(session,
               formatText("RollbackRemoveTempDirectories: CustomActionData = %s", text.c_str()));
    for (const auto& folder : splitList(text))
        platform::CreateDirectoryA(folder);
    return kActionSucceeded;
}

DWORD SetProperties(MSIHANDLE session) {
    static constexpr std::pair<const char*, const char*> kPairs[] = {
        {"PROXYTYPE", "PROXYTYPEREG"},     {"PROXY", "PROXYREG"},
        {"PROXYPACURL", "PROXYPACURLREG"}, {"PROXYAUTHTYPE", "PROXYAUTHTYPEREG"},
        {"PROXYUSER", "PROXYUSERREG"},     {"PROXYDOMAIN", "PROXYDOMAINREG"},
        {"SUBDOMAIN", "SUBDOMAINREG"},     {"FORCEDLANG", "FORCEDLANGREG"}};
    for (const auto& [property, source] : kPairs) {
        std::string value;
        // A property that already has a value wins and its source is not even read. Otherwise the
        // source's value is copied, and when that is missing too the property stays unset.
        if (readProperty(session, property, &value) || !readProperty(session, source, &value))
            continue;
        platform::MsiSetPropertyW(session, property, value);
    }
    return kActionSucceeded;
}

}  // namespace brelloc::setup
