/*
 * Checks how a cancel, a finish and a choice of disks change the stored seeding state. The account
 * service is replaced by a lambda that records each report and can fail at a chosen position. Run
 * calls CancelDataSeed or FinishDataSeed on the job's I/O manager, and ResultIds then reads the
 * replies and files the progress and result in the fixture, where the tests compare them with the
 * settings. The dispatch fixture sends the same requests through ServiceRequestHandlers, whose
 * accepted requests answer from a thread, so WaitIdle has to come before the replies are read. The
 * last fixture lets temporary folders stand for disks.
 */
#include "service/requests/seeding_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/locations.h"
#include "service/pipe/seed_devices.h"
#include "service/selection/seeding_disk.h"
#include "testing/support/testing.h"

#include "service/requests/account_requests_fixture.h"
#include "service/requests/request_handlers.h"
#include "service/requests/request_threads.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"

namespace brelloc::app {
namespace {

using Id = pipe::PipeMessageId;

// Builds the array type that the settings take. List({}) gives an empty array, which stands for
// "no target" in the selection cases.
wxArrayString List(std::initializer_list<const char*> items) {
    wxArrayString out;
    for (const char* item : items) {
        out.Add(item);
    }
    return out;
}

// What the sender was given for one disk, copied because `info` is just a reference during the
// call.
struct Report {
    std::int64_t container;
    wxString id;
    std::uint32_t status;
    // -1 when the report leaves the field out (a cancel), 0 for a finished disk with more to
    // follow, 1 for the last one.
    std::int32_t seedComplete;
};

class SeedingRequestsTest : public AccountRequestsTest {
protected:
    void SetUp() override {
        AccountRequestsTest::SetUp();
        // Each report must carry this container; the cancel test looks for 42.
        StateSettings::SetContainer(42);
    }
    // Reports each disk; the report numbered `failAt` (from 0) answers `failure`.
    SeedStatusSenderFactory Senders(int failAt = -1, int failure = 0) {
        // The outer lambda is the factory, the inner one the sender. `failAt` and `failure` are
        // copied because both lambdas outlive this call; the fixture itself has to outlive them.
        // With the default -1 no index matches and each report is answered with 0.
        return [this, failAt, failure](Veltan::IOManager&) -> SeedStatusSender {
            return [this, failAt, failure](std::int64_t container, const wxString& id,
                                           const Cobrin::QVL::SeedInfo& info) {
                // Taken before the push, so the first report is number 0: Senders(1, 13) answers
                // 0, then 13. The count runs on through later runs until a test clears `reports`.
                const int index = static_cast<int>(reports.size());
                reports.push_back({container, id, info.status, info.seedComplete});
                return index == failAt ? failure : 0;
            };
        };
    }
    // Returns the reply ids in order and, on the way, appends to `progress` and overwrites
    // `result`. A test that looks at `result` has to call this after the run, even when it ignores
    // the ids.
    std::vector<std::uint32_t> ResultIds() {
        std::vector<std::uint32_t> ids;
        for (const auto& reply : Replies()) {
            const auto& m = Generic(reply);
            ids.push_back(toU32(m.id));
            if (m.id == Id::QM_CANCEL_DATASEED_PROGRESS) {
                progress.push_back(m.value);
            } else if (m.id == Id::QM_CANCEL_DATASEED_RESULT ||
                       m.id == Id::QM_FINISH_DATASEED_RESULT) {
                // The field is unsigned in the message; the cast brings negative codes such as -42
                // back.
                result = static_cast<std::int32_t>(m.int1);
            }
        }
        return ids;
    }
    // `cancel` picks the body to run. The tests read `code` right afterwards, so the body must
    // have returned by the time RunOnJobIOManager does.
    void Run(bool cancel, const SeedStatusSenderFactory& senders) {
        RunOnJobIOManager([&](Veltan::IOManager& io) {
            code = cancel ? CancelDataSeed(Context(), io, senders)
                          : FinishDataSeed(Context(), io, senders);
        });
    }

