/*
 * Keeps selection flags in a tree with a node per path component and answers a lookup from the
 * deepest node the path reaches. SetFlags walks down, adding nodes where needed, and on the way
 * back recomputes each parent's mark from its children. Nodes with an explicit list aggregate over
 * paths that may lie elsewhere in the tree, so a separate pass refreshes them. GetEntries flattens
 * the tree with parents first, an order that copying needs to rebuild it. In mode 0 CountChildren
 * reads the disk to tell whether a folder has subfolders without a node.
 */
#include "service/selection/backup_filesystem.h"

#include <climits>

#include "platform/findfile.h"
#include "service/selection/default_exclusions.h"

namespace {

// The view borrows the string's buffer: the string has to outlive it and stay unchanged meanwhile.
std::wstring_view ViewOf(const wxString& s) {
    return std::wstring_view(s.wc_str(), s.length());
}

// The component of `rest` up to its first "/" and what follows that separator.
void SplitNext(std::wstring_view rest, std::wstring_view& first, std::wstring_view& after) {
    // "a/" gives "a" and an empty remainder, so a trailing separator adds no component. "a//b"
    // leaves "/b", whose first component is empty, so it is a different path from "a/b".
    size_t slash = rest.find(L'/');
    if (slash == std::wstring_view::npos) {
        first = rest;
        after = {};
    } else {
        first = rest.substr(0, slash);
        after = rest.substr(slash + 1);
    }
}

// The flags of a path without a node of its own below a node with `flags`.
std::uint32_t InheritedFlags(std::uint32_t flags) {
    // Only the recursive bit counts, not the mark: 0x100, 0x110 and 0x120 all yield 0x320 for the
    // paths below, while 0x20 yields 0x200.
    return (flags & kSelRecursive) ? (kSelImplicit | kSelRecursive | kSelMarked) : kSelImplicit;
}

}  // namespace

struct BackupFilesystem::Node {
    // Nested rather than file-local: the node type is named in the header.
    struct ViewHash {
        using is_transparent = void;
        // Stored keys and lookups both hash as views, so find() takes a component of a path
        // without building a std::wstring.
        size_t operator()(std::wstring_view v) const noexcept {
            return std::hash<std::wstring_view>{}(v);
        }
    };

    std::unordered_map<std::wstring, std::unique_ptr<Node>, ViewHash, std::equal_to<>> children;
    std::wstring name;
    wxString path;
    std::uint32_t flags = 0;
    // -1 until first needed, then kept, so later changes on disk do not alter it. A node with a
    // list takes the list's size instead.
    std::int32_t childCount = -1;
    BackupFilesystem* owner = nullptr;
    ExplicitChildList list;

    ~Node() {
        if (list && owner && owner->modelKind == 2 && list.use_count() == 1)
            owner->m_listNodes.erase(path.ToStdWstring());
    }
    Node* Child(std::wstring_view name) const {
        auto it = children.find(name);
        return it == children.end() ? nullptr : it->second.get();
    }
};

// "/home/x" splits into "/" and "home/x", "//srv/share/a" into "//srv/share" and "a", "docs/a"
// into "docs" and "a". "//srv" or "//srv/share" without a further separator is one component with
// nothing after it. The input is taken by value, so a caller may pass the same variable as `path`
// and `rest`, as Walk does.
void SplitFirstComponent(std::wstring_view path, std::wstring_view& first,
                         std::wstring_view& rest) {
    if (path.size() >= 2 && path[0] == L'/' && path[1] == L'/') {
        // "//server/share": the component ends at the "/" after the share name.
        size_t server = path.find(L'/', 2);
        size_t share = server == std::wstring_view::npos ? server : path.find(L'/', server + 1);
        if (server == std::wstring_view::npos || share == std::wstring_view::npos) {
            first = path;
            rest = {};
        } else {
            first = path.substr(0, share);
            rest = path.substr(share + 1);
        }
        return;
    }
    if (!path.empty() && path[0] == L'/') {
        first = path.substr(0, 1);
        rest = path.substr(1);
        return;
    }
    SplitNext(path, first, rest);
}

