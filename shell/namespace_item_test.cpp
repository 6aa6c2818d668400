/*
 * Pins the item format to exact bytes and checks that damaged items are refused. The first test
 * compares what the builders make with hex dumps. The second reads a file version back, then
 * spoils that same buffer step by step, so the order of its steps matters; it ends with the cases
 * where a builder returns null.
 */
#include "shell/namespace_item.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/faults.h"

namespace Shell {
namespace {

// The item's bytes as hexadecimal pairs, and the item freed.
std::string hexOf(void* item) {
    const auto* bytes = static_cast<const std::uint8_t*>(item);
    // The length comes from the item's own size field, so a wrong size shows as a dump of the
    // wrong length. The item must not be null.
    const std::size_t size = bytes[0] | bytes[1] << 8;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    platform::CoTaskMemFree(item);
    return hex;
}

TEST(ShellNamespaceItem, BuiltByteForByte) {
    NamespaceFileFields fields;
    // Five different bytes make the order visible: they must come out as 05 04 03 02 01, then
    // three zeros.
    fields.size = 0x0102030405;
    fields.attributes = 0x20;
    fields.mtime = 0x11;
    fields.ctime = 0x22;
    fields.backupTime = 0x33;
    struct Case {
        const char* what;
        void* item;
        std::string hex;
    };
    const Case cases[] = {
        {"time", MakeTimeItem(0x5f5e100, 0),
         "1000020000000000"
         "00e1f50500000000"},
        {"folder, even name", MakeFolderItem(u"ab", 2, 0),
         "1000040000000000"
         "610062000000"
         "0000"},
        {"folder, odd name", MakeFolderItem(u"abc", 3, 0),
         "1000040000000000"
         "6100620063000000"},
        {"folder, name cut to its length", MakeFolderItem(u"abcdef", 1, 0),
         "0c00040000000000"
         "61000000"},
        {"file", MakeFileItem(u"f", 1, fields, false, 0),
         "3000080000000000"
         "0504030201000000"
         "20000000"
         "1100000000000000"
         "2200000000000000"
         "3300000000000000"
         "66000000"},
        {"file version", MakeFileItem(u"fg", 2, fields, true, 0),
         "34000a0000000000"
         "0504030201000000"
         "20000000"
         "1100000000000000"
         "2200000000000000"
         "3300000000000000"
         "660067000000"
         "0000"},
        {"backup set", MakeBackupSetItem(u"S", 1, 7, -1, 0),
         "1400100000000000"
         "07000000"
         "ffffffff"
         "53000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.item, nullptr);
        EXPECT_EQ(hexOf(c.item), c.hex);
    }
}

TEST(ShellNamespaceItem, ReadBackAndRefusedWhenNotWhole) {
    NamespaceFileFields fields;
    fields.size = -1;
    fields.backupTime = 1700000000;
    // Ten units and a NUL take 22 bytes: 44 + 22 = 66, rounded up to 68. The 2 extra bytes are not
    // counted in the item's size.
    void* file = MakeFileItem(u"r\u00e9sum\u00e9.txt", 10, fields, true, 2);
    ASSERT_NE(file, nullptr);
    const auto read = ReadItem(file, 1000);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind, kFileVersionItem);
    EXPECT_EQ(read->size, 68);
    EXPECT_EQ(read->name, u"r\u00e9sum\u00e9.txt");
    EXPECT_EQ(read->file.size, -1);
    EXPECT_EQ(read->file.backupTime, 1700000000);
    EXPECT_FALSE(ReadItem(file, 67)) << "an item longer than the bytes given";

    auto* bytes = static_cast<std::uint8_t*>(file);
    bytes[64] = 'x';  // the NUL, and the padding after it, overwritten: no name end inside
    bytes[65] = 0;
    bytes[66] = 'y';
    bytes[67] = 0;
    EXPECT_FALSE(ReadItem(file, 1000));
    // The name is still broken, but ReadItem looks at the kind before the name, so this refusal
    // comes from the kind.
    bytes[2] = 0x40;  // an unknown kind
    EXPECT_FALSE(ReadItem(file, 1000));
    // Likewise the size is checked before the kind, so the header rule is what refuses here.
    bytes[0] = 4;  // shorter than the header
    bytes[1] = 0;
    EXPECT_FALSE(ReadItem(file, 1000));
    platform::CoTaskMemFree(file);

    void* time = MakeTimeItem(-1, 0);
    EXPECT_EQ(ReadItem(time, 16)->time, -1);
    static_cast<std::uint8_t*>(time)[0] = 12;  // too short for its time
    EXPECT_FALSE(ReadItem(time, 16));
    platform::CoTaskMemFree(time);
    const std::uint8_t terminator[2] = {0, 0};
    EXPECT_FALSE(ReadItem(terminator, 2));

    platform::injectFault("CoTaskMemAlloc", platform::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(MakeFolderItem(u"a", 1, 2), nullptr);
    // Cleared first, so that the next null can come from the size alone.
    platform::clearInjectedFaults();
    // 8 + 2 x 40001 = 80010 bytes, padded to 80012, is more than 65535.
    EXPECT_EQ(MakeFolderItem(std::u16string(40000, u'a').c_str(), 40000, 0), nullptr)
        << "no size the 16-bit field cannot hold";
}

}  // namespace
}  // namespace Shell
