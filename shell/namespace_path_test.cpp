/*
 * Drives ParseNamespacePath through a table of path texts against an in-memory manifest and set
 * listing, renders each resulting item list as text and compares it with the expected string. The
 * two callbacks also record the times and the machine they are asked for. Checks after the table
 * read those records, then cover a set that is not found and a failed allocation. Their order
 * matters, since each further parse can add to or overwrite what was recorded.
 */
#include "shell/namespace_path.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"

namespace Shell {
namespace {

std::string narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());  // the tests' names are ASCII
}

// The list as text: "T<time>", "D<name>", "F<name>:<size>@<backup time>", "S<n>:<name>:<flags>".
std::string listText(void* items) {
    std::string text;
    const auto* at = static_cast<const std::uint8_t*>(items);
    // The walk steps by each item's own size and ends when ReadItem gives no item, as at the zero
    // size that closes the list. The list's total length is not known here, so the limit passed is
    // the largest value a two-byte size can hold.
    while (auto item = ReadItem(at, 0xFFFF)) {
        text += text.empty() ? "" : " ";
        switch (item->kind) {
            case kTimeItem:
                text += "T" + std::to_string(item->time);
                break;
            case kFolderItem:
                text += "D" + narrow(item->name);
                break;
            case kFileItem:
                text += "F" + narrow(item->name) + ":" + std::to_string(item->file.size) + "@" +
                        std::to_string(item->file.backupTime);
                break;
            case kBackupSetItem:
                text += "S" + std::to_string(item->setNumber) + ":" + narrow(item->name) + ":" +
                        std::to_string(item->setFlags);
                break;
            default:
                text += "?";
        }
        at += item->size;
    }
    // The list is freed here, so a caller must not use or free it after this call.
    platform::CoTaskMemFree(items);
    return text;
}

TEST(ShellNamespacePath, ParsedIntoItems) {
    // Each file's versions as (backup time, size), size -1 a deletion marker.
    const std::map<std::u16string, std::vector<std::pair<std::int64_t, std::int64_t>>> manifest = {
        {u"/home/x/a.txt", {{100, 5}, {200, 7}, {300, 10}}}, {u"//nas/share/d/f", {{100, 3}}},
        {u"/home/x/deleted", {{100, 5}, {200, -1}}},         {u"/home/x/gone-at-once", {{1, -1}}},
        {u"/home/x/bad-marker", {{100, 5}, {50, -1}}},  // a marker newer than it says
    };
    std::vector<std::int64_t> asked;
    std::u16string machineAsked;
    NamespacePathSource source;
    source.file = [&](const std::u16string& path, std::int64_t time) -> std::optional<ParsedFile> {
        asked.push_back(time);
        const auto found = manifest.find(path);
        if (found == manifest.end()) {
            return std::nullopt;
        }
        std::optional<ParsedFile> current;
        for (const auto& [backupTime, size] : found->second) {
            // The last match wins, which is the newest where versions are listed oldest first:
            // a.txt at time 250 gives 200 with size 7. At 0 or -1 every version matches and 300
            // wins.
            if (time <= 0 || backupTime <= time) {
                current = ParsedFile{};
                current->fields.size = size;
                current->fields.backupTime = backupTime;
            }
        }
        return current;
    };
    source.set = [&](std::int32_t number, std::int64_t, const std::u16string& machine)
        -> std::optional<std::pair<std::u16string, std::int32_t>> {
        machineAsked = machine;
        if (number != 3) {
            return std::nullopt;
        }
        return std::pair<std::u16string, std::int32_t>(u"Docs", 7);
    };

    struct Case {
        const char16_t* text;
        std::int64_t time;
        // Goes into the look-up path only: "x/a.txt" under "/home" asks for "/home/x/a.txt", yet
        // the items start at "Dx".
        const char16_t* folder;
        std::string items;
    };
    const Case cases[] = {
        {u"/home/x/a.txt", -1, u"", "D/ Dhome Dx Fa.txt:10@300"},
        {u"/home/x/", -1, u"", "D/ Dhome Dx"},
        {u"/home/x/a.txt/", -1, u"", "D/ Dhome Dx Da.txt"},  // a folder's path: no look-up
        {u"/home/x/missing", -1, u"", "D/ Dhome Dx Dmissing"},
        {u"::B250//home/x/a.txt", -1, u"", "T250 D/ Dhome Dx Fa.txt:7@200"},
        {u"//nas/share/d/f", -1, u"", "D//nas Dshare Dd Ff:3@100"},
        {u"x/a.txt", 0, u"/home", "Dx Fa.txt:10@300"},
        {u"/home//x/deleted", -1, u"", "D/ Dhome Dx Fdeleted:5@100"},
        {u"/home/x/gone-at-once", -1, u"", "D/ Dhome Dx Dgone-at-once"},
        {u"/home/x/bad-marker", 60, u"", "D/ Dhome Dx Dbad-marker"},
        {u"::B300/::S3:7", -1, u"", "T300 S3:Docs:7"},
        {u"::Mother/::S3", 0, u"", "S3:Docs:7"},
        {u"::B7/::X/home", -1, u"", "T7"},  // an unknown command ends the list
        {u"", -1, u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        const std::u16string text = c.text;
        const ParsedPath parsed = ParseNamespacePath(text, c.time, c.folder, source);
        ASSERT_EQ(parsed.result, platform::S_OK);
        // Holds for the row with the unknown command too: the items stop there, but the whole text
        // counts as taken.
        EXPECT_EQ(parsed.eaten, text.size());
        EXPECT_EQ(listText(parsed.items), c.items);
    }
    // Left by "::Mother/::S3", the last row that reaches the set callback. A row with an ::S
    // segment added after it would change this value.
    EXPECT_EQ(machineAsked, u"other");

    // The marker walk asks at strictly decreasing times and ends.
    asked.clear();
    EXPECT_EQ(listText(ParseNamespacePath(u"/home/x/deleted", -1, u"", source).items),
              "D/ Dhome Dx Fdeleted:5@100");
    // The look-up at -1 meets the marker of 200, so the next asks at 200 - 1 = 199 and finds the
    // live version of 100. The folders home and x add no entry, because only the last segment is
    // looked up.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{-1, 199}));

    // The time item is already built when set 9 fails. The pointer is still null because the list
    // itself is allocated only once the whole text has been parsed.
    const ParsedPath noSet = ParseNamespacePath(u"::B5/::S9", -1, u"", source);
    EXPECT_EQ(noSet.result, platform::E_FAIL);
    EXPECT_EQ(noSet.items, nullptr);

    // The parser answers a failed item and a failed final list with the same code, so the check
    // does not depend on which allocation the fault strikes.
    platform::injectFault("CoTaskMemAlloc", platform::ERROR_NOT_ENOUGH_MEMORY);
    const ParsedPath noMemory = ParseNamespacePath(u"/home", -1, u"", source);
    platform::clearInjectedFaults();
    EXPECT_EQ(noMemory.result, platform::E_OUTOFMEMORY);
    EXPECT_EQ(noMemory.items, nullptr);
}

}  // namespace
}  // namespace Shell