bool IsPathAtOrBelow(std::wstring_view path, std::wstring_view folder) {
    // Trailing separators go, but a lone "/" stays, as it is the root folder itself.
    while (folder.size() > 1 && folder.back() == L'/')
        folder.remove_suffix(1);
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    // The character after the prefix has to be a separator: "/home/ann" is not below "/home/an".
    // The root folder already ends in one, so "/etc" passes there although its next character is
    // "e". Equal lengths are tested first, which keeps the index inside `path`.
    return path.size() == folder.size() || folder.back() == L'/' || path[folder.size()] == L'/';
}

bool IsPathUnderFolders(const FolderSet& folders, const wxString& path) {
    std::wstring_view p = ViewOf(path);
    for (const wxString& folder : folders)
        if (IsPathAtOrBelow(p, ViewOf(folder)))
            return true;
    return false;
}

// The roles are swapped against IsPathUnderFolders: each folder is tested for lying below `path`.
// For "/a" the folder "/a/b" counts, "/a" and "/ab" do not.
bool HasFoldersBelowPath(const FolderSet& folders, const wxString& path) {
    std::wstring_view p = ViewOf(path);
    for (const wxString& folder : folders) {
        std::wstring_view f = ViewOf(folder);
        if (f.size() > p.size() && IsPathAtOrBelow(f, p) && f != p)
            return true;
    }
    return false;
}

