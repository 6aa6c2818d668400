/*
 * Builds the selection trees that mark what is excluded by default and hands them out through
 * process-wide, reference-counted holders. BuildDefaultExclusionFilesystem marks the exclusions
 * first and clears the flags of writer-watched paths last, so the order of its steps decides which
 * rule wins. SharedTreeHolder owns one reference to its current tree and gives each caller
 * another, so a forced rebuild can swap the pointer while older readers go on with theirs.
 */
#include "service/selection/default_exclusions.h"

#include <cctype>

#include <wx/log.h>

#include "platform/findfile.h"
#include "platform/locations.h"
#include "service/selection/selection_hooks.h"
#include "service/settings/optionssettings.h"

namespace {

constexpr std::uint32_t kExclude = kSelMarked | kSelRecursive;

// Without a settings section the gray list counts as off, so the system folders of
// AddProfileDefaults are excluded too.
BackupFilesystem* CreateDefaultExclusionFilesystem() {
    bool graylist = OptionsSettings::Section() ? OptionsSettings::GetGrayList() : false;
    return BuildDefaultExclusionFilesystem(graylist);
}

// An empty path is skipped, so callers can pass on the result of a lookup that found nothing.
void Exclude(BackupFilesystem& tree, const wxString& path) {
    if (!path.empty())
        tree.SetFlags(path, kExclude, {}, true);
}

void ExcludeAll(BackupFilesystem& tree, const std::vector<wxString>& paths) {
    for (const wxString& p : paths)
        Exclude(tree, p);
}

// A root that already ends in a slash gets no second one: "/" and "lost+found" give "/lost+found".
wxString Join(const wxString& folder, const wxString& name) {
    return folder.EndsWith("/") ? folder + name : folder + "/" + name;
}

wxString FromPath(const std::filesystem::path& p) {
    return wxString::FromUTF8(p.string());
}

// Every entry of `folder` whose name matches `pattern`.
void ExcludeMatches(BackupFilesystem& tree, const wxString& folder, const wxString& pattern) {
    platform::WIN32_FIND_DATAW data;
    platform::HANDLE find = platform::FindFirstFileW(Join(folder, pattern).wc_str(), &data);
    if (find == platform::INVALID_HANDLE_VALUE)
        return;
    // The first find call has already filled data, so an entry is used before the next one is
    // asked for.
    do {
        Exclude(tree, Join(folder, data.cFileName));
    } while (platform::FindNextFileW(find, &data));
    platform::FindClose(find);
}

// Swap files (not partitions) listed in /proc/swaps; the kernel escapes blanks as \040.
void ExcludeSwapFiles(BackupFilesystem& tree) {
    std::string text;
    if (!platform::readSmallFile("/proc/swaps", text))
        return;
    size_t pos = text.find('\n');  // heading line
    // pos stays on the newline before the line to read, so the heading is skipped and a final
    // newline starts no empty line.
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        // Moves on before the checks below, since their continue would otherwise read the same
        // line for ever.
        pos = end;
        size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos)
            continue;
        std::string name = line.substr(0, blank);
        size_t typeStart = line.find_first_not_of(" \t", blank);
        if (typeStart == std::string::npos || line.compare(typeStart, 4, "file") != 0)
            continue;
        std::string decoded;
        for (size_t i = 0; i < name.size(); ++i) {
            // A backslash escape is read as three octal digits: in "/my\040swap" 040 gives 32, a
            // space, and the path becomes "/my swap". Skipping 3 here plus the loop's own step
            // passes all four characters.
            if (name[i] == '\\' && i + 3 < name.size() &&
                std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
                decoded += static_cast<char>(std::stoi(name.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += name[i];
            }
        }
        Exclude(tree, wxString::FromUTF8(decoded));
    }
}

}  // namespace

SharedTreeHolder::~SharedTreeHolder() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_instance)
        m_instance->Release();
}

