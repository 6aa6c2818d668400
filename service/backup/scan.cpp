#include "service/backup/scan.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "platform/directory.h"
#include "platform/findfile.h"
#include "platform/fsidentity.h"
#include "platform/volumes.h"
#include "platform/wide.h"
#include "service/db/changed_files.h"
#include "service/db/file_states.h"
#include "service/db/history.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/filetime.h"
#include "service/job/stopwatch.h"
#include "service/log/logbridge.h"
#include "service/log/textutils.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/scan_cache_merge.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/volume_location.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/snapshot/vss_helper.h"
#include "veltan/thread.h"

using platform::WIN32_FILE_ATTRIBUTE_DATA;

namespace {

// Files handed to the scan cache per transaction: each waits with its whole path until then.
constexpr std::size_t kBatchLimit = 4000;
constexpr double kProgressSeconds = 0.25;
constexpr std::uint32_t kLink = platform::FILE_ATTRIBUTE_REPARSE_POINT;
constexpr std::uint32_t kFolder = platform::FILE_ATTRIBUTE_DIRECTORY;
constexpr std::uint32_t kDevice = platform::FILE_ATTRIBUTE_DEVICE;

bool ReadAttributes(const wxString& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return platform::GetFileAttributesExW(path.wc_str(), platform::GetFileExInfoStandard, &data);
}

std::int64_t Time(const platform::FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
}

bool EndsWithSlash(const wxString& path) {
    return !path.empty() && path[path.length() - 1] == '/';
}

// A folder's path from its path with the trailing "/" ("/" stays).
wxString Unslashed(const wxString& prefix) {
    return prefix.length() > 1 ? prefix.Left(prefix.length() - 1) : prefix;
}

// The open top of the walk a folder is listed through: the selected folder (or its snapshot
// read path) the folder was found below. Below it no link is followed, whatever is swapped in
// while the walk goes on; it is opened again only when the walk moves to another top.
class WalkTop {
public:
    // The top for the read path `read` of a folder found below the selected folder `root`
    // (logical), whose own read path `readPath(root)` gives; `below` gets `read`'s path under
    // it. A folder read through another snapshot than its root's is its own top.
    template <class ReadPath>
    const platform::WalkRoot& For(const wxString& root, const wxString& read, std::string& below,
                                  ReadPath readPath) {
        if (root != m_selected) {
            m_selected = root;
            m_readSelected = readPath(root);
        }
        if (Below(m_readSelected, read, below)) {
            return Open(m_readSelected);
        }
        if (Below(root, read, below)) {
            return Open(root);
        }
        below.clear();
        return Open(read);
    }

    // The open top, shared, when the read path `read` lies at or below it (`below` gets its
    // path under it); null otherwise. Opens nothing.
    std::shared_ptr<const platform::WalkRoot> Holding(const wxString& read,
                                                      std::string& below) const {
        if (!m_root || !m_root->valid() || !Below(m_path, read, below)) {
            return nullptr;
        }
        return m_root;
    }

private:
    static bool Below(const wxString& top, const wxString& path, std::string& below) {
        if (path == top) {
            below.clear();
            return true;
        }
        const std::size_t length = EndsWithSlash(top) ? top.length() : top.length() + 1;
        if (path.length() <= length || !path.StartsWith(top) || path[length - 1] != '/') {
            return false;
        }
        if (!platform::wideToName(path.wc_str() + length, below)) {
            below = path.Mid(length).utf8_string();
        }
        return true;
    }

    const platform::WalkRoot& Open(const wxString& top) {
        if (!m_root || !m_root->valid() || top != m_path) {
            m_path = top;
            // A new object: listings made ahead may still be reading through the last one.
            m_root = std::make_shared<platform::WalkRoot>(platform::WalkRoot::open(PathBytes(top)));
            m_error = platform::GetLastError();
        }
        // The opening's error for the caller that finds the top invalid.
        platform::SetLastError(m_error);
        return *m_root;
    }

    wxString m_selected, m_readSelected;
    wxString m_path;
    std::shared_ptr<platform::WalkRoot> m_root;
    platform::DWORD m_error = 0;
};

// The entries of one listed folder in the order of the paths they lead to: the bytes of their
// UTF-8 names, a folder's followed by "/". A walk that goes down into each folder where the
// listing of its parent meets it hands the cache its files in the order of the cache's key, so
// that the key's index grows at its end instead of splitting pages all over.
class FolderListing {
public:
    struct Entry {
        std::uint32_t at = 0, length = 0;  // the name's place in the listing's name text
        // The first eight bytes of the name as its paths go on (a folder's with "/"), zeros
        // after the end, highest first: most names are ordered by it alone.
        std::uint64_t head = 0;
        WIN32_FILE_ATTRIBUTE_DATA data{};
    };

    // Lists the folder `below` the walk's `top`: false when it could not (Settle tells the
    // walk). With `onlyReadable` files the thread's file-system identity may not read are left
    // out (WalkRoot::list). Touches nothing but this object: listings are made ahead on
    // another thread (ListingAhead).
    bool Fill(const platform::WalkRoot& top, const std::string& below, bool onlyReadable) {
        m_error = 0;
        m_names.clear();
        m_entries.clear();
        m_order.clear();
        m_next = 0;
        m_widePrefix = m_utf8Prefix = false;
        const auto each = [&](std::string_view name, const WIN32_FILE_ATTRIBUTE_DATA& data) {
            // A link is not its target, and a pipe or device is no file to keep: walks take
            // neither.
            if ((data.dwFileAttributes & (kLink | kDevice)) != 0 || data.dwFileAttributes == 0) {
                return true;
            }
            // A name that is not its own text is held as its text (platform/wide.h), as every
            // store and peer names it, and its place is that text's.
            if (!IsAscii(name) && !platform::nameIsText(name)) {
                m_text = platform::nameToText(name);
                name = m_text;
            }
            Entry& entry = m_entries.emplace_back();
            entry.at = static_cast<std::uint32_t>(m_names.size());
            entry.length = static_cast<std::uint32_t>(name.size());
            entry.data = data;
            unsigned char bytes[8] = {};
            const std::size_t copied = std::min<std::size_t>(name.size(), sizeof bytes);
            std::memcpy(bytes, name.data(), copied);
            if (copied < sizeof bytes && (data.dwFileAttributes & kFolder)) {
                bytes[copied] = '/';
            }
            for (const unsigned char byte : bytes) {
                entry.head = entry.head << 8 | byte;
            }
            m_names.append(name);
            return true;
        };
        if (!top.valid() || !top.list(below, each, onlyReadable)) {
            m_error = platform::GetLastError();
            m_entries.clear();
            return false;
        }
        // Small keys are sorted, not the entries: a swap moves 16 bytes instead of an entry.
        m_order.resize(m_entries.size());
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            m_order[i] = Key{m_entries[i].head, static_cast<std::uint32_t>(i)};
        }
        std::sort(m_order.begin(), m_order.end(), [&](const Key& x, const Key& y) {
            if (x.head != y.head) {
                return x.head < y.head;
            }
            const Entry& a = m_entries[x.index];
            const Entry& b = m_entries[y.index];
            const std::size_t common = std::min(a.length, b.length);
            const int order = std::memcmp(m_names.data() + a.at, m_names.data() + b.at, common);
            if (order != 0) {
                return order < 0;
            }
            // One name begins the other: what follows the shorter one in its paths decides
            // (nothing for a file, "/" for a folder).
            const auto after = [&](const Entry& entry) -> int {
                if (entry.length > common) {
                    return static_cast<unsigned char>(m_names[entry.at + common]);
                }
                return (entry.data.dwFileAttributes & kFolder) ? '/' : -1;
            };
            return after(a) < after(b);
        });
        return true;
    }

    // `listed`, what Fill answered, for the folder `folder` (the logical path). A folder that
    // vanished since its parent was listed went with its files; one that is there but cannot
    // be read, or is reached through a link swapped in since, goes to `unlisted`, so that its
    // files are not taken for deleted.
    bool Settle(bool listed, const wxString& folder, FolderSet& unlisted) const {
        if (!listed && m_error != platform::ERROR_PATH_NOT_FOUND) {
            unlisted.insert(folder);
        }
        return listed;
    }

    // The next entry in order, null after the last.
    const Entry* Next() {
        return m_next < m_order.size() ? &m_entries[m_order[m_next++].index] : nullptr;
    }

    // Calls `visit` with each folder entry not taken yet, in order.
    template <class Visit>
    void ForEachFolderLeft(Visit visit) const {
        for (std::size_t i = m_next; i < m_order.size(); ++i) {
            const Entry& entry = m_entries[m_order[i].index];
            if (entry.data.dwFileAttributes & kFolder) {
                visit(entry);
            }
        }
    }

