/*
 * Drives a status record one message at a time and checks the public fields, the snapshot and the
 * sample rings that result. Most tests share a fixture that builds the message, hands it to the
 * record and keeps a handle on the settings, so a test can switch a setting between two messages.
 * Message order matters within a test, because later expectations build on the fields left by
 * earlier messages. The snapshot tests go through the same record in both directions, while the
 * ring test works on a ring alone with a small capacity so that it wraps.
 */
#include "service/pipe/service_state.h"

#include <gtest/gtest.h>

namespace brelloc::pipe {
namespace {

using Id = PipeMessageId;

// The fields are plain and writable: the record sees them only through a pointer to const, while
// the fixture's own pointer can change them in mid-test.
struct FixedSettings : ServiceStateSettings {
    bool configured = false;
    bool showInternal = false;
    bool GetConfigured() const override { return configured; }
    bool GetShowInternalRestores() const override { return showInternal; }
};

class ServiceStateTest : public ::testing::Test {
protected:
    ServiceStateTest() : settings(std::make_shared<FixedSettings>()), state(settings) {}

    void apply(Id id, std::uint64_t value = 0, std::uint32_t int2 = 0, const wxString& text = {}) {
        state.Apply(PipeMessage(id, 0, value, int2, text));
    }

    // Must stay declared before state: members are built in declaration order, and state's
    // constructor takes this pointer.
    std::shared_ptr<FixedSettings> settings;
    ServiceState state;
};

TEST_F(ServiceStateTest, SnapshotOfANewRecord) {
    auto snapshot = state.ToStateMessage();
    ASSERT_EQ(snapshot->strings.size(), 3u);
    for (const wxString& s : snapshot->strings) {
        EXPECT_TRUE(s.empty());
    }
    ASSERT_EQ(snapshot->counters.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        // Counter 9 is filesToSend, whose "unknown" value is all bits set, so it is the one
        // counter that does not start at 0.
        EXPECT_EQ(snapshot->counters[i], i == 9 ? ~0ull : 0u) << i;
    }
    EXPECT_EQ(snapshot->flags, 0u);
}

TEST_F(ServiceStateTest, FileCountersAndNamesFollowTheSendMessages) {
    // filesToSend counts down but never below 0 and never from "unknown".
    apply(Id::QM_FINISH_SEND_FILE);
    EXPECT_EQ(state.filesToSend, ~0ull);
    // The value 100 is the byte bound and int2 the file count, so the two finishes below take
    // filesToSend from 1 to 0 and then leave it at 0.
    apply(Id::QM_BEGIN_PROCESSING, 100, 1);
    EXPECT_TRUE(state.backingUp && state.processing && state.preparing);
    apply(Id::QM_FINISH_SEND_FILE);
    apply(Id::QM_FINISH_SEND_FILE);
    EXPECT_EQ(state.filesToSend, 0u);

    // A name that is not reported leaves sendingFile empty, unlike a.txt after it.
    apply(Id::QM_SEND_FILE, 10, 0, "conf.dat");
    EXPECT_TRUE(state.sendingFile.empty());
    apply(Id::QM_SEND_FILE, 10, 0, "a.txt");
    apply(Id::QM_SEND_DATA_PROCESSED, 4, 1, "a.txt");
    EXPECT_EQ(state.sendingFileSent, 4u);
    EXPECT_EQ(state.sendSamples.count(), 1u);
    // Finishing compares the name after the last "/".
    apply(Id::QM_FINISH_SEND_FILE, 0, 0, "/data/a.txt");
    EXPECT_TRUE(state.sendingFile.empty());
    EXPECT_EQ(state.sendingFileSize, 0u);
}

TEST_F(ServiceStateTest, ProgressIsCappedAtItsBound) {
    apply(Id::QM_BEGIN_PROCESSING, 100, 3);
    // 60 + 60 would be 120, so the total stops at the bound of 100, yet both pushes still leave a
    // sample.
    apply(Id::QM_PREPARE_DATA_PROCESSED, 60);
    apply(Id::QM_PREPARE_DATA_PROCESSED, 60);
    EXPECT_EQ(state.preparedBytes, 100u);
    EXPECT_EQ(state.prepareSamples.count(), 2u);
    apply(Id::QM_SEND_DATA_PROCESSED, 500);
    EXPECT_EQ(state.sentBytes, 100u);
    EXPECT_EQ(state.sendSamples.count(), 0u);  // int2 0: no sample
    apply(Id::QM_RESTORE_SIZE, 10, 2);
    apply(Id::QM_RESTORE_DATA_PROCESSED, 11, 1);
    EXPECT_EQ(state.restoredBytes, 10u);
    // With sampling off the message is still applied but the ring keeps its two earlier samples.
    state.sampling = false;
    apply(Id::QM_PREPARE_DATA_PROCESSED, 1);
    EXPECT_EQ(state.prepareSamples.count(), 2u);
}

TEST_F(ServiceStateTest, PhasesReportBackingUpOnlyWhenConfigured) {
    apply(Id::QM_SCAN, 5);
    EXPECT_FALSE(state.backingUp);
    EXPECT_TRUE(state.scanning);
    EXPECT_EQ(state.scanValue, 5u);
    // The record was built with the setting off; the next message already follows the new value,
    // so the setting must be read when a message is applied.
    settings->configured = true;
    apply(Id::QM_GET_MANIFEST);
    EXPECT_TRUE(state.backingUp);
    EXPECT_TRUE(state.gettingManifest);
    EXPECT_FALSE(state.scanning);  // each phase starts a fresh progress group
}

TEST_F(ServiceStateTest, RestoresAndOtherGroupsSurviveAProgressReset) {
    apply(Id::QM_BEGIN_RESTORE);
    apply(Id::QM_NETWORK_STATUS, 1, 1);
    apply(Id::QM_BEGIN_PURGE_ARCHIVE);
    apply(Id::QM_START_BANDWIDTH_TEST, 50);
    apply(Id::QM_BANDWIDTH_TEST_PROGRESS, 5);
    // Starting a backup resets the progress group; the restore, network, purge and bandwidth test
    // fields set above have to outlive it.
    apply(Id::QM_START_BACKUP);
    EXPECT_TRUE(state.restoring && state.networkConnected && state.internetConnected);
    EXPECT_TRUE(state.purgingArchive && state.bandwidthTestRunning);
    EXPECT_EQ(state.bandwidthTestDone, 5u);
    // An internal restore is shown only when the option says so.
    apply(Id::QM_BEGIN_RESTORE, 0, 1);
    EXPECT_TRUE(state.internalRestore);
    EXPECT_FALSE(state.restoring);
    settings->showInternal = true;
    apply(Id::QM_BEGIN_RESTORE, 0, 1);
    EXPECT_TRUE(state.restoring);
}

TEST_F(ServiceStateTest, LocalBackupCompletionReachesTheSnapshot) {
    apply(Id::QM_LOCAL_BACKUP_BYTES_PENDING, 100);
    // Pending is what remains of the announced 100: after 40 written, 60 are left.
    apply(Id::QM_LOCAL_BACKUP_BYTES_WRITTEN, 40);
    EXPECT_TRUE(state.localBackupPending);
    EXPECT_EQ(state.localStatus->GetBackupBytesPending(), 60u);
    apply(Id::QM_LOCAL_BACKUP_BYTES_WRITTEN, 100);
    EXPECT_TRUE(state.localBackupComplete);
    EXPECT_FALSE(state.localBackupPending);
    std::uint32_t flags = state.ToStateMessage()->flags;
    // The shift binds tighter than the &, so this tests bit 24, localBackupComplete; bit 23 is
    // localBackupPending.
    EXPECT_TRUE(flags & 1u << 24);
    EXPECT_FALSE(flags & 1u << 23);
    apply(Id::QM_LOCAL_BACKUP_STORE_USED, 7);
    apply(Id::QM_LOCAL_BACKUP_STORE_AVAILABLE, 9);
    EXPECT_EQ(state.localStatus->GetStoreBytesUsed(), 7u);
    EXPECT_EQ(state.localStatus->GetStoreBytesAvailable(), 9u);
}

TEST_F(ServiceStateTest, LoadsSnapshotsWithMissingAndExtraFields) {
    // Both vectors are empty here. A missing counter loads as 0, so filesToSend becomes 0 and not
    // "unknown".
    StatePipeMessage sparse;
    sparse.flags = 1;
    state.FromStateMessage(sparse);
    EXPECT_TRUE(state.backingUp);
    EXPECT_TRUE(state.preparingFile.empty());
    EXPECT_EQ(state.filesToSend, 0u);

    ServiceState source;
    source.Apply(PipeMessage(Id::QM_BEGIN_PROCESSING, 0, 77, 4, ""));
    source.Apply(PipeMessage(Id::QM_PREPARE_FILE, "p"));
    // Queued restores outlast the end of the one that ran.
    source.restoresQueued = true;
    source.Apply(PipeMessage(Id::QM_FINISH_RESTORE));
    auto snapshot = source.ToStateMessage();
    // A fourth string and a thirteenth counter lie past the fields the record knows and must not
    // disturb the ones before them.
    snapshot->strings.push_back("extra");
    snapshot->counters.push_back(1);
    snapshot->flags |= 0xF8000000;  // bits above 26 are not flags
    state.FromStateMessage(*snapshot);
    // Sending the loaded state out again shows that bits 27 to 31 were dropped on load and not
    // carried along.
    EXPECT_EQ(state.ToStateMessage()->flags, source.FlagWord());
    EXPECT_TRUE(state.restoresQueued);
    EXPECT_EQ(state.preparingFile, "p");
    EXPECT_EQ(state.filesToSend, 4u);
    EXPECT_EQ(state.sendTotal, 77u);
}

// A reset clears every slot pushed, wrapped or not, and slots never pushed read 0.
TEST(SampleRingTest, ResetClearsEverySlotPushed) {
    struct Case {
        std::size_t pushes;
        std::size_t positionAfter;
    };
    // With capacity 4 these cover an untouched ring, a partly filled one, one wrap (5 leaves
    // position 1) and two wraps (9 also leaves position 1).
    for (const Case c : {Case{0, 0}, Case{3, 3}, Case{5, 1}, Case{9, 1}}) {
        SampleRing ring(4);
        for (std::size_t i = 0; i < c.pushes; ++i) {
            // Amounts start at 100 so that a pushed slot can't be mistaken for one never written,
            // which reads 0.
            ring.Push(100 + i);
        }
        EXPECT_EQ(ring.position(), c.positionAfter) << c.pushes;
        // The integer division counts how often a slot was overwritten. With 9 pushes, slot 0
        // gives (9 - 1 - 0) / 4 * 4 = 8, so it holds 108, and slot 1 gives 4, so it holds 105. The
        // bound on i also keeps the unsigned subtraction from going below 0.
        for (std::size_t i = 0; i < ring.capacity(); ++i) {
            // The newest pushes hold the slots they reached; the rest were never written.
            const std::size_t expected =
                i < std::min(c.pushes, ring.capacity())
                    ? 100 + i + (c.pushes - 1 - i) / ring.capacity() * ring.capacity()
                    : 0;
            EXPECT_EQ(ring.amountAt(i), expected) << c.pushes << " pushes, slot " << i;
        }
        ring.Reset();
        EXPECT_EQ(ring.count(), 0u);
        EXPECT_EQ(ring.position(), 0u);
        for (std::size_t i = 0; i < ring.capacity(); ++i) {
            EXPECT_EQ(ring.amountAt(i), 0u) << c.pushes << " pushes, slot " << i;
            EXPECT_EQ(ring.millisecondsAt(i), 0u) << c.pushes << " pushes, slot " << i;
        }
    }
}

}  // namespace
}  // namespace brelloc::pipe
