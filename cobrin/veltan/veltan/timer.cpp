#include "veltan/timer.h"

#include <atomic>

#include "platform/clock.h"
#include "veltan/exception.h"

namespace Veltan {

namespace {

// Written by the start-up initialiser below, and again by the first reading if that one has
// not run yet; always with the same value, so relaxed order suffices.
std::atomic<std::uint64_t> g_frequency{0};

std::uint64_t readFrequency() {
    platform::LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    platform::QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(frequency.QuadPart);
}

const struct FrequencyInitialiser {
    FrequencyInitialiser() { g_frequency.store(readFrequency(), std::memory_order_relaxed); }
} g_frequencyInitialiser;

}  // namespace

std::uint64_t counterToMicroseconds(std::uint64_t counter, std::uint64_t frequency) {
    constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
    if (frequency > 0xFFFFFFFFu) {
        // The two-step division below needs remainder << 32 to fit in 64 bits.
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(counter) *
                                          kMicrosecondsPerSecond / frequency);
    }
    // The 96-bit product: each 32-bit half times 10^6 stays below 2^52.
    std::uint64_t low = (counter & 0xFFFFFFFFu) * kMicrosecondsPerSecond;
    std::uint64_t high = (counter >> 32) * kMicrosecondsPerSecond + (low >> 32);
    low &= 0xFFFFFFFFu;
    std::uint64_t quotientHigh = high / frequency;
    std::uint64_t remainder = high % frequency;
    std::uint64_t quotientLow = ((remainder << 32) | low) / frequency;
    return (quotientHigh << 32) + quotientLow;
}

std::uint64_t TimerManager::now() {
    platform::LARGE_INTEGER count;
    if (!platform::QueryPerformanceCounter(&count)) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("QueryPerformanceCounter");
    }
    std::uint64_t frequency = g_frequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        frequency = readFrequency();
        g_frequency.store(frequency, std::memory_order_relaxed);
    }
    return counterToMicroseconds(static_cast<std::uint64_t>(count.QuadPart), frequency);
}

}  // namespace Veltan
