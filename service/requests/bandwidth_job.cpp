/*
 * Uploads a block of random data on the job's own thread and turns the outcome into one finish
 * message. Body attaches the thread to the service log first, so that what RunTest logs has
 * somewhere to go. RunTest does the work inside RunOnJobIOManager and then pushes the result code,
 * which the lambda shares with it by reference.
 */
#include "service/requests/bandwidth_job.h"

#include <wx/buffer.h>
#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/helpers/privileges.h"
#include "service/log/servicelog.h"
#include "service/requests/request_threads.h"
#include "service/results/errorcodes.h"

namespace brelloc::app {

namespace {

constexpr std::uint32_t kTestBytes = 0x100000;

}  // namespace

BandwidthTest::BandwidthTest(pipe::JobToken& token, pipe::ThreadSafePipeMessageQueue& broadcast)
    : JobThread("The bandwidth test", token), m_broadcast(broadcast) {}

void BandwidthTest::Body() {
    AttachThreadToServiceLog();
    RunTest();
}

std::uint32_t BandwidthTest::RunTest() {
    // Stands as the broadcast code when setting up the QVL fails before GenerateRandomBytes has
    // returned one.
    std::int32_t result = EC_UNEXPECTED_EXCEPTION;
    try {
        RunOnJobIOManager([&](Veltan::IOManager& iom) {
            QVL qvl(&iom, false);
            wxLogVerbose("Starting  bandwidth test.");
            wxMemoryBuffer block;
            result = GenerateRandomBytes(0, kTestBytes, block);
            // Without a filled block there is nothing to upload, and the generator's own code goes
            // out instead.
            if (result == EC_SUCCESS) {
                result = qvl.BandwidthTest(block.GetData(), &m_broadcast);
                wxLogVerbose("Bandwidth test finished with code 0x%08x",
                             static_cast<unsigned>(result));
            }
            qvl.DropIdleConnections();
        });
    } catch (const std::exception& e) {
        wxLogError("BandwidthTest: %s", e.what());
    } catch (...) {
        wxLogError("BandwidthTest: Unknown exception caught.");
    }
    // Every way out tells the clients, which otherwise wait for the end of the test.
    m_broadcast.Push(pipe::PipeMessage(pipe::PipeMessageId::QM_FINISH_BANDWIDTH_TEST,
                                       static_cast<std::uint32_t>(result)));
    return static_cast<std::uint32_t>(result);
}

}  // namespace brelloc::app
