#include "cobrin/storage/cipherstream.h"

#include "cobrin/storage/aes_blocks.h"

#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/ssl.h"
#include "veltan/timer.h"

namespace Cobrin {

using Veltan::OpenSSLException;
using Veltan::Stream;

namespace {

// The least batch a thread works on, the most chunks one thread takes in a batch, the work a
// thread takes at a time in a parallel batch, and the least batch shared between threads.
constexpr std::size_t kChunksPerTask = 4;
constexpr std::size_t kMaxChunksPerThread = 64;
constexpr std::size_t kChunksPerUnit = 8;
constexpr std::size_t kLeastParallelBatch = 256u << 10;
// Batches between two tries of the way of reading that has been the slower.
constexpr std::uint64_t kRetryEvery = 16;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CryptoStream

CryptoStream::CryptoStream(bool encrypt, std::uint32_t blockSize, std::uint32_t chunkSize, bool own,
                           std::int64_t startOffset, std::uint32_t parallelism, Stream::ptr parent)
    : MutatingFilterStream(std::move(parent), own),
      m_encrypt(encrypt),
      m_inputPosition(0),
      m_position(static_cast<std::uint64_t>(std::max<std::int64_t>(startOffset, 0))),
      m_blockSize(blockSize),
      m_chunkSize(chunkSize),
      m_parallelism(parallelism) {
    m_inputPosition = m_position / m_chunkSize * m_chunkSize;
    if (startOffset >= 0 && this->parent()->supportsSeek()) {
        this->parent()->seek(startOffset, BEGIN);
    }
}

CryptoStream::~CryptoStream() = default;

void CryptoStream::pad(std::vector<unsigned char>& buffer) {
    const std::size_t p = m_blockSize - buffer.size() % m_blockSize;
    buffer.insert(buffer.end(), p, static_cast<unsigned char>(p));
}

std::size_t CryptoStream::unpad(std::vector<unsigned char>& buffer) {
    if (buffer.size() < m_blockSize || buffer.size() % m_blockSize != 0) {
        return 0;
    }
    const std::size_t p = CheckPkcs7Padding(m_blockSize, buffer.size(), buffer.data());
    if (p == 0) {
        VELTAN_THROW(InvalidPaddingException());
    }
    buffer.erase(buffer.end() - static_cast<std::ptrdiff_t>(p), buffer.end());
    return p;
}

void CryptoStream::RawBuffer::grow(std::size_t size, std::size_t keep) {
    if (size <= m_size) {
        return;
    }
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[size]);
    if (keep > 0) {
        std::memcpy(bigger.get(), m_data.get(), keep);
    }
    m_data = std::move(bigger);
    m_size = size;
}

std::size_t CryptoStream::lastBlockPadding(const unsigned char* block) {
    std::vector<unsigned char> last(block, block + m_blockSize);
    return unpad(last);
}

std::size_t CryptoStream::handOut(unsigned char* to, std::size_t length) {
    const std::size_t n = std::min(length, m_outEnd - m_outBegin);
    if (n == 0) {
        return 0;
    }
    std::memcpy(to, m_output.data() + m_outBegin, n);
    m_outBegin += n;
    m_position += n;
    return n;
}

void CryptoStream::clearBuffers() {
    m_inBegin = m_inEnd = 0;
    m_outBegin = m_outEnd = 0;
}

// Reads the parent until the input holds `wanted` bytes or the parent ends. The buffers are
// sized once: resizing them per read would clear every byte again.
void CryptoStream::fill(std::size_t wanted) {
    if (m_inBegin > 0) {
        std::memmove(m_input.data(), m_input.data() + m_inBegin, m_inEnd - m_inBegin);
        m_inEnd -= m_inBegin;
        m_inBegin = 0;
    }
    m_input.grow(wanted + m_blockSize, m_inEnd);
    while (!m_parentEnded && m_inEnd < wanted) {
        const std::size_t n = parent()->read(m_input.data() + m_inEnd, wanted - m_inEnd);
        m_inEnd += n;
        if (n == 0) {
            m_parentEnded = true;
        }
    }
}

// What a parallel batch's threads share. It outlives the batch: a helper may start after the
// reader has taken every unit and gone on, and then finds nothing to do.
struct CryptoStream::Share {
    CryptoStream* stream;
    const Span* spans;
    std::size_t count;
    unsigned char* out;
    std::size_t length;
    std::size_t units;
    std::size_t unitBytes;
    std::size_t into;  // where the batch begins in its first chunk
    std::atomic<std::size_t> next{0};
    // Helpers still to be woken: each wakes the next, so that the reader wakes only one.
    std::atomic<std::ptrdiff_t> asleep{0};
    // Units not yet done, plus one while the reader is still taking units.
    std::atomic<std::size_t> left{0};
    Veltan::Scheduler* scheduler = nullptr;
    Veltan::Fiber::ptr reader;
    std::mutex mutex;  // guards the failure
    std::exception_ptr failure;
    std::size_t failedUnit = 0;