    std::vector<Report> reports;
    std::vector<std::uint64_t> progress;
    // No test expects 1234, so a run without a result reply shows up instead of passing as 0. The
    // -1 in `code` serves the same end, as the bodies return 0 or 1.
    std::int32_t result = 1234;
    int code = -1;
};

// One disk in each list: the target is reported before the pending one, each followed by a
// progress reply counting the disks done, then comes the one result.
TEST_F(SeedingRequestsTest, CancelReportsEveryDiskThenEmptiesTheListsAndAsksForARebase) {
    StateSettings::SetDataSeedTarget(List({"t1"}));  // not attached: nothing deleted
    StateSettings::SetDataSeedPending(List({"p1"}));
    StateSettings::SetSeedFull(true);
    // Starts as false so that the true at the end can only come from the cancel.
    OptionsSettings::SetRebase(false);
    Run(true, Senders());
    EXPECT_EQ(code, 0);
    const auto ids = ResultIds();
    // Two progress replies (98), one a disk, then the result (92).
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{98, 98, 92}));
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(result, 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, "t1");
    EXPECT_EQ(reports[1].id, "p1");
    for (const Report& r : reports) {
        EXPECT_EQ(r.container, 42);
        EXPECT_EQ(r.status, Cobrin::QVL::SEED_CANCELLED);
        EXPECT_EQ(r.seedComplete, -1);  // not sent
    }
    EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());
    EXPECT_TRUE(StateSettings::GetDataSeedPending().empty());
    EXPECT_FALSE(StateSettings::GetSeedFull());
    EXPECT_TRUE(OptionsSettings::GetRebase());
}

// t1 is answered with 0 and t2 with 13, so the run ends at t2 and 13 reaches the user unchanged.
// Both lists stay whole, although t1 was already reported.
TEST_F(SeedingRequestsTest, ARefusedCancelReportStopsAndChangesNoList) {
    StateSettings::SetDataSeedTarget(List({"t1", "t2"}));
    StateSettings::SetDataSeedPending(List({"p1"}));
    OptionsSettings::SetRebase(false);
    Run(true, Senders(1, 13));
    EXPECT_EQ(code, 1);
    ResultIds();
    EXPECT_EQ(result, 13);
    EXPECT_EQ(reports.size(), 2u);  // p1 is not reported
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), List({"t1", "t2"}));
    EXPECT_EQ(StateSettings::GetDataSeedPending(), List({"p1"}));
    EXPECT_FALSE(OptionsSettings::GetRebase());
}

// Targets go first: while there are some, the pending disks are neither reported nor removed.
// Without targets, the last pending disk alone is reported as the complete one.
TEST_F(SeedingRequestsTest, FinishReportsTheDisksWithTheLastOneComplete) {
    struct Case {
        std::vector<const char*> targets, pending;
        std::vector<const char*> reported;
        std::vector<const char*> targetsAfter, pendingAfter;
    };
    // In the first case t1 is sent with 0 and t2 with 1, the targets are emptied and p1 stays. In
    // the second p3 is the single report, so it carries 1, and the pending list keeps its three
    // disks.
    const Case cases[] = {
        {{"t1", "t2"}, {"p1"}, {"t1", "t2"}, {}, {"p1"}},
        {{}, {"p1", "p2", "p3"}, {"p3"}, {}, {"p1", "p2", "p3"}},
    };
    for (const Case& c : cases) {
        wxArrayString targets, pending;
        for (const char* t : c.targets)
            targets.Add(t);
        for (const char* p : c.pending)
            pending.Add(p);
        StateSettings::SetDataSeedTarget(targets);
        StateSettings::SetDataSeedPending(pending);
        StateSettings::SetShipSeedAlert(false);
        // Set to true in each case so that the false checked below is the finish's doing.
        StateSettings::SetSeedFull(true);
        // The reports of the case before would spoil the count and the "last one" check.
        reports.clear();
        Run(false, Senders());
        EXPECT_EQ(code, 0);
        // 120 carries the result; 119 comes before it when there is a disk to report.
        EXPECT_EQ(ResultIds(), (std::vector<std::uint32_t>{119, 120}));
        EXPECT_EQ(result, 0);
        ASSERT_EQ(reports.size(), c.reported.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].id, c.reported[i]);
            EXPECT_EQ(reports[i].status, Cobrin::QVL::SEED_SEED_COMPLETE);
            EXPECT_EQ(reports[i].seedComplete, i + 1 == reports.size() ? 1 : 0);
        }
        wxArrayString targetsAfter, pendingAfter;
        for (const char* t : c.targetsAfter)
            targetsAfter.Add(t);
        for (const char* p : c.pendingAfter)
            pendingAfter.Add(p);
        EXPECT_EQ(StateSettings::GetDataSeedTarget(), targetsAfter);
        EXPECT_EQ(StateSettings::GetDataSeedPending(), pendingAfter);
        EXPECT_FALSE(StateSettings::GetSeedFull());
    }
}

// t1 is accepted and t2 fails with 17. The targets keep both disks and "seedfull" is true again,
// as if the finish had not been asked for.
TEST_F(SeedingRequestsTest, AFailedFinishRestoresSeedFullAndKeepsTheTargets) {
    StateSettings::SetDataSeedTarget(List({"t1", "t2"}));
    StateSettings::SetSeedFull(true);
    Run(false, Senders(1, 17));
    EXPECT_EQ(code, 1);
    ResultIds();
    EXPECT_EQ(result, 17);
    EXPECT_TRUE(StateSettings::GetSeedFull());
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), List({"t1", "t2"}));
}

