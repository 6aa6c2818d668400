// OpenSSL 3 marks the MD5_* and SHA1_* functions deprecated in favour of EVP, whose contexts are
// opaque. The stored contexts need OpenSSL's own structure, which only these functions keep.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "veltan/streams/hash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

// The logger is looked up on the first call and kept in a function-local static, which C++
// initialises once even when several threads arrive together.
Logger::ptr hashLog() {
    static Logger::ptr log = lookupLogger("veltan:streams:hash");
    return log;
}

// The checks shaContextFromBytes makes, for OpenSSL's MD5 and SHA-1 contexts (same fields,
// same way of filling them): a pending count below one block that agrees with the bit count,
// and nothing but zeros after the pending bytes.
template <typename Context>
bool plausibleContext(const Context& context) {
    constexpr unsigned kBlock = sizeof(context.data);
    // Nl counts bits, so after 1000 bytes it is 8000; 8000 >> 3 is 1000, and 1000 % 64 leaves 40,
    // which num must equal. The high count word can be left out because 2^32 bits are a whole
    // number of blocks.
    if (context.num >= kBlock || ((context.Nl >> 3) % kBlock) != context.num) {
        return false;
    }
    const auto* pending = reinterpret_cast<const unsigned char*>(context.data);
    for (unsigned i = context.num; i < kBlock; ++i) {
        if (pending[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::size_t HashStream::read(void* buffer, std::size_t length) {
    Logger::ptr log = hashLog();
    VELTAN_LOG_TRACE(log) << this << " parent read(" << length << ")";
    std::size_t result = parent()->read(buffer, length);
    VELTAN_LOG_DEBUG(log) << this << " parent read(" << length << "): " << result;
    // The parent may deliver less than asked, and what lies past result in the buffer is not
    // stream data. The call is virtual, so a subclass's override sees these bytes too.
    updateHash(buffer, result);
    return result;
}

std::size_t HashStream::read(Buffer& buffer, std::size_t length) {
    Logger::ptr log = hashLog();
    // The caller's buffer may already hold bytes from earlier reads. A buffer of its own keeps
    // this call's bytes at the front, where visit can hash exactly these before they are appended.
    Buffer incoming;
    VELTAN_LOG_TRACE(log) << this << " parent read(Buffer, " << length << ")";
    std::size_t result = parent()->read(incoming, length);
    VELTAN_LOG_DEBUG(log) << this << " parent read(Buffer, " << length << "): " << result;
    incoming.visit([this](const void* data, std::size_t n) { updateHash(data, n); }, result);
    buffer.copyIn(incoming);
    return result;
}

std::size_t HashStream::write(const void* buffer, std::size_t length) {
    Logger::ptr log = hashLog();
    VELTAN_LOG_TRACE(log) << this << " parent write(" << length << ")";
    std::size_t result = parent()->write(buffer, length);
    VELTAN_LOG_DEBUG(log) << this << " parent write(" << length << "): " << result;
    updateHash(buffer, result);
    return result;
}

std::size_t HashStream::write(const Buffer& buffer, std::size_t length) {
    Logger::ptr log = hashLog();
    VELTAN_LOG_TRACE(log) << this << " parent write(Buffer, " << length << ")";
    std::size_t result = parent()->write(buffer, length);
    VELTAN_LOG_DEBUG(log) << this << " parent write(Buffer, " << length << "): " << result;
    // The parent's write leaves the const buffer as it was, so the bytes it took are still the
    // first result bytes here.
    buffer.visit([this](const void* data, std::size_t n) { updateHash(data, n); }, result);
    return result;
}

// supportsTell answers for the parent, and tell() is this seek: let it through, it moves
// nothing.
std::int64_t HashStream::seek(std::int64_t offset, Anchor anchor) {
    // Only this exact pair is forwarded. A seek to 0 from BEGIN is refused even when the stream
    // already stands there.
    if (offset == 0 && anchor == CURRENT) {
        return parent()->seek(0, CURRENT);
    }
    return Stream::seek(offset, anchor);
}

std::string HashStream::hash() {
    std::string digest(hashSize(), '\0');
    hash(digest.data(), digest.size());
    return digest;
}

template <int N>
_HashStream<N>::_HashStream(Stream::ptr parent, bool own) : HashStream(std::move(parent), own) {
    // m_context has no initialiser, so this must run before any hashing. During construction the
    // call reaches this class's version, not an override in a subclass.
    resetHash();
}

template <int N>
void _HashStream<N>::hash(void* digest, std::size_t length) {
    if (length < kDigestSize) {
        VELTAN_THROW(std::invalid_argument("length"));
    }
    // The Final functions pad and finish the context they are given, so they work on a copy and
    // m_context can take more bytes.
    Context copy = m_context;
    auto* out = static_cast<unsigned char*>(digest);
    if constexpr (N == 0) {
        MD5_Final(out, &copy);
    } else if constexpr (N == 1) {
        // Context is Veltan::SHA_CTX in this branch and OpenSSL's ::SHA_CTX in the next. With if
        // constexpr only the branch that fits the instance's context type is compiled.
        SHA_Final(out, &copy);
    } else {
        SHA1_Final(out, &copy);
    }
}

template <int N>
Buffer _HashStream<N>::contextBytes() {
    Buffer bytes;
    bytes.copyIn(&m_context, kContextSize);
    return bytes;
}

template <int N>
void _HashStream<N>::copyContext(void* out, std::size_t length) const {
    std::memcpy(out, &m_context, std::min(length, kContextSize));
}

template <int N>
void _HashStream<N>::resetHash() {
    if constexpr (N == 0) {
        MD5_Init(&m_context);
    } else if constexpr (N == 1) {
        SHA_Init(&m_context);
    } else {
        SHA1_Init(&m_context);
    }
}

template <int N>
void _HashStream<N>::updateHash(const void* data, std::size_t length) {
    if constexpr (N == 0) {
        MD5_Update(&m_context, data, length);
    } else if constexpr (N == 1) {
        SHA_Update(&m_context, data, length);
    } else {
        SHA1_Update(&m_context, data, length);
    }
}

template <int N>
bool _HashStream<N>::restoreContext(const void* bytes, std::size_t length) {
    if constexpr (N == 1) {
        return shaContextFromBytes(bytes, length, m_context);
    } else {
        // The length is checked first because the memcpy below reads kContextSize bytes whatever
        // the caller passed. The candidate keeps m_context intact until the checks have passed.
        if (length != kContextSize) {
            return false;
        }
        Context candidate;
        std::memcpy(&candidate, bytes, kContextSize);
        if (!plausibleContext(candidate)) {
            return false;
        }
        m_context = candidate;
        return true;
    }
}

// MD5 has 4 state words, 2 count words, 16 data words and num: 23 words of 4 bytes. SHA has a
// fifth state word, giving 96. A structure of another size would make stored contexts unusable, so
// the build stops instead.
static_assert(sizeof(::MD5_CTX) == 92, "stored MD5 contexts are 92 bytes");
static_assert(sizeof(::SHA_CTX) == 96, "stored SHA contexts are 96 bytes");

template class _HashStream<0>;
template class _HashStream<1>;
template class _HashStream<2>;

}  // namespace Veltan