    void Swap(FolderListing& other) noexcept {
        m_names.swap(other.m_names);
        m_entries.swap(other.m_entries);
        m_order.swap(other.m_order);
        std::swap(m_next, other.m_next);
        std::swap(m_error, other.m_error);
        // The paths' buffers are made again from each listing's prefix.
        m_widePrefix = m_utf8Prefix = other.m_widePrefix = other.m_utf8Prefix = false;
    }

    // The entry's path as UTF-8 below `prefix` (its folder's, with the trailing "/"); valid
    // until the next call.
    std::string_view Utf8Path(const std::string& prefix, const Entry& entry) {
        if (!m_utf8Prefix) {
            m_utf8.assign(prefix);
            m_utf8Prefix = true;
        }
        m_utf8.resize(prefix.size());
        m_utf8.append(Name(entry));
        return m_utf8;
    }

    // The entry's path below `prefix` (its folder with the trailing "/", the same for every
    // entry of a listing); valid until the next call. Made in texts kept for the listing, the
    // prefix written once: a walk asks for one per file, and a fresh string each time was an
    // allocation per file.
    const wxString& Path(const wxString& prefix, const Entry& entry) {
        const std::string_view name = Name(entry);
        if (!IsAscii(name)) {
            m_path = prefix + wxString::FromUTF8(name.data(), name.size());
            return m_path;
        }
        if (!m_widePrefix) {
            m_wide.assign(prefix.wc_str(), prefix.length());
            m_widePrefix = true;
        }
        m_wide.resize(prefix.length() + name.size());
        std::copy(name.begin(), name.end(), m_wide.begin() + prefix.length());
        m_path.assign(m_wide.data(), m_wide.size());
        return m_path;
    }

private:
    static bool IsAscii(std::string_view name) {
        return std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    std::string_view Name(const Entry& entry) const {
        return std::string_view(m_names).substr(entry.at, entry.length);
    }

    struct Key {
        std::uint64_t head;
        std::uint32_t index;  // into m_entries
    };
    std::string m_names;
    std::vector<Entry> m_entries;
    std::vector<Key> m_order;  // m_entries in the order of their paths
    std::size_t m_next = 0;
    platform::DWORD m_error = 0;  // why the last Fill failed
    // Paths of entries: their prefix is in place once the flag is set (cleared per listing).
    std::wstring m_wide;
    std::string m_utf8;
    bool m_widePrefix = false, m_utf8Prefix = false;
    wxString m_path;
    std::string m_text;  // the text of the name being listed when it is not its own
};

// The attribute data of `path`'s snapshot-path entry when it has one that can be read.
WIN32_FILE_ATTRIBUTE_DATA SnapshotData(const SnapshotPathMap& snapshotPaths, const wxString& path,
                                       const WIN32_FILE_ATTRIBUTE_DATA& data) {
    auto it = snapshotPaths.find(path);
    WIN32_FILE_ATTRIBUTE_DATA mapped{};
    if (it != snapshotPaths.end() && ReadAttributes(it->second, mapped)) {
        return mapped;
    }
    return data;
}

bool ExcludedBySet(const std::vector<BackupSet>& exclusion, const wxString& path,
                   const WIN32_FILE_ATTRIBUTE_DATA& data) {
    for (const BackupSet& set : exclusion) {
        KnownFileInfoSource info(FileInformationFrom(data));
        if (BackupSet::Contains(set, path, info)) {
            return true;
        }
    }
    return false;
}

// What the selection says of the entries of listed folders, each tree looked up once for a
// folder instead of once per entry and tree: the answers of IsDefaultExcluded,
// BackupSet::Contains and the base-folder tree for the entry's whole path. A walk asks only of
// entries that are not excluded by default, so the sets' own default-exclusion test is left
// out.
class FolderMatch {
public:
    FolderMatch(const std::vector<BackupSet>& inclusion, const std::vector<BackupSet>& exclusion,
                const BackupFilesystem& baseFolders)
        : m_inclusion(inclusion),
          m_exclusion(exclusion),
          m_baseFolders(baseFolders),
          m_defaults(GetDefaultExclusionFilesystem()),
          m_mountFolders(FoldersHoldingMountPoints()) {}
    ~FolderMatch() { m_defaults->Release(); }
    FolderMatch(const FolderMatch&) = delete;
    FolderMatch& operator=(const FolderMatch&) = delete;

    // The answers for the entries of one folder, asked about by their paths.
    class InFolder {
    public:
        bool DefaultExcluded(const wxString& path) const {
            return (m_defaults(Name(path)) & kSelMarked) != 0;
        }
        std::uint32_t BaseFolderFlags(const wxString& path) const { return m_base(Name(path)); }
        // Whether the scan cache lists the file (SetContents::IsCandidate) for a file entry.
        bool Candidate(const wxString& path) const { return BaseFolderFlags(path) != 0; }
        // Whether an inclusion set selects the folder entry (flags with a bit of 0x120).
        bool SetSelects(const wxString& path) const {
            return std::any_of(m_inclusion.begin(), m_inclusion.end(),
                               [&](const auto& flags) { return (flags(Name(path)) & 0x120) != 0; });
        }
        bool Excluded(const wxString& path, FileInfoSource& info) const {
            for (std::size_t i = 0; i < m_exclusion.size(); ++i) {
                if (Holds(m_match->m_exclusion[i], m_exclusion[i], path, info)) {
                    return true;
                }
            }
            return false;
        }
        // The positions of the inclusion sets that hold the file.
        void Including(const wxString& path, FileInfoSource& info,
                       std::vector<std::uint16_t>& sets) const {
            for (std::size_t i = 0; i < m_inclusion.size(); ++i) {
                if (Holds(m_match->m_inclusion[i], m_inclusion[i], path, info)) {
                    sets.push_back(static_cast<std::uint16_t>(i));
                }
            }
        }

    private:
        friend class FolderMatch;
        std::wstring_view Name(const wxString& path) const {
            return std::wstring_view(path.wc_str() + m_prefixLength,
                                     path.length() - m_prefixLength);
        }
        bool Holds(const BackupSet& set, const BackupFilesystem::FlagsInFolder& flags,
                   const wxString& path, FileInfoSource& info) const {
            return (flags(Name(path)) & (kSelMarked | kSelRecursive)) != 0 &&
                   BackupSet::RulesMatch(set.rules, path, info) &&
                   !(m_mayHoldMountPoint && IsVolumeMountPoint(path));
        }

        const FolderMatch* m_match = nullptr;
        std::size_t m_prefixLength = 0;
        std::vector<BackupFilesystem::FlagsInFolder> m_inclusion, m_exclusion;
        BackupFilesystem::FlagsInFolder m_defaults, m_base;
        bool m_mayHoldMountPoint = true;
    };

    // The answers for the folder `prefix` (with its trailing "/") into `in`.
    void Enter(const wxString& prefix, InFolder& in) const {
        in.m_match = this;
        in.m_prefixLength = prefix.length();
        in.m_inclusion.clear();
        for (const BackupSet& set : m_inclusion) {
            in.m_inclusion.push_back(set.paths.FlagsIn(prefix));
        }
        in.m_exclusion.clear();
        for (const BackupSet& set : m_exclusion) {
            in.m_exclusion.push_back(set.paths.FlagsIn(prefix));
        }
        in.m_defaults = m_defaults->FlagsIn(prefix);
        in.m_base = m_baseFolders.FlagsIn(prefix);
        in.m_mayHoldMountPoint = !m_mountFolders || m_mountFolders->count(prefix) != 0;
    }

    // Whether the scan cache lists a file that is not an entry of a listed folder (a root).
    bool CandidateAnywhere(const wxString& path) const {
        return (m_defaults->GetFlags(path) & kSelMarked) == 0 && m_baseFolders.GetFlags(path) != 0;
    }

private:
    const std::vector<BackupSet>& m_inclusion;
    const std::vector<BackupSet>& m_exclusion;
    const BackupFilesystem& m_baseFolders;
    BackupFilesystem* m_defaults;
    const std::optional<FolderSet> m_mountFolders;
};

// Lists, on threads of its own (one by default, at most three), the folders a walk is about to
// enter, so that the walk's thread finds most of them listed (a folder's read and a statx per
// entry: about half of a walk of unchanged files) while it compares and hands on the files
// before them. Folders are listed in the order the walk enters them (the byte order of their
// UTF-8 paths with the final "/"), at most kAhead listings ahead of it, and handed over by that
// key whichever thread listed them; what the walk went past is dropped. A folder is listed
// through the walk's open top as the walk would list it, only earlier: nothing the walk refuses
// (a link swapped in) is followed here either. The walk asks for the folders of those it listed
// itself, this thread for those of the ones it listed, as `enters` decides with the selection's
// answers (`match`), and for those read through their parent's read path (`readPath`) only:
// none of these change while the walk runs.
class ListingAhead {
public:
    // Whether the walk goes into the folder entry `folder` of a folder with the answers `in`.
    using Enters = std::function<bool(const wxString& folder, const FolderMatch::InFolder& in)>;
    // The path a folder is read through (GetReadPath).
    using ReadPath = std::function<wxString(const wxString& folder)>;

