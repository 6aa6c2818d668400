// The system-state restore job: what each set's components came to, and that every end of a
// request is recorded.

#include "service/restore/vss_restore_job.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"
#include "service/pipe/pipe_thread.h"
#include "service/restore/restore_test_support.h"
#include "service/restore/vss_staging.h"
#include "testing/support/testing.h"

namespace brelloc::restore {
namespace {

// Takes the status before the flags and the failure, unlike the order of the struct's fields. The
// last two default to 0, so a case spells out only what it varies.
VssComponentOutcome Component(const char* writer, const char* name, int status, int flags = 0,
                              int failure = 0) {
    VssComponentOutcome c;
    c.writerId = writer;
    c.name = name;
    c.status = status;
    c.flags = flags;
    c.writerFailure = failure;
    return c;
}

// Each case starts from an empty result list and merges its components in order, so the expected
// rows also fix the order in which sets first appear.
TEST(MergeVssComponentResult, SetsTakeWhatTheirComponentsCameTo) {
    // Set 3 owns two named components, so its row must combine them. Writer w1 has both a wildcard
    // and a named folder, in different sets, which shows which of the two wins.
    const std::map<wxString, std::int64_t> folders = {
        {"VSS/w1/*", 1}, {"VSS/w1/special", 2}, {"VSS/w2/a", 3}, {"VSS/w2/b", 3}};
    struct Case {
        const char* what;
        std::vector<VssComponentOutcome> components;
        std::vector<VssRestoreResult> expected;
    };
    // An expected row reads set, component result, writer status, flags. For set 3 with "a" failed
    // (-5, 0x04) and "b" restored (0x40), the result is 1 for partly, -5 is kept although "b"
    // brings 0, and 0x04 with 0x40 gives 0x44.
    const std::vector<Case> cases = {
        {"one restored, one not: partly",
         {Component("w2", "a", 2), Component("w2", "b", 0)},
         {{3, 1, 0, 0}}},
        {"both restored", {Component("w2", "a", 2), Component("w2", "b", 2)}, {{3, 2, 0, 0}}},
        {"a failure stays and flags add up",
         {Component("w2", "a", 3, 0x04, -5), Component("w2", "b", 2, 0x40, 0)},
         {{3, 1, -5, 0x44}}},
        {"the whole writer's set, unless a folder names the component",
         {Component("w1", "any", 2), Component("w1", "special", 0)},
         {{1, 2, 0, 0}, {2, 0, 0, 0}}},
        {"a component of no selected set is ignored", {Component("w9", "x", 2)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VssRestoreResult> results;
        for (const VssComponentOutcome& component : c.components) {
            MergeVssComponentResult(folders, results, component);
        }
        // Fatal on a mismatch, because the loop below indexes both vectors by the same position.
        ASSERT_EQ(results.size(), c.expected.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].backupSetId, c.expected[i].backupSetId);
            EXPECT_EQ(results[i].componentResult, c.expected[i].componentResult);
            EXPECT_EQ(results[i].writerStatus, c.expected[i].writerStatus);
            EXPECT_EQ(results[i].restoreFlags, c.expected[i].restoreFlags);
        }
    }
}

// Succeeds at every step and reports the components the test put in, so the outcome rests on the
// job alone. The stop check keeps the base class's empty default.
class FakeSession : public SystemStateRestoreSession {
public:
    bool Initialize(const std::set<wxString>& selection, const wxString&) override {
        selected = selection;
        return true;
    }
    bool Restore(const wxString&, pipe::ThreadSafePipeMessageQueue*) override { return true; }
    std::vector<VssComponentOutcome> Components() override { return components; }
    std::int32_t LastResult() override { return 0; }
    void SetAuthoritative(bool value) override { *authoritative = value; }

