// Reading helpers the stream tests share. Header-only so that the shared test-support library
// does not depend on the library it tests. Call them from the fiber or thread that owns the
// stream; they throw whatever the stream's read throws.
#pragma once

#include <cstddef>
#include <string>

#include "veltan/streams/stream.h"

namespace testing_support {

// What one read of at most `length` bytes returns.
inline std::string readString(Veltan::Stream& stream, std::size_t length) {
    std::string out(length, '\0');
    out.resize(stream.read(out.data(), length));
    return out;
}

// At most `length` bytes of `stream`: fewer only when it ends first.
inline std::string readUpTo(Veltan::Stream& stream, std::size_t length) {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        std::size_t n = stream.read(out.data() + done, length - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    out.resize(done);
    return out;
}

// Everything `stream` yields until a read returns 0, read `chunk` bytes at the most at a time
// (small chunks exercise piecewise reads).
inline std::string readAll(Veltan::Stream& stream, std::size_t chunk = 4096) {
    std::string out;
    std::string piece(chunk, '\0');
    while (std::size_t n = stream.read(piece.data(), chunk)) {
        out.append(piece.data(), n);
    }
    return out;
}

}  // namespace testing_support