std::int32_t TreeSelectionModel::CountChildren(const wxString& path, bool stopAtFirst) const {
    if (path.empty())
        return 0x0fffffff;
    // Get hands out a counted reference, which the Release before the final return gives back; the
    // empty path has already left by then.
    BackupFilesystem* exclusions = DefaultExclusionHolder().Get(false, true);
    bool filtering = exclusions != nullptr;
    if (filtering) {
        if (BackupFilesystem* profile = ProfileDefaultsHolder().Get(false, true)) {
            // Inherited flags count too, so a folder below a recursive profile node (0x320) also
            // switches the filter off, and its excluded subfolders are counted.
            if (profile->GetFlags(path) & (kSelMarked | kSelRecursive))
                filtering = false;
            profile->Release();
        }
    }
    // The root must not become "//": the exclusion lookup would take "//bin" for the start of a
    // share path.
    wxString prefix = path.EndsWith("/") ? path : path + "/";
    std::int32_t count = 0;
    platform::WIN32_FIND_DATAW data;
    platform::HANDLE find = platform::FindFirstFileW((prefix + "*").wc_str(), &data);
    if (find != platform::INVALID_HANDLE_VALUE) {
        do {
            // Files and reparse points, such as links to folders, are not counted. The `continue`
            // still runs the loop's condition, which fetches the next entry.
            if ((data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                (data.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                continue;
            if (filtering && (exclusions->GetFlags(prefix + data.cFileName) & kSelMarked))
                continue;
            ++count;
            if (stopAtFirst)
                break;
        } while (platform::FindNextFileW(find, &data));
        platform::FindClose(find);
    }
    if (exclusions)
        exclusions->Release();
    return count;
}

// The root node has an empty path and stands above the first components, so "/", share names and
// relative names are siblings below it.
BackupFilesystem::BackupFilesystem(int mode) : m_root(std::make_unique<Node>()), m_mode(mode) {
    m_root->owner = this;
}

// Order matters: setting a path that already has a node clears what is below it, so a parent
// listed after its child would drop the child.
BackupFilesystem::BackupFilesystem(const BackupFilesystemEntries& entries) : BackupFilesystem(1) {
    for (const auto& entry : entries)
        SetFlags(entry.path, entry.flags, {}, true);
}

BackupFilesystem::BackupFilesystem(const BackupFilesystem& other) : BackupFilesystem(other.m_mode) {
    Replay(other);
}

BackupFilesystem& BackupFilesystem::operator=(const BackupFilesystem& other) {
    if (this == &other)
        return *this;
    m_root = std::make_unique<Node>();
    m_root->owner = this;
    m_listNodes.clear();
    // The mode has to be in place before the replay, whose recomputation looks at it to decide
    // between counting on disk and assuming unlimited children. The reference count is left alone,
    // since the holders of this object do not change.
    m_mode = other.m_mode;
    Replay(other);
    return *this;
}

BackupFilesystem::~BackupFilesystem() = default;

void BackupFilesystem::Replay(const BackupFilesystem& other) {
    modelKind = other.modelKind;
    foldersOnly = other.foldersOnly;
    // The root has no entry of its own in GetEntries, so its flags are copied here. Kind 0 then
    // gives each parent before its children.
    m_root->flags = other.m_root->flags;
    for (const auto& entry : other.GetEntries(0))
        SetFlags(entry.path, entry.flags, {}, true);
}

// Needs a tree made with new. The acquire-release order makes the other holders' earlier accesses
// visible to the thread that deletes; after the call the caller must not use its pointer.
void BackupFilesystem::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool BackupFilesystem::empty() const {
    return m_root->children.empty();
}

void BackupFilesystem::SetFlags(const wxString& path, std::uint32_t flags, ExplicitChildList list,
                                bool recompute) {
    // The empty path is the root: its flags replace everything recorded so far.
    if (path.empty()) {
        m_root->flags = flags;
        m_root->children.clear();
    } else {
        SetAt(*m_root, ViewOf(path), true, flags, list);
    }
    if (recompute)
        RecomputeListNodes();
}

// Records `flags` at the end of `rest` by recursion. Each level updates its own flags after the
// level below has returned, so aggregates rise from the changed node to the root.
void BackupFilesystem::SetAt(Node& node, std::wstring_view rest, bool atRoot, std::uint32_t flags,
                             const ExplicitChildList& list) {
    std::wstring_view name, after;
    if (atRoot)
        SplitFirstComponent(rest, name, after);
    else
        SplitNext(rest, name, after);
    // A path leaving the tree at a node with equal flags needs no record: below "/" at 0x120,
    // setting "/home/a" to 0x120 adds nothing. A partial node says nothing about a given child,
    // and a list has to be stored, so both cases go on.
    bool redundant =
        ((node.flags ^ flags) & kSelCompareMask) == 0 && !(node.flags & kSelPartial) && !list;
    Node* child = node.Child(name);
    if (!child) {
        if (redundant)
            return;
        auto created = std::make_unique<Node>();
        created->name.assign(name);
        created->path = node.path;
        // Avoids a doubled separator: "/" and "home" give "/home", and a first component stands
        // alone because the root's path is empty.
        if (!node.path.empty() && !node.path.EndsWith("/"))
            created->path += "/";
        created->path += wxString(created->name);
        created->owner = this;
        if (after.empty()) {
            created->flags = flags;
            created->list = list;
            if (list)
                m_listNodes.insert(created->path.ToStdWstring());
        } else {
            // An intermediate node starts with what it inherited, so its other children keep their
            // state. With "/" at 0x120, setting "/home/a" to 0 creates "/home" as 0x120;
            // recomputation makes it and "/" 0x110, and "/home/b" still reads 0x320.
            created->flags = (node.flags & kSelRecursive) ? (kSelMarked | kSelRecursive) : 0;
        }
        // Taken before ownership moves into the map. The map holds pointers, so the node stays
        // where it is when later insertions rehash.
        child = created.get();
        node.children.emplace(created->name, std::move(created));
        if (!after.empty())
            SetAt(*child, after, false, flags, list);
    } else if (!after.empty()) {
        SetAt(*child, after, false, flags, list);
    } else {
        // The new flags stand for the whole subtree, so older records below them go.
        child->flags = flags;
        child->children.clear();
    }
    node.flags = ComputeChildFlags(node);
}

// Returns the node's own recursive bit with a mark worked out from its children. Example in mode
// 0: of three subfolders two have nodes, both 0x20. Without the recursive bit the third counts as
// unmarked and the result is 0x10; with it the third counts as marked and the result is 0x120.
std::uint32_t BackupFilesystem::ComputeChildFlags(Node& node) {
    bool unmarked = false, partial = false, marked = false;
    // False once the classification is decided.
    auto classify = [&](std::uint32_t flags) {
        std::uint32_t f = flags & 0xf0;
        if (f == 0)
            unmarked = true;
        else if (f == kSelPartial)
            partial = true;
        else if (f == kSelMarked)
            marked = true;
        return !partial && !(unmarked && marked);
    };
    size_t n;
    if (node.list) {
        n = node.list->size();
        node.childCount = static_cast<std::int32_t>(n);
        for (const wxString& p : *node.list)
            if (!classify(GetFlags(p)))
                break;
    } else {
        n = node.children.size();
        for (const auto& [key, child] : node.children)
            if (!classify(child->flags))
                break;
        if (node.childCount == -1)
            node.childCount = m_mode != 0 ? INT_MAX : CountChildren(node.path, false);
    }
    // With no children at all there is nothing to aggregate, so the flags set on the node itself
    // stand.
    if (n == 0 && node.childCount == 0)
        return node.flags;
    // `n` is the full number of children even if the loop stopped early. A list sets childCount to
    // the same number, so nothing is missing there; outside mode 0 the INT_MAX makes children
    // count as missing.
    bool missing = static_cast<std::int64_t>(n) < node.childCount;
    if (missing && !(node.flags & kSelRecursive))
        unmarked = true;
    std::uint32_t mark;
    if (marked || (missing && (node.flags & kSelRecursive)))
        mark = (partial || unmarked) ? kSelPartial : kSelMarked;
    else
        mark = partial ? kSelPartial : 0;
    return (node.flags & kSelRecursive) | mark;
}

// Setting a listed path updates that path's ancestors, and the list's node need not be among them,
// hence this pass. A recorded path whose node has gone is passed over.
void BackupFilesystem::RecomputeListNodes() {
    for (const std::wstring& p : m_listNodes)
        if (Node* node = Find(wxString(p)))
            node->flags = ComputeChildFlags(*node);
}

// The deepest node on `path`; `complete` tells whether it is the path's own node.
BackupFilesystem::Node* BackupFilesystem::Walk(const wxString& path, bool& complete) const {
    Node* node = m_root.get();
    std::wstring_view rest = ViewOf(path), name;
    bool atRoot = true;
    while (!rest.empty()) {
        if (atRoot)
            SplitFirstComponent(rest, name, rest);
        else
            SplitNext(rest, name, rest);
        atRoot = false;
        Node* child = node->Child(name);
        if (!child) {
            complete = false;
            return node;
        }
        node = child;
    }
    complete = true;
    return node;
}

BackupFilesystem::Node* BackupFilesystem::Find(const wxString& path) const {
    bool complete;
    Node* node = Walk(path, complete);
    return complete ? node : nullptr;
}

std::uint32_t BackupFilesystem::GetFlags(const wxString& path) const {
    bool complete;
    const Node* node = Walk(path, complete);
    // With only "/" recorded as 0x120, "/" reads 0x120 and "/etc/x" reads 0x320; the extra 0x200
    // tells the caller that the value is inherited.
    return complete ? node->flags : InheritedFlags(node->flags);
}

BackupFilesystem::FlagsInFolder BackupFilesystem::FlagsIn(const wxString& folder) const {
    FlagsInFolder flags;
    const std::wstring_view view = ViewOf(folder);
    // "//server" is one component, yet "//server/share" is also one, so the two are siblings in
    // the tree. A child lookup below the first would miss the second, hence the lookup by whole
    // path.
    if (view.size() >= 2 && view.substr(0, 2) == L"//" && view.find(L'/', 2) == view.npos) {
        flags.m_tree = this;
        flags.m_prefix = folder + "/";
        return flags;
    }
    bool complete;
    const Node* node = Walk(folder, complete);
    // A path inside the folder ends at a child of the folder's node, or else where the folder's
    // own lookup ended.
    if (complete && !node->children.empty())
        flags.m_node = node;
    // One value serves every name without a node, whether the folder has its own node or the
    // lookup stopped at an ancestor.
    flags.m_inherited = InheritedFlags(node->flags);
    return flags;
}

std::uint32_t BackupFilesystem::FlagsInFolder::operator()(std::wstring_view name) const {
    if (m_tree)
        return m_tree->GetFlags(m_prefix + wxString(name.data(), name.size()));
    if (m_node)
        if (const Node* child = m_node->Child(name))
            return child->flags;
    return m_inherited;
}

struct CollectAccess {
    // Appends depth first, a parent before its children; siblings come in the map's unspecified
    // order.
    static void Collect(const BackupFilesystem::Node& parent, int kind, const FolderSet* filter,
                        BackupFilesystemEntries& out) {
        for (const auto& [key, child] : parent.children) {
            const FolderSet* childFilter = filter;
            if (filter) {
                // At or below a filter folder the whole subtree passes, so the filter is dropped.
                // With the filter "/a/b", "/a" is kept and still filtered below, "/a/b/c" passes
                // unfiltered and "/x" is cut off.
                if (IsPathUnderFolders(*filter, child->path))
                    childFilter = nullptr;
                else if (!HasFoldersBelowPath(*filter, child->path))
                    continue;
            }
            std::uint32_t f = child->flags;
            bool emit = false, descend = true;
            switch (kind) {
                case 0:
                    emit = true;
                    break;
                case 1:
                    emit = (f & (kSelMarked | kSelRecursive)) != 0;
                    descend = !emit;
                    break;
                case 2:
                    // Leaves out what replaying restores. Below a recursive parent a 0x110 node is
                    // omitted, as the exceptions under it recreate it: "/" 0x110, "/home" 0x110
                    // and "/home/a" 0 are stored as "/" and "/home/a". Below other parents, a
                    // marked node with children and no recursive bit is an aggregate, so only its
                    // children are visited.
                    if (parent.flags & kSelRecursive) {
                        if (f == (kSelMarked | kSelRecursive)) {
                            emit = true;
                            descend = false;
                        } else if (!(f & kSelRecursive)) {
                            emit = true;
                        }
                    } else if (f & kSelMarked) {
                        if ((f & kSelRecursive) || child->children.empty()) {
                            emit = true;
                            descend = false;
                        }
                    } else if (f & kSelRecursive) {
                        emit = true;
                    }
                    break;
                case 3:
                    emit = child->children.empty();
                    descend = !emit;
                    break;
            }
            if (emit)
                out.push_back({child->path, f});
            if (descend)
                Collect(*child, kind, childFilter, out);
        }
    }
};

BackupFilesystemEntries BackupFilesystem::GetEntries(int kind, const FolderSet* filter) const {
    BackupFilesystemEntries out;
    CollectAccess::Collect(*m_root, kind, filter, out);
    return out;
}

BackupFilesystemEntries BackupFilesystem::GetEntriesUnder(const wxString& path) const {
    BackupFilesystemEntries out;
    const Node* node = Find(path);
    if (!node)
        return out;
    // A leaf stands for itself, since collecting below it would find nothing. The empty root is
    // left out, as it is no recorded path.
    if (node->children.empty() && node != m_root.get())
        out.push_back({node->path, node->flags});
    else
        CollectAccess::Collect(*node, 3, nullptr, out);
    return out;
}

// For "/a" and "/a/b" either order leaves just "/a": the child is redundant after its parent, and
// the parent clears the child. An empty string clears the tree and puts 0x120 on the root.
void BackupFilesystem::ExcludePaths(const std::vector<wxString>& paths) {
    for (const wxString& p : paths)
        SetFlags(p, kSelMarked | kSelRecursive, {}, false);
}

// The results are the recursive bit alone for 1, with partial for 3 and 5, and with marked for 6
// and 7. Any other state except 0, such as 2 or 4, becomes partial without the recursive bit.
std::uint32_t BackupFilesystem::LegacyStateToFlags(int state) {
    switch (state) {
        case 0:
            return 0;
        case 1:
            return 0x100;
        case 3:
        case 5:
            return 0x110;
        case 6:
        case 7:
            return 0x120;
        default:
            return 0x10;
    }
}

// Unlike ExcludePaths, this refreshes the list nodes after each path.
bool BackupFilesystem::ExcludePathCallback(BackupFilesystem& tree, const wxString& path) {
    tree.SetFlags(path, kSelMarked | kSelRecursive, {}, true);
    return true;
}