    // `threads`: how many list besides the walk's thread.
    ListingAhead(const FolderMatch& match, Enters enters, ReadPath readPath, std::size_t threads)
        : m_match(match),
          m_enters(std::move(enters)),
          m_readPath(std::move(readPath)),
          m_threadCount(std::max<std::size_t>(threads, 1)) {}
    ~ListingAhead() {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        for (const auto& thread : m_threads) {
            thread->join();
        }
    }
    ListingAhead(const ListingAhead&) = delete;
    ListingAhead& operator=(const ListingAhead&) = delete;

    // Asks for the folder `prefix` (its logical path with the final "/"; `key` the same as
    // UTF-8), read through `read`, `below` the open `top`.
    void Ask(std::string key, wxString prefix, wxString read,
             std::shared_ptr<const platform::WalkRoot> top, std::string below) {
        bool another = false;
        {
            std::lock_guard lock(m_lock);
            if (m_ready.count(key) != 0 || m_working.count(key) != 0) {
                return;
            }
            m_pending[std::move(key)] =
                Request{std::move(top), std::move(below), std::move(prefix), std::move(read)};
            // Started one at a time as folders wait for them: a small selection starts one.
            another = m_threads.size() < m_threadCount && m_pending.size() > m_threads.size();
        }
        if (another) {
            m_threads.push_back(
                std::make_unique<Veltan::Thread>([this] { Run(); }, "ListingAhead"));
        }
        m_changed.notify_all();
    }

    // Takes the listing of `key` into `listing` (`listed`: what Fill answered). False when it
    // was not asked for: the caller lists it itself. The walk goes on in key order from here:
    // what lies before `key` is dropped. While the listing thread lists `key` the caller lists
    // the next folder asked for instead of waiting: the walk's thread would otherwise wait about
    // as long as it works.
    bool Take(const std::string& key, FolderListing& listing, bool& listed) {
        std::unique_lock lock(m_lock);
        m_pending.erase(m_pending.begin(), m_pending.lower_bound(key));
        for (auto it = m_ready.begin(); it != m_ready.end() && it->first < key;) {
            m_spare.push_back(std::move(it->second.listing));
            it = m_ready.erase(it);
        }
        while (true) {
            const auto ready = m_ready.find(key);
            if (ready != m_ready.end()) {
                listing.Swap(*ready->second.listing);
                listed = ready->second.listed;
                m_spare.push_back(std::move(ready->second.listing));
                m_ready.erase(ready);
                lock.unlock();
                m_changed.notify_all();
                return true;
            }
            const auto asked = m_pending.find(key);
            if (asked != m_pending.end()) {
                ListOne(lock, asked, m_walkScratch);
            } else if (m_working.count(key) == 0) {
                return false;
            } else if (!m_pending.empty() && m_ready.size() < kAhead) {
                ListOne(lock, m_pending.begin(), m_walkScratch);
            } else {
                m_changed.wait(lock);
            }
        }
    }

    // Drops everything asked for: the walk starts again from another root.
    void Clear() {
        std::lock_guard lock(m_lock);
        m_pending.clear();
        for (auto& [key, done] : m_ready) {
            m_spare.push_back(std::move(done.listing));
        }
        m_ready.clear();
        ++m_generation;
    }

private:
    static constexpr std::size_t kAhead = 64;
    struct Request {
        std::shared_ptr<const platform::WalkRoot> top;
        std::string below;
        wxString prefix;  // the logical folder with the final "/"
        wxString read;    // its read path
    };
    struct Done {
        std::unique_ptr<FolderListing> listing;
        bool listed = false;
    };

    // What one thread's listings reuse.
    struct Scratch {
        FolderMatch::InFolder in;
        std::vector<std::pair<std::string, Request>> asked;
    };

    void Run() {
        Scratch scratch;
        std::unique_lock lock(m_lock);
        while (true) {
            m_changed.wait(
                lock, [this] { return m_stop || (!m_pending.empty() && m_ready.size() < kAhead); });
            if (m_stop) {
                return;
            }
            ListOne(lock, m_pending.begin(), scratch);
        }
    }

    // Lists the folder asked for at `it` (`lock` held, let go meanwhile) into m_ready and asks
    // for its folders.
    void ListOne(std::unique_lock<std::mutex>& lock, std::map<std::string, Request>::iterator it,
                 Scratch& scratch) {
        const std::string key = it->first;
        const Request request = std::move(it->second);
        m_pending.erase(it);
        m_working.insert(key);
        const std::uint64_t generation = m_generation;
        std::unique_ptr<FolderListing> listing;
        if (!m_spare.empty()) {
            listing = std::move(m_spare.back());
            m_spare.pop_back();
        } else {
            listing = std::make_unique<FolderListing>();
        }
        lock.unlock();
        const bool listed = listing->Fill(*request.top, request.below, false);
        scratch.asked.clear();
        if (listed) {
            AskFolders(*listing, key, request, scratch.in, scratch.asked);
        }
        lock.lock();
        if (generation == m_generation) {
            m_ready[key] = Done{std::move(listing), listed};
            for (auto& [folder, child] : scratch.asked) {
                m_pending[std::move(folder)] = std::move(child);
            }
        } else {
            m_spare.push_back(std::move(listing));
        }
        m_working.erase(key);
        m_changed.notify_all();
    }

    // The folders of `listing` (of `request`, whose key is `key`) the walk will go into.
    void AskFolders(FolderListing& listing, const std::string& key, const Request& request,
                    FolderMatch::InFolder& in,
                    std::vector<std::pair<std::string, Request>>& asked) {
        m_match.Enter(request.prefix, in);
        listing.ForEachFolderLeft([&](const FolderListing::Entry& entry) {
            const wxString& folder = listing.Path(request.prefix, entry);
            if (!m_enters(folder, in)) {
                return;
            }
            // Read through its parent's read path, or left to the walk.
            const wxString text = folder.Mid(request.prefix.length());
            wxString read = m_readPath(folder);
            if (read.length() != request.read.length() + 1 + text.length() ||
                !read.StartsWith(request.read) || read[request.read.length()] != '/' ||
                !read.EndsWith(text)) {
                return;
            }
            Request child{request.top, request.below, folder + wxUniChar('/'), std::move(read)};
            std::string name;
            if (!platform::wideToName(text.wc_str(), name)) {
                name = text.utf8_string();
            }
            if (!child.below.empty()) {
                child.below += '/';
            }
            child.below += name;
            std::string childKey(listing.Utf8Path(key, entry));
            childKey += '/';
            asked.emplace_back(std::move(childKey), std::move(child));
        });
    }

    const FolderMatch& m_match;
    const Enters m_enters;
    const ReadPath m_readPath;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, Request> m_pending;
    std::map<std::string, Done> m_ready;
    std::set<std::string> m_working;  // the keys being listed
    Scratch m_walkScratch;            // the walk's thread's, when it lists ahead
    std::vector<std::unique_ptr<FolderListing>> m_spare;
    std::uint64_t m_generation = 0;
    bool m_stop = false;
    const std::size_t m_threadCount;
    std::vector<std::unique_ptr<Veltan::Thread>> m_threads;  // only the walk's thread adds
};

// The folders a walk is inside, deepest last, each with its entries and the selection's answers
// for them; frames are kept for reuse as the walk goes up and down.
class FolderStack {
public:
    struct Frame {
        wxString prefix;         // the logical folder with its trailing "/"
        std::string prefixUtf8;  // the same as UTF-8, which the scan cache stores
        FolderListing listing;
        FolderMatch::InFolder in;
    };
    // The folder whose entries the walk takes now.
    Frame& Top() { return m_frames[m_depth - 1]; }

    // Lists `folder` (`below` the walk's open top `from`, or taken from `ahead` when listed
    // there) onto the stack with the selection's answers for its entries; one that cannot be
    // listed stays off it (FolderListing::Settle).
    // `listedHere`: whether this thread listed it.
    bool Enter(const wxString& folder, const platform::WalkRoot& from, const std::string& below,
               const FolderMatch& match, FolderSet& unlisted, bool onlyReadable = false,
               ListingAhead* ahead = nullptr, bool* listedHere = nullptr) {
        Frame& frame = Push(EndsWithSlash(folder) ? folder : folder + wxUniChar('/'));
        bool listed = false;
        const bool here = !ahead || !ahead->Take(frame.prefixUtf8, frame.listing, listed);
        if (here) {
            listed = frame.listing.Fill(from, below, onlyReadable);
        }
        if (listedHere) {
            *listedHere = here;
        }
        if (frame.listing.Settle(listed, Unslashed(frame.prefix), unlisted)) {
            match.Enter(frame.prefix, frame.in);
            return true;
        }
        Pop();
        return false;
    }