    // Wakes one more helper while units are left to take.
    static void wake(const std::shared_ptr<Share>& share) {
        if (share->next.load(std::memory_order_relaxed) < share->units &&
            share->asleep.fetch_sub(1, std::memory_order_relaxed) > 0) {
            share->scheduler->scheduleAndWake([share] {
                wake(share);
                share->work();
            });
        }
    }

    // Takes units until none is left. `this` may be gone once the last unit is counted done:
    // nothing of the stream is touched without a unit in hand.
    void work() {
        for (;;) {
            const std::size_t unit = next.fetch_add(1, std::memory_order_relaxed);
            if (unit >= units) {
                return;
            }
            const std::size_t from = unit == 0 ? 0 : unit * unitBytes - into;
            try {
                stream->runRange(spans, count, out, from,
                                 std::min(length, (unit + 1) * unitBytes - into));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure || unit < failedUnit) {
                    failure = std::current_exception();
                    failedUnit = unit;
                }
            }
            if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                scheduler->schedule(reader);
                return;
            }
        }
    }
};

bool CryptoStream::parallelPays(std::size_t length) const {
    return m_parallelism >= 2 && length >= kLeastParallelBatch &&
           Veltan::Scheduler::currentScheduler() != nullptr;
}

void CryptoStream::run(const unsigned char* in, unsigned char* out, std::size_t length) {
    const Span whole{in, 0, length};
    run(&whole, 1, out, length);
}

void CryptoStream::runRange(const Span* spans, std::size_t count, unsigned char* out,
                            std::size_t from, std::size_t to) {
    const std::size_t block = m_blockSize;
    // Only the batch's first unit may begin inside a chunk; later spans inside a chunk chain
    // on the span before, whose ciphertext is saved before `out` may overwrite it.
    const unsigned char* chain = m_inputPosition % m_chunkSize != 0 ? m_chain : nullptr;
    unsigned char saved[sizeof m_chain];
    unsigned char before[sizeof m_chain];
    for (std::size_t i = 0; i < count && from < to; ++i) {
        const Span& span = spans[i];
        if (span.at + span.length <= from) {
            continue;
        }
        const std::size_t end = std::min(to, span.at + span.length);
        const unsigned char* in = span.source + (from - span.at);
        if (!m_encrypt) {
            std::memcpy(saved, in + (end - from) - block, block);
        }
        cipher(m_encrypt, in, out + from, end - from, m_inputPosition + from, chain);
        if (m_encrypt) {
            std::memcpy(saved, out + end - block, block);
        }
        std::memcpy(before, saved, block);
        chain = before;
        from = end;
    }
}

void CryptoStream::run(const Span* spans, std::size_t count, unsigned char* out,
                       std::size_t length) {
    ++m_runs;
    const std::size_t block = m_blockSize;
    // The chain value of what follows, taken before `out` may overwrite the ciphertext.
    unsigned char next[sizeof m_chain];
    if (!m_encrypt) {
        const Span* last = spans + count - 1;
        while (last->at >= length) {
            --last;
        }
        std::memcpy(next, last->source + (length - last->at) - block, block);
    }
    const std::size_t unitBytes = std::size_t(m_chunkSize) * kChunksPerUnit;
    const std::size_t into = m_inputPosition % m_chunkSize;
    const std::size_t units = (into + length + unitBytes - 1) / unitBytes;
    if (units < 2 || !m_shareBatch) {
        runRange(spans, count, out, 0, length);
    } else {
        auto share = std::make_shared<Share>();
        share->stream = this;
        share->spans = spans;
        share->count = count;
        share->out = out;
        share->length = length;
        share->units = units;
        share->unitBytes = unitBytes;
        share->into = into;
        share->left = units + 1;
        share->scheduler = Veltan::Scheduler::currentScheduler();
        share->reader = Veltan::Fiber::currentFiber();
        share->asleep =
            static_cast<std::ptrdiff_t>(std::min<std::size_t>(m_parallelism - 1, units - 1));
        Share::wake(share);
        share->work();
        // The last unit done resumes the reader, unless the reader counts it done itself.
        if (share->left.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            Veltan::Scheduler::yieldTo();
        }
        share->reader.reset();
        if (share->failure) {
            std::rethrow_exception(share->failure);
        }
    }
    if (m_encrypt) {
        std::memcpy(next, out + length - block, block);
    }
    std::memcpy(m_chain, next, block);
    m_inputPosition += length;
}

