// EFSStream: the raw form of an encrypted file (platform/efs.h) as a Stream.
//
// The system exports and imports raw forms only through callbacks: ReadEncryptedFileRaw hands
// successive blocks to an export callback, WriteEncryptedFileRaw asks an import callback to
// fill blocks. The stream inverts that control. It runs the call on a fiber of its own; each
// `read` or `write` switches into that fiber, whose callback moves bytes straight between the
// system's block and the caller's Buffer (no copy in between) and switches back. One `read`
// delivers at most what is left of the current block; one `write` takes at most one block.
//
// Export (reading): `read`, and `seek` from BEGIN or CURRENT. A forward seek skips bytes of the
// export; a backward seek ends the running export and starts a new one from the beginning.
// Import (writing): `write`, then `close`, which ends the raw form and lets the import finish;
// only then does the file appear. Destroying an import stream without `close` abandons the
// import and leaves the target as it was.
//
// Ownership: the stream owns its fiber and the raw context (also one handed to the context
// constructor), which `close` or the destructor releases. Threads: one fiber at a time uses the
// stream; the stream's fiber runs on whichever thread switched into it.
//
// Throws: construction, the open's error mapped with the API "OpenEncryptedFileRawW"; `read`,
// `write`, `seek` and `close` throw a failure of the export or import that they were running
// (API "ReadEncryptedFileRaw" or "WriteEncryptedFileRaw"), and the same failure again on any
// later call that would need the ended transfer. The stream's own abort (ERROR_CANCELLED) is no
// failure. `seek` throws std::invalid_argument for END and for a negative target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/types.h"
#include "veltan/fiber.h"
#include "veltan/streams/stream.h"

namespace Veltan {

class EFSStream : public Stream {
public:
    using ptr = std::shared_ptr<EFSStream>;

    // Opens the raw form of the file at `path`: for export when `reading`, else for import.
    EFSStream(const std::wstring& path, bool reading);
    // Exports through a context that the caller opened for export; the stream closes it.
    explicit EFSStream(void* context);
    ~EFSStream() override;

    bool supportsRead() override { return m_reading; }
    bool supportsWrite() override { return !m_reading; }
    bool supportsSeek() override { return m_reading; }

    // Finishes an import that has started (or abandons an export), then releases the context.
    // The stream is not usable afterwards. The close type is not used.
    void close(CloseType type = BOTH) override;

    using Stream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    using Stream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;

private:
    void makeFiber();
    void readFiber();
    void writeFiber();
    static platform::DWORD exportCallback(platform::BYTE* data, void* callbackContext,
                                          platform::ULONG length);
    static platform::DWORD importCallback(platform::BYTE* data, void* callbackContext,
                                          platform::ULONG* length);
    // Fiber::call, remembering a failure so that later calls raise it too.
    void switchIn();
    void throwIfFailed() const;
    // Lets a waiting transfer end through ERROR_CANCELLED.
    void abortTransfer();
    void closeContext();

    // Values of m_pos that the fiber reads as orders.
    static constexpr std::int64_t kAbort = -1;
    static constexpr std::int64_t kRestart = -2;

    Fiber::ptr m_fiber;
    void* m_context = nullptr;
    bool m_reading;
    bool m_ownsContext = true;
    // The caller's buffer during a read (to fill) or a write (to take from).
    Buffer* m_readBuffer = nullptr;
    const Buffer* m_writeBuffer = nullptr;
    std::size_t m_want = 0;  // bytes the current call still wants to move
    std::int64_t m_pos = 0;
    std::int64_t m_seekTarget = 0;
    std::exception_ptr m_failure;
};

}  // namespace Veltan