    // Asks `ahead` for the folders of the deepest folder that `enters` (given a folder's path
    // and its folder's answers) says the walk will go into, each through the walk's open top
    // when `readPath` (given a folder's path) lies below it.
    template <class Enters, class ReadPath>
    void AskAhead(ListingAhead& ahead, const WalkTop& top, Enters enters, ReadPath readPath) {
        Frame& frame = Top();
        std::string below;
        frame.listing.ForEachFolderLeft([&](const FolderListing::Entry& entry) {
            const wxString folder = frame.listing.Path(frame.prefix, entry);
            if (!enters(folder, frame.in)) {
                return;
            }
            wxString read = readPath(folder);
            if (auto from = top.Holding(read, below)) {
                std::string key(frame.listing.Utf8Path(frame.prefixUtf8, entry));
                key += '/';
                ahead.Ask(std::move(key), folder + wxUniChar('/'), std::move(read), std::move(from),
                          below);
            }
        });
    }

    // The next entry of the deepest folder (Top()) after leaving those whose entries are all
    // taken; null when the walk is done.
    const FolderListing::Entry* Next() {
        for (; m_depth > 0; Pop()) {
            if (const FolderListing::Entry* entry = Top().listing.Next()) {
                return entry;
            }
        }
        return nullptr;
    }

private:
    Frame& Push(const wxString& prefix) {
        if (m_depth == m_frames.size()) {
            m_frames.emplace_back();
        }
        Frame& frame = m_frames[m_depth++];
        frame.prefix = prefix;
        if (!platform::wideToUtf8(prefix.wc_str(), frame.prefixUtf8)) {
            frame.prefixUtf8 = prefix.utf8_string();
        }
        return frame;
    }
    void Pop() { --m_depth; }

    std::deque<Frame> m_frames;  // frames stay where they are while others are added
    std::size_t m_depth = 0;
};

// Progress and the batches of one walk. Every file emitted goes to the scan cache in batches
// and, when the cache would list it as a candidate, straight into the job's file map: after
// walks that refilled an emptied cache the map is complete without reading the rows back.
class WalkOutput {
public:
    // `full`: a full walk, compared with the cache's rows of `flag` as it goes (the cache is
    // not emptied first: rows found as they are stay unwritten).
    WalkOutput(ScanEnvironment& env, SetContents& cache, int flag, SetMembershipMap* membership,
               std::uint64_t& counter, BackupFileMap& files, bool full)
        : m_env(env),
          m_cache(cache),
          m_flag(flag),
          m_membership(membership),
          m_counter(counter),
          m_files(files),
          m_full(full) {}

    // 0, -9 or the cache's error. `candidate`: whether the cache lists the file
    // (SetContents::IsCandidate); `sets`: the file's set numbers (a set walk), kept alive by
    // the membership map until the batch is written; `key`: `path` as a map key when the
    // caller made it already; `utf8`: `path` as UTF-8 when the walk has it (the cache stores
    // that, and converting again costs more than the copy). The batch keeps `path` itself only
    // when the cache needs it: without the UTF-8 text, or to look the set numbers up.
    int Emit(const wxString& path, const WIN32_FILE_ATTRIBUTE_DATA& data, bool candidate,
             const std::vector<std::uint16_t>* sets = nullptr, InternedPath key = {},
             std::string_view utf8 = {}) {
        if (candidate) {
            if (key.empty()) {
                key = InternedPath(path);
            }
            GrowAhead(m_files);
            BackupFileRecord& record = m_files[std::move(key)];
            record.attributes = data.dwFileAttributes;
            record.mtime = Time(data.ftLastWriteTime);
            record.size = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
            record.flags = 0;
            if (record.walkRank == 0) {
                record.walkRank = static_cast<std::uint32_t>(m_counter + 1);
            }
        }
        ScanRecord& record = m_batch.emplace_back();
        if (utf8.empty() || (m_membership && !sets)) {
            record.path = path;
        }
        record.attributes = data.dwFileAttributes;
        record.creationTime = Time(data.ftCreationTime);
        record.lastAccessTime = Time(data.ftLastAccessTime);
        record.lastWriteTime = Time(data.ftLastWriteTime);
        record.sizeHigh = data.nFileSizeHigh;
        record.sizeLow = data.nFileSizeLow;
        record.sets = sets;
        m_utf8Ends.push_back(m_utf8.size());
        m_utf8.append(utf8);
        m_utf8Ends.push_back(m_utf8.size());
        ++m_counter;
        if (m_env.emitted) {
            m_env.emitted(path);
        }
        if (m_progress.ElapsedSeconds() > kProgressSeconds) {
            m_env.Post(static_cast<int>(brelloc::pipe::PipeMessageId::QM_SCAN), m_counter);
            m_progress.Start();
        }
        return m_batch.size() > kBatchLimit ? Flush() : 0;
    }

    // Hands the batch to the cache, retrying a failure twice after a wait that the stop ends.
    int Flush() {
        if (m_batch.empty()) {
            return 0;
        }
        for (std::size_t i = 0; i < m_batch.size(); ++i) {
            m_batch[i].utf8 = std::string_view(m_utf8).substr(
                m_utf8Ends[2 * i], m_utf8Ends[2 * i + 1] - m_utf8Ends[2 * i]);
        }
        int result = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0 && !m_env.stop.Sleep(m_env.retryMilliseconds)) {
                return kJobCancelled;
            }
            result = m_cache.Add(m_batch, m_flag, m_membership, m_full ? &m_sync : nullptr);
            if (result == 0) {
                break;
            }
            if (m_env.stop.Requested()) {
                return kJobCancelled;
            }
        }
        if (result != 0) {
            return result;
        }
        m_total += m_batch.size();
        m_batch.clear();
        m_utf8.clear();
        m_utf8Ends.clear();
        return 0;
    }

    // Ends a walk: the last batch (and for a full walk the rows it did not find again), then -9
    // when stopped, the error, or 0 after the log line and clearing the setting that asked for a
    // full walk (`clearFullWalk`, none for a partial one).
    int Finish(int result, const char* label, const Stopwatch& watch, bool (*clearFullWalk)(bool)) {
        if (result == 0) {
            result = Flush();
        }
        if (result == 0 && m_full && !m_env.stop.Requested()) {
            result = m_cache.EndWalk(m_sync, m_flag);
        }
        if (m_env.stop.Requested()) {
            return kJobCancelled;
        }
        if (result != 0) {
            return result;
        }
        auto log = ScanPerformanceLog();
        VELTAN_LOG_DEBUG(log) << label << m_total << ", " << watch.ElapsedSeconds() << " secs";
        if (clearFullWalk) {
            clearFullWalk(false);
        }
        return 0;
    }

private:
    ScanEnvironment& m_env;
    SetContents& m_cache;
    int m_flag;
    SetMembershipMap* m_membership;
    std::uint64_t& m_counter;
    BackupFileMap& m_files;
    std::vector<ScanRecord> m_batch;
    // The batch's UTF-8 paths, one text, each record's from and to.
    std::string m_utf8;
    std::vector<std::size_t> m_utf8Ends;
    std::uint64_t m_total = 0;
    Stopwatch m_progress;
    bool m_full;
    SetContents::WalkSync m_sync;
};

void LogWalk(const char* label, std::uint64_t total, const Stopwatch& watch) {
    auto log = ScanPerformanceLog();
    VELTAN_LOG_DEBUG(log) << label << total << ", " << watch.ElapsedSeconds() << " secs";
}

bool IsSnapshotFolder(const ScanEnvironment& env, const wxString& path) {
    static const wxString name(kSnapshotFolderName);
    return env.snapshot ? env.snapshot->IsSnapshotFolder(path) : path.AfterLast('/') == name;
}

// Whether the base folder entry with `flags` is walked.
bool IsWalkedBaseFolder(std::uint32_t flags) {
    return (flags & 0x20) != 0 || flags == 0x110;
}

void LogUnknownOwner(std::uint32_t owner, const wxString& folder) {
    wxLogWarning("Not backing up %s: the user %u who added it cannot be taken on", folder,
                 static_cast<unsigned>(owner));
}

// Whether the user `owner` may read the file `path` (a selected root that is a file), as the
// kernel decides for that user.
bool OwnerMayRead(std::uint32_t owner, const wxString& path) {
    platform::UserFsIdentity as(owner);
    if (!as.ok()) {
        LogUnknownOwner(owner, path);
        return false;
    }
    const std::string bytes = PathBytes(path);
    const std::size_t slash = bytes.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    const platform::WalkRoot folder =
        platform::WalkRoot::open(slash == 0 ? "/" : bytes.substr(0, slash));
    return folder.valid() && folder.mayRead(std::string_view(bytes).substr(slash + 1));
}