    std::set<wxString> selected;
    // Starts as true, so that a false seen afterwards proves that the job made the call.
    std::shared_ptr<bool> authoritative = std::make_shared<bool>(true);  // outlives the session
    std::vector<VssComponentOutcome> components;
};

class VssRestoreJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs. That is harmless
        // here, as it only clears the settings pointer.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "staging folders are root's";
        }
        SetDatabaseSettings(&m_settings);
        ASSERT_TRUE(CheckStateDb());
    }
    // The settings object is a member of the fixture, so the global pointer to it must be cleared
    // before the fixture is destroyed.
    void TearDown() override { SetDatabaseSettings(nullptr); }

    // Records a request for set 7 and runs the job on the test's own thread by calling Entry
    // directly. The factory hands the raw session over to a unique_ptr, so it may be called once
    // at most, and the caller must not use the session after this returns.
    int Run(const wxString& staging, FakeSession* session, bool authoritative = false) {
        VssRestoreDatabase db;
        const std::int64_t id = db.AddRequest(staging, authoritative, {7});
        pipe::JobToken token;
        VssRestoreThread job(id, token, &m_pipe, [session]() {
            return std::unique_ptr<SystemStateRestoreSession>(session);
        });
        return job.Entry();
    }

    // The first integer of the last QM_FINISH_VSS_RESTORE.
    std::uint32_t Finished() {
        // Stands for "no finish message seen", distinct from 0 for success. Reading empties the
        // queue, so a second call in one test would return this value.
        std::uint32_t code = 0xffffffff;
        while (auto message = m_pipe.Pop()) {
            auto* m = dynamic_cast<pipe::PipeMessage*>(message.get());
            if (m && m->id == pipe::PipeMessageId::QM_FINISH_VSS_RESTORE) {
                code = m->int1;
            }
        }
        return code;
    }

    TempDataRoot m_root;
    MemoryDatabaseSettings m_settings;
    pipe::ThreadSafePipeMessageQueue m_pipe;
};

// The folder has a plausible name and a "VSS" folder but does not lie below "vssrestore". The null
// session is never meant to be reached.
TEST_F(VssRestoreJobTest, AStagingFolderElsewhereSelectsNothing) {
    const std::filesystem::path elsewhere = m_root.path() / "restore_1";
    std::filesystem::create_directories(elsewhere / "VSS");
    EXPECT_EQ(Run(wxString::FromUTF8(elsewhere.string()), nullptr), -1);
    // The code travels as an unsigned integer, so it is cast back before the comparison with a
    // negative value.
    EXPECT_EQ(static_cast<std::int32_t>(Finished()), -21);
}

TEST_F(VssRestoreJobTest, ComponentsOfTheSelectedSetsAreRestoredAndRecorded) {
    const std::filesystem::path staging = test_support::NewStagingFolder();
    ASSERT_FALSE(staging.empty());
    std::filesystem::create_directories(staging / "VSS");
    testing_support::writeWhole(staging / "simple.map", "");
    // Puts the decompressed store in place beforehand, so OpenConfigDb opens it directly and never
    // inflates "conf.dat", whose text below only has to exist. The row ties the whole of writer w1
    // to set 7, the set that Run requests.
    testing_support::runCommand("sqlite3 " + (staging / "conf.dat.decomp").string() +
                                " \"CREATE TABLE fsitems(folder TEXT, set_id INTEGER);"
                                " INSERT INTO fsitems VALUES('VSS/w1/*', 7);\"");
    testing_support::writeWhole(staging / "conf.dat", "not read: decompressed already");
    auto* session = new FakeSession;
    session->components = {Component("w1", "c1", 2), Component("w1", "c2", 2)};
    // Taken before Run, which destroys the session; the shared flag can still be read afterwards.
    const std::shared_ptr<bool> authoritative = session->authoritative;
    EXPECT_EQ(Run(wxString::FromUTF8(staging.string()), session, false), 0);
    EXPECT_EQ(Finished(), 0u);
    // The request's choice, not always authoritative, reaches the session.
    EXPECT_FALSE(*authoritative);
    // The sqlite3 tool separates columns with a bar, so "7|2" is set 7 with both components
    // restored.
    const std::string rows = testing_support::runCommand(
        "sqlite3 " + DataFilePath("state.dat").string() +
        " 'SELECT backup_set_id, component_result FROM vss_results WHERE component_result "
        "IS NOT NULL'");
    EXPECT_NE(rows.find("7|2"), std::string::npos) << rows;
}

}  // namespace
}  // namespace brelloc::restore
