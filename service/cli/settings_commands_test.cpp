/*
 * Runs commands through Dispatch and then reads the settings back to see what was stored. Refused
 * arguments are checked by their result code, by the settings staying as they were and, for the
 * schedule and the throttle, by the exact message on the error stream. Within a test the commands
 * build on each other's stored values, so their order matters.
 */
#include <gtest/gtest.h>
#include <wx/init.h>

#include <sstream>

#include "service/cli/settings_commands.h"
#include "service/settings/settings_testing.h"

namespace brelloc::cli {
namespace {

class SettingsCommandsTest : public SettingsTestRoot {
protected:
    wxInitializer toolkit;  // pipe threads are the toolkit's threads
    // Adds the program name that Dispatch expects first, and empties both streams so that `out`
    // and `err` hold the text of the latest command alone.
    int Command(std::vector<std::string> words) {
        words.insert(words.begin(), "brellocsvc");
        std::istringstream in;
        out.str("");
        err.str("");
        CliIo io{in, -1, out, err};
        return Dispatch(words, io);
    }
    std::ostringstream out, err;
};

TEST_F(SettingsCommandsTest, ScheduleStoresWeeklyAndDailyAndRefusesBadTexts) {
    EXPECT_EQ(Command({"/schedule", "Weekly|3|2|21:30:05"}), 0);
    EXPECT_FALSE(SchedulingSettings::GetAutomatic());
    EXPECT_EQ(SchedulingSettings::GetScheduledInterval(), 14);
    EXPECT_EQ(SchedulingSettings::GetScheduledDay(), 3);
    EXPECT_EQ(SchedulingSettings::GetScheduledTime().Format("%H:%M:%S"), "21:30:05");

    EXPECT_EQ(Command({"/schedule", "daily|0|5|08:00:00"}), 0);
    EXPECT_EQ(SchedulingSettings::GetScheduledInterval(), 5);
    EXPECT_EQ(SchedulingSettings::GetScheduledDay(), 3);  // a daily schedule keeps the day

    // Each refusal names the part that was wrong.
    const std::pair<const char*, const char*> refused[] = {
        {"daily|9|1|08:00:00", "the day 9 is not 0 to 6"},
        {"daily|1x|1|08:00:00", "the day 1x is not 0 to 6"},
        {"weekly|1|50|08:00:00", "the interval 50 is not 1 to 49"},
        {"daily|1|1|08:00", "the time 08:00 is not HH:MM:SS"},
        {"daily|1|1|25:00:00", "the time 25:00:00 is not HH:MM:SS"},
        {"monthly|1|1|08:00:00", "the kind monthly is neither daily nor weekly"},
        {"daily|1|1",
         "expected auto or \"daily|day|interval|HH:MM:SS\" or \"weekly|day|interval|HH:MM:SS\""},
    };
    // 160 is the result for kBadArguments; a wrong argument count, tested further down, gives 1
    // instead.
    for (const auto& [bad, why] : refused) {
        EXPECT_EQ(Command({"/schedule", bad}), 160) << bad;
        EXPECT_EQ(err.str(), std::string("Invalid schedule ") + bad + ": " + why + "\n");
    }
    EXPECT_EQ(SchedulingSettings::GetScheduledInterval(), 5);  // nothing was written

    // The keyword is matched without regard to case, and the interval 5 of the daily schedule
    // survives the change to automatic.
    EXPECT_EQ(Command({"/schedule", "AUTO"}), 0);
    EXPECT_TRUE(SchedulingSettings::GetAutomatic());
    EXPECT_EQ(SchedulingSettings::GetScheduledInterval(), 5);
    EXPECT_EQ(Command({"/nextbackup"}), 0);
    EXPECT_EQ(out.str(), "auto\n");
    EXPECT_EQ(Command({"/schedule"}), 1);
    EXPECT_EQ(err.str(),
              "Usage: /schedule auto or \"daily|day|interval|HH:MM:SS\" or "
              "\"weekly|day|interval|HH:MM:SS\" (one argument)\n");
}

TEST_F(SettingsCommandsTest, ThrottleAndPerformanceCheckTheirWholeText) {
    const char* stored = "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127";
    EXPECT_EQ(Command({"/throttle", "0:21600:64000:127,21600:79200:-1:127,79200:86400:64000:127"}),
              0);
    EXPECT_EQ(OptionsSettings::GetThrottle(), stored);
    // In turn: a last field above 127, a trailing comma that makes an empty entry, a second field
    // above 86400, a third field below -1, a trailing blank, an empty text and an entry of three
    // fields.
    for (const char* bad :
         {"0:3600:-1:128", "0:3600:-1:1,", "0:86401:5:1", "0:1:-2:1", "0:1:5:1 ", "", "0:1:5"}) {
        EXPECT_EQ(Command({"/throttle", bad}), 1) << bad;
        EXPECT_EQ(err.str(), std::string("Invalid throttle schedule: ") + bad + "\n");
    }
    EXPECT_EQ(OptionsSettings::GetThrottle(), stored);

    EXPECT_EQ(Command({"/performance", " 40"}), 0);
    EXPECT_EQ(OptionsSettings::GetPelkFactor(), 40);
    for (const char* bad : {"101", "-1", "4x", ""}) {
        EXPECT_EQ(Command({"/performance", bad}), 160) << bad;
    }
    EXPECT_EQ(OptionsSettings::GetPelkFactor(), 40);
}

TEST_F(SettingsCommandsTest, SuspendClampsHoursAndSwitchingToggles) {
    // 2000 lies above the limit of 1008 and falls back to 6; -1 is the lowest value stored as
    // given.
    const std::pair<const char*, int> cases[] = {{"2000", 6}, {"-1", -1}, {"12", 12}};
    for (auto [argument, hours] : cases) {
        EXPECT_EQ(Command({"/suspend", argument}), 0);
        EXPECT_TRUE(OptionsSettings::GetSuspend());
        EXPECT_EQ(OptionsSettings::GetSuspendHours(), hours) << argument;
    }
    EXPECT_EQ(Command({"/suspend", "abc"}), 160);
    EXPECT_EQ(Command({"/suspend", "0"}), 0);
    EXPECT_FALSE(OptionsSettings::GetSuspend());
    EXPECT_EQ(OptionsSettings::GetSuspendHours(), 12);

    // Hours of 0 force the switch to fill in its default of 6, which would not show with the 12
    // left from before.
    ASSERT_TRUE(OptionsSettings::SetSuspendHours(0));
    EXPECT_EQ(Command({"/switchsuspendedmode"}), 0);
    EXPECT_TRUE(OptionsSettings::GetSuspend());
    EXPECT_EQ(OptionsSettings::GetSuspendHours(), 6);
    EXPECT_TRUE(StateSettings::GetSuspendedDate().IsValid());
    EXPECT_EQ(Command({"/switchsuspendedmode"}), 0);
    EXPECT_FALSE(OptionsSettings::GetSuspend());
}

}  // namespace
}  // namespace brelloc::cli
