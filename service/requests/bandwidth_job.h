// The bandwidth test job: uploads one mebibyte of random bytes to the account service through
// the account wrapper, which reports the start and the progress on the broadcast queue, and
// broadcasts QM_FINISH_BANDWIDTH_TEST with the result code (0 on success) as its first integer.
// The clients time the upload from those messages.
//
// Runs as the bandwidth-test job of the job controls (one at a time, its token given back when
// it ends); a stop waits until the upload ends by itself.
#pragma once

#include "service/pipe/job_controls.h"

namespace brelloc::app {

class BandwidthTest : public pipe::JobThread {
public:
    BandwidthTest(pipe::JobToken& token, pipe::ThreadSafePipeMessageQueue& broadcast);

    // The test's work on the calling thread: the result code, also broadcast.
    std::uint32_t RunTest();

protected:
    void Body() override;

private:
    pipe::ThreadSafePipeMessageQueue& m_broadcast;
};

}  // namespace brelloc::app