// Mount points of the file-system table with nothing mounted on them now.
FolderSet UnmountedPoints() {
    FolderSet points;
    for (const std::string& point : UnmountedVolumePoints()) {
        points.insert(wxString::FromUTF8(point));
    }
    return points;
}

// A folder where a volume should be mounted but is not (an empty folder, or none), or a root
// below one: its files are unreachable, not gone.
bool NoteUnmounted(ScanEnvironment& env, const FolderSet& unmounted, const wxString& path,
                   bool root) {
    if (unmounted.empty()) {
        return false;
    }
    if (unmounted.count(path) || (root && IsPathUnderFolders(unmounted, path))) {
        env.unreachableRoots.insert(path);
        return true;
    }
    return false;
}

}  // namespace

void ScanEnvironment::Post(int id, std::uint64_t value, std::uint32_t int2) const {
    if (!queue) {
        return;
    }
    try {
        queue->Push(
            brelloc::pipe::PipeMessage(static_cast<brelloc::pipe::PipeMessageId>(id), value, int2));
    } catch (const std::exception&) {
    }
}

void SplitSets(const ConfigurationStore& store, std::vector<BackupSet>& inclusion,
               std::vector<BackupSet>& exclusion) {
    if (!store.sets) {
        return;
    }
    for (const BackupSet& set : store.sets->sets) {
        if (!set.selected) {
            continue;
        }
        (set.excluded ? exclusion : inclusion).push_back(set);
    }
}

void CollectSetRoots(const ConfigurationStore& store, SetRootList& roots,
                     const RescanPathSet* rescan, const JobStop& stop) {
    if (!store.sets) {
        return;
    }
    for (const BackupSet& set : store.sets->sets) {
        if (stop.Requested()) {
            return;
        }
        if (!set.selected || set.excluded) {
            continue;
        }
        FolderSet filter;
        if (rescan) {
            filter.insert(rescan->begin(), rescan->end());
        }
        for (const BackupFilesystemEntry& entry :
             set.paths.GetEntries(1, rescan ? &filter : nullptr)) {
            if ((entry.flags & 0x120) == 0) {
                continue;
            }
            if (rescan && !IsPathUnderFolders(filter, entry.path)) {
                continue;
            }
            roots.push_back(entry.path);
        }
    }
}

FolderSet WalkRoots(const ConfigurationStore& store, const SetRootList& setRoots) {
    FolderSet roots(setRoots.begin(), setRoots.end());
    if (store.fileSystem) {
        for (const BackupFilesystemEntry& entry : store.fileSystem->GetEntries(0, nullptr)) {
            if (IsWalkedBaseFolder(entry.flags)) {
                roots.insert(entry.path);
            }
        }
    }
    return roots;
}

wxString ComputeSetRootsDigest(const SetRootList& roots) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (const wxString& root : roots) {
        const std::u16string units = ToUtf16Units(root);
        std::string bytes;
        bytes.reserve(units.size() * 2);
        for (char16_t u : units) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>(u >> 8));
        }
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    }
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    wxString text;
    for (unsigned i = 0; i < length; ++i) {
        text += wxString::Format("%02x", digest[i]);
    }
    return text;
}

std::string ComputeSelectionDigest(const ConfigurationStore& store, const SetRootList& roots) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Each text with its length first, so that no two different lists run together alike.
    const auto add = [ctx](const wxString& text) {
        const std::string bytes = text.utf8_string();
        const std::uint64_t length = bytes.size();
        EVP_DigestUpdate(ctx, &length, sizeof length);
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    };
    const auto addTree = [&](const BackupFilesystem& tree) {
        const BackupFilesystemEntries entries = tree.GetEntries(0);
        add(wxString::Format("tree %zu", entries.size()));
        for (const BackupFilesystemEntry& entry : entries) {
            add(wxString::Format("%u", static_cast<unsigned>(entry.flags)));
            add(entry.path);
        }
    };
    add(ComputeSetRootsDigest(roots));
    std::vector<BackupSet> inclusion, exclusion;
    SplitSets(store, inclusion, exclusion);
    for (const std::vector<BackupSet>* sets : {&inclusion, &exclusion}) {
        add(wxString::Format("sets %zu", sets->size()));
        for (const BackupSet& set : *sets) {
            add(wxString::Format("%lld", static_cast<long long>(set.rowId)));
            add(set.GetDefinitionText());
            addTree(set.paths);
        }
    }
    if (store.sets) {
        add(wxString::Format("exclusions %zu", store.sets->exclusions.size()));
        for (const wxString& excluded : store.sets->exclusions) {
            add(excluded);
        }
    }
    if (store.fileSystem) {
        addTree(*store.fileSystem);
    }
    // Who added a row decides what its walk may take.
    add(wxString::Format("owners %zu", store.selectionOwners.size()));
    for (const auto& [path, owner] : store.selectionOwners) {
        add(path);
        add(wxString::Format("%u", static_cast<unsigned>(owner)));
    }
    if (BackupFilesystem* defaults = GetDefaultExclusionFilesystem()) {
        addTree(*defaults);
        defaults->Release();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return BytesToHex(digest, length);
}

namespace {

std::size_t ListingThreads(const ScanEnvironment& env) {
    return env.listingThreads != 0
               ? env.listingThreads
               : static_cast<std::size_t>(OptionsSettings::GetScanListingThreads());
}

}  // namespace

wxString GetReadPath(const SnapshotPathMap& snapshotPaths, const wxString& path,
                     const VSSHelper* snapshot, bool openFile) {
    if (!openFile) {
        return path;
    }
    auto it = snapshotPaths.find(path);
    if (it != snapshotPaths.end()) {
        return it->second;
    }
    if (snapshot && !(path.length() >= 2 && path[0] == '/' && path[1] == '/')) {
        return snapshot->MapPath(path);
    }
    return path;
}

wxString GetReadPath(const SnapshotPathMap& snapshotPaths, const wxString& path,
                     const VSSHelper* snapshot) {
    return GetReadPath(snapshotPaths, path, snapshot, OptionsSettings::GetOpenFile());
}

