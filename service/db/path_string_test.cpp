#include "service/db/path_string.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

namespace {

// Paths keep every character they were made from: odd names are only ever passed on.
TEST(PathStringTest, KeepsEveryPathWholeAndSplitsAtTheLastSlash) {
    const wchar_t loneSurrogate[] = {L'/', L'd', L'/', static_cast<wchar_t>(0xD800), L'x', 0};
    const struct {
        wxString path, folder, name;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt"},
        {"name", "", "name"},
        {"/", "/", ""},
        {"/x/", "/x/", ""},
        {wxString::FromUTF8("/m/\xF0\x9F\x98\x80 \xC3\xA9t\xC3\xA9"), "/m/",
         wxString::FromUTF8("\xF0\x9F\x98\x80 \xC3\xA9t\xC3\xA9")},
        {wxString(loneSurrogate), "/d/", wxString(loneSurrogate + 3)},
        {"/f/" + wxString('n', 5000), "/f/", wxString('n', 5000)},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.utf8_string());
        const PathString path(c.path);
        EXPECT_EQ(path.GetFullPath(), c.path);
        EXPECT_EQ(path.folder(), c.folder);
        EXPECT_EQ(path.name(), c.name);
        EXPECT_EQ(path.empty(), c.path.empty());
        const PathString copy = path;
        EXPECT_EQ(copy, path);
        EXPECT_EQ(copy.GetFullPath(), c.path);
    }
    EXPECT_EQ(PathString(), PathString(wxString()));
    EXPECT_EQ(std::hash<PathString>()(PathString()), std::hash<PathString>()(PathString("")));
}

// Equal paths made apart (their folders' texts not shared) are one key; paths that differ in
// their folder or name alone are two.
TEST(PathStringTest, MapsFindPathsMadeApartAndTellNeighboursApart) {
    std::unordered_map<PathString, int> map;
    std::vector<wxString> paths;
    for (int folder = 0; folder < 40; ++folder) {
        for (int file = 0; file < 40; ++file) {
            paths.push_back(wxString::Format("/root/d%d/f%d", folder, file));
        }
    }
    paths.push_back("/root/d1/f10x");
    paths.push_back("/root/d1x/f10");
    paths.push_back("/root/d1");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(map.emplace(PathString(paths[i]), static_cast<int>(i)).second)
            << paths[i].utf8_string();
    }
    // Backwards: no two lookups in a row share a folder with the entry they find.
    for (std::size_t i = paths.size(); i-- > 0;) {
        const PathString again(paths[i]);
        auto found = map.find(again);
        ASSERT_NE(found, map.end()) << paths[i].utf8_string();
        EXPECT_EQ(found->second, static_cast<int>(i));
        EXPECT_EQ(std::hash<PathString>()(again), std::hash<PathString>()(found->first));
    }
    EXPECT_EQ(map.count(PathString("/root/d1/f")), 0u);
    EXPECT_EQ(map.count(PathString("/root/d1/")), 0u);
}

// Copies outlive their original and one another; assignment over a live path releases it.
TEST(PathStringTest, CopiesOutliveTheirOriginal) {
    std::vector<PathString> copies;
    {
        PathString original(wxString("/keep/this/file.txt"));
        for (int i = 0; i < 3; ++i) {
            copies.push_back(original);
        }
        PathString moved = std::move(original);
        EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
        copies.push_back(moved);
    }
    copies[0] = PathString("/other");
    copies[1] = copies[1];
    copies[2] = std::move(copies[3]);
    copies.pop_back();
    EXPECT_EQ(copies[0].GetFullPath(), "/other");
    for (std::size_t i = 1; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].GetFullPath(), "/keep/this/file.txt");
    }
}

// Ordering without joining must agree with the byte order of the whole UTF-8 paths, which the
// stores sort by, for every pair: folders that are prefixes of others, names around "/" in
// byte order, characters of each UTF-8 length, and equal paths that share no block.
TEST(PathStringTest, ComparesAsTheWholeUtf8PathsDo) {
    const std::vector<wxString> paths = {
        "/a/b",
        "/a/b-x",
        "/a/b/c",
        "/a/b0",
        "/a/b/",
        "/a/",
        "/a",
        "/ab/c",
        "/a/b/c/d",
        "name",
        "",
        "/",
        "/a/b/cc",
        "/a/bb/c",
        "/b/a",
        wxString::FromUTF8("/a/\xC3\xA9"),
        wxString::FromUTF8("/a/\xEF\xBF\xBD/x"),
        wxString::FromUTF8("/a/\xF0\x9F\x98\x80"),
        wxString::FromUTF8("/a/\xF0\x9F\x98\x80/z"),
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const wxString& a : paths) {
        for (const wxString& b : paths) {
            SCOPED_TRACE(a.utf8_string() + " | " + b.utf8_string());
            const PathString left(a);
            const PathString right(b);  // shares the folder's block with `left` when equal
            const PathString between("/elsewhere/x");
            const PathString apart(b);  // a block of its own
            const int expected = sign(a.utf8_string().compare(b.utf8_string()));
            for (const PathString* other : {&right, &apart}) {
                EXPECT_EQ(sign(PathString::Compare(left, *other)), expected);
                EXPECT_EQ(sign(PathString::Compare(*other, left)), -expected);
            }
        }
    }
}

}  // namespace