// With both lists empty the answer is -42, sent without the 119 and before the sender is called.
TEST_F(SeedingRequestsTest, FinishWithoutDisksIsRefused) {
    Run(false, Senders());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ResultIds(), (std::vector<std::uint32_t>{120}));
    EXPECT_EQ(result, -42);
    EXPECT_TRUE(reports.empty());
}

// Through the service's handlers: who may ask, and a cancel without seeding work.
class SeedingDispatchTest : public SeedingRequestsTest {
protected:
    // Declared first because members are built in this order and `restores` takes it.
    pipe::JobControls jobs;
    RestoresController restores{jobs};
    UpdateVersionTable updates{"/nonexistent", {}};
    VssFilesBuilder vss{[](bool) { return true; }};
};

// The steps build on one another: the refused requests leave t1 for the cancel, the cancel empties
// the lists for the refusal with -42, and `reports` keeps growing to the end.
TEST_F(SeedingDispatchTest, OnlyAdministratorsMaySeedAndACancelNeedsWork) {
    ServiceRequestHandlers handlers(restores, updates, vss, jobs);
    handlers.SetSeedStatusSenders(Senders());
    StateSettings::SetDataSeedTarget(List({"t1"}));
    for (Id id : {Id::QM_CANCEL_DATASEED, Id::QM_FINISH_DATASEED}) {
        // A user who is no administrator, with uid 65534; both requests are answered with 5.
        handlers.GenericRequest(pipe::PipeMessage(id), Context(false, 65534));
        // An accepted request answers from its own thread, so the replies are complete only once
        // the threads are idle.
        handlers.RequestThreads().WaitIdle();
        ResultIds();
        EXPECT_EQ(result, 5);
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), List({"t1"}));

    // An administrator's cancel goes through.
    handlers.GenericRequest(pipe::PipeMessage(Id::QM_CANCEL_DATASEED), Context());
    handlers.RequestThreads().WaitIdle();
    ResultIds();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reports.size(), 1u);

    // Now nothing is seeding: refused without a thread.
    handlers.GenericRequest(pipe::PipeMessage(Id::QM_CANCEL_DATASEED), Context());
    // No WaitIdle here: the refusal is sent during the call itself.
    EXPECT_EQ(ResultIds(), (std::vector<std::uint32_t>{92}));
    EXPECT_EQ(result, -42);

    // An administrator's finish reaches the server and leaves the disk to be shipped.
    StateSettings::SetDataSeedTarget(List({"t2"}));
    handlers.GenericRequest(pipe::PipeMessage(Id::QM_FINISH_DATASEED), Context());
    handlers.RequestThreads().WaitIdle();
    ResultIds();
    EXPECT_EQ(result, 0);
    // The cancel's report of t1 and the finish's report of t2.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().id, "t2");
    EXPECT_EQ(reports.back().status, Cobrin::QVL::SEED_SEED_COMPLETE);
    EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());
}

// Choosing the seeding disks: the ids go onto the disks first, the targets follow only when
// every disk carries its id.
class SelectSeedDevicesTest : public SeedingRequestsTest {
protected:
    // "kept" and a set "seedfull" are the state that a failed choice has to leave untouched.
    void SetUp() override {
        SeedingRequestsTest::SetUp();
        StateSettings::SetDataSeedTarget(List({"kept"}));
        StateSettings::SetSeedFull(true);
    }
    // The closing slash belongs to the drive's name: the attached rows carry it, and a path
    // without it matches none of them.
    static wxString Drive(const testing_support::TempDir& dir) {
        return wxString::FromUTF8(dir.path().string()) + "/";
    }
    testing_support::TempDir fresh;    // a disk without an id
    testing_support::TempDir carries;  // a disk that carries "b-old"
    testing_support::TempDir other;    // not a seeding disk
};

