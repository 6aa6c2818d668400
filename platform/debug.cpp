/*
 * Sends debug text to standard error; wide text is converted to UTF-8 first, and both calls end in
 * writeStderr, which loops until everything is written or a write fails.
 */
#include "platform/debug.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/unicode.h"

namespace platform {

namespace {

void writeStderr(const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // After a short write, say 4 of 10 bytes, the next pass sends the remaining 6.
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

void OutputDebugStringA(const char* text) {
    if (text == nullptr) {
        return;
    }
    LastErrorPreserver preserve;
    writeStderr(text, std::strlen(text));
}

void OutputDebugStringW(const char16_t* text) {
    if (text == nullptr || *text == u'\0') {
        return;
    }
    LastErrorPreserver preserve;
    size_t units = std::char_traits<char16_t>::length(text);
    if (units > INT_MAX / 3) {
        units = INT_MAX / 3;  // at most three UTF-8 bytes per unit, so the result fits an int
    }
    const int length = static_cast<int>(units);
    // Three bytes per unit is enough: a surrogate pair needs four bytes but supplies two units,
    // hence room for six.
    std::string utf8(units * 3, '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, nullptr);
    if (n > 0) {
        writeStderr(utf8.data(), static_cast<size_t>(n));
    }
}

}  // namespace platform
