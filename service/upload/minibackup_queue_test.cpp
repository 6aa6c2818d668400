#include "service/upload/minibackup_queue.h"

#include <wx/init.h>

#include <gtest/gtest.h>

#include "service/settings/cancellablethread.h"
#include "service/upload/prepared_file.h"
#include "veltan/config.h"

namespace {

std::unique_ptr<PreparedFile> File(const char* name) {
    return std::make_unique<PreparedFile>(name, Cobrin::DirtyRanges{}, std::string(20, 'x'),
                                          ManifestEntry{}, 0, 0, nullptr, nullptr, wxString(),
                                          nullptr, std::string(), std::string(), false, nullptr);
}

class QueueDepth {
public:
    explicit QueueDepth(unsigned int depth)
        : m_var(Veltan::Config::lookup<unsigned int>("minibackup.queuedepth", 3u)) {
        m_var->val(depth);
    }
    ~QueueDepth() { m_var->val(3u); }

private:
    Veltan::ConfigVar<unsigned int>::ptr m_var;
};

TEST(MinibackupQueue, HandsBatchesOverInOrderUntilDone) {
    QueueDepth depth(3);
    MinibackupQueue queue;
    queue.Put();  // nothing to hand over
    EXPECT_EQ(queue.Queued(), 0u);
    queue.Current().push_back(File("a"));
    queue.Put();
    queue.Current().push_back(File("b"));
    queue.Current().push_back(File("c"));
    queue.Put();
    queue.SetDone();
    auto first = queue.Take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->GetName(), "a");
    EXPECT_EQ(queue.Take().size(), 2u);
    EXPECT_TRUE(queue.Take().empty());  // done and drained: no wait
}

// A producer blocked on a full queue (here a depth of 0, which never frees) leaves when its
// thread is asked to stop, with its batch still in place for the queue to free.
TEST(MinibackupQueue, CancelledProducerLeavesItsBatchInPlace) {
    wxInitializer toolkit;
    QueueDepth depth(0);
    MinibackupQueue queue;
    queue.Current().push_back(File("held"));
    class Producer : public CancellableThread {
    public:
        explicit Producer(MinibackupQueue& q) : m_queue(q) {}
        ExitCode Body() override {
            m_queue.Put();
            return nullptr;
        }
        MinibackupQueue& m_queue;
    } producer(queue);
    ASSERT_EQ(producer.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(producer.Run(), wxTHREAD_NO_ERROR);
    producer.RequestCancel();
    producer.Wait();
    EXPECT_EQ(queue.Current().size(), 1u);
    EXPECT_EQ(queue.Queued(), 0u);
}

}  // namespace
