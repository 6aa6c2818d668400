#include "conf/app/status_view.h"

#include <gtest/gtest.h>

#include <functional>

#include "service/pipe/service_state.h"

namespace brelloc::conf {
namespace {

TEST(StatusView, WhatTheStatusBarShowsForEachState) {
    struct Case {
        const char* what;
        bool connected;
        std::function<void(pipe::ServiceState&)> set;
        const char* text;
        bool busy;
        float sent, prepared;
    } cases[] = {
        {"no connection", false, [](auto& s) { s.backingUp = true; },
         "Not connected to the backup service", false, 0, 0},
        {"idle", true, [](auto&) {}, "Idle", false, 0, 0},
        {"scanning for a backup", true,
         [](auto& s) {
             s.backingUp = true;
             s.scanning = true;
         },
         "Backing up: looking for changed files", true, 0, 0},
        {"sending", true,
         [](auto& s) {
             s.backingUp = true;
             s.sendTotal = 4000;
             s.sentBytes = 1000;
             s.preparedBytes = 3000;
         },
         "Backing up: 1000 bytes of 3.9 KB sent", true, 250, 500},
        {"more sent than announced", true,
         [](auto& s) {
             s.backingUp = true;
             s.sendTotal = 10;
             s.sentBytes = 20;
             s.preparedBytes = 20;
         },
         "Backing up: 20 bytes of 10 bytes sent", true, 1000, 0},
        {"restoring", true,
         [](auto& s) {
             s.restoring = true;
             s.restoreTotal = 2048;
             s.restoredBytes = 1024;
         },
         "Restoring: 1.0 KB of 2.0 KB", true, 500, 0},
    };
    for (const Case& c : cases) {
        pipe::ServiceState state;
        c.set(state);
        const StatusView view = DescribeState(state, c.connected);
        EXPECT_EQ(c.busy, view.busy) << c.what;
        EXPECT_FLOAT_EQ(c.sent, view.sent) << c.what;
        EXPECT_FLOAT_EQ(c.prepared, view.prepared) << c.what;
        // Unit words come from the branding bundle, which this test does not load.
        wxString expected = c.text;
        for (const char* unit : {" bytes", " KB"}) {
            expected.Replace(unit, " ");
        }
        EXPECT_EQ(expected, view.text) << c.what;
    }
}

}  // namespace
}  // namespace brelloc::conf
