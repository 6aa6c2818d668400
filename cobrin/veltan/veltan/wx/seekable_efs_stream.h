// The raw (exported) form of an encrypted file as a seekable toolkit input stream.
//
// The platform hands the raw form over only through a callback (ReadEncryptedFileRaw,
// platform/efs.h). SeekableEFSStream runs that export on a toolkit worker thread of its own
// (EFSExportThread) and keeps the blocks it delivers in a ring of at most 10, which the reader
// drains; the export thread waits while the ring is full. The export starts on the first read
// or seek that needs data.
//
// Seeking: a target inside the block being read, or further on, is reached by dropping blocks;
// a target before it ends the running export and starts a new one from the start of the raw
// form, then goes forward. A target past the end of the data stops at the end and returns the
// end offset. The total size is known only once the export has ended, so GetLength is the
// end of the data consumed so far (the raw size once the stream has been read to its end, or
// after a seek beyond the end), and wxFromEnd counts from that same point. A negative target
// is refused with wxInvalidOffset.
//
// Errors: a failed export (a non-zero result of ReadEncryptedFileRaw, logged at the toolkit's
// error level) turns the end of the data into wxSTREAM_READ_ERROR for reads and into
// wxInvalidOffset for a seek back once every block is consumed; if the events or the thread
// cannot be had, reads set wxSTREAM_READ_ERROR and seeks give wxInvalidOffset. Nothing throws
// (std::bad_alloc aside).
//
// Ownership: the raw-export context belongs to the caller, who closes it
// (CloseEncryptedFileRaw) after the stream is gone. The stream owns its events, its blocks and
// its export thread; destruction stops the export (it ends at its next block) and joins it.
//
// Threads: one reader thread at a time; the export thread is internal. The toolkit must be
// initialised (an application or wxInitializer), since the export runs on a wxThread.
#pragma once

#include <wx/stream.h>
#include <wx/thread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/types.h"

class SeekableEFSStream;

// Runs one export for a SeekableEFSStream and queues its blocks; created, run, joined and
// deleted by the stream only.
class EFSExportThread : public wxThread {
public:
    explicit EFSExportThread(SeekableEFSStream& stream);

protected:
    void OnExit() override {}
    // ReadEncryptedFileRaw through the stream's context; the result is the exit code.
    ExitCode Entry() override;

private:
    static platform::DWORD exportCallback(platform::BYTE* data, void* callbackContext,
                                          platform::ULONG length);

    SeekableEFSStream& m_stream;
    // Bytes of the raw form exported so far: the offset of the next block.
    std::uint64_t m_offset = 0;
    bool m_stopped = false;
};

class SeekableEFSStream : public wxInputStream {
public:
    // `context` was opened for export by OpenEncryptedFileRawW; the stream never closes it.
    explicit SeekableEFSStream(void* context);
    ~SeekableEFSStream() override;

    SeekableEFSStream(const SeekableEFSStream&) = delete;
    SeekableEFSStream& operator=(const SeekableEFSStream&) = delete;

    // The end of the data consumed so far (see above).
    wxFileOffset GetLength() const override { return static_cast<wxFileOffset>(m_consumedEnd); }
    bool IsSeekable() const override { return true; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override;
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
    wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(m_position); }

private:
    friend class EFSExportThread;

    static constexpr unsigned kRingSize = 10;

    struct Chunk {
        std::uint64_t offset = 0;  // of its first byte in the raw form
        std::unique_ptr<platform::BYTE[]> data;
        std::uint32_t length = 0;
    };

    // Creates the events and starts the export thread when they are missing; false when they
    // cannot be had.
    bool start();
    // Stops and joins a running export thread, drops every block and goes back to offset 0.
    void restart();
    void stopThread();
    // Frees the head block and waits for the next one or the end of the export.
    void consumeHead();
    // False when the wait itself failed.
    bool waitForDataOrDone();
    // The head block, or null when the ring is empty. Only the reader frees blocks, so the
    // head stays valid for it until it consumes it.
    const Chunk* head();
    bool exportFailed() const;
    wxFileOffset seekTo(std::uint64_t target);

    void* m_context;
    // Manual-reset events, null until the first start: the ring has room; the reader wants
    // the export to end; the ring holds a block; the export has ended.
    platform::HANDLE m_space = nullptr;
    platform::HANDLE m_stop = nullptr;
    platform::HANDLE m_data = nullptr;
    platform::HANDLE m_done = nullptr;
    std::atomic<platform::DWORD> m_exportResult{0};
    std::unique_ptr<EFSExportThread> m_thread;

    std::mutex m_lock;  // guards the ring, m_ringHead and m_count
    std::array<Chunk, kRingSize> m_ring;
    unsigned m_ringHead = 0;
    unsigned m_count = 0;

    std::uint64_t m_position = 0;
    // The end offset of the last block consumed.
    std::uint64_t m_consumedEnd = 0;
};
