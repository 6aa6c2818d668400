// Test data shared by the storage tests: reproducible random bytes.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace storage_testing {

inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

}  // namespace storage_testing
