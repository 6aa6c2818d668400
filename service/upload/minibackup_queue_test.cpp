#include "service/upload/minibackup_queue.h"

#include <wx/init.h>
#include <wx/mstream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/settings/cancellablethread.h"
#include "service/upload/prepared_file.h"
#include "veltan/config.h"

namespace {

// A prepared file whose signature holds `signature` bytes.
std::unique_ptr<PreparedFile> File(const wxString& name, std::size_t signature = 0) {
    std::unique_ptr<wxMemoryOutputStream> digests;
    if (signature > 0) {
        digests = std::make_unique<wxMemoryOutputStream>();
        digests->Write(std::string(signature, 's').data(), signature);
    }
    return std::make_unique<PreparedFile>(name, Cobrin::DirtyRanges{}, std::string(20, 'x'),
                                          ManifestEntry{}, 0, 0, std::move(digests), nullptr,
                                          wxString(), nullptr, std::string(), std::string(), false,
                                          nullptr);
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
    queue.Add(File("a"));
    queue.Put();
    queue.Add(File("b"));
    queue.Add(File("c"));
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
    queue.Add(File("held"));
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

// A producer that fills batches faster than they are taken is held to the bound in files and in
// bytes: a batch is handed over early when it alone reaches the bound, and the producer then
// waits for the consumer. Every file arrives once, in order.
TEST(MinibackupQueue, HeldFilesStayWithinTheBound) {
    wxInitializer toolkit;
    const std::size_t small = MinibackupQueue::HeldBytes(*File("f000"));
    const struct Case {
        const char* what;
        std::size_t files;
        std::size_t bytes;
        std::size_t signature;  // of every seventh file
    } cases[] = {
        {"by count", 8, 1u << 30, 0},
        {"by bytes", 1000, 5 * small, 0},
        {"a file over the bound alone", 1000, 5 * small, 40 * small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MinibackupQueue queue({c.files, c.bytes});
        constexpr int kFiles = 200;
        std::atomic<int> made{0};
        class Producer : public CancellableThread {
        public:
            Producer(MinibackupQueue& q, std::atomic<int>& m, std::size_t s)
                : m_queue(q), m_made(m), m_signature(s) {}
            ExitCode Body() override {
                for (int i = 0; i < kFiles; ++i) {
                    ++m_made;
                    m_queue.Add(File(wxString::Format("f%03d", i), i % 7 == 0 ? m_signature : 0));
                    if (i % 20 == 19) {
                        m_queue.Put();  // the prepare thread's batches of 20
                    }
                }
                m_queue.Put();
                m_queue.SetDone();
                return nullptr;
            }
            MinibackupQueue& m_queue;
            std::atomic<int>& m_made;
            std::size_t m_signature;
        } producer(queue, made, c.signature);
        ASSERT_EQ(producer.Create(), wxTHREAD_NO_ERROR);
        ASSERT_EQ(producer.Run(), wxTHREAD_NO_ERROR);
        int taken = 0;
        for (auto batch = queue.Take(); !batch.empty(); batch = queue.Take()) {
            std::size_t held = 0;
            for (const auto& file : batch) {
                EXPECT_EQ(file->GetName(), wxString::Format("f%03d", taken++));
                held += MinibackupQueue::HeldBytes(*file);
            }
            EXPECT_LE(batch.size(), c.files);
            if (batch.size() > 1) {
                EXPECT_LE(held, c.bytes);
            }
            // What the queue holds now, and the file the producer is adding.
            EXPECT_LE(made.load() - taken, static_cast<int>(c.files) + 1);
        }
        producer.Wait();
        EXPECT_EQ(taken, kFiles);
    }
}

}  // namespace