// Ciphers the first `length` bytes of the input into `out`, or into the (empty) output buffer.
void CryptoStream::process(std::size_t length, unsigned char* out) {
    const bool buffered = out == nullptr;
    if (buffered) {
        m_output.grow(length, 0);
        out = m_output.data();
    }
    run(m_input.data() + m_inBegin, out, length);
    m_inBegin += length;
    if (buffered) {
        m_outBegin = 0;
        m_outEnd = length;
    } else {
        m_position += length;
    }
}

std::size_t CryptoStream::readDirect(unsigned char* to, std::size_t length, std::size_t batch) {
    const std::size_t block = m_blockSize;
    const std::size_t held = m_inEnd - m_inBegin;
    // As much as one batch and the block that tells whether the batch ends the data.
    const std::size_t whole = std::min(length / block * block, batch + block);
    if (whole < 2 * block || held >= whole) {
        return 0;
    }
    if (held > 0) {
        std::memcpy(to, m_input.data() + m_inBegin, held);
    }
    m_inBegin = m_inEnd = 0;
    // `to` holds plaintext up to `done`, then ciphertext up to `got`. A block is deciphered
    // before the parent has ended only when a whole block follows it: the last one holds the
    // padding. So the block before `whole` waits for the next read.
    const std::size_t last = whole - block;
    std::size_t got = held;
    std::size_t done = 0;
    // One thread deciphers what arrives at once, while it is in the cache, and straight from
    // the parent's memory where the parent hands that over. Several share the whole batch once
    // gathered: whole blocks the parent hands over are noted as spans and deciphered from
    // where they are, only a block split between pieces is gathered in the caller's memory.
    const bool eager = !m_shareBatch;
    m_spans.clear();
    m_held.clear();
    if (held > 0) {
        m_spans.push_back(Span{to, 0, held});
    }
    auto gather = [&](const unsigned char* piece, std::size_t n) {
        if (n == 0) {
            return;
        }
        if (piece != to + got) {
            std::memcpy(to + got, piece, n);
        }
        if (!m_spans.empty() && m_spans.back().source == to + m_spans.back().at &&
            m_spans.back().at + m_spans.back().length == got) {
            m_spans.back().length += n;
        } else {
            m_spans.push_back(Span{to + got, got, n});
        }
        got += n;
    };
    auto decipherGathered = [&] {
        const std::size_t upTo = got / block * block;
        if (upTo > done + block) {
            run(to + done, to + done, upTo - block - done);
            done = upTo - block;
        }
    };
    // Moves what spans hold in the parent's memory, from `from` on, into the caller's.
    auto settle = [&](std::size_t from) {
        for (const Span& span : m_spans) {
            if (span.source != to + span.at && span.at + span.length > from) {
                const std::size_t skip = from > span.at ? from - span.at : 0;
                std::memcpy(to + span.at + skip, span.source + skip, span.length - skip);
            }
        }
    };
    // Returns whether the piece is read from where it is, so that its memory must be kept.
    auto take = [&](const unsigned char* piece, std::size_t n) {
        if (!eager) {
            if (piece == to + got) {
                gather(piece, n);
                return false;
            }
            const std::size_t fill = std::min(n, (block - got % block) % block);
            gather(piece, fill);
            const std::size_t direct = (n - fill) / block * block;
            if (direct > 0) {
                m_spans.push_back(Span{piece + fill, got, direct});
                got += direct;
            }
            gather(piece + fill + direct, n - fill - direct);
            return direct > 0;
        }
        if (piece == to + got) {
            got += n;
        } else {
            // The block begun by the bytes before completed; when a whole block follows, all
            // gathered blocks and all but the last whole block of the piece are deciphered,
            // these from where they are.
            const std::size_t fill = std::min(n, (block - got % block) % block);
            std::memcpy(to + got, piece, fill);
            got += fill;
            piece += fill;
            n -= fill;
            if (n >= block) {
                if (got > done) {
                    run(to + done, to + done, got - done);
                    done = got;
                }
                const std::size_t direct = n / block * block - block;
                if (direct > 0) {
                    run(piece, to + got, direct);
                    got += direct;
                    done = got;
                    piece += direct;
                    n -= direct;
                }
            }
            std::memcpy(to + got, piece, n);
            got += n;
        }
        decipherGathered();
        return false;
    };
    try {
        while (!m_parentEnded && got < whole) {
            // The parent reads into the caller's memory, or hands over memory of its own.
            Veltan::Buffer in;
            in.adopt(to + got, whole - got);
            const std::size_t n = parent()->read(in, whole - got);
            if (n == 0) {
                m_parentEnded = true;
                break;
            }
            const std::vector<Veltan::WsaBuffer> pieces = in.readBuffers(n);
            bool misplaced = false;
            std::size_t at = got;
            for (const Veltan::WsaBuffer& piece : pieces) {
                auto* start = static_cast<unsigned char*>(piece.buf);
                misplaced = misplaced || (start >= to && start < to + whole && start != to + at);
                at += piece.len;
            }
            if (misplaced) {
                // Part landed in the caller's memory but not where it belongs: moving it there
                // directly could overwrite another part.
                std::unique_ptr<unsigned char[]> staging(new unsigned char[n]);
                in.copyOut(staging.get(), n);
                std::memcpy(to + got, staging.get(), n);
                take(to + got, n);
            } else {
                bool kept = false;
                for (const Veltan::WsaBuffer& piece : pieces) {
                    kept = take(static_cast<const unsigned char*>(piece.buf), piece.len) || kept;
                }
                if (kept) {
                    m_held.push_back(std::move(in));
                }
            }
        }
    } catch (...) {
        settle(done);
        m_spans.clear();
        m_held.clear();
        // What was deciphered is handed out next, and the rest stays input.
        if (done > 0) {
            m_output.grow(done, 0);
            std::memcpy(m_output.data(), to, done);
            m_outBegin = 0;
            m_outEnd = done;
        }
        m_input.grow(got - done + block, 0);
        std::memcpy(m_input.data(), to + done, got - done);
        m_inEnd = got - done;
        throw;
    }
    // Deciphers [done, upTo), from the spans when the batch was gathered for several threads.
    auto finish = [&](std::size_t upTo) {
        if (upTo <= done) {
            return;
        }
        if (eager) {
            run(to + done, to + done, upTo - done);
        } else {
            run(m_spans.data(), m_spans.size(), to, upTo);
        }
    };
    if (!m_parentEnded) {
        // The block that stays ciphertext is kept from the caller's memory.
        settle(last);
        // The last block waits for the next read.
        m_input.grow(2 * block, 0);
        std::memcpy(m_input.data(), to + last, block);
        m_inEnd = block;
        finish(last);
        m_spans.clear();
        m_held.clear();
        m_position += last;
        return last;
    }
    // What follows the last whole block is not data.
    const std::size_t data = got / block * block;
    m_end = true;
    if (data == 0) {
        return 0;
    }
    finish(data);
    m_spans.clear();
    m_held.clear();
    const std::size_t p = lastBlockPadding(to + data - block);
    m_position += data - p;
    m_size = m_position;
    return data - p;
}

