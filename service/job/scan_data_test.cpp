/*
 * Holds the path and size helpers to tables of inputs and expected answers, most failures naming
 * the input at fault. Where a question can be asked of a whole path and of a split key, both forms
 * must agree.
 */
#include "service/job/scan_data.h"

#include <gtest/gtest.h>

TEST(ScanData, JoinPathPutsExactlyOneSlash) {
    // The first four cases are the combinations of slash and no slash at the seam. An empty folder
    // adds no slash, and the root's own slash is enough.
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {{"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
                 {"/a/", "/b", "/a/b"}, {"", "b", "b"},       {"/", "b", "/b"}};
    for (const Case& c : cases) {
        EXPECT_EQ(JoinPath(c.folder, c.name), wxString(c.joined)) << c.folder << " + " << c.name;
    }
    // One directory ends with a slash and the other does not, so both ways of joining are met
    // through the component file.
    VssComponentFile file{"/data/", "/snap/data", "x.db", 5};
    EXPECT_EQ(file.LogicalPath(), "/data/x.db");
    EXPECT_EQ(file.ReadPath(), "/snap/data/x.db");
}

TEST(ScanData, EncryptedSizeAddsABlockToWholeMultiples) {
    EXPECT_EQ(EncryptedSize(0, 8), 8u);
    EXPECT_EQ(EncryptedSize(7, 8), 8u);
    EXPECT_EQ(EncryptedSize(8, 8), 16u);
    EXPECT_EQ(EncryptedSize(17, 16), 32u);
    // An exact multiple still grows by a block: 32 / 16 + 1 = 3 blocks, 48 bytes.
    EXPECT_EQ(EncryptedSize(32, 16), 48u);
}

TEST(ScanData, JobServiceFilesAreRecognisedByExactName) {
    // The key's form (folder and name apart) answers as the whole path does, wherever the
    // split falls against "VSS/".
    const struct {
        // The near misses matter most: "VSS" lacks the slash, "/VSS/x" begins with one, and
        // "VS/S/x" holds the right letters with a slash between them.
        const wchar_t* path;
        bool service;
    } cases[] = {{L"simple.map", true},    {L"conf.dat", true},
                 {L"client.log", true},    {L"VSS/writer/component", true},
                 {L"VSS/x", true},         {L"/home/a/simple.map", false},
                 {L"VSSx", false},         {L"VSS", false},
                 {L"VS/S/x", false},       {L"/VSS/x", false},
                 {L"simple.map/x", false}, {L"conf.dat2", false}};
    for (const auto& c : cases) {
        const wxString path(c.path);
        EXPECT_EQ(IsJobServiceFileName(path), c.service) << path;
        EXPECT_EQ(IsJobServiceFileName(PathString(path)), c.service) << path;
    }
}

// Every name travels but one holding the line-feed mark, which the storage listing would give
// back as another name.
TEST(ScanData, OnlyPathsHoldingTheLineFeedMarkAreNotStorable) {
    const struct {
        // The mark counts in the folder as well as in the name, but only with its three characters
        // side by side; one letter between them makes the path storable again.
        const wchar_t* path;
        bool notStorable;
    } cases[] = {{L"/home/a/b.txt", false},
                 {L"/home/\u00e9t\u00e9/\u4e2d.txt", false},
                 {L"/home/a\nb/c.txt", false},
                 {L"/home/a/b\rc.txt", false},
                 {L"/home/\U0001F600/c.txt", false},
                 {L"/home/a/\U0010FDE9.txt", false},
                 {L"/home/a/x\u21B5\u23CE\u240Dy", true},
                 {L"/home/x\u21B5\u23CE\u240D/y", true},
                 {L"/home/a/x\u21B5\u23CEy\u240D", false},
                 {L"\uffff", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsPathNotStorable(PathString(wxString(c.path))), c.notStorable)
            << wxString(c.path).utf8_string();
    }
}
