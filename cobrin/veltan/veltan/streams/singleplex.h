// SingleplexStream: the read-only or the write-only face of a duplex parent (a socket handed to
// a reader and to a writer separately).
//
// The capability queries answer for one direction: a READ view reads (and finds and unreads
// when the parent does), a WRITE view writes (and truncates when the parent does); seek, tell,
// size and half close are the parent's answers. Calls are forwarded to the parent unchanged:
// callers check the capability first. close of an owned view closes only its own direction of
// the parent when the parent supports half close, and the whole parent otherwise; a READ view
// never flushes.
//
// Ownership, threads and errors: as FilterStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "veltan/streams/filter.h"

namespace Veltan {

class SingleplexStream : public FilterStream {
public:
    using ptr = std::shared_ptr<SingleplexStream>;

    enum Type { READ = 0, WRITE = 1 };

    SingleplexStream(Stream::ptr parent, Type type, bool own = true)
        : FilterStream(std::move(parent), own), m_type(type) {}

    bool supportsRead() override { return m_type == READ; }
    bool supportsWrite() override { return m_type == WRITE; }
    bool supportsTruncate() override { return m_type == WRITE && parent()->supportsTruncate(); }
    bool supportsFind() override { return m_type == READ && parent()->supportsFind(); }
    bool supportsUnread() override { return m_type == READ && parent()->supportsUnread(); }

    void close(CloseType type = BOTH) override;
    void flush(bool flushParent = true) override;

    std::size_t read(void* buffer, std::size_t length) override {
        return parent()->read(buffer, length);
    }
    std::size_t read(Buffer& buffer, std::size_t length) override {
        return parent()->read(buffer, length);
    }
    std::size_t write(const void* buffer, std::size_t length) override {
        return parent()->write(buffer, length);
    }
    std::size_t write(const Buffer& buffer, std::size_t length) override {
        return parent()->write(buffer, length);
    }

private:
    Type m_type;
};

}  // namespace Veltan