int PopulateSetsScan(ScanEnvironment& env, SetMembershipMap& membership, SetContents& cache,
                     const SnapshotPathMap& snapshotPaths, const RescanPathSet* rescan,
                     const std::vector<BackupSet>& inclusion,
                     const std::vector<BackupSet>& exclusion, std::uint64_t& counter,
                     SetRootList roots, BackupFileMap& files, const BackupFilesystem& baseFolders) {
    Stopwatch watch;
    {
        auto log = ScanPerformanceLog();
        VELTAN_LOG_DEBUG(log) << "PopulateSetsScan: setCount.size =" << inclusion.size() << ", "
                              << watch.ElapsedSeconds() << " secs";
    }
    WalkOutput out(env, cache, 2, &membership, counter, files, rescan == nullptr);
    FolderMatch match(inclusion, exclusion, baseFolders);
    const bool openFile = OptionsSettings::GetOpenFile();
    const FolderSet unmounted = UnmountedPoints();
    std::unordered_set<wxString> visited;
    WalkTop top;
    FolderStack stack;
    int result = 0;

    // `in`: the answers of the listed folder the file is an entry of; null for a root.
    auto emitFile = [&](const wxString& path, const WIN32_FILE_ATTRIBUTE_DATA& found,
                        const FolderMatch::InFolder* in, std::string_view utf8 = {}) -> int {
        if (found.dwFileAttributes == 0 ||
            (in ? in->DefaultExcluded(path) : IsDefaultExcluded(path))) {
            return 0;
        }
        const WIN32_FILE_ATTRIBUTE_DATA data = SnapshotData(snapshotPaths, path, found);
        std::vector<std::uint16_t> indices;
        if (in) {
            KnownFileInfoSource info(FileInformationFrom(data));
            if (in->Excluded(path, info)) {
                return 0;
            }
            in->Including(path, info, indices);
        } else {
            if (ExcludedBySet(exclusion, path, data)) {
                return 0;
            }
            for (std::size_t i = 0; i < inclusion.size(); ++i) {
                KnownFileInfoSource info(FileInformationFrom(data));
                if (BackupSet::Contains(inclusion[i], path, info)) {
                    indices.push_back(static_cast<std::uint16_t>(i));
                }
            }
        }
        if (indices.empty()) {
            return 0;
        }
        const bool candidate = in ? in->Candidate(path) : match.CandidateAnywhere(path);
        InternedPath key(path);
        GrowAhead(membership);
        std::vector<std::uint16_t>& sets = membership[key];
        sets = std::move(indices);
        return out.Emit(path, data, candidate, &sets, std::move(key), utf8);
    };

    const auto readPath = [&](const wxString& path) {
        return GetReadPath(snapshotPaths, path, env.snapshot, openFile);
    };
    // Whether the walk goes into the folder entry `folder` of a listed folder (`in` its
    // answers), as the loop and `enter` below decide.
    const auto enters = [&](const wxString& folder, const FolderMatch::InFolder& in) {
        return !in.DefaultExcluded(folder) && !IsSnapshotFolder(env, folder) &&
               unmounted.count(folder) == 0 && in.SetSelects(folder);
    };
    // Tests that act right before a folder is listed list it then.
    std::optional<ListingAhead> ahead;
    if (!env.beforeListing) {
        ahead.emplace(match, enters, readPath, ListingThreads(env));
    }

    // Goes into the folder `folder` (below the selected root `root`) when a set selects it:
    // lists it onto the stack. `parent`: the answers of the folder it is an entry of, null for
    // a selected root.
    auto enter = [&](const wxString& folder, const wxString& root,
                     const FolderMatch::InFolder* parent) {
        if (NoteUnmounted(env, unmounted, folder, parent == nullptr)) {
            return;
        }
        const bool selected =
            parent ? parent->SetSelects(folder)
                   : std::any_of(inclusion.begin(), inclusion.end(), [&](const BackupSet& set) {
                         return (set.paths.GetFlags(folder) & 0x120) != 0;
                     });
        if (!selected) {
            return;
        }
        if (env.beforeListing) {
            env.beforeListing(folder);
        }
        std::string below;
        const platform::WalkRoot& from = top.For(root, readPath(folder), below, readPath);
        bool listedHere = false;
        if (stack.Enter(folder, from, below, match, env.unlistedFolders, false,
                        ahead ? &*ahead : nullptr, &listedHere) &&
            ahead && listedHere) {
            stack.AskAhead(*ahead, top, enters, readPath);
        }
    };

    for (std::size_t i = 0; i < roots.size() && result == 0; ++i) {
        const wxString& root = roots[i];
        if (env.stop.Requested()) {
            return kJobCancelled;
        }
        if (!visited.insert(root).second || IsDefaultExcluded(root) ||
            IsSnapshotFolder(env, root)) {
            continue;
        }
        if (ahead) {
            ahead->Clear();
        }
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!ReadAttributes(root, data)) {
            if (NoteUnmounted(env, unmounted, root, true)) {
                continue;
            }
            auto log = BackupLog();
            VELTAN_LOG_TRACE(log) << "Failed to get file attributes for: " << root.utf8_string();
            continue;
        }
        if (data.dwFileAttributes & kLink) {
            continue;  // links are never walked nor selected
        }
        if (!(data.dwFileAttributes & kFolder)) {
            if (!(data.dwFileAttributes & kDevice)) {
                result = emitFile(root, data, nullptr);
            }
            continue;
        }
        enter(root, root, nullptr);
        // Each folder's entries in order, going down into a folder where it comes.
        const FolderListing::Entry* entry = nullptr;
        while (result == 0 && (entry = stack.Next()) != nullptr) {
            FolderStack::Frame& frame = stack.Top();
            if (entry->data.dwFileAttributes & kFolder) {
                if (env.stop.Requested()) {
                    return kJobCancelled;
                }
                const wxString folder = frame.listing.Path(frame.prefix, *entry);
                if (!visited.insert(folder).second || frame.in.DefaultExcluded(folder) ||
                    IsSnapshotFolder(env, folder)) {
                    continue;
                }
                enter(folder, root, &frame.in);
                continue;
            }
            result = emitFile(frame.listing.Path(frame.prefix, *entry), entry->data, &frame.in,
                              frame.listing.Utf8Path(frame.prefixUtf8, *entry));
        }
    }
    return out.Finish(result, "PopulateSetsScan: file number =", watch,
                      rescan ? nullptr : &StateSettings::SetSetScan);
}

int PopulateFsScan(ScanEnvironment& env, SetContents& cache, const SnapshotPathMap& snapshotPaths,
                   const RescanPathSet* rescan, const std::vector<BackupSet>& exclusion,
                   std::uint64_t& counter, BackupFileMap& files,
                   const BackupFilesystem& baseFolders) {
    Stopwatch watch;
    SetRootList roots;
    {
        FolderSet filter;
        if (rescan) {
            filter.insert(rescan->begin(), rescan->end());
        }
        for (const BackupFilesystemEntry& entry :
             baseFolders.GetEntries(0, rescan ? &filter : nullptr)) {
            if (env.stop.Requested()) {
                return kJobCancelled;
            }
            if (!IsWalkedBaseFolder(entry.flags)) {
                continue;
            }
            if (rescan && !IsPathUnderFolders(filter, entry.path)) {
                continue;
            }
            roots.push_back(entry.path);
        }
    }
    LogWalk("PopulateFsScan: baseFolders.size =", roots.size(), watch);
    WalkOutput out(env, cache, 4, nullptr, counter, files, rescan == nullptr);
    static const std::vector<BackupSet> kNoInclusion;
    FolderMatch match(kNoInclusion, exclusion, baseFolders);
    const FolderSet unmounted = UnmountedPoints();
    WalkTop top;
    FolderStack stack;
    int result = 0;
    // The user who added the root walked now, if a user did: below it the walk lists and takes
    // only what that user may read (the cache is written with the service's own rights).
    std::optional<std::uint32_t> owner;
    const auto livePath = [](const wxString& path) { return path; };
    // Whether the walk goes into the folder entry `folder` of a listed folder (`in` its
    // answers), as the loop and `enter` below decide.
    const auto enters = [&](const wxString& folder, const FolderMatch::InFolder& in) {
        return !in.DefaultExcluded(folder) && unmounted.count(folder) == 0 &&
               !IsSnapshotFolder(env, folder) && IsWalkedBaseFolder(in.BaseFolderFlags(folder));
    };
    // Tests that act right before a folder is listed list it then.
    std::optional<ListingAhead> ahead;
    if (!env.beforeListing) {
        ahead.emplace(match, enters, livePath, ListingThreads(env));
    }

    // `in`: the answers of the listed folder the file is an entry of; null for a root.
    auto emitFile = [&](const wxString& path, const WIN32_FILE_ATTRIBUTE_DATA& found,
                        const FolderMatch::InFolder* in, std::string_view utf8 = {}) -> int {
        const WIN32_FILE_ATTRIBUTE_DATA data = SnapshotData(snapshotPaths, path, found);
        if (in) {
            KnownFileInfoSource info(FileInformationFrom(data));
            if (in->Excluded(path, info)) {
                return 0;
            }
        } else if (ExcludedBySet(exclusion, path, data)) {
            return 0;
        }
        const bool candidate = in ? in->Candidate(path) : match.CandidateAnywhere(path);
        return out.Emit(path, data, candidate, nullptr, {}, utf8);
    };

    // Goes into the folder `folder` (below the selected root `root`) when the base folders
    // walk it: lists it onto the stack. `parent`: the answers of the folder it is an entry of,
    // null for a selected root.
    auto enter = [&](const wxString& folder, const wxString& root,
                     const FolderMatch::InFolder* parent) {
        if (NoteUnmounted(env, unmounted, folder, parent == nullptr) ||
            (parent ? parent->DefaultExcluded(folder) : IsDefaultExcluded(folder)) ||
            IsSnapshotFolder(env, folder)) {
            return;
        }
        if (!IsWalkedBaseFolder(parent ? parent->BaseFolderFlags(folder)
                                       : baseFolders.GetFlags(folder))) {
            return;
        }
        if (env.beforeListing) {
            env.beforeListing(folder);
        }
        std::optional<platform::UserFsIdentity> as;
        if (owner) {
            as.emplace(*owner);
            if (!as->ok()) {
                LogUnknownOwner(*owner, folder);
                env.unlistedFolders.insert(folder);
                return;
            }
        }
        // The live folder: the change monitor and the base-folder tree speak of live paths.
        std::string below;
        const platform::WalkRoot& from = top.For(root, folder, below, livePath);
        // Below a user's root the listings are made with that user's identity, on this thread.
        ListingAhead* const listingAhead = ahead && !owner ? &*ahead : nullptr;
        bool listedHere = false;
        if (stack.Enter(folder, from, below, match, env.unlistedFolders, owner.has_value(),
                        listingAhead, &listedHere) &&
            listingAhead && listedHere) {
            stack.AskAhead(*listingAhead, top, enters, livePath);
        }
    };

    for (std::size_t i = 0; i < roots.size() && result == 0; ++i) {
        const wxString& root = roots[i];
        if (env.stop.Requested()) {
            return kJobCancelled;
        }
        owner.reset();
        if (ahead) {
            ahead->Clear();
        }
        if (env.store) {
            const auto found = env.store->selectionOwners.find(root);
            if (found != env.store->selectionOwners.end()) {
                owner = found->second;
            }
        }
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!ReadAttributes(GetReadPath(snapshotPaths, root, env.snapshot), data)) {
            NoteUnmounted(env, unmounted, root, true);
            continue;
        }
        const std::uint32_t attributes = data.dwFileAttributes;
        if (attributes & (kLink | kDevice)) {
            continue;
        }
        if (!(attributes & kFolder)) {
            if (attributes != 0 && (!owner || OwnerMayRead(*owner, root))) {
                result = emitFile(root, data, nullptr);
            }
            continue;
        }
        enter(root, root, nullptr);
        // Each folder's entries in order, going down into a folder where it comes.
        const FolderListing::Entry* entry = nullptr;
        while (result == 0 && (entry = stack.Next()) != nullptr) {
            FolderStack::Frame& frame = stack.Top();
            const wxString& path = frame.listing.Path(frame.prefix, *entry);
            if (frame.in.DefaultExcluded(path)) {
                continue;
            }
            if (entry->data.dwFileAttributes & kFolder) {
                if (env.stop.Requested()) {
                    return kJobCancelled;
                }
                enter(path, root, &frame.in);
                continue;
            }
            result = emitFile(path, entry->data, &frame.in,
                              frame.listing.Utf8Path(frame.prefixUtf8, *entry));
        }
    }
    return out.Finish(result, "PopulateFsScan: file number =", watch,
                      rescan ? nullptr : &StateSettings::SetFsScan);
}

