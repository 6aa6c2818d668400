/*
 * Drives the status object against a real queue and compares the exact sequence of message ids and
 * values, then checks that a forgotten target gets nothing while the figures still change.
 */
#include "service/localbackup/local_backup_status.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"

namespace {

using Posted = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// Empties the queue in posting order; a message that is not a plain PipeMessage is recorded with
// value 0.
Posted Drain(brelloc::pipe::ThreadSafePipeMessageQueue& queue) {
    Posted posted;
    while (queue.Size() > 0) {
        auto message = queue.Pop();
        auto* generic = dynamic_cast<brelloc::pipe::PipeMessage*>(message.get());
        posted.emplace_back(message->MessageId(), generic ? generic->value : 0);
    }
    return posted;
}

// Each change goes out once, as the message its kind and figures call for; a repeated value
// goes out not at all.
TEST(LocalBackupStatusTest, ChangesArePostedOnceAsTheirMessages) {
    brelloc::pipe::ThreadSafePipeMessageQueue queue;
    LocalBackupStatus status;
    status.SetBackupStatus(LOCAL_BACKUP_RUNNING);  // no target yet: stored, not posted
    status.SetMessageTarget(&queue);
    // Equal to the status stored before the target was set, so it returns before posting.
    status.SetBackupStatus(LOCAL_BACKUP_RUNNING);
    status.SetBackupStatus(LOCAL_BACKUP_DRIVE_FULL);
    status.SetBackupBytes(0, 5000);
    status.SetBackupBytes(100, 4900);
    status.SetRestoreStatus(LOCAL_BACKUP_RESTORE_ERROR);
    // The figures start at zero, so this is a repeat and adds no 109 or 110 to the expected list.
    status.SetStoreSpace(0, 0);
    status.SetStoreSpace(10, 0);
    EXPECT_EQ(Drain(queue),
              (Posted{{103, 7}, {104, 5000}, {105, 100}, {106, 10}, {109, 10}, {110, 0}}));
    EXPECT_EQ(status.GetBackupBytesPending(), 4900u);
    status.ForgetMessageTarget(&queue);
    status.SetBackupStatus(LOCAL_BACKUP_IDLE);
    EXPECT_TRUE(Drain(queue).empty());
    EXPECT_EQ(status.GetBackupStatus(), 0u);
}

}  // namespace
