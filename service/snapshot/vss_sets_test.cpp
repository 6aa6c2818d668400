/*
 * Checks how EnsureVssBackupSets turns writer records into backup sets and how ComponentSetId
 * derives their ids. The store tests build a WriterSet by hand, pass it with a new
 * ConfigurationStore and then examine the sets that were added. ComponentSetId also serves there
 * as the lookup key, so a separate test pins its result to a fixed value.
 */
#include "service/snapshot/vss_sets.h"

#include <gtest/gtest.h>

#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/settings_testing.h"

namespace {

WriterComponent Component(const char* name, const char* path, bool selectable,
                          const char* caption = "") {
    WriterComponent c;
    c.name = name;
    c.logicalPath = path;
    c.selectable = selectable;
    c.caption = caption;
    return c;
}

class VssSetsTest : public SettingsTestRoot {};

// Three sets come from these records: one for the whole `system` writer and two for the selectable
// components of `hyper`. The component "logs" adds none, because its path Machines/web/logs lies
// below the selectable one at Machines/web.
TEST_F(VssSetsTest, KnownWritersGetTheirSetsOnceAndOthersNone) {
    const wxString system = "b2014c9e-8711-4c5c-a5a9-3cf384484757";  // one set per writer
    const wxString hyper = "66841cd4-6ded-4f4b-8f17-fd23f8ddc3de";   // one set per component
    WriterSet writers(3);
    writers[0].writerId = system;
    writers[0].components = {Component("a", "", true), Component("b", "", true)};
    writers[1].writerId = hyper;
    writers[1].components = {
        Component("Main", "", true, "Main database"),
        Component("0f7a8e2c-1b3d-4e5f-9a6b-7c8d9e0f1a2b", "Machines/web", true, "two\nlines"),
        Component("logs", "Machines/web/logs", false)};  // covered by a selectable component
    writers[2].writerId = "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f";  // not a known writer
    writers[2].components = {Component("x", "", true)};

    ConfigurationStore store;
    ASSERT_TRUE(store.sets);
    // Counted first, so that the check below holds whatever sets a new store starts with.
    const std::size_t before = store.sets->sets.size();
    EXPECT_TRUE(EnsureVssBackupSets(writers, store));
    EXPECT_FALSE(EnsureVssBackupSets(writers, store));  // nothing more the second time
    ASSERT_EQ(store.sets->sets.size(), before + 3);
    std::map<wxString, const BackupSet*> byId;
    // The map points into the store's own container, so it is built after the last call that may
    // add sets.
    for (const BackupSet& set : store.sets->sets) {
        byId[set.guid] = &set;
    }
    // For an id that is not there, operator[] yields a null pointer, which the assertion catches
    // before the set is used.
    const BackupSet* whole = byId[system];
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->name.StartsWith("[VSS] "));
    EXPECT_EQ(whole->components.GetFlags("VSS/" + system + "/*"), 288u);
    const BackupSet* main = byId[ComponentSetId(hyper, "Main")];
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->name.EndsWith(" - Main database"));
    EXPECT_EQ(main->components.GetFlags("VSS/" + hyper + "/Main"), 288u);
    // A caption of two lines on a GUID-named component: named after its logical path.
    const BackupSet* web = byId[ComponentSetId(hyper, "0f7a8e2c-1b3d-4e5f-9a6b-7c8d9e0f1a2b")];
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(web->name.EndsWith(" - Machines/web"));
}

TEST_F(VssSetsTest, AnUncoveredComponentMakesTheWriterOneSet) {
    const wxString writer = "a65faa63-5ea8-4ebc-9dbd-a0c4db26912a";
    WriterSet writers(1);
    writers[0].writerId = writer;
    // "shared" is not selectable and its path B is not below A, so no selectable component covers
    // it. Sets per component would leave it out.
    writers[0].components = {Component("db1", "A", true), Component("shared", "B", false)};
    ConfigurationStore store;
    ASSERT_TRUE(EnsureVssBackupSets(writers, store));
    const BackupSet& set = store.sets->sets.back();
    EXPECT_EQ(set.guid, writer);
    EXPECT_EQ(set.components.GetFlags("VSS/" + writer + "/*"), 288u);
}

TEST(VssSetIds, AreStableAndTellCaseApart) {
    const wxString writer = "66841cd4-6ded-4f4b-8f17-fd23f8ddc3de";
    const wxString id = ComponentSetId(writer, "Main");
    EXPECT_EQ(id, ComponentSetId(writer, "Main"));
    // The name is hashed without folding case, so these two give different digests.
    EXPECT_NE(id, ComponentSetId(writer, "main"));
    EXPECT_EQ(id.length(), 36u);
    // MD5 of no bytes is d41d8cd98f00b204e9800998ecf8427e; over the zero id it reads back with
    // the first three fields in little-endian order.
    EXPECT_EQ(ComponentSetId("00000000-0000-0000-0000-000000000000", ""),
              "d98c1dd4-008f-04b2-e980-0998ecf8427e");
}

}  // namespace