TEST_F(SelectSeedDevicesTest, IdsGoOntoTheDisksAndTheTargetsFollowOnlyWhenAllAreWritten) {
    // `carries` is prepared by hand; `fresh` stays bare, so SelectSeedDevices has to make what it
    // needs there.
    ASSERT_TRUE(CreateSeedMachineDirs(Drive(carries)));
    ASSERT_TRUE(WriteSeedDeviceId(Drive(carries), "b-old"));
    // The folder does not exist, but the case lists it as attached: the membership check passes
    // and the writing of the id fails.
    const wxString missing = wxString::FromUTF8((fresh.path() / "gone").string()) + "/";
    struct Case {
        const char* name;
        std::vector<wxString> drives;
        std::vector<wxString> attached;
        std::uint32_t code;
        wxArrayString targets;  // after the call
    };
    // The cases share the folders, so `fresh` keeps the id from the first one. There the drives
    // are named with b-old first and the targets still come out as a-new, b-old, because they are
    // sorted by id.
    const std::vector<Case> cases = {
        {"both disks, ordered by id",
         {Drive(carries), Drive(fresh)},
         {Drive(fresh), Drive(carries)},
         0,
         List({"a-new", "b-old"})},
        {"a disk named twice counts once",
         {Drive(carries), Drive(carries)},
         {Drive(carries)},
         0,
         List({"b-old"})},
        {"no disk: no target", {}, {Drive(fresh)}, 0, List({})},
        {"a folder that is no seeding disk changes nothing",
         {Drive(fresh), Drive(other)},
         {Drive(fresh), Drive(carries)},
         pipe::kNotASeedingDisk,
         List({"kept"})},
        {"the same path without its slash is no disk",
         {Drive(fresh).BeforeLast('/')},
         {Drive(fresh)},
         pipe::kNotASeedingDisk,
         List({"kept"})},
        {"an id that cannot be written stores no target",
         {Drive(carries), missing},
         {Drive(carries), missing},
         pipe::kSeedIdNotWritten,
         List({"kept"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that succeeds replaces the targets and clears "seedfull", so both are put back
        // each time.
        StateSettings::SetDataSeedTarget(List({"kept"}));
        StateSettings::SetSeedFull(true);
        std::vector<pipe::SeedDeviceRow> attached;
        for (const wxString& drive : c.attached) {
            attached.push_back({drive, "label"});
        }
        // The same new id for each call is enough: no case has more than one disk in need of one.
        EXPECT_EQ(SelectSeedDevices(c.drives, attached, [] { return wxString("a-new"); }), c.code);
        EXPECT_EQ(StateSettings::GetDataSeedTarget(), c.targets);
        // Cleared on success (code 0), still true after a refusal or a failed write.
        EXPECT_EQ(StateSettings::GetSeedFull(), c.code != 0);
    }
    // The ids on the disks after the last case: one new, one kept. `other` was named in a refused
    // choice and got none.
    EXPECT_EQ(ReadSeedDeviceId(Drive(fresh)), "a-new");
    EXPECT_EQ(ReadSeedDeviceId(Drive(carries)), "b-old");
    EXPECT_EQ(ReadSeedDeviceId(Drive(other)), "");
}

TEST_F(SelectSeedDevicesTest, TheServiceListsAndChoosesOnlyDisksWithTheSeedingLabel) {
    // Folders stand in for labelled disks (the platform layer's test volumes).
    const char* root = ::getenv(platform::kLocationRootVariable);
    ASSERT_NE(root, nullptr);
    // One volume a line: the label, a tab, the folder. `fresh` has the seeding label, `other` a
    // different one.
    testing_support::writeWhole(std::filesystem::path(root) / "test-volumes",
                                SeedingLabel().utf8_string() + "\t" + fresh.path().string() +
                                    "\nOtherLabel\t" + other.path().string() + "\n");
    pipe::JobControls jobs;
    RestoresController restores{jobs};
    UpdateVersionTable updates{"/nonexistent", {}};
    VssFilesBuilder vss{[](bool) { return true; }};
    ServiceRequestHandlers handlers(restores, updates, vss, jobs);

    // Listing the disks is open to a user without administrator rights; choosing them below is
    // asked as an administrator.
    handlers.GenericRequest(pipe::PipeMessage(Id::QM_GET_SEED_DEVICES), Context(false, 65534));
    const auto listed = Replies();
    ASSERT_EQ(listed.size(), 1u);
    const std::vector<pipe::SeedDeviceRow> rows =
        pipe::ParseSeedDeviceRows(Generic(listed[0]).text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].drive, Drive(fresh));
    EXPECT_EQ(rows[0].label, SeedingLabel());
    EXPECT_GT(rows[0].totalBytes, 0u);

    // The disk with the wrong label is refused first, then the labelled one is taken.
    for (const auto& [drive, code] : std::vector<std::pair<wxString, std::uint32_t>>{
             {Drive(other), pipe::kNotASeedingDisk}, {Drive(fresh), 0}}) {
        handlers.GenericRequest(
            pipe::PipeMessage(Id::QM_SELECT_SEED_DEVICES, pipe::FormatSeedDrives({drive})),
            Context());
        const auto answer = Replies();
        // The result is read from the last reply.
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(Generic(answer.back()).id, Id::QM_REQUEST_RESULT);
        EXPECT_EQ(Generic(answer.back()).int1, code) << drive;
    }
    // The service makes up this id itself, so the test can check only that there is one and that
    // the stored target equals it.
    const wxString id = ReadSeedDeviceId(Drive(fresh));
    EXPECT_FALSE(id.empty());
    wxArrayString expected;
    expected.Add(id);
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), expected);
}

}  // namespace
}  // namespace brelloc::app
