#include "service/job/scan_data.h"

#include <gtest/gtest.h>

TEST(ScanData, JoinPathPutsExactlyOneSlash) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {{"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
                 {"/a/", "/b", "/a/b"}, {"", "b", "b"},       {"/", "b", "/b"}};
    for (const Case& c : cases) {
        EXPECT_EQ(JoinPath(c.folder, c.name), wxString(c.joined)) << c.folder << " + " << c.name;
    }
    VssComponentFile file{"/data/", "/snap/data", "x.db", 5};
    EXPECT_EQ(file.LogicalPath(), "/data/x.db");
    EXPECT_EQ(file.ReadPath(), "/snap/data/x.db");
}

TEST(ScanData, EncryptedSizeAddsABlockToWholeMultiples) {
    EXPECT_EQ(EncryptedSize(0, 8), 8u);
    EXPECT_EQ(EncryptedSize(7, 8), 8u);
    EXPECT_EQ(EncryptedSize(8, 8), 16u);
    EXPECT_EQ(EncryptedSize(17, 16), 32u);
    EXPECT_EQ(EncryptedSize(32, 16), 48u);
}

TEST(ScanData, JobServiceFilesAreRecognisedByExactName) {
    EXPECT_TRUE(IsJobServiceFileName("simple.map"));
    EXPECT_TRUE(IsJobServiceFileName("conf.dat"));
    EXPECT_TRUE(IsJobServiceFileName("client.log"));
    EXPECT_TRUE(IsJobServiceFileName("VSS/writer/component"));
    EXPECT_FALSE(IsJobServiceFileName("/home/a/simple.map"));
    EXPECT_FALSE(IsJobServiceFileName("VSSx"));
}
