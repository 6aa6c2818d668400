/*
 * Folds and subtracts byte pairs until the first difference, a shared end or the count.
 */
#include "platform/crtstring.h"

namespace platform {

namespace {

int folded(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
}

}  // namespace

int _strnicmp(const char* a, const char* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int difference = folded(a[i]) - folded(b[i]);
        // With no difference, a NUL in `a` also ends `b`, so neither is read further.
        if (difference != 0 || a[i] == '\0')
            return difference;
    }
    return 0;
}

int _stricmp(const char* a, const char* b) {
    return _strnicmp(a, b, static_cast<std::size_t>(-1));
}

}  // namespace platform