std::size_t CryptoStream::encipherDirect(unsigned char* to, std::size_t length, std::size_t batch) {
    const std::size_t block = m_blockSize;
    const std::size_t held = m_inEnd - m_inBegin;
    const std::size_t want = std::min(length, batch) / block * block;
    if (want < 2 * block || held >= want) {
        return 0;
    }
    if (held > 0) {
        std::memcpy(to, m_input.data() + m_inBegin, held);
    }
    m_inBegin = m_inEnd = 0;
    std::size_t got = held;
    // What was read stays input when the parent fails: no byte is lost or read twice.
    auto keep = [&](std::size_t from) {
        m_input.grow(got - from + block, 0);
        std::memcpy(m_input.data(), to + from, got - from);
        m_inEnd = got - from;
    };
    try {
        while (!m_parentEnded && got < want) {
            const std::size_t n = parent()->read(to + got, want - got);
            got += n;
            if (n == 0) {
                m_parentEnded = true;
            }
        }
    } catch (...) {
        keep(0);
        throw;
    }
    std::size_t whole = got / block * block;
    if (m_parentEnded && whole + block <= length) {
        // The padding completes the last block in the caller's memory.
        const std::size_t p = block - (got - whole);
        std::memset(to + got, static_cast<int>(p), p);
        whole = got + p;
        got = whole;
        m_end = true;
    }
    if (got > whole) {
        // A partial block waits for the bytes that complete it, or for the padding.
        keep(whole);
    }
    if (whole > 0) {
        run(to, to, whole);
        m_position += whole;
    }
    return whole;
}

