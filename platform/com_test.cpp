#include "platform/com.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(ComIdentifiers, TextAndComparison) {
    const GUID id = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
    wchar_t text[39];
    ASSERT_EQ(StringFromGUID2(id, text, 39), 39);
    EXPECT_EQ(std::wstring(text), L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    EXPECT_EQ(StringFromGUID2(id, text, 38), 0);  // no room for the terminator

    GUID other = id;
    EXPECT_TRUE(IsEqualGUID(id, other));
    other.Data4[7] ^= 1;
    EXPECT_FALSE(IsEqualGUID(id, other));
    EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IClassFactory));
}

TEST(ComIdentifiers, ModuleFileOfAddress) {
    // A function of this layer lies in the layer's library or in the program linking it.
    const auto file = moduleFileOfAddress(reinterpret_cast<const void*>(&StringFromGUID2));
    EXPECT_FALSE(file.empty());
    static int local = 0;
    EXPECT_FALSE(moduleFileOfAddress(&local).empty());
    EXPECT_TRUE(moduleFileOfAddress(nullptr).empty());
}

}  // namespace
}  // namespace platform
