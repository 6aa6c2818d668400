#include "veltan/sha0.h"

#include <bit>
#include <cstring>

#include "veltan/sha0_core.h"

namespace Veltan {

// The stored form is the in-memory image on little-endian machines; a big-endian build would
// need explicit conversion of the words before its contexts could be exchanged.
static_assert(std::endian::native == std::endian::little);

using Core = shadetail::ShaCore<false>;

int SHA_Init(SHA_CTX* context) {
    return Core::init(context);
}

int SHA_Update(SHA_CTX* context, const void* data, size_t length) {
    return Core::update(context, data, length);
}

int SHA_Final(unsigned char* digest, SHA_CTX* context) {
    return Core::final(digest, context);
}

unsigned char* SHA(const unsigned char* data, size_t length, unsigned char* digest) {
    SHA_CTX context;
    Core::init(&context);
    Core::update(&context, data, length);
    Core::final(digest, &context);
    return digest;
}

bool shaContextFromBytes(const void* bytes, size_t length, SHA_CTX& context) {
    if (length != sizeof(SHA_CTX)) {
        return false;
    }
    SHA_CTX candidate;
    std::memcpy(&candidate, bytes, sizeof candidate);
    if (candidate.num >= 64 || candidate.Nl % 8 != 0 || (candidate.Nl / 8) % 64 != candidate.num) {
        return false;
    }
    const auto* pending = reinterpret_cast<const unsigned char*>(candidate.data);
    for (size_t i = candidate.num; i < 64; ++i) {
        if (pending[i] != 0) {
            return false;
        }
    }
    context = candidate;
    return true;
}

}  // namespace Veltan