BackupFilesystem* SharedTreeHolder::Get(bool force, bool doNotCreate) {
    BackupFilesystem* old;
    Factory factory;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        old = m_instance;
        if (old && !force) {
            old->AddRef();
            return old;
        }
        if (!old && doNotCreate && !force)
            return nullptr;
        factory = m_factory;
    }
    // Runs without the lock, so other callers can still take the old tree meanwhile. The reference
    // that comes with the new tree becomes the holder's.
    BackupFilesystem* built = factory();
    // Taken before the tree is published: afterwards another thread's forced Get could drop the
    // holder's reference and destroy the tree under this caller.
    built->AddRef();  // the caller's
    BackupFilesystem* replaced;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Two first builds at once: the later replaces the earlier, whose holder reference is
        // dropped here rather than leaked.
        replaced = m_instance;
        m_instance = built;
    }
    if (replaced)
        replaced->Release();
    return built;
}

void SharedTreeHolder::SetFactory(Factory factory) {
    BackupFilesystem* old;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_factory = std::move(factory);
        old = m_instance;
        m_instance = nullptr;
    }
    // Dropped after the lock is given up, so destroying a large tree holds up no other caller.
    if (old)
        old->Release();
}

SharedTreeHolder& DefaultExclusionHolder() {
    static SharedTreeHolder holder(CreateDefaultExclusionFilesystem);
    return holder;
}

SharedTreeHolder& ProfileDefaultsHolder() {
    static SharedTreeHolder holder(CreateProfileDefaultsFilesystem);
    return holder;
}

BackupFilesystem* GetDefaultExclusionFilesystem() {
    return DefaultExclusionHolder().Get(false, false);
}

bool IsDefaultExcluded(const wxString& path) {
    BackupFilesystem* tree = GetDefaultExclusionFilesystem();
    bool excluded = (tree->GetFlags(path) & kSelMarked) != 0;
    tree->Release();
    return excluded;
}

void AddProfileDefaults(BackupFilesystem& tree) {
    UpdateVolumeMaps();
    for (const char* folder :
         {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot"})
        Exclude(tree, folder);
    ExcludeAll(tree, KeepUserScopedPaths(ShellFolderForAllUsers("Cache")));
}

BackupFilesystem* CreateProfileDefaultsFilesystem() {
    auto* tree = new BackupFilesystem(0);
    AddProfileDefaults(*tree);
    return tree;
}

BackupFilesystem* BuildDefaultExclusionFilesystem(bool graylist) {
    wxLogNull quiet;
    auto* tree = new BackupFilesystem(1);
    // Needed here as well, because with graylist AddProfileDefaults and its own call are skipped.
    UpdateVolumeMaps();
    if (!graylist)
        AddProfileDefaults(*tree);
    // The kernel's and the system's virtual and volatile folders.
    for (const char* folder : {"/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/var/cache"})
        Exclude(*tree, folder);
    // Every volume's own bookkeeping and its Trash folders.
    for (const wxString& root : GetMappedDrives()) {
        Exclude(*tree, Join(root, "lost+found"));
        Exclude(*tree, Join(root, ".Trash"));
        ExcludeMatches(*tree, root, ".Trash-*");
    }
    ExcludeSwapFiles(*tree);
    for (const char* token : {"%TEMP%", "%TMP%"})
        ExcludeAll(*tree, KeepUserScopedPaths(ExpandSelectionPath(token, nullptr)));
    // Added again although AddProfileDefaults covers them, so that cache folders stay excluded
    // with graylist.
    std::vector<wxString> caches = KeepUserScopedPaths(ShellFolderForAllUsers("Cache"));
    ExcludeAll(*tree, caches);
    for (const wxString& data : KeepUserScopedPaths(ShellFolderForAllUsers("Local AppData")))
        Exclude(*tree, Join(data, "Trash"));
    // The service's own folders.
    Exclude(*tree, FromPath(platform::serviceDataDir()));
    Exclude(*tree, FromPath(platform::serviceConfigDir()));
    Exclude(*tree, FromPath(platform::runtimeDir()));
    // The local backup store itself; the folder holding it (a user's documents, say) stays
    // selectable.
    wxString store = LocalBackupStorePath();
    // A store given as "/b/store/" is marked as "/b/store"; the length check keeps "/" whole, and
    // an empty path is left for Exclude to ignore.
    while (store.length() > 1 && store.EndsWith("/"))
        store.RemoveLast();
    Exclude(*tree, store);
    // Paths that shadow-copy writers watch win over everything above.
    for (const wxString& p : WriterWatchedPaths())
        tree->SetFlags(p, 0, {}, true);
    return tree;
}