std::size_t CryptoStream::read(void* buffer, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    if (m_parallelism == 0) {
        Veltan::Scheduler* scheduler = Veltan::Scheduler::currentScheduler();
        m_parallelism = scheduler ? static_cast<std::uint32_t>(scheduler->threadCount()) : 1;
    }
    // Whole tasks of four chunks even on one thread, and as much as the caller asks for up to
    // a bound: fewer, larger reads of the parent and cipher calls.
    const std::size_t threads = std::max<std::uint32_t>(m_parallelism, 1);
    const std::size_t batch = fitToParent(
        std::max(std::size_t(m_chunkSize) * kChunksPerTask * threads,
                 std::min(length / m_chunkSize, kMaxChunksPerThread * threads) * m_chunkSize));
    auto* to = static_cast<unsigned char*>(buffer);
    if (!parallelPays(std::min(batch, length))) {
        m_shareBatch = false;
        return readBatch(to, length, batch);
    }
    // Sharing a batch pays only while threads are free to take it: the stream times batches
    // read either way and shares when that has been the faster, trying the other way again
    // now and then.
    const bool known = m_microsPerMiB[0] > 0 && m_microsPerMiB[1] > 0;
    const bool faster = m_microsPerMiB[1] < m_microsPerMiB[0];
    m_shareBatch =
        known ? (++m_timedBatches % kRetryEvery == 0 ? !faster : faster) : m_microsPerMiB[0] > 0;
    const std::uint64_t runs = m_runs;
    const std::uint64_t start = Veltan::TimerManager::now();
    const std::size_t n = readBatch(to, length, batch);
    if (m_runs != runs && n > 0) {
        const double took = static_cast<double>(Veltan::TimerManager::now() - start) *
                            double(1 << 20) / static_cast<double>(n);
        double& average = m_microsPerMiB[m_shareBatch ? 1 : 0];
        average = average > 0 ? (3 * average + took) / 4 : std::max(took, 1e-3);
    }
    return n;
}

// The buffers are sized by the batch, and an upload keeps hundreds of streams open at once,
// most of them over files far smaller than a batch: a batch asks no more than what the parent
// has left, whole blocks and the block that tells where the data ends. A parent that grew
// past the size it had is read in whole batches again.
std::int64_t CryptoStream::parentSize() {
    if (m_parentSize < 0) {
        m_parentSize = parent()->supportsSize() ? parent()->size() : kParentSizeUnknown;
    }
    return m_parentSize;
}

std::size_t CryptoStream::fitToParent(std::size_t batch) {
    if (parentSize() == kParentSizeUnknown) {
        return batch;
    }
    const auto known = static_cast<std::uint64_t>(m_parentSize);
    if (known < m_inputPosition) {
        return batch;
    }
    const std::uint64_t left =
        (known - m_inputPosition + m_blockSize - 1) / m_blockSize * m_blockSize + m_blockSize;
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min<std::uint64_t>(batch, left), 2 * m_blockSize));
}

std::size_t CryptoStream::readBatch(unsigned char* to, std::size_t length, std::size_t batch) {
    std::size_t done = handOut(to, length);
    if (done == 0 && !m_end) {
        done = m_encrypt ? encipherDirect(to, length, batch) : readDirect(to, length, batch);
        if (done > 0 || m_end) {
            return done;
        }
    }
    while (done == 0) {
        // One block beyond the batch tells whether the batch holds the padding.
        fill(batch + m_blockSize);
        std::size_t available = m_inEnd - m_inBegin;
        bool atEnd;
        if (m_encrypt) {
            atEnd = m_parentEnded && available < batch;
            if (atEnd) {
                if (m_end) {
                    return 0;
                }
                std::vector<unsigned char> tail(m_input.data() + m_inBegin,
                                                m_input.data() + m_inEnd);
                pad(tail);
                std::memcpy(m_input.data() + m_inBegin, tail.data(), tail.size());
                m_inEnd = m_inBegin + tail.size();
                available = tail.size();
                m_end = true;
            }
        } else {
            // A trailing partial block is not data: it must not hide the padding before it.
            atEnd = m_parentEnded && available / m_blockSize * m_blockSize <= batch;
            if (m_end || (atEnd && available < m_blockSize)) {
                clearBuffers();
                return 0;
            }
        }
        const std::size_t m = std::min(batch, available / m_blockSize * m_blockSize);
        const bool lastData = atEnd && !m_encrypt;
        if (length >= m) {
            // Straight into the caller's memory, the padding checked and dropped there.
            process(m, to);
            if (!lastData) {
                return m;
            }
            const std::size_t p = lastBlockPadding(to + m - m_blockSize);
            clearBuffers();
            m_position -= p;
            m_end = true;
            m_size = m_position;
            return m - p;
        }
        process(m);
        if (lastData) {
            // What follows the last whole block is not data.
            m_inBegin = m_inEnd = 0;
            m_outEnd -= lastBlockPadding(m_output.data() + m_outEnd - m_blockSize);
            m_end = true;
            m_size = m_position + m_outEnd;
        }
        done = handOut(to, length);
        if (done == 0 && m_end) {
            return 0;
        }
    }
    return done;
}