namespace {

// Built anew once per scan, so that it sees the current system folders; the filter rules and
// the walks take this one.
void RebuildDefaultExclusions() {
    if (BackupFilesystem* tree = DefaultExclusionHolder().Get(true, false)) {
        tree->Release();
    }
}

// One scan's state, handed from step to step in the order DoScan runs them.
class ScanRun {
public:
    ScanRun(ScanEnvironment& env, const SetRootList& setRoots, BackupFileMap& files,
            RescanPathSet& rescan, SnapshotPathMap& snapshotPaths,
            const VssComponentFileMap& componentFiles, HistoryEntry& history)
        : m_env(env),
          m_store(*env.store),
          m_setRoots(setRoots),
          m_files(files),
          m_rescan(rescan),
          m_snapshotPaths(snapshotPaths),
          m_componentFiles(componentFiles),
          m_history(history) {}

    // The change monitor's rules and the cache learn the folders of this snapshot's writer
    // components.
    void WatchComponentFolders() {
        std::set<wxString> watched;
        for (const auto& [index, list] : m_componentFiles) {
            for (const VssComponentFile& file : list) {
                watched.insert(file.logicalDirectory);
            }
        }
        m_cache.UpdateVssWatchedPaths(watched);
        if (m_env.updateFilterRules) {
            m_env.updateFilterRules(m_store, watched);
        }
        // The stage times logged count from here.
        m_step.Start();
        m_whole.Start();
    }

    // Adds to the paths walked without a full walk those the change log cannot vouch for.
    void CollectRescanPaths() {
        AddRenamedFolders();
        for (const auto& [point, drive] : m_store.drives) {
            if (drive && (drive->flags & ExternalDrive::kAttached)) {
                m_rescan.insert(drive->GetDriveLetter());
            }
        }
        AddRootsTheMonitorCannotSee();
    }

    // Which walks the settings ask for, and the sets as the job selects them.
    void ReadSelection() {
        m_storedDigest = StateSettings::GetBaseFolders();
        m_setScan = StateSettings::GetSetScan();
        m_fsScan = StateSettings::GetFsScan();
        const bool vssScan = m_env.snapshot != nullptr && StateSettings::GetVssScan();
        SplitSets(m_store, m_inclusion, m_exclusion);
        m_counter = 0;
        m_env.Post(static_cast<int>(brelloc::pipe::PipeMessageId::QM_SCAN), m_counter);
        (void)vssScan;
    }

    // Shadow-copy component files: from this snapshot, else as cached for the set.
    void AddComponentFiles() {
        CacheComponentFiles();
        AddSnapshotComponentFiles();
        AddCachedComponentFiles();
        LogStageTime("BackupAgent::DoScan: Vss scan done, ", m_step.ElapsedSeconds());
        m_step.Start();
    }

    // Settles which walks run: full ones when asked or when the set roots changed, else over
    // the rescan paths only.
    void ChooseWalks() {
        m_haveChanges = !m_rescan.empty();
        m_digest = ComputeSetRootsDigest(m_setRoots);
        m_rootsChanged = m_digest != m_storedDigest;

        if (OptionsSettings::NeedCleanupManifest()) {
            if (!m_setScan && !m_rootsChanged) {
                StateSettings::SetSetScan(true);
                m_setScan = true;
            }
            if (!m_fsScan) {
                StateSettings::SetFsScan(true);
                m_fsScan = true;
            }
            OptionsSettings::SetManifestCleaned();
            LogStageTime("BackupAgent::DoScan: IsManifestCleanupNeeded, ", m_step.ElapsedSeconds());
        }

        // A full walk takes from the cache, as it compares, the rows of its kind it does not
        // find again; after both in full what they emitted is the whole cache.
        m_filesComplete = (m_setScan || m_rootsChanged) && m_fsScan;
        LogStageTime("BackupAgent::DoScan: cache.ResetFiles, ", m_step.ElapsedSeconds());
        m_step.Start();
    }

    // 0, -9 or the walk's error.
    int WalkSets() {
        int result = 0;
        if (m_setScan || m_rootsChanged) {
            result = PopulateSetsScan(m_env, m_membership, m_cache, m_snapshotPaths, nullptr,
                                      m_inclusion, m_exclusion, m_counter, m_setRoots, m_files,
                                      BaseFolders());
        } else if (m_haveChanges) {
            SetRootList partial;
            CollectSetRoots(m_store, partial, &m_rescan, m_env.stop);
            result = PopulateSetsScan(m_env, m_membership, m_cache, m_snapshotPaths, &m_rescan,
                                      m_inclusion, m_exclusion, m_counter, partial, m_files,
                                      BaseFolders());
        }
        if (m_env.stop.Requested()) {
            return kJobCancelled;
        }
        if (result != 0) {
            return result;
        }
        // The digest names the roots of the last complete walk: stored only now, so that a
        // walk that failed or was stopped is done again by the next job.
        if (m_rootsChanged) {
            StateSettings::SetBaseFolders(m_digest);
        }
        LogStageTime("BackupAgent::DoScan: PopulateSetsScan is done, ", m_step.ElapsedSeconds());
        LogMemoryLine("BackupAgent::DoScan: PopulateSetsScan");
        m_step.Start();
        return 0;
    }

    // 0, -9 or the walk's error.
    int WalkFileSystem() {
        int result = 0;
        if (m_fsScan) {
            result = PopulateFsScan(m_env, m_cache, m_snapshotPaths, nullptr, m_exclusion,
                                    m_counter, m_files, BaseFolders());
        } else if (m_haveChanges) {
            result = PopulateFsScan(m_env, m_cache, m_snapshotPaths, &m_rescan, m_exclusion,
                                    m_counter, m_files, BaseFolders());
        }
        if (m_env.stop.Requested()) {
            return kJobCancelled;
        }
        if (result != 0) {
            return result;
        }
        if (m_fsScan && m_setScan) {
            StateSettings::SetLastScan(wxDateTime::Now());
        }
        LogStageTime("BackupAgent::DoScan: PopulateFsScan is done, ", m_step.ElapsedSeconds());
        LogMemoryLine("BackupAgent::DoScan: PopulateFsScan");
        m_history.scanningTime =
            static_cast<int>(static_cast<std::uint32_t>(GetUnixTimeMs() - m_startMs));
        return 0;
    }

    // Merges the change log into the cache and takes the job's files from it (unless the job
    // knows what that listing gives): 0, -9 or the cache's error.
    int ListFiles() {
        LogMemoryLine("BackupAgent::DoScan: Before MergeChange");
        m_env.Post(static_cast<int>(brelloc::pipe::PipeMessageId::QM_GENERATE_SET));
        m_env.listingSkipped = false;
        SetMembership selection(m_inclusion, m_exclusion, BaseFolders());
        int result = 0;
        const bool walked = m_setScan || m_rootsChanged || m_fsScan || m_haveChanges;
        if (walked || !m_env.listingKnown) {
            result = m_cache.MergeChange(m_files, m_membership, selection, m_filesComplete);
        } else {
            result = m_cache.MergeChange(m_files, m_membership, selection, true);
            if (result == 0 && m_files.empty() && m_env.listingKnown(m_cache)) {
                m_env.listingSkipped = true;
            } else if (result == 0) {
                result = m_cache.getFiles(m_files, selection, &m_membership);
            }
        }
        if (result != 0) {
            return result;
        }
        if (m_env.afterListing) {
            m_env.afterListing(m_cache);
        }
        LogMemoryLine("BackupAgent::DoScan: After MergeChange");
        if (m_env.stop.Requested()) {
            return kJobCancelled;
        }
        return 0;
    }

