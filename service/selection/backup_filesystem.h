// The selection tree: a few flag bits per recorded path, and for any path the flags that apply
// to it, its own or inherited from the deepest recorded ancestor. Every question whether a
// path is selected or excluded goes through one: each backup set holds three, the
// configuration store keeps the folder selection in one, the default exclusions are one.
//
// Paths are POSIX paths. The first component is "/" for an absolute path, "//server/share"
// for a share path, else the text up to the first "/"; below it every "/" separates. Paths are
// compared exactly (no case folding, no normalisation); a trailing "/" is harmless.
//
// A tree is not thread-safe: it is built on one thread, and a tree that several threads read
// (the default exclusions) is not changed after it is published. The reference count (for the
// shared holders) changes atomically. Nothing here throws apart from std::bad_alloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <wx/string.h>

// Flag bits of a tree.
inline constexpr std::uint32_t kSelPartial = 0x10;     // some but not all children marked
inline constexpr std::uint32_t kSelMarked = 0x20;      // selected (a set) / excluded (defaults)
inline constexpr std::uint32_t kSelRecursive = 0x100;  // paths below without a node inherit
inline constexpr std::uint32_t kSelImplicit = 0x200;   // lookup only: the path has no node
inline constexpr std::uint32_t kSelCompareMask = 0x1f0;

struct BackupFilesystemEntry {
    wxString path;
    std::uint32_t flags = kSelImplicit;
};
using BackupFilesystemEntries = std::vector<BackupFilesystemEntry>;

// A list of child paths over which a node aggregates instead of over its child nodes.
using ExplicitChildList = std::shared_ptr<const std::vector<wxString>>;

// Folder sets of the entry filter and of the path tests; ordered by exact comparison.
using FolderSet = std::set<wxString>;

// Whether `path` equals or lies below one of `folders`, comparing whole components exactly.
bool IsPathUnderFolders(const FolderSet& folders, const wxString& path);
// Whether one of `folders` lies strictly below `path`.
bool HasFoldersBelowPath(const FolderSet& folders, const wxString& path);
// Whether `path` equals `folder` or lies below it, by whole components.
bool IsPathAtOrBelow(std::wstring_view path, std::wstring_view folder);

// What a file-selection view needs of a tree.
class TreeSelectionModel {
public:
    virtual ~TreeSelectionModel() = default;
    virtual void SetFlags(const wxString& path, std::uint32_t flags, ExplicitChildList list,
                          bool recompute) = 0;
    virtual std::uint32_t GetFlags(const wxString& path) const = 0;
    // The subfolders of `path` on disk that a view shows (default exclusions left out while
    // the default-exclusion tree exists); 1 at most with `stopAtFirst`. 0 for a folder that
    // cannot be listed, 0x0fffffff for the empty path.
    virtual std::int32_t CountChildren(const wxString& path, bool stopAtFirst) const;

    std::int32_t modelKind = 0;
    bool foldersOnly = false;
};

class BackupFilesystem : public TreeSelectionModel {
public:
    struct Node;

    // mode 0: a folder's number of children is counted on disk when its aggregate needs it;
    // any other mode takes it as unlimited and never touches the disk.
    explicit BackupFilesystem(int mode = 0);
    // Mode 1, each entry recorded in order with recomputation.
    explicit BackupFilesystem(const BackupFilesystemEntries& entries);
    // Replays every node of `other` (explicit child lists are not carried over).
    BackupFilesystem(const BackupFilesystem& other);
    BackupFilesystem& operator=(const BackupFilesystem& other);
    ~BackupFilesystem() override;

    void SetFlags(const wxString& path, std::uint32_t flags, ExplicitChildList list,
                  bool recompute) override;
    void SetFlags(const wxString& path, std::uint32_t flags) { SetFlags(path, flags, {}, true); }
    std::uint32_t GetFlags(const wxString& path) const override;

    // GetFlags of the paths directly inside one folder, the folder looked up once: a walk asks
    // about every entry of the folders it lists. Valid while the tree is unchanged.
    class FlagsInFolder {
    public:
        // GetFlags(folder + "/" + name) for a name without "/".
        std::uint32_t operator()(std::wstring_view name) const;

    private:
        friend class BackupFilesystem;
        const Node* m_node = nullptr;  // the folder's own node when it has children
        std::uint32_t m_inherited = kSelImplicit;
        // A folder inside a share's first component ("//server"): each path looked up whole.
        const BackupFilesystem* m_tree = nullptr;
        wxString m_prefix;
    };
    FlagsInFolder FlagsIn(const wxString& folder) const;

    // kind 0 every node; 1 scan roots (marked or recursive, not descended); 2 the compact
    // form that is stored; 3 leaves. With `filter` only nodes at, above or below its folders.
    BackupFilesystemEntries GetEntries(int kind, const FolderSet* filter = nullptr) const;
    // The leaves at or below the node of `path`; empty when the path has no node.
    BackupFilesystemEntries GetEntriesUnder(const wxString& path) const;
    // Records 0x120 for each path without recomputing explicit lists.
    void ExcludePaths(const std::vector<wxString>& paths);
    bool empty() const;
    int mode() const { return m_mode; }

    // Shared ownership for the process-wide trees: the count starts at 1; the last Release
    // deletes the tree.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    static std::uint32_t LegacyStateToFlags(int state);
    // The per-path callback of the paging-file enumeration: excludes `path`, always true.
    static bool ExcludePathCallback(BackupFilesystem& tree, const wxString& path);

private:
    friend struct Node;
    std::uint32_t ComputeChildFlags(Node& node);
    void SetAt(Node& node, std::wstring_view rest, bool atRoot, std::uint32_t flags,
               const ExplicitChildList& list);
    void RecomputeListNodes();
    void Replay(const BackupFilesystem& other);
    Node* Find(const wxString& path) const;
    Node* Walk(const wxString& path, bool& complete) const;

    std::atomic<int> m_refs{1};
    std::unique_ptr<Node> m_root;
    std::unordered_set<std::wstring> m_listNodes;
    int m_mode = 0;
};

// Positions of the first component of `path` and of the rest (see the header comment).
// `first` is the first component; `rest` what follows its separator.
void SplitFirstComponent(std::wstring_view path, std::wstring_view& first, std::wstring_view& rest);
