/*
 * Compares and prints identifiers, finds the module file behind an address, and wraps the C heap
 * as the task allocator. Failure shows in the return value: 0, an empty path or null.
 */
#include "platform/com.h"
#include "platform/faults.h"

#include <cstdlib>

#include <dlfcn.h>

#include <cstring>

namespace platform {

bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

int StringFromGUID2(const GUID& id, wchar_t* text, int size) {
    constexpr int kLength = 38;
    if (text == nullptr || size < kLength + 1) {
        return 0;
    }
    static const char digits[] = "0123456789ABCDEF";
    int at = 0;
    // Writes the lowest `count` hexadecimal digits, highest first and with leading zeros:
    // put(0x4E5F, 4) gives 4E5F.
    auto put = [&](std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            text[at++] = static_cast<wchar_t>(digits[(value >> (4 * i)) & 0xF]);
        }
    };
    text[at++] = L'{';
    put(id.Data1, 8);
    text[at++] = L'-';
    put(id.Data2, 4);
    text[at++] = L'-';
    put(id.Data3, 4);
    text[at++] = L'-';
    put(id.Data4[0], 2);
    put(id.Data4[1], 2);
    text[at++] = L'-';
    for (int i = 2; i < 8; ++i) {
        put(id.Data4[i], 2);
    }
    text[at++] = L'}';
    text[at] = L'\0';
    return kLength + 1;
}

std::filesystem::path moduleFileOfAddress(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::path(info.dli_fname);
}

void* CoTaskMemAlloc(std::size_t size) {
    if (takeInjectedFault("CoTaskMemAlloc")) {
        return nullptr;
    }
    // malloc(0) may return null, which a caller would take for exhausted memory, so an empty
    // request gets one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(void* memory) {
    std::free(memory);
}

}  // namespace platform
