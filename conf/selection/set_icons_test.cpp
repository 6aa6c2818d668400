#include "conf/selection/set_icons.h"

#include <gtest/gtest.h>

namespace {

using brelloc::conf::SetIconId;

// Both guids of a built-in set give its icon, whatever their case and braces; any other set
// the plain one.
TEST(SetIcons, ByGuid) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"52569115-d8da-447c-987e-516b5da1b078", 3068},
        {"{5B2B9CF2-E109-E44B-E935-A43CC8251F72}", 3068},
        {"93d69cea-297e-47e1-87df-4eed3ef30aa3", 3032},
        {"3762bc37-f6c3-6200-4526-2153a4682569", 3032},
        {"99e4cdba-5ed3-790b-bbf3-c8505c2e5efc", 3033},
        {"75fec041-392b-4435-adaa-9a371e111c11", 3034},
        {"0e5b5cf4-2d6a-4e5f-9d44-4f9a6c0c0a11", 3034},
        {"", 3034},
    };
    for (const auto& [guid, icon] : cases) {
        EXPECT_EQ(icon, SetIconId(guid)) << guid;
    }
}

}  // namespace
