/*
 * Checks the status texts and gauge numbers by table. The first test fills a fresh service state
 * for each case and compares every field of the view DescribeState returns. The second covers the
 * worker's side: the phase texts, the cycle of dots, and laying a phase over an existing view. The
 * expected phase names are the built-in ones, used when the brand supplies no text.
 */
#include "conf/app/status_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "service/pipe/service_state.h"

namespace brelloc::conf {
namespace {

TEST(StatusView, WhatTheStatusBarShowsForEachState) {
    struct Case {
        const char* what;
        bool connected;
        // Each case changes only the fields it is about; the rest keep the defaults of a new
        // ServiceState.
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
             // Scanning is also set on its own outside a backup, but inside one it gives the
             // backup's wording. No totals are set, so the gauge stays empty.
             s.backingUp = true;
             s.scanning = true;
         },
         "Backing up: looking for changed files", true, 0, 0},
        {"sending", true,
         [](auto& s) {
             // The sent share is 1000 / 4000 of 1000, or 250. Prepared is 750 in all, less those
             // 250, which leaves 500. The text shows the total in units of 1024: 4000 / 1024 is
             // about 3.9 KB.
             s.backingUp = true;
             s.sendTotal = 4000;
             s.sentBytes = 1000;
             s.preparedBytes = 3000;
         },
         "Backing up: 1000 bytes of 3.9 KB sent", true, 250, 500},
        {"more sent than announced", true,
         [](auto& s) {
             // The text repeats the counts as reported, while the gauge limits both shares to
             // 1000; the prepared segment is then 1000 - 1000 = 0.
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
        // Made anew in the loop so that no flag of one case reaches the next.
        pipe::ServiceState state;
        c.set(state);
        const StatusView view = DescribeState(state, c.connected);
        EXPECT_EQ(c.busy, view.busy) << c.what;
        // The shares come from float division, so they are compared with a small rounding
        // tolerance instead of exactly.
        EXPECT_FLOAT_EQ(c.sent, view.sent) << c.what;
        EXPECT_FLOAT_EQ(c.prepared, view.prepared) << c.what;
        // Without a branding bundle the sizes keep the built-in unit names.
        EXPECT_EQ(wxString(c.text), view.text) << c.what;
    }
}

TEST(StatusView, TheWorkersPhaseTakesTheServicesPlaceWhileItWorks) {
    struct Case {
        int phase;
        std::int64_t found;
        int dots;
        const char* text;
    } cases[] = {
        {0, 0, 2, ""},
        {13, 0, 2, ""},  // none known
        {-1, 0, 2, ""},
        {1, 0, 2, "Clearing the list"},
        {2, 0, 2, "Clearing the list"},
        {4, 0, 3, "Scanning ... "},
        {4, 1234, 3, "Scanning 1234 "},
        {9, 0, 2, "Calculating quota"},
        {11, 0, 2, "Sorting"},
        {12, 0, 2, "Updating manual file selection..."},
    };
    // The values -1, 0 and 13 lie just outside the known phases 1 to 12 and must give an empty
    // text, which WithWorkerPhase takes as no phase at all.
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, WorkerPhaseText(c.phase, c.found, c.dots)) << c.phase;
    }
    // The run of dots grows from 2 to 11, then starts again from 1.
    std::vector<int> runs;
    // Twelve steps from 1 are just enough to pass the top and show both the return to 1 and the
    // step to 2 after it.
    for (int dots = 1, i = 0; i < 12; ++i) {
        runs.push_back(dots = NextDots(dots));
    }
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2}), runs);

    // Idle but with gauge values, so the checks can tell the replaced fields, text and busy, from
    // those carried over.
    const StatusView idle{"Idle", false, 10.0f, 20.0f};
    const StatusView working = WithWorkerPhase(idle, "Sorting");
    EXPECT_EQ("Sorting", working.text);
    EXPECT_TRUE(working.busy);
    EXPECT_EQ(10.0f, working.sent) << "the service's progress stays";
    const StatusView same = WithWorkerPhase(idle, "");
    EXPECT_EQ("Idle", same.text);
    EXPECT_FALSE(same.busy);
}

}  // namespace
}  // namespace brelloc::conf
