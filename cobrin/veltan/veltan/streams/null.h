// NullStream: a source that is always at its end and a sink that takes everything and keeps
// nothing. One instance serves the whole process (`get`, or `getPtr` where a shared pointer is
// wanted: its deleter does nothing); a transfer recognises it by address and skips the writes.
//
// Position and size are always 0; close, flush and the cancels do nothing. Threads: any number
// at once (no state). Throws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "veltan/streams/stream.h"

namespace Veltan {

class NullStream : public Stream {
public:
    static NullStream& get();
    static Stream::ptr getPtr();

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }

    std::size_t read(void*, std::size_t) override { return 0; }
    std::size_t read(Buffer&, std::size_t) override { return 0; }
    std::size_t write(const void*, std::size_t length) override { return length; }
    std::size_t write(const Buffer&, std::size_t length) override { return length; }
    std::int64_t seek(std::int64_t, Anchor) override { return 0; }
    std::int64_t size() override { return 0; }

private:
    NullStream() = default;
};

}  // namespace Veltan
