/*
 * Checks the text formats that carry staged system-state sets between the service and the restore
 * wizard, and the wording built from them. Separate tests parse a listing, build requests and read
 * an answer back, sort kernel command lines into rescue and ordinary boots, and render the results
 * report. They share no state, so their order does not matter.
 */
#include "conf/restore/system_state.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

TEST(SystemState, TheServicesListingReadsAsSets) {
    // Each line is read by itself as id:flags|name. A line without a bar, with an id that is no
    // number or with unreadable flags is dropped and the others are kept, so these six lines give
    // three sets.
    const auto sets = ParseStagedSets(
        "5:3|[VSS] System state\n"
        "6:1|Documents: a|b\n"
        "7:107|[VSS] Directory\n"
        "no bar\n"
        "x:3|not a number\n"
        "8:zz|bad flags\n");
    // Ends the test on a wrong count, since the loop below indexes the three rows of expected by
    // the parsed sets.
    ASSERT_EQ(sets.size(), 3u);
    const struct {
        std::int64_t id;
        const char* name;
        bool systemState, failed, directory;
    } expected[] = {
        {5, "[VSS] System state", true, false, false},
        {6, "Documents: a|b", false, false, false},
        {7, "[VSS] Directory", true, true, true},
    };
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(sets[i].id, expected[i].id);
        // The first bar ends the flags and later ones belong to the name: "Documents: a|b" keeps
        // its bar.
        EXPECT_EQ(sets[i].name, expected[i].name);
        EXPECT_EQ(sets[i].SystemState(), expected[i].systemState) << i;
        EXPECT_EQ(sets[i].WriterFailed(), expected[i].failed) << i;
        EXPECT_EQ(sets[i].DirectoryComponents(), expected[i].directory) << i;
    }
    EXPECT_EQ(ReadyName("[VSS] System state"), "System state");
    // The prefix is matched with its case, so a lower-case one stays in the name.
    EXPECT_EQ(ReadyName("[vss] x"), "[vss] x");
}

TEST(SystemState, RequestsAndAnswersCarryTheFolderAndTheSets) {
    EXPECT_EQ(StageMetadataRequest(-1).value, 0u) << "no time: the newest backup";
    EXPECT_EQ(StageMetadataRequest(1000).value, 1000u);
    EXPECT_TRUE(StageMetadataRequest(1000).text.empty());
    EXPECT_EQ(ListStagedSetsRequest("/s/f").text, "/s/f");
    // The ids go out in ascending order whatever order they were given in: {7, 5} becomes 5, then
    // 7.
    EXPECT_EQ(StageSetsRequest("/s/f", {7, 5}).text, "/s/f\n5\n7");
    EXPECT_EQ(StageMissingMetadataRequest("/s/f").text, "/s/f");
    EXPECT_EQ(StageMissingMetadataRequest("/s/f").int1, 1u) << "not a listing";
    EXPECT_EQ(ListStagedSetsRequest("/s/f").int1, 0u);

    const pipe::PipeMessage answer(pipe::PipeMessageId::QM_REQUEST_RESULT, 0,
                                   pipe::toU32(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE), 12,
                                   "/s/f");
    const auto read = ReadStagingAnswer(answer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->restoreId, 12);
    EXPECT_EQ(read->text, "/s/f");
    // The message id is the same as above; the request it answers is what tells a staging answer
    // from others.
    const pipe::PipeMessage other(pipe::PipeMessageId::QM_REQUEST_RESULT, 0,
                                  pipe::toU32(pipe::PipeMessageId::QM_CLEAR_HISTORY), 0, "");
    EXPECT_FALSE(ReadStagingAnswer(other));
}

TEST(SystemState, OnlyARescueOrEmergencyBootSkipsTheDirectoryQuestion) {
    // Words are matched whole: "rescue_mode=no" is an ordinary boot although it contains "rescue".
    const struct {
        const char* line;
        bool rescue;
    } cases[] = {
        {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet\n", false},
        {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro single\n", true},
        {"root=/dev/sda1 ro 1", true},
        {"root=/dev/sda1 S", true},
        {"root=/dev/sda1 systemd.unit=rescue.target", true},
        {"root=/dev/sda1 systemd.unit=emergency.target", true},
        {"root=/dev/sda1 emergency", true},
        {"root=/dev/sda1 systemd.unit=multi-user.target", false},
        {"root=/dev/sda1 console=ttyS1 rescue_mode=no", false},
        {"", false},
    };
    for (const auto& [line, rescue] : cases) {
        EXPECT_EQ(RescueBoot(line), rescue) << line;
    }
}

// Joins the pieces without their colours, so the report can be compared as one string.
std::string Plain(const std::vector<ReportPiece>& pieces) {
    std::string text;
    for (const ReportPiece& piece : pieces) {
        text += piece.text.utf8_string();
    }
    return text;
}

TEST(SystemState, TheReportTellsEachSetAndNeverCallsAnUnfinishedRestoreDone) {
    const std::vector<StagedSet> sets = {{5, 3, "[VSS] System state"}, {9, 0x203, "[VSS] Mail"}};
    VssRestoreDatabase::RequestStatus status;
    // Set 5 has error 0 and gets no error line; set 9 has -7 and gets one.
    status.sets = {{5, 2, 0, 0x1}, {9, 1, -7, 0x42}};
    const struct {
        std::optional<int> result;
        const char* overall;
    } cases[] = {
        {std::nullopt, "the restore has not finished."}, {0, "the system state was restored."},
        {3, "the system state was restored."},           {-35, "the restore failed (error -35)."},
        {0x4230B, "the restore was cancelled."},
    };
    // The lines for the sets stay the same in all five cases, and only the overall line follows
    // the result.
    for (const auto& [result, overall] : cases) {
        status.result = result;
        EXPECT_EQ(Plain(ResultsReport(status, sets)),
                  "[VSS] System state: restored completely\n"
                  "    A restart is needed to finish the restore.\n"
                  "[VSS] Mail: restored in part\n"
                  "    The mail store must be mounted again by hand.\n"
                  "    The writer reported error -7.\n"
                  "\nOverall result: " +
                      std::string(overall));
    }
}

}  // namespace
}  // namespace brelloc::conf
