// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the sum of manifest records.
// A sum starts at 0xFFFFFFFF, is fed with crc32cUpdate and ends complemented. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t crc32cUpdate(std::uint32_t crc, const void* data, std::size_t length);

// The whole sum of one buffer (start, update, complement).
inline std::uint32_t crc32c(const void* data, std::size_t length) {
    return ~crc32cUpdate(0xFFFFFFFFu, data, length);
}
