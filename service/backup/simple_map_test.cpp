#include "service/backup/simple_map.h"

#include <gtest/gtest.h>

#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/settings_testing.h"

namespace {

BackupSet Set(std::int64_t row, const char* name, bool selected, bool excluded,
              std::unordered_map<wxString, wxString> names = {}) {
    return BackupSet("{g}", name, std::move(names), {}, BackupFilesystem(1), BackupFilesystem(1),
                     BackupFilesystem(1), true, selected, excluded, false, false, false, row);
}

class SimpleMapTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        owned = std::make_unique<ConfigurationStore>(true, true);
    }
    void TearDown() override {
        owned.reset();
        SettingsTestRoot::TearDown();
    }
    std::unique_ptr<ConfigurationStore> owned;
};

TEST_F(SimpleMapTest, ListsIncludedSetsAndEachFileWithTheIdsOfItsSets) {
    owned->sets->sets = {Set(3, "Set A", true, false), Set(5, "Off", false, false),
                         Set(6, "Excluded", true, true),
                         Set(7, "Set B", true, false, {{"de", "Satz B"}, {"fr-FR", "Lot B"}})};
    SetMembershipMap membership;
    AddSetRef(membership, PathString(wxString("/data/x.doc")), 0);
    AddSetRef(membership, PathString(wxString("/data/x.doc")), 1);
    AddSetRef(membership, PathString(wxString("/data/x.doc")), 1);  // once
    AddSetRef(membership, PathString(wxString("/a/z")), 1);
    AddSetRef(membership, PathString(wxString("/a/y")), 9);  // no such category
    EXPECT_EQ(FormatSimpleMap(*owned, membership, nullptr, "de-DE"),
              "CATEGORIES\n3:1|Set A\n7:1|Satz B\n\nFILES\n/a/y|\n/a/z|7\n/data/x.doc|3,7\n");
    EXPECT_EQ(FormatSimpleMap(*owned, {}, nullptr, "fr-FR"),
              "CATEGORIES\n3:1|Set A\n7:1|Lot B\n\nFILES\n");
}

// A line feed travels as the storage listing's mark, a carriage return as itself; characters
// beyond U+FFFF (an escaped byte among them) sort by their UTF-16 units; a path longer than a
// line is left out.
TEST_F(SimpleMapTest, NoSetsAndPathsOfEveryKind) {
    owned->sets->sets.clear();
    SetMembershipMap membership;
    for (const wchar_t* path :
         {L"/a/line\nbreak", L"/a/\u00e9", L"/a/\U0010FDE9", L"/a/\U0001F600", L"/a/c\rr"}) {
        AddSetRef(membership, PathString(wxString(path)), 0);
    }
    AddSetRef(membership, PathString(wxString("/a/") + wxString('n', 70000)), 0);
    EXPECT_EQ(FormatSimpleMap(*owned, membership, nullptr, "en-US"),
              "CATEGORIES\n\nFILES\n/a/c\rr|\n/a/line\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D"
              "break|\n"
              "/a/\xc3\xa9|\n/a/\xF0\x9F\x98\x80|\n/a/\xF4\x8F\xB7\xA9|\n");
}

TEST_F(SimpleMapTest, WritesTheDataFolderFileWhole) {
    owned->sets->sets = {Set(3, "Set A", true, false)};
    std::filesystem::create_directories(platform::serviceDataDir());
    ASSERT_TRUE(WriteSimpleMap(*owned, {}, nullptr));
    EXPECT_EQ(testing_support::readWhole(GetDataFilePath(5).utf8_string()),
              "CATEGORIES\n3:1|Set A\n\nFILES\n");
}

}  // namespace
