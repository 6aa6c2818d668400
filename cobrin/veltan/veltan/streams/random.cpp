/*
 * Fills buffers from one provider context, acquired in the constructor and kept until destruction.
 * Construction either leaves m_provider nonzero or throws, so read and the destructor use it
 * without a check.
 */
#include "veltan/streams/random.h"

#include <algorithm>
#include <limits>

#include "platform/errors.h"
#include "veltan/exception.h"

namespace Veltan {

RandomStream::RandomStream() {
    platform::BOOL result = platform::CryptAcquireContextA(
        &m_provider, nullptr, nullptr, platform::PROV_RSA_FULL, platform::CRYPT_VERIFYCONTEXT);
    if (!result || m_provider == 0) {
        // Only a missing key set earns a second attempt; other errors throw at once.
        if (platform::GetLastError() != platform::NTE_BAD_KEYSET) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CryptAcquireContext");
        }
        // A machine whose default key set is missing still gives a context with one made.
        result = platform::CryptAcquireContextA(
            &m_provider, nullptr, nullptr, platform::PROV_RSA_FULL,
            platform::CRYPT_VERIFYCONTEXT | platform::CRYPT_NEWKEYSET);
        if (!result || m_provider == 0) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CryptAcquireContext");
        }
    }
}

RandomStream::~RandomStream() {
    platform::CryptReleaseContext(m_provider, 0);
}

std::size_t RandomStream::read(void* buffer, std::size_t length) {
    auto* out = static_cast<platform::BYTE*>(buffer);
    std::size_t left = length;
    while (left > 0) {
        // The provider takes a 32-bit count, so longer requests go in pieces: 5368709120 bytes
        // become 4294967295 and then 1073741825. A length of 0 skips the loop.
        auto n = static_cast<platform::DWORD>(
            std::min<std::size_t>(left, std::numeric_limits<platform::DWORD>::max()));
        if (!platform::CryptGenRandom(m_provider, n, out)) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CryptGenRandom");
        }
        out += n;
        left -= n;
    }
    return length;
}

}  // namespace Veltan
