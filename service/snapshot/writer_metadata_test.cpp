/*
 * Checks VSS writer metadata in three ways: which component lies below which, how "VSS/<writer
 * id>/<component>" entries are parsed, and when a set's selected components count as covered. The
 * first and last tests share the writer built by Writer(), and the first addresses its components
 * by index, so reordering that list changes what is checked.
 */
#include "service/snapshot/writer_metadata.h"

#include <gtest/gtest.h>

#include "service/selection/backup_set.h"

namespace {

WriterRecord Writer() {
    WriterRecord w;
    w.writerId = "a65faa63-5ea8-4ebc-9dbd-a0c4db26912a";
    auto component = [](const char* path, const char* name, bool selectable) {
        WriterComponent c;
        c.logicalPath = path;
        c.name = name;
        c.selectable = selectable;
        return c;
    };
    // Indexes 0 to 3. "a/b/c" lies below "A" only if case is ignored, and "AB" begins with "A"
    // without lying below it, so a plain prefix comparison would get index 3 wrong.
    w.components = {component("A", "top", true), component("A/B", "child", false),
                    component("a/b/c", "grandchild", false), component("AB", "other", false)};
    return w;
}

TEST(WriterMetadata, ComponentsBelowFollowLogicalPathsWholeComponents) {
    const WriterRecord w = Writer();
    EXPECT_TRUE(IsBelow(w, 0, 1));
    EXPECT_TRUE(IsBelow(w, 0, 2));
    EXPECT_FALSE(IsBelow(w, 0, 3));
    EXPECT_FALSE(IsBelow(w, 1, 0));
    EXPECT_TRUE(IsTopLevel(w, 0));
    EXPECT_FALSE(IsTopLevel(w, 1));
    EXPECT_TRUE(IsTopLevel(w, 3));
    EXPECT_FALSE(TakesPart(w));
}

TEST(WriterMetadata, ParsesShadowCopyEntries) {
    wxString writer, component;
    // The id is given in upper case and comes back in lower case, the form writerId has in
    // Writer().
    EXPECT_TRUE(ParseVssEntry("VSS/A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A/*", writer, component));
    EXPECT_EQ(writer, "a65faa63-5ea8-4ebc-9dbd-a0c4db26912a");
    EXPECT_EQ(component, "*");
    EXPECT_FALSE(ParseVssEntry("VSS/a65faa63-5ea8-4ebc-9dbd-a0c4db26912a/", writer, component));
    // This id still has 36 characters and four hyphens, but the first hyphen has moved to the end,
    // so checking length alone would accept it.
    EXPECT_FALSE(ParseVssEntry("VSS/a65faa635ea8-4ebc-9dbd-a0c4db26912a-/x", writer, component));
    EXPECT_FALSE(ParseVssEntry("/home/VSS/x", writer, component));
}

TEST(WriterMetadata, ASetIsCoveredOnlyWhenItsComponentsWereAdded) {
    BackupFilesystem components(1);
    components.SetFlags("VSS/a65faa63-5ea8-4ebc-9dbd-a0c4db26912a/*", kSelMarked | kSelRecursive);
    BackupSet set("{g}", "[VSS] x", {}, {}, BackupFilesystem(1), components, BackupFilesystem(1),
                  false, true, false, false, false, false, 3);
    WriterSet writers{Writer()};
    int worst = 0;
    EXPECT_FALSE(GetSelectedVssComponents(writers, set, worst));  // top-level not added
    for (auto& c : writers[0].components) {
        c.added = true;
    }
    EXPECT_TRUE(GetSelectedVssComponents(writers, set, worst));
    EXPECT_EQ(worst, 1);
    // A writer's failure does not undo coverage: the result stays true and the -5 comes back
    // through worst, replacing the 1 from the call before.
    writers[0].failure = -5;
    EXPECT_TRUE(GetSelectedVssComponents(writers, set, worst));
    EXPECT_EQ(worst, -5);
    EXPECT_FALSE(GetSelectedVssComponents({}, set, worst));  // no writer present (Linux)
}

}  // namespace