std::int64_t CryptoStream::seek(std::int64_t offset, Anchor anchor) {
    std::int64_t target = offset;
    if (anchor == CURRENT) {
        target += static_cast<std::int64_t>(m_position);
    } else if (anchor == END) {
        target += size();
    }
    if (target < 0) {
        VELTAN_THROW(std::invalid_argument("seek before the start"));
    }
    if (static_cast<std::uint64_t>(target) == m_position) {
        return target;
    }
    clearBuffers();
    m_end = false;
    m_parentEnded = false;
    m_parentSize = -1;
    const std::uint64_t chunkStart = static_cast<std::uint64_t>(target) / m_chunkSize * m_chunkSize;
    m_inputPosition = chunkStart;
    parent()->seek(static_cast<std::int64_t>(chunkStart), BEGIN);
    m_position = chunkStart;
    if (m_encrypt && parentSize() != kParentSizeUnknown &&
        chunkStart > static_cast<std::uint64_t>(parentSize())) {
        m_end = true;
    }
    std::vector<unsigned char> skip(m_chunkSize);
    while (m_position < static_cast<std::uint64_t>(target)) {
        if (read(skip.data(),
                 static_cast<std::size_t>(static_cast<std::uint64_t>(target) - m_position)) == 0) {
            break;
        }
    }
    m_position = static_cast<std::uint64_t>(target);
    return target;
}

std::int64_t CryptoStream::size() {
    if (m_size != ~0ull) {
        return static_cast<std::int64_t>(m_size);
    }
    if (m_encrypt) {
        // The size the batches are fitted to: an upload asks for it twice before its first read,
        // and each ask was a status read of the file.
        const std::int64_t known = parentSize();
        const auto plain =
            static_cast<std::uint64_t>(known == kParentSizeUnknown ? parent()->size() : known);
        return static_cast<std::int64_t>(plain + m_blockSize - plain % m_blockSize);
    }
    const std::uint64_t stored = static_cast<std::uint64_t>(parent()->size());
    if (stored == 0) {
        m_size = 0;
        return 0;
    }
    const std::int64_t saved = parent()->tell();
    const std::uint64_t lastChunk = (stored + m_chunkSize - 1) / m_chunkSize - 1;
    const std::uint64_t start = lastChunk * m_chunkSize;
    std::vector<unsigned char> tail(stored - start);
    parent()->seek(static_cast<std::int64_t>(start), BEGIN);
    std::size_t got = 0;
    try {
        while (got < tail.size()) {
            const std::size_t n = parent()->read(tail.data() + got, tail.size() - got);
            if (n == 0) {
                VELTAN_THROW(Veltan::UnexpectedEofException());
            }
            got += n;
        }
    } catch (...) {
        parent()->seek(saved, BEGIN);
        throw;
    }
    std::uint64_t result;
    if (tail.size() % m_blockSize == 0) {
        std::vector<unsigned char> plain(tail.size());
        cipher(false, tail.data(), plain.data(), tail.size(), start, nullptr);
        try {
            result = stored - unpad(plain);
        } catch (...) {
            parent()->seek(saved, BEGIN);
            throw;
        }
    } else {
        result = stored - tail.size() % m_blockSize;
    }
    parent()->seek(saved, BEGIN);
    m_size = result;
    return static_cast<std::int64_t>(result);
}

// ---------------------------------------------------------------------------------------------
// Cipher contexts

CipherContextPool::CipherContextPool(const EVP_CIPHER* cipher, const std::string& key, bool encrypt,
                                     const EVP_CIPHER* sideBySide)
    : m_cipher(cipher), m_sideBySide(sideBySide), m_key(key) {
    // One context made now, so that a key the cipher refuses fails at construction; in the
    // stream's direction, so that it is the one used.
    give(encrypt, take(encrypt));
}

