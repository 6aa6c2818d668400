/*
 * Pins how a BackupFilesystem records marks on paths and answers for paths that have no node, by
 * exact flag values. ExpectFlags asks through GetFlags and, where it can, through the lookup that
 * FlagsIn returns for the folder, so both ways must agree. Three tests use mode-1 trees with
 * invented paths; the last builds real folders, since a mode-0 tree counts subfolders on disk.
 * Steps within a test build on each other, so their order matters.
 */
#include "service/selection/backup_filesystem.h"

#include <gtest/gtest.h>

#include "service/selection/selection_test_support.h"

namespace {

struct Lookup {
    const char* path;
    std::uint32_t flags;
};

// Each path whole, and as a name inside its folder looked up once (as walks ask).
void ExpectFlags(const BackupFilesystem& tree, std::initializer_list<Lookup> lookups) {
    for (const auto& l : lookups) {
        EXPECT_EQ(tree.GetFlags(l.path), l.flags) << l.path;
        const wxString path(l.path);
        // The search runs from the end. A path without a slash, or ending in one, has no last name
        // to look up and gets the whole-path check alone; "/a" splits into folder "/" and name
        // "a".
        const int slash = path.Find('/', true);
        if (slash == wxNOT_FOUND || path.EndsWith("/"))
            continue;
        const wxString folder = slash == 0 ? wxString("/") : path.Left(slash);
        const wxString name = path.Mid(slash + 1);
        EXPECT_EQ(tree.FlagsIn(folder)(std::wstring_view(name.wc_str(), name.length())), l.flags)
            << l.path << " inside " << folder;
    }
}

TEST(BackupFilesystemTest, InheritsFromTheDeepestRecordedNode) {
    BackupFilesystem tree(1);
    tree.SetFlags("/a/b", 0x120);
    ExpectFlags(tree, {{"/a/b", 0x120},
                       {"/a/b/c", 0x320},
                       {"/a/x", 0x200},
                       {"/a", 0x10},
                       {"/", 0x10},
                       {"relative", 0x200}});
    // The three nodes are "/", "/a" and "/a/b": a mark also records the folders above it, which
    // then read 0x10.
    EXPECT_EQ(tree.GetEntries(0).size(), 3u);

    tree.SetFlags("/a/b/c", 0x120);  // redundant below a recursive mark: no node
    EXPECT_EQ(tree.GetEntries(0).size(), 3u);
    // Clearing a folder below the mark needs a node of its own; "/a/b" drops from 0x120 to 0x110,
    // while its other children still inherit 0x320.
    tree.SetFlags("/a/b/c", 0);
    ExpectFlags(tree, {{"/a/b", 0x110}, {"/a/b/d", 0x320}, {"/a/b/c/d", 0x200}, {"/a/b/c", 0}});

    tree.SetFlags("/a", 0x120);  // forgets everything recorded below
    ExpectFlags(tree, {{"/a/b/c", 0x320}, {"/a", 0x120}});
    EXPECT_EQ(tree.GetEntries(0).size(), 2u);

    // The empty path stands for the whole tree: marking it replaces the nodes, so the tree is
    // empty yet answers 0x320 for a path below.
    tree.SetFlags("", 0x120);
    EXPECT_TRUE(tree.empty());
    ExpectFlags(tree, {{"/anything/at/all", 0x320}});
}

TEST(BackupFilesystemTest, ComponentsCompareExactly) {
    BackupFilesystem tree(1);
    tree.SetFlags("/home/Ann", 0x120);
    tree.SetFlags("//server/share/dir", 0x120);
    ExpectFlags(tree, {{"/home/ann/x", 0x200},
                       {"/home/Anne", 0x200},
                       {"/home/Ann/", 0x120},
                       {"/home/Ann/x", 0x320},
                       {"//server/share/dir/f", 0x320},
                       {"//server/share", 0x10},
                       {"//server/other/dir", 0x200}});
    std::vector<wxString> paths;
    for (const auto& e : tree.GetEntries(0))
        paths.push_back(e.path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "//server/share"), paths.end());

    // One folder carries a trailing slash to show that it makes no difference. Whole components
    // are compared, so "/home/Anne" is not under "/home/Ann".
    FolderSet folders{"/home/Ann", "/srv/"};
    EXPECT_TRUE(IsPathUnderFolders(folders, "/home/Ann"));
    EXPECT_TRUE(IsPathUnderFolders(folders, "/home/Ann/docs"));
    EXPECT_TRUE(IsPathUnderFolders(folders, "/srv/x"));
    EXPECT_FALSE(IsPathUnderFolders(folders, "/home/Anne"));
    EXPECT_FALSE(IsPathUnderFolders(folders, "/home/ann"));
    EXPECT_TRUE(HasFoldersBelowPath(folders, "/home"));
    EXPECT_FALSE(HasFoldersBelowPath(folders, "/home/Ann"));
}

