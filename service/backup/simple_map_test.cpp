#include "service/backup/simple_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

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

TEST_F(SimpleMapTest, TheFileWrittenPieceByPieceHoldsTheListingInUtf16Order) {
    // Folders and names given out of order, names whose UTF-16 order differs from their code
    // points' (a character above the basic plane sorts before U+FF5E), over more than one
    // write buffer.
    owned->sets->sets = {Set(3, "Set A", true, false), Set(7, "Set B", true, false)};
    std::vector<std::pair<wxString, std::string>> expected;  // path, ids
    SetMembershipMap membership;
    const wxString high = wxString::FromUTF8("\xF0\x9F\x98\x80");  // U+1F600
    const wxString wide = wxString::FromUTF8("\xEF\xBD\x9E");      // U+FF5E
    for (const wxString folder : {"/z/", "/a/b/", "/a/"}) {
        for (int i = 2000; i-- > 0;) {
            const wxString name = (i % 2 ? wide : high) + wxString::Format("%04d", i);
            AddSetRef(membership, PathString(folder + name), i % 3 == 0 ? 1 : 0);
        }
    }
    const std::string text = FormatSimpleMap(*owned, membership, nullptr, "en-US");
    ASSERT_GT(text.size(), 64u * 1024);  // more than one write buffer
    std::filesystem::create_directories(platform::serviceDataDir());
    ASSERT_TRUE(WriteSimpleMap(*owned, membership, nullptr));
    EXPECT_EQ(testing_support::readWhole(GetDataFilePath(5).utf8_string()), text);

    // The lines in the order a whole sort of (folder, name) by UTF-16 units gives.
    std::vector<std::pair<std::pair<std::u16string, std::u16string>, std::string>> lines;
    for (const auto& [path, sets] : membership) {
        const std::string ids = sets.front() == 1 ? "7" : "3";
        lines.push_back({{ToUtf16Units(path.folder()), ToUtf16Units(path.name())},
                         path.GetFullPath().utf8_string() + "|" + ids + "\n"});
    }
    std::sort(lines.begin(), lines.end());
    std::string files = "CATEGORIES\n3:1|Set A\n7:1|Set B\n\nFILES\n";
    for (const auto& line : lines) {
        files += line.second;
    }
    EXPECT_EQ(text, files);
}

}  // namespace
