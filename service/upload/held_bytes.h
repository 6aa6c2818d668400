// HeldBytesStream: a small file's stored bytes, kept from the preparation's one read until its
// upload, so that the file is read, enciphered and hashed once rather than again by its sender.
// The preparation writes the bytes (they are appended), seeks back to 0, and the sender reads
// them; what it sends is by construction what was hashed.
//
// Every held stream takes its size from one process-wide budget (kBudget) when it is made and
// gives it back when it goes: a file that does not fit, or is larger than kMaxFile, is not held
// and its sender reads it again. Bytes written past the size taken are counted but not kept, so
// a file that grows while it is read costs no memory (its preparation sees the count differ
// from the size it expected and drops the file).
//
// Threads: Reserve and the destructor from any thread; a stream is used by one fiber at a time.
// Nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "veltan/streams/stream.h"

class HeldBytesStream : public Veltan::Stream {
public:
    // The largest file held: what the storage client sends in a single request.
    static constexpr std::size_t kMaxFile = 64 * 1024;
    // All held bytes together: the small files of the uploads in flight and of the next batch.
    // More only lets the prepare thread hold more of its lead in memory (16 MiB cost 8 MiB and
    // 8 MiB cost 4 MiB more at a first backup's peak than this, for no less processor time):
    // what does not fit is read again by its sender.
    static constexpr std::size_t kBudget = 4 * 1024 * 1024;

    // A stream with room for `size` bytes, or null when they do not fit.
    static std::shared_ptr<HeldBytesStream> Reserve(std::size_t size);
    // The bytes all held streams have taken now.
    static std::size_t Held();

    explicit HeldBytesStream(std::size_t size);  // use Reserve
    ~HeldBytesStream() override;

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }

    using Stream::read;
    using Stream::write;
    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t write(const void* buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;

    // Bytes written, kept or not.
    std::uint64_t Written() const { return m_written; }

private:
    std::size_t m_reserved;
    std::string m_bytes;
    std::uint64_t m_written = 0;
    std::size_t m_position = 0;
};
