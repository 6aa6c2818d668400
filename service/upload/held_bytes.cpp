/*
 * Keeps a bounded amount of file data in memory. Reserve raises an atomic counter shared by all
 * streams before it makes one, and the destructor lowers it by the same size. Each stream appends
 * at its end and reads from a separate position.
 */
#include "service/upload/held_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace {

std::atomic<std::size_t> g_heldBytes{0};

}  // namespace

std::shared_ptr<HeldBytesStream> HeldBytesStream::Reserve(std::size_t size) {
    if (size > kMaxFile) {
        return nullptr;
    }
    std::size_t held = g_heldBytes.load(std::memory_order_relaxed);
    // A failed exchange loads the current count into held, so the budget is checked again before
    // each new try.
    do {
        if (held + size > kBudget) {
            return nullptr;
        }
    } while (!g_heldBytes.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
    return std::make_shared<HeldBytesStream>(size);
}

std::size_t HeldBytesStream::Held() {
    return g_heldBytes.load(std::memory_order_relaxed);
}

HeldBytesStream::HeldBytesStream(std::size_t size) : m_reserved(size) {
    m_bytes.reserve(size);
}

HeldBytesStream::~HeldBytesStream() {
    g_heldBytes.fetch_sub(m_reserved, std::memory_order_relaxed);
}

std::size_t HeldBytesStream::read(void* buffer, std::size_t length) {
    // A position at or past the end leaves 0 bytes to read instead of wrapping round.
    const std::size_t n = std::min(length, m_bytes.size() - std::min(m_position, m_bytes.size()));
    std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    return n;
}

std::size_t HeldBytesStream::write(const void* buffer, std::size_t length) {
    // Cannot underflow, since no append exceeds the room: with 4 reserved and 3 kept, writing 5
    // keeps 1 but counts and returns 5.
    const std::size_t room = m_reserved - m_bytes.size();
    m_bytes.append(static_cast<const char*>(buffer), std::min(length, room));
    m_written += length;
    return length;
}

std::int64_t HeldBytesStream::seek(std::int64_t offset, Anchor anchor) {
    const std::int64_t base = anchor == BEGIN     ? 0
                              : anchor == CURRENT ? static_cast<std::int64_t>(m_position)
                                                  : static_cast<std::int64_t>(m_bytes.size());
    if (base + offset < 0) {
        throw std::invalid_argument("seek before the start of held bytes");
    }
    m_position = static_cast<std::size_t>(base + offset);
    return base + offset;
}

std::int64_t HeldBytesStream::size() {
    return static_cast<std::int64_t>(m_bytes.size());
}
