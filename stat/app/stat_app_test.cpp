#include "stat/app/stat_app.h"

#include <gtest/gtest.h>

namespace brelloc::stat {
namespace {

TEST(StatusSocketRequests, WhoMayAskWhat) {
    constexpr unsigned kUser = 1000;
    const struct {
        const char* request;
        unsigned sender;
        unsigned long answer;
    } cases[] = {
        {"show", kUser, 0},
        {"show", 0, 0},
        {"show", 1001, 5},
        {"close", kUser, 0},
        {"close", 0, 0},
        {"close", 1001, 5},
        {"reinstall-close", 0, 0},
        {"reinstall-close", kUser, 5},
        {"reinstall-close", 1001, 5},
        {"", kUser, 1},
        {"SHOW", kUser, 1},
        {"show now", kUser, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecideSocketRequest(c.request, c.sender, kUser), c.answer)
            << c.request << " from " << c.sender;
    }
    EXPECT_TRUE(StatusProgramName().ends_with("stat"));
}

}  // namespace
}  // namespace brelloc::stat