    // The files the sets name as exclusions leave the job.
    void RemoveExclusionFiles() {
        if (!m_store.sets) {
            return;
        }
        const bool trace = IsScanLogPathOfInterestSet();
        for (const wxString& excluded : m_store.sets->exclusions) {
            m_files.erase(InternedPath(excluded));
            m_membership.erase(InternedPath(excluded));
            if (trace && MatchesVerboseLogFile(excluded)) {
                auto log = ScanTraceLogger();
                VELTAN_LOG_WARN(log) << "remove exclusion file(" << excluded.utf8_string() << ")";
            }
        }
    }

    // The service's own files go with every job.
    void AddServiceFiles() {
        for (const char* name : {"simple.map", "client.log", "conf.dat"}) {
            BackupFileRecord& record = m_files[InternedPath(wxString(name))];
            record.attributes = 0x80;
            record.mtime = 0;
            record.size = 0;
            record.flags = file_flags::kServiceFile;
        }
    }

    // Hands the set membership over and tells the end of the scan; returns `result`.
    int Finish(int result) {
        if (m_env.keepMembership) {
            m_env.keepMembership(m_membership);
        }
        SetMembershipMap().swap(m_membership);
        LogStageTime("BackupAgent::DoScan done =", m_whole.ElapsedSeconds());
        m_env.Post(static_cast<int>(brelloc::pipe::PipeMessageId::QM_SCAN), m_counter);
        return result;
    }

private:
    void AddRenamedFolders() {
        std::int64_t seconds = m_startMs / 1000;
        if (seconds < 0 || seconds >= 0x7FFFFFFF) {
            seconds = -1;
        }
        const std::int64_t upTo = static_cast<std::int64_t>(UnixSecondsToFileTime(seconds));
        std::vector<ChangedFilesDatabase::DeviceFile> renamed;
        {
            ChangedFilesDatabase changes;
            changes.GetRenamedDirectories(upTo, renamed);
        }
        for (const auto& location : renamed) {
            // Under every mount that shows the folder: a selection may reach it through any.
            for (const wxString& path : VolumeLocationHelper::GetPathsFromDevice(location)) {
                m_rescan.insert(path);
            }
        }
    }

    // The change monitor logs nothing below a root it cannot see (a file system it does not
    // watch or could not mark, a btrfs subvolume or folder mounted apart from the mount it
    // watches): such roots are walked every job, or their changes would go unsent while the
    // job succeeds.
    void AddRootsTheMonitorCannotSee() {
        const std::vector<platform::MountEntry> table = platform::readMountTable();
        const std::vector<platform::DeviceNumbers> unmarked = platform::readMonitorUnmarked();
        for (const wxString& root : WalkRoots(m_store, m_setRoots)) {
            const std::string path = root.utf8_string();
            bool seen = platform::monitorSeesPath(table, path, unmarked);
            for (const std::string& below : platform::unseenMountsBelow(table, path, unmarked)) {
                seen = seen && IsDefaultExcluded(wxString::FromUTF8(below));
            }
            if (!seen) {
                m_rescan.insert(root);
            }
        }
    }

    // Every set in configuration order, as the component file lists index them.
    const std::vector<BackupSet>& AllSets() const {
        return m_store.sets ? m_store.sets->sets : m_inclusion;
    }

    const BackupFilesystem& BaseFolders() const {
        static const BackupFilesystem kNoBaseFolders{1};
        return m_store.fileSystem ? *m_store.fileSystem : kNoBaseFolders;
    }

    std::uint16_t SetIndexOfRow(std::int64_t rowId) const {
        for (std::size_t j = 0; j < m_inclusion.size(); ++j) {
            if (m_inclusion[j].rowId == rowId) {
                return static_cast<std::uint16_t>(j);
            }
        }
        wxLogWarning("Invalid set index. Unable to set correct VSS set index in simple.map");
        return static_cast<std::uint16_t>(m_inclusion.size());
    }

    void CacheComponentFiles() {
        const std::vector<BackupSet>& all = AllSets();
        for (const auto& [index, list] : m_componentFiles) {
            if (index >= all.size()) {
                continue;
            }
            std::vector<SetContents::VssEntry> entries;
            for (const VssComponentFile& file : list) {
                entries.push_back(
                    {all[index].guid, file.LogicalPath(), static_cast<std::int64_t>(file.size)});
            }
            m_cache.UpdateVssFilesForSet(all[index].guid, entries);
        }
    }

    void AddSnapshotComponentFiles() {
        const std::vector<BackupSet>& all = AllSets();
        for (const auto& [index, list] : m_componentFiles) {
            if (index >= all.size()) {
                continue;
            }
            for (const VssComponentFile& file : list) {
                const wxString logical = file.LogicalPath();
                if (IsDefaultExcluded(logical)) {
                    wxLogMessage("Ignoring '%s' because it is blacklisted.", logical);
                    continue;
                }
                const wxString read = file.ReadPath();
                WIN32_FILE_ATTRIBUTE_DATA data{};
                if (!ReadAttributes(read, data)) {
                    continue;
                }
                AddComponentFile(logical, data, static_cast<std::int64_t>(file.size));
                m_env.Post(static_cast<int>(brelloc::pipe::PipeMessageId::QM_SCAN), ++m_counter);
                AddSetRef(m_membership, InternedPath(logical), SetIndexOfRow(all[index].rowId));
                m_snapshotPaths[logical] = read;
            }
        }
    }

    // The sets with components that this snapshot listed nothing for keep their cached files.
    void AddCachedComponentFiles() {
        const std::vector<BackupSet>& all = AllSets();
        for (std::size_t j = 0; j < m_inclusion.size(); ++j) {
            const BackupSet& set = m_inclusion[j];
            bool listed = false;
            for (const auto& [index, list] : m_componentFiles) {
                listed = listed || (index < all.size() && all[index].rowId == set.rowId);
            }
            if (listed || set.components.empty()) {
                continue;
            }
            for (const SetContents::VssEntry& entry : m_cache.GetVssFilesInBackupSet(set.guid)) {
                if (IsDefaultExcluded(entry.filename)) {
                    continue;
                }
                WIN32_FILE_ATTRIBUTE_DATA data{};
                if (!ReadAttributes(entry.filename, data)) {
                    continue;
                }
                AddComponentFile(entry.filename, data, entry.size);
                AddSetRef(m_membership, InternedPath(entry.filename),
                          static_cast<std::uint16_t>(j));
            }
        }
    }

    void AddComponentFile(const wxString& path, const WIN32_FILE_ATTRIBUTE_DATA& data,
                          std::int64_t size) {
        BackupFileRecord& record = m_files[InternedPath(path)];
        record.attributes = 0x80;
        record.mtime = Time(data.ftLastWriteTime);
        record.size = size;
        record.flags = file_flags::kWriterComponent;
    }

    ScanEnvironment& m_env;
    ConfigurationStore& m_store;
    const SetRootList& m_setRoots;
    BackupFileMap& m_files;
    RescanPathSet& m_rescan;
    SnapshotPathMap& m_snapshotPaths;
    const VssComponentFileMap& m_componentFiles;
    HistoryEntry& m_history;
    // The cache opens before the walk settings are read: opening a damaged one asks for full
    // walks.
    const std::int64_t m_startMs = GetUnixTimeMs();
    SetMembershipMap m_membership;
    SetContents m_cache;
    Stopwatch m_step, m_whole;

    wxString m_storedDigest, m_digest;
    bool m_setScan = false, m_fsScan = false;
    bool m_rootsChanged = false, m_haveChanges = false, m_filesComplete = false;
    std::vector<BackupSet> m_inclusion, m_exclusion;
    std::uint64_t m_counter = 0;
};

}  // namespace

int DoScan(ScanEnvironment& env, const SetRootList& setRoots, BackupFileMap& files,
           RescanPathSet& rescan, SnapshotPathMap& snapshotPaths,
           const VssComponentFileMap& componentFiles, HistoryEntry& history) {
    LogMemoryLine("BackupAgent::DoScan: Starting");
    RebuildDefaultExclusions();
    files.clear();
    files.rehash(8);
    ScanRun run(env, setRoots, files, rescan, snapshotPaths, componentFiles, history);
    run.WatchComponentFolders();
    run.CollectRescanPaths();
    run.ReadSelection();
    run.AddComponentFiles();
    run.ChooseWalks();
    if (env.stop.Requested()) {
        return kJobCancelled;
    }
    int result = run.WalkSets();
    if (result == 0) {
        result = run.WalkFileSystem();
    }
    if (result == 0) {
        result = run.ListFiles();
    }
    if (result != 0) {
        return result;
    }
    run.RemoveExclusionFiles();
    result = files.empty() && !env.listingSkipped ? kScanNothingSelected : 0;
    run.AddServiceFiles();
    return run.Finish(result);
}