CipherContextPool::~CipherContextPool() {
    for (auto& list : m_free) {
        for (Context* context : list) {
            Release()(context);
        }
    }
}

void CipherContextPool::Release::operator()(Context* context) const {
    EVP_CIPHER_CTX_free(context->cipher);
    EVP_CIPHER_CTX_free(context->sideBySide);
    delete context;
}

namespace {

// A context for `cipher` with `key` and the direction `encrypt`, padding off; its chain value
// starts as zeros, as `Context::chain` says.
EVP_CIPHER_CTX* newCipherContext(const EVP_CIPHER* cipher, const std::string& key, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    const unsigned char zeros[16] = {};
    if (!context ||
        EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex(
            context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
            EVP_CIPHER_CTX_iv_length(context.get()) > 0 ? zeros : nullptr, encrypt) != 1) {
        VELTAN_THROW(OpenSSLException());
    }
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    return context.release();
}

}  // namespace

CipherContextPool::Context* CipherContextPool::take(bool encrypt) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_free[encrypt].empty()) {
            Context* context = m_free[encrypt].back();
            m_free[encrypt].pop_back();
            return context;
        }
    }
    std::unique_ptr<Context, Release> context(new Context);
    context->cipher = newCipherContext(m_cipher, m_key, encrypt);
    return context.release();
}

EVP_CIPHER_CTX* CipherContextPool::sideBySide(Context& context) {
    if (!context.sideBySide && m_sideBySide) {
        context.sideBySide = newCipherContext(m_sideBySide, m_key, true);
    }
    return context.sideBySide;
}

void CipherContextPool::give(bool encrypt, Context* context) {
    std::lock_guard lock(m_mutex);
    m_free[encrypt].push_back(context);
}

namespace {

// The CBC cipher for a key of `keyLength` bytes, or its ECB form. Fetched once: a context set
// up with a cipher that is not fetched looks the cipher up by name every time, which cost more
// than enciphering a small file.
const EVP_CIPHER* aesCipher(std::size_t keyLength, bool ecb = false) {
    static const EVP_CIPHER* const ciphers[3][2] = {
        {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)},
        {EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr)},
        {EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)},
    };
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        VELTAN_THROW(OpenSSLException("AES key must be 16, 24 or 32 bytes"));
    }
    const EVP_CIPHER* cipher = ciphers[(keyLength - 16) / 8][ecb ? 1 : 0];
    if (!cipher) {
        VELTAN_THROW(OpenSSLException());
    }
    return cipher;
}

// Blowfish lives in OpenSSL's legacy provider; loading any provider by hand stops the default
// one from loading by itself, so both are loaded, once, and kept for the process.
const EVP_CIPHER* blowfishCipher() {
    static const EVP_CIPHER* cipher = [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        return EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    }();
    if (!cipher) {
        VELTAN_THROW(OpenSSLException("Blowfish is not available (legacy provider)"));
    }
    return cipher;
}

void runCipher(EVP_CIPHER_CTX* context, const unsigned char* in, unsigned char* out,
               std::size_t length) {
    int outLength = 0;
    if (EVP_CipherUpdate(context, out, &outLength, in, static_cast<int>(length)) != 1 ||
        static_cast<std::size_t>(outLength) != length) {
        VELTAN_THROW(OpenSSLException());
    }
}

}  // namespace

std::shared_ptr<CipherContextPool> AESStream::contexts(const std::string& key, bool encrypt) {
    return std::make_shared<CipherContextPool>(aesCipher(key.size()), key, encrypt,
                                               aesCipher(key.size(), true));
}

AESStream::AESStream(Stream::ptr parent, const std::string& key, bool encrypt,
                     std::int64_t startOffset, std::uint32_t parallelism, bool own)
    : AESStream(std::move(parent), contexts(key, encrypt), encrypt, startOffset, parallelism, own) {
}

AESStream::AESStream(Stream::ptr parent, std::shared_ptr<CipherContextPool> contexts, bool encrypt,
                     std::int64_t startOffset, std::uint32_t parallelism, bool own)
    : CryptoStream(encrypt, 16, 4096, own, startOffset, parallelism, std::move(parent)),
      m_contexts(std::move(contexts)) {}

