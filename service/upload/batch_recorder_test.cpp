#include "service/upload/batch_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/upload/prepared_file.h"

namespace {

// A sent batch of one file named `name`.
MinibackupQueue::Batch RecorderBatch(const std::string& name) {
    MinibackupQueue::Batch batch;
    batch.push_back(std::make_unique<PreparedFile>(
        wxString::FromUTF8(name), Cobrin::DirtyRanges{}, std::string(20, 'x'), ManifestEntry{}, 0,
        0, nullptr, nullptr, wxString(), nullptr, std::string(), std::string(), false, nullptr));
    return batch;
}

bool HandRecorderBatch(BatchRecorder& recorder, const std::string& name) {
    MinibackupQueue::Batch batch = RecorderBatch(name);
    std::vector<PreparedFile*> sent{batch.front().get()};
    return recorder.Hand(std::move(batch), std::move(sent), {});
}

// What the steps saw, in the order they saw it: "<step>:<file>".
class StepLog {
public:
    BatchRecorder::Step Step(int index) {
        return
            [this, index](const std::vector<PreparedFile*>& batch,
                          const std::vector<PreparedFile*>&, const std::vector<JobFiles::Change>&) {
                std::lock_guard lock(m_lock);
                m_seen.push_back(std::to_string(index) + ":" +
                                 std::string(batch.front()->GetName().utf8_str()));
            };
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(m_lock);
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_seen;
};

TEST(BatchRecorder, EveryStepTakesTheBatchesInOrderEachAfterThePreviousStep) {
    StepLog log;
    BatchRecorder recorder({log.Step(0), log.Step(1), log.Step(2)});
    const std::vector<std::string> names{"a", "b", "c", "d", "e"};
    for (const std::string& name : names) {
        ASSERT_TRUE(HandRecorderBatch(recorder, name));
    }
    EXPECT_TRUE(recorder.Finish());
    const std::vector<std::string> seen = log.Seen();
    ASSERT_EQ(seen.size(), names.size() * 3);
    for (int step = 0; step < 3; ++step) {
        std::vector<std::string> order;
        for (const std::string& entry : seen) {
            if (entry[0] == '0' + step) {
                order.push_back(entry.substr(2));
            }
        }
        EXPECT_EQ(order, names) << "step " << step;
    }
    auto at = [&](const std::string& entry) {
        return std::find(seen.begin(), seen.end(), entry) - seen.begin();
    };
    for (const std::string& name : names) {
        EXPECT_LT(at("0:" + name), at("1:" + name));
        EXPECT_LT(at("1:" + name), at("2:" + name));
    }
}

// The later step of one batch runs while the first step takes the next: the later step of "a"
// goes on only once the first step has begun "b", which a recorder of one thread never does.
TEST(BatchRecorder, NextBatchIsTakenWhileALaterStepRecordsThePreviousOne) {
    std::mutex lock;
    std::condition_variable changed;
    bool secondBegun = false;
    bool laterStepWaited = false;
    BatchRecorder recorder(
        {[&](const std::vector<PreparedFile*>& batch, const std::vector<PreparedFile*>&,
             const std::vector<JobFiles::Change>&) {
             if (batch.front()->GetName() == "b") {
                 std::lock_guard hold(lock);
                 secondBegun = true;
                 changed.notify_all();
             }
         },
         [&](const std::vector<PreparedFile*>& batch, const std::vector<PreparedFile*>&,
             const std::vector<JobFiles::Change>&) {
             if (batch.front()->GetName() == "a") {
                 std::unique_lock hold(lock);
                 changed.wait(hold, [&] { return secondBegun; });
                 laterStepWaited = true;
             }
         }});
    ASSERT_TRUE(HandRecorderBatch(recorder, "a"));
    ASSERT_TRUE(HandRecorderBatch(recorder, "b"));
    EXPECT_TRUE(recorder.Finish());
    EXPECT_TRUE(laterStepWaited);
}

// A batch whose step fails reaches no later step, the recorder takes no batch after it, and
// the run learns it; batches before it are recorded whole.
TEST(BatchRecorder, AFailedStepStopsItsBatchAndRefusesLaterOnes) {
    StepLog log;
    BatchRecorder::Step logFirst = log.Step(0);
    BatchRecorder recorder(
        {[&](const std::vector<PreparedFile*>& batch, const std::vector<PreparedFile*>& sent,
             const std::vector<JobFiles::Change>& details) {
             logFirst(batch, sent, details);
             if (batch.front()->GetName() == "bad") {
                 throw std::runtime_error("disk gone");
             }
         },
         log.Step(1)});
    ASSERT_TRUE(HandRecorderBatch(recorder, "good"));
    ASSERT_TRUE(HandRecorderBatch(recorder, "bad"));
    // The hand-over waits for the first step, which has failed by then.
    EXPECT_FALSE(HandRecorderBatch(recorder, "late"));
    EXPECT_FALSE(recorder.Finish());
    // The later step of "good" may run before or after the first step of "bad".
    std::vector<std::string> seen = log.Seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0:bad", "0:good", "1:good"}));
}

TEST(BatchRecorder, NothingHandedOverFinishesAtOnce) {
    BatchRecorder recorder({[](const std::vector<PreparedFile*>&, const std::vector<PreparedFile*>&,
                               const std::vector<JobFiles::Change>&) { FAIL(); }});
    EXPECT_TRUE(recorder.Finish());
    EXPECT_TRUE(recorder.Finish());
}

}  // namespace
