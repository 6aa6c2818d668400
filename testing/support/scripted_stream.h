// A scripted in-memory Stream for tests of streams and their users.
//
// It reads from `data` (from `position` on) and appends what is written to `written`. Tests
// script short reads and writes (`readLimits`, `writeLimits`: the most each successive call may
// move; no entry means no limit), inject one failure into the next read or write, choose the
// capabilities it answers, and inspect every call made to it. It overrides the Buffer forms of
// read and write, so its pointer forms are the library's base forms.
//
// Header-only so that the shared test-support library does not depend on the library it tests.
// Single fiber; no locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "veltan/exception.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/stream.h"

namespace testing_support {

// What a ScriptedStream answers to the capability queries (supportsTell follows seek).
struct ScriptedCapabilities {
    bool halfClose = false;
    bool read = true;
    bool write = true;
    bool seek = false;
    bool size = false;
    bool truncate = false;
    bool find = false;
    bool unread = false;

    static ScriptedCapabilities readOnly() {
        ScriptedCapabilities caps;
        caps.write = false;
        return caps;
    }
    static ScriptedCapabilities writeOnly() {
        ScriptedCapabilities caps;
        caps.read = false;
        return caps;
    }
};

class ScriptedStream : public Veltan::Stream {
public:
    using Capabilities = ScriptedCapabilities;

    explicit ScriptedStream(std::string data = {}, Capabilities caps = {})
        : data(std::move(data)), caps(caps) {}

    using Stream::read;
    using Stream::write;

    bool supportsHalfClose() override { return caps.halfClose; }
    bool supportsRead() override { return caps.read; }
    bool supportsWrite() override { return caps.write; }
    bool supportsSeek() override { return caps.seek; }
    bool supportsSize() override { return caps.size; }
    bool supportsTruncate() override { return caps.truncate; }
    bool supportsFind() override { return caps.find; }
    bool supportsUnread() override { return caps.unread; }

    void close(CloseType type = BOTH) override { closes.push_back(type); }

    std::size_t read(Veltan::Buffer& buffer, std::size_t length) override {
        readRequests.push_back(length);
        throwPending(readError);
        std::size_t n = std::min(limited(readLimits, length), data.size() - position);
        buffer.copyIn(data.data() + position, n);
        position += n;
        return n;
    }

    std::size_t write(const Veltan::Buffer& buffer, std::size_t length) override {
        writeRequests.push_back(length);
        throwPending(writeError);
        std::size_t n = limited(writeLimits, length);
        std::string bytes(n, '\0');
        buffer.copyOut(bytes.data(), n);
        written += bytes;
        return n;
    }

    void cancelRead() override { ++cancelReads; }
    void cancelWrite() override { ++cancelWrites; }

    std::int64_t seek(std::int64_t offset, Anchor anchor) override {
        std::int64_t origin = anchor == BEGIN     ? 0
                              : anchor == CURRENT ? static_cast<std::int64_t>(position)
                                                  : static_cast<std::int64_t>(data.size());
        position = static_cast<std::size_t>(origin + offset);
        return static_cast<std::int64_t>(position);
    }
    std::int64_t size() override { return static_cast<std::int64_t>(data.size()); }
    void truncate(std::int64_t size) override { data.resize(static_cast<std::size_t>(size)); }
    void flush(bool flushParent = true) override { flushes.push_back(flushParent); }

    // Searches the unread data; the limit is sanitySize + the delimiter's length (all ones:
    // everything). Not found: UnexpectedEofException when the data ends first, otherwise
    // BufferOverflowException; without throwIfNotFound, -available - 1.
    std::ptrdiff_t find(const std::string& delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override {
        std::size_t available = data.size() - position;
        std::size_t limit =
            sanitySize == ~std::size_t(0) ? available : sanitySize + delimiter.size();
        std::size_t window = std::min(available, limit);
        std::size_t at = data.substr(position, window).find(delimiter);
        if (at != std::string::npos) {
            return static_cast<std::ptrdiff_t>(at);
        }
        if (throwIfNotFound) {
            if (window == available) {
                VELTAN_THROW(Veltan::UnexpectedEofException());
            }
            VELTAN_THROW(Veltan::BufferOverflowException());
        }
        return -static_cast<std::ptrdiff_t>(window) - 1;
    }
    std::ptrdiff_t find(char delimiter, std::size_t sanitySize = ~std::size_t(0),
                        bool throwIfNotFound = true) override {
        return find(std::string(1, delimiter), sanitySize, throwIfNotFound);
    }

    void unread(const Veltan::Buffer& buffer, std::size_t length) override {
        std::string bytes(length, '\0');
        buffer.copyOut(bytes.data(), length);
        data.insert(position, bytes);
    }

    boost::signals2::connection onRemoteClose(const std::function<void()>& slot) override {
        return remoteClosed.connect(slot);
    }

    std::string data;
    std::size_t position = 0;
    Capabilities caps;
    std::deque<std::size_t> readLimits;
    std::deque<std::size_t> writeLimits;
    std::exception_ptr readError;   // thrown by the next read, then cleared
    std::exception_ptr writeError;  // thrown by the next write, then cleared

    std::string written;
    std::vector<std::size_t> readRequests;
    std::vector<std::size_t> writeRequests;
    std::vector<CloseType> closes;
    std::vector<bool> flushes;
    int cancelReads = 0;
    int cancelWrites = 0;
    boost::signals2::signal<void()> remoteClosed;

private:
    static std::size_t limited(std::deque<std::size_t>& limits, std::size_t length) {
        if (limits.empty()) {
            return length;
        }
        std::size_t limit = limits.front();
        limits.pop_front();
        return std::min(limit, length);
    }
    static void throwPending(std::exception_ptr& error) {
        if (error) {
            std::exception_ptr pending = std::move(error);
            error = nullptr;
            std::rethrow_exception(pending);
        }
    }
};

}  // namespace testing_support