namespace {

// The chain value that starts chunk `chunkNumber`: 8 zero bytes, then the number big-endian.
void chunkIv(std::uint64_t chunkNumber, unsigned char (&iv)[16]) {
    AesBlockIv(chunkNumber, iv);
}

// Chunks deciphered by one update call.
constexpr std::size_t kChunksPerPass = 16;

// Turns D(C) xor `took` at `block` into D(C) xor `needs`.
void correctBlock(unsigned char* block, const unsigned char* took, const unsigned char* needs) {
    XorAesBlock(block, took);
    XorAesBlock(block, needs);
}

}  // namespace

void AESStream::cipher(bool encrypt, const unsigned char* in, unsigned char* out,
                       std::size_t length, std::uint64_t position, const unsigned char* chain) {
    const std::size_t chunk = chunkSize();
    if (position % chunk != 0 && chain == nullptr) {
        VELTAN_THROW(std::invalid_argument("a start inside a chunk needs its chain value"));
    }
    unsigned char iv[16];
    // The chain value of the block at `at`: the chunk's own IV at a chunk's start, else the
    // ciphertext block before it.
    auto chainFor = [&](std::uint64_t at, const unsigned char* before) {
        if (at % chunk == 0) {
            chunkIv(at / chunk, iv);
        } else {
            std::memcpy(iv, before, 16);
        }
    };
    if (encrypt) {
        m_contexts->with(true, [&](CipherContextPool::Context& context) {
            try {
                // The ECB context only for a call that spans chunks: most files are smaller.
                EVP_CIPHER_CTX* ecb =
                    position % chunk + length > chunk ? m_contexts->sideBySide(context) : nullptr;
                AesCbcEncipherBlocks(in, out, length, position, chain, context.cipher, ecb);
            } catch (const std::runtime_error&) {
                VELTAN_THROW(OpenSSLException());
            }
        });
        return;
    }
    // Deciphering a CBC block is D(C[i]) xor C[i-1], where the context supplies C[i-1] for the
    // first block of a call from what it took last. So the context is never set up again: a
    // block that took the wrong chain value (the first of the call, the first of each later
    // chunk) is corrected afterwards by xor with the value it took and the one it needs.
    m_contexts->with(false, [&](CipherContextPool::Context& context) {
        // Only the first pass may begin inside a chunk; every pass ends at a chunk's end or at
        // the end of the data.
        for (std::size_t offset = 0; offset < length;) {
            const std::uint64_t at = position + offset;
            const std::size_t into = at % chunk;
            const std::size_t n = std::min(kChunksPerPass * chunk - into, length - offset);
            // Chunks starting after the pass's first byte, the j-th at j * chunk - into.
            const std::size_t later = (into + n - 1) / chunk;
            // Kept before the pass: `out` may be `in`.
            unsigned char used[kChunksPerPass][16];
            for (std::size_t j = 1; j <= later; ++j) {
                std::memcpy(used[j], in + offset + j * chunk - into - 16, 16);
            }
            unsigned char last[16];
            std::memcpy(last, in + offset + n - 16, 16);
            chainFor(at, chain);
            runCipher(context.cipher, in + offset, out + offset, n);
            correctBlock(out + offset, context.chain, iv);
            std::memcpy(context.chain, last, 16);
            for (std::size_t j = 1; j <= later; ++j) {
                chunkIv(at / chunk + j, iv);
                correctBlock(out + offset + j * chunk - into, used[j], iv);
            }
            offset += n;
        }
    });
}

std::shared_ptr<CipherContextPool> BlowfishStream::contexts(const std::string& key, bool encrypt) {
    return std::make_shared<CipherContextPool>(blowfishCipher(), key, encrypt);
}

BlowfishStream::BlowfishStream(Stream::ptr parent, const std::string& key, bool encrypt,
                               std::int64_t startOffset, std::uint32_t parallelism, bool own)
    : BlowfishStream(std::move(parent), contexts(key, encrypt), encrypt, startOffset, parallelism,
                     own) {}

BlowfishStream::BlowfishStream(Stream::ptr parent, std::shared_ptr<CipherContextPool> contexts,
                               bool encrypt, std::int64_t startOffset, std::uint32_t parallelism,
                               bool own)
    : CryptoStream(encrypt, 8, 4096, own, startOffset, parallelism, std::move(parent)),
      m_contexts(std::move(contexts)) {}

void BlowfishStream::cipher(bool encrypt, const unsigned char* in, unsigned char* out,
                            std::size_t length, std::uint64_t, const unsigned char*) {
    m_contexts->with(encrypt, [&](CipherContextPool::Context& context) {
        runCipher(context.cipher, in, out, (length + 7) / 8 * 8);
    });
}

}  // namespace Cobrin
