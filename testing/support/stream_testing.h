// Helpers the library's stream and runtime tests share: running a test body on an IOManager and
// reading a stream.
//
// Header-only so that the shared test-support library does not depend on the library it tests.
// Call onIOManager from a test's own thread; the readers from the fiber or thread that owns the
// stream. They throw whatever the library calls under them throw.
#pragma once

#include <cstddef>
#include <string>

#include "veltan/iomanager_iocp.h"
#include "veltan/streams/stream.h"

namespace testing_support {

// Runs body(iom) on a fiber of a fresh IOManager and returns once all it started has finished.
template <class F>
void onIOManager(F body) {
    Veltan::IOManager iom;
    iom.schedule([&] { body(iom); });
    iom.stop();
}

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
