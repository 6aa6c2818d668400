// The top of every downloaded file's source chain: passes the bytes through unchanged, tells
// the clients through the job's pacer which file is restored (when a name is due) and how many
// bytes arrived (a resumed file's offset first, held as a message of its own, for it took no
// time), measures the transfer's time, and ends the transfer when the job is being stopped.
//
// The fibers of one thread share the pacer. Throws Veltan::OperationAbortedException when
// `stopping` answers true, and the parent's exceptions unchanged.
#pragma once

#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "veltan/streams/filter.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
class PipeMessageBase;
}  // namespace brelloc::pipe
class ProgressPacer;

namespace brelloc::restore {

// Posts to the queue when there is one; a message no frame can carry is dropped.
void PostToClients(pipe::ThreadSafePipeMessageQueue* queue, const pipe::PipeMessageBase& message);

class RestoreFilterInputStream : public Veltan::FilterStream {
public:
    // `progress` null: nothing is reported.
    RestoreFilterInputStream(Veltan::Stream::ptr parent, ProgressPacer* progress,
                             const wxString& fileName, std::int64_t resumeOffset,
                             std::int64_t expectedSize, const std::int32_t* filesRestored,
                             std::function<bool()> stopping);

    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override;

    // Milliseconds since 1970; 0 until the first read, and until the whole file was read (the
    // expected size, or the end of the data).
    std::int64_t StartTime() const { return m_start; }
    std::int64_t EndTime() const { return m_end; }

private:
    ProgressPacer* m_progress;
    bool m_started = false;
    wxString m_fileName;
    std::int64_t m_resumeOffset;
    const std::int32_t* m_filesRestored;
    std::int64_t m_total = 0;
    std::int64_t m_expected;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::function<bool()> m_stopping;
};

}  // namespace brelloc::restore
