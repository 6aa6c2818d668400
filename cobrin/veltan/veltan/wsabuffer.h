// One piece of memory handed to scatter/gather I/O: a 32-bit length followed by a pointer, the
// layout of the Windows socket buffer (WSABUF), so that an array of them goes straight to the
// socket calls. It is not the POSIX struct iovec (pointer first, 64-bit length): the platform
// layer converts where the kernel wants those. A contiguous range longer than 4 GiB - 1 is
// described by several pieces. Plain data; no ownership of the memory it points to.
#pragma once

#include <cstdint>

namespace Veltan {

struct WsaBuffer {
    std::uint32_t len;
    void* buf;
};

}  // namespace Veltan
