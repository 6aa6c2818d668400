/*
 * Copies a stream in chunks through two buffers, so that one chunk can be written while the next
 * is read. The first chunk is read alone; each pass then swaps the buffers and runs both halves
 * through parallel_do, and the last chunk is written after the loop. A copy to the null stream
 * only reads. The total returned counts bytes read.
 */
#include "veltan/streams/transfer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/fiber.h"
#include "veltan/log.h"
#include "veltan/parallel.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/null.h"

namespace Veltan {

namespace {

const ConfigVar<unsigned int>::ptr& transferChunkSize() {
    static const ConfigVar<unsigned int>::ptr var = [] {
        auto v = Config::lookup<unsigned int>("transferstream.chunksize", 65536u,
                                              "transfer chunk size.");
        // A chunk of 0 would read nothing and end the copy at once as if the source were empty.
        v->beforeChange.connect([](const unsigned int& size) { return size != 0; });
        return v;
    }();
    return var;
}

const Logger::ptr& transferLog() {
    static const Logger::ptr log = lookupLogger("veltan:stream:transfer");
    return log;
}

// Registers the setting and the logger at load time, so the setting can be found by name before
// the first copy.
const struct TransferInitialiser {
    TransferInitialiser() {
        transferChunkSize();
        transferLog();
    }
} g_transferInitialiser;

std::size_t readChunk(Stream& src, Buffer& buffer, std::size_t want) {
    std::size_t n = src.read(buffer, want);
    VELTAN_LOG_TRACE(transferLog()) << "read " << n << " bytes from " << &src;
    return n;
}

// A write may take only part of the buffer; consume drops that part and the loop offers the rest,
// leaving the buffer empty for its next turn as the read buffer.
void writeAll(Stream& dst, Buffer& buffer) {
    while (buffer.readAvailable() > 0) {
        std::size_t n = dst.write(buffer, buffer.readAvailable());
        VELTAN_LOG_TRACE(transferLog()) << "wrote " << n << " bytes to " << &dst;
        buffer.consume(n);
    }
}

}  // namespace

std::uint64_t transferStream(Stream& src, Stream& dst, std::uint64_t toTransfer,
                             ExactLength exactLength) {
    const Logger::ptr& log = transferLog();
    VELTAN_LOG_DEBUG(log) << "transferring " << toTransfer << " bytes from " << &src << " to "
                          << &dst;
    Buffer buffers[2];
    // Read once, so a change of the setting doesn't affect a copy under way.
    const std::uint64_t chunk = transferChunkSize()->val();
    if (toTransfer == 0) {
        return 0;
    }
    if (exactLength == INFER) {
        exactLength = toTransfer == ~0ull ? UNTILEOF : EXACT;
    }
    // Needs `total` not above `toTransfer`, as the subtraction is unsigned. With 65536-byte chunks
    // and 150000 to transfer the requests are 65536, 65536 and 18928, if each is filled.
    auto wanted = [&](std::uint64_t total) {
        return static_cast<std::size_t>(std::min(chunk, toTransfer - total));
    };

    Buffer* readBuffer = &buffers[0];
    Buffer* writeBuffer = &buffers[1];
    std::size_t n = readChunk(src, *readBuffer, wanted(0));
    std::uint64_t total = n;
    if (n == 0) {
        if (exactLength == EXACT) {
            VELTAN_THROW(UnexpectedEofException());
        }
        return 0;
    }

    // Nothing has to be written, so one buffer is reused and its contents dropped.
    if (&dst == &NullStream::get()) {
        for (;;) {
            readBuffer->clear();
            std::size_t want = wanted(total);
            if (want == 0) {
                break;
            }
            n = readChunk(src, *readBuffer, want);
            total += n;
            if (n == 0) {
                if (exactLength == EXACT) {
                    VELTAN_THROW(UnexpectedEofException());
                }
                break;
            }
        }
        return total;
    }

    std::size_t want = 0;
    // The lambdas capture the pointers by reference, so the same two items act on the swapped
    // buffers in each pass.
    std::vector<std::function<void()>> work{
        [&] { n = readChunk(src, *readBuffer, want); },
        [&] { writeAll(dst, *writeBuffer); },
    };
    // Made once per copy and reused by every pass; not needed when the passes run in sequence.
    std::vector<Fiber::ptr> fibers;
    if (Scheduler::currentScheduler() != nullptr) {
        fibers = {std::make_shared<Fiber>(nullptr), std::make_shared<Fiber>(nullptr)};
    }
    while (total < toTransfer) {
        std::swap(readBuffer, writeBuffer);
        want = wanted(total);
        n = 0;
        parallel_do(work, fibers);
        total += n;
        if (n == 0) {
            if (exactLength == EXACT && total < toTransfer) {
                VELTAN_LOG_ERROR(log)
                    << "only read " << total << "/" << toTransfer << " from " << &src;
                VELTAN_THROW(UnexpectedEofException());
            }
            // The chunk read before this one was written during the same pass, so nothing is left
            // over at end of stream.
            return total;
        }
    }
    // This chunk came from the last pass, or from the first read if that covered the whole length
    // and no pass ran.
    writeAll(dst, *readBuffer);
    VELTAN_LOG_VERBOSE(log) << "transferred " << total << "/" << toTransfer << " from " << &src
                            << " to " << &dst;
    return total;
}

std::uint64_t transferStream(const Stream::ptr& src, const Stream::ptr& dst,
                             std::uint64_t toTransfer, ExactLength exactLength) {
    return transferStream(*src, *dst, toTransfer, exactLength);
}

}  // namespace Veltan
