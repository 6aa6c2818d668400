#include "service/upload/worker_threads.h"

#include <array>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "service/results/errorcodes.h"
#include "service/upload/minibackup_queue.h"
#include "service/upload/upload_log.h"

using upload::BackupLog;

namespace {

struct Event {
    Event() : handle(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (handle != nullptr) {
            platform::CloseHandle(handle);
        }
    }
    platform::HANDLE handle;
};

}  // namespace

int DoWorkerThreads(PrepareFilesThread::Job prepareJob, SendFilesThread::Job sendJob,
                    platform::HANDLE cancelEvent) {
    MinibackupQueue queue;
    Event prepareEnded, sendEnded;
    if (prepareEnded.handle == nullptr || sendEnded.handle == nullptr) {
        return EC_UNEXPECTED_EXCEPTION;
    }
    prepareJob.queue = &queue;
    sendJob.queue = &queue;
    prepareJob.ended = [h = prepareEnded.handle] { platform::SetEvent(h); };
    sendJob.ended = [h = sendEnded.handle] { platform::SetEvent(h); };
    PrepareFilesThread prepare(std::move(prepareJob));
    SendFilesThread send(std::move(sendJob));
    if (prepare.Create() != wxTHREAD_NO_ERROR || send.Create() != wxTHREAD_NO_ERROR) {
        return EC_UNEXPECTED_EXCEPTION;
    }
    prepare.Run();
    send.Run();
    bool prepareRunning = true, sendRunning = true;
    int result = 0;
    while (prepareRunning || sendRunning) {
        VELTAN_LOG_TRACE(BackupLog())
            << "DoWorkerThreads: Waiting for " << (prepareRunning + sendRunning) << " threads";
        std::array<platform::HANDLE, 3> handles{};
        platform::DWORD count = 0;
        if (cancelEvent != nullptr) {
            handles[count++] = cancelEvent;
        }
        const platform::DWORD prepareSlot = prepareRunning ? count : ~0u;
        if (prepareRunning) {
            handles[count++] = prepareEnded.handle;
        }
        const platform::DWORD sendSlot = sendRunning ? count : ~0u;
        if (sendRunning) {
            handles[count++] = sendEnded.handle;
        }
        const platform::DWORD which =
            platform::WaitForMultipleObjects(count, handles.data(), FALSE, platform::INFINITE) -
            platform::WAIT_OBJECT_0;
        if (cancelEvent != nullptr && which == 0) {
            VELTAN_LOG_DEBUG(BackupLog()) << "DoWorkerThreads: Canceled event signaled";
            prepare.RequestCancel();
            send.RequestCancel();
            VELTAN_LOG_DEBUG(BackupLog())
                << "DoWorkerThreads: Canceled and waiting for prepare thread";
            prepare.Wait();
            VELTAN_LOG_DEBUG(BackupLog())
                << "DoWorkerThreads: Canceled and waiting for send thread";
            send.Wait();
            return EC_CANCELLED;
        }
        if (which == prepareSlot) {
            VELTAN_LOG_DEBUG(BackupLog()) << "DoWorkerThreads: prepare thread completed";
            prepare.Wait();
            prepareRunning = false;
        } else if (which == sendSlot) {
            VELTAN_LOG_DEBUG(BackupLog()) << "DoWorkerThreads: send thread completed";
            send.Wait();
            sendRunning = false;
            if (send.Result() != 0 && prepareRunning) {
                VELTAN_LOG_DEBUG(BackupLog())
                    << "DoWorkerThreads: canceling prepare thread. sendResult =" << std::hex
                    << static_cast<std::uint32_t>(send.Result()) << std::dec;
                prepare.RequestCancel();
            }
        } else {
            // A failed wait: stop both rather than spin.
            prepare.RequestCancel();
            send.RequestCancel();
            prepare.Wait();
            send.Wait();
            return EC_UNEXPECTED_EXCEPTION;
        }
    }
    result = send.Result() != 0 ? send.Result() : prepare.Result();
    return result;
}