TEST(BackupFilesystemTest, EntryKindsAndCopies) {
    BackupFilesystem tree(1);
    tree.SetFlags("/a/b", 0x120);
    tree.SetFlags("/a/b/c", 0);
    tree.SetFlags("/x", 0x100);
    auto pathsOf = [](const BackupFilesystemEntries& entries) {
        std::set<wxString> paths;
        for (const auto& e : entries)
            paths.insert(e.path);
        return paths;
    };
    // Kind 1 leaves out the cleared "/a/b/c", kind 2 adds it, and kind 3 drops "/a/b", which has a
    // node below it. "/" and "/a", present only because of the marks below them, are in none of
    // the three.
    EXPECT_EQ(pathsOf(tree.GetEntries(1)), (std::set<wxString>{"/a/b", "/x"}));
    EXPECT_EQ(pathsOf(tree.GetEntries(2)), (std::set<wxString>{"/a/b", "/a/b/c", "/x"}));
    EXPECT_EQ(pathsOf(tree.GetEntries(3)), (std::set<wxString>{"/a/b/c", "/x"}));
    EXPECT_EQ(pathsOf(tree.GetEntriesUnder("/a")), (std::set<wxString>{"/a/b/c"}));
    EXPECT_TRUE(tree.GetEntriesUnder("/nothing").empty());
    // The filter keeps the named folder, what lies below it and the folders above it, so "/x"
    // falls out.
    FolderSet filter{"/a/b"};
    EXPECT_EQ(pathsOf(tree.GetEntries(0, &filter)),
              (std::set<wxString>{"/", "/a", "/a/b", "/a/b/c"}));

    BackupFilesystem copy(tree);
    for (const auto& e : tree.GetEntries(0))
        EXPECT_EQ(copy.GetFlags(e.path), e.flags) << e.path;
    EXPECT_EQ(copy.GetEntries(0).size(), tree.GetEntries(0).size());
    BackupFilesystem rebuilt(tree.GetEntries(2));
    ExpectFlags(rebuilt, {{"/a/b/c", 0}, {"/a/b/d", 0x320}, {"/x/y", 0x320}});

    struct Legacy {
        int state;
        std::uint32_t flags;
    };
    // Only the first element names its type, from which the list's element type is deduced. States
    // 3 and 5 share a result, as do 6 and 7, so a state cannot be recovered from its flags.
    for (auto l : {Legacy{0, 0},
                   {1, 0x100},
                   {2, 0x10},
                   {3, 0x110},
                   {5, 0x110},
                   {6, 0x120},
                   {7, 0x120},
                   {9, 0x10}})
        EXPECT_EQ(BackupFilesystem::LegacyStateToFlags(l.state), l.flags) << l.state;
}

class CountChildrenTest : public SelectionTest {};

TEST_F(CountChildrenTest, CountsFoldersOnDiskWithoutDefaultExclusions) {
    testing_support::TempDir dir;
    for (const char* sub : {"one", "two", "cache", ".hidden"})
        std::filesystem::create_directories(dir.path() / sub);
    WriteFile(dir.path() / "file.txt", 3);
    std::filesystem::create_symlink(dir.path() / "one", dir.path() / "link");
    BackupFilesystem tree(0);
    EXPECT_EQ(tree.CountChildren("", false), 0x0fffffff);
    // The four are the real folders, the dot folder included; the file and the link to a folder do
    // not count.
    EXPECT_EQ(tree.CountChildren(W(dir.path()), false), 4);
    EXPECT_EQ(tree.CountChildren(W(dir.path()), true), 1);
    EXPECT_EQ(tree.CountChildren(W(dir.path() / "file.txt"), false), 0);
    EXPECT_EQ(tree.CountChildren(W(dir.path() / "missing"), false), 0);

    // The counts above must come first, while there is no exclusion tree to apply; from here on
    // "cache" drops out and 4 becomes 3.
    defaultExcluded = {W(dir.path() / "cache")};
    GetDefaultExclusionFilesystem()->Release();  // exists now: counting filters
    EXPECT_EQ(tree.CountChildren(W(dir.path()), false), 3);

    // A mode-0 tree counts on disk: a folder with one of its two subfolders marked is partial,
    // with both marked it is marked.
    BackupFilesystem disk(0);
    disk.SetFlags(W(dir.path() / "one"), 0x120);
    EXPECT_EQ(disk.GetFlags(W(dir.path())) & 0x30, 0x10u);
    BackupFilesystem small(0);
    testing_support::TempDir two;
    std::filesystem::create_directories(two.path() / "a");
    std::filesystem::create_directories(two.path() / "b");
    small.SetFlags(W(two.path() / "a"), 0x120);
    small.SetFlags(W(two.path() / "b"), 0x120);
    EXPECT_EQ(small.GetFlags(W(two.path())), 0x20u);
}

}  // namespace
