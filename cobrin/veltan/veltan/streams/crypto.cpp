#include "veltan/streams/crypto.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string>

#include <openssl/rand.h>

#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/streams/ssl.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:crypto");

// EVP takes int lengths.
constexpr std::size_t kMaxUpdate = std::size_t(1) << 30;

#define THROW_OPENSSL_API(api) \
    VELTAN_THROW(OpenSSLException()) << ::boost::errinfo_api_function(api)

}  // namespace

const std::string CryptoStream::ivAtHead;

CryptoStream::CryptoStream(Stream::ptr parent, const EVP_CIPHER* cipher, const std::string& key,
                           const std::string& iv, Direction direction, Operation operation,
                           bool own)
    : MutatingFilterStream(std::move(parent), own),
      m_iv(iv),
      m_direction(direction),
      m_operation(operation) {
    if (m_direction == DIRECTION_FROM_PARENT) {
        m_direction = this->parent()->supportsWrite() ? DIRECTION_WRITE : DIRECTION_READ;
    }
    if (m_operation == OPERATION_AUTO) {
        m_operation = m_direction == DIRECTION_WRITE ? OPERATION_ENCRYPT : OPERATION_DECRYPT;
    }
    // The context is released by its holder if anything below throws.
    m_cipherContext.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* context = m_cipherContext.get();
    if (context == nullptr) {
        THROW_OPENSSL_API("EVP_CIPHER_CTX_new");
    }
    int enc = m_operation == OPERATION_ENCRYPT ? 1 : 0;
    if (!EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, enc)) {
        THROW_OPENSSL_API("EVP_CipherInit_ex");
    }
    if (!EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size()))) {
        THROW_OPENSSL_API("EVP_CIPHER_CTX_set_key_length");
    }
    if (!EVP_CipherInit_ex(context, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr, -1)) {
        THROW_OPENSSL_API("EVP_CipherInit_ex");
    }
    m_blockSize = static_cast<std::size_t>(EVP_CIPHER_CTX_block_size(context));
    std::size_t ivLength = static_cast<std::size_t>(EVP_CIPHER_CTX_iv_length(context));
    if (&iv == &ivAtHead) {
        if (m_operation == OPERATION_ENCRYPT) {
            m_iv.resize(ivLength);
            if (ivLength > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(m_iv.data()),
                                           static_cast<int>(ivLength)) != 1) {
                THROW_OPENSSL_API("RAND_bytes");
            }
            m_ready.copyIn(m_iv.data(), ivLength);
            init_iv();
        } else {
            m_ivToExtract = ivLength;
        }
    } else {
        init_iv();
    }
}

CryptoStream::~CryptoStream() {
    if (m_direction != DIRECTION_WRITE) {
        return;
    }
    // close is the way to finish; what it would have written is lost here.
    if (!m_finished && m_taken > 0) {
        VELTAN_LOG_ERROR(g_log) << this << " destroyed without close after " << m_taken
                                << " bytes: the last block is lost";
    }
    if (m_staging.readAvailable() > 0) {
        VELTAN_LOG_ERROR(g_log) << this << " destroyed with " << m_staging.readAvailable()
                                << " transformed bytes not written";
    }
}

void CryptoStream::init_iv() {
    EVP_CIPHER_CTX* context = m_cipherContext.get();
    std::size_t ivLength = static_cast<std::size_t>(EVP_CIPHER_CTX_iv_length(context));
    // An empty IV would leave the context's zero IV in use: refused like any wrong length.
    if (m_iv.size() != ivLength) {
        VELTAN_THROW(OpenSSLException("incorrect iv length"));
    }
    if (ivLength == 0) {
        return;
    }
    if (!EVP_CipherInit_ex(context, nullptr, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(m_iv.data()), -1)) {
        THROW_OPENSSL_API("EVP_CipherInit_ex");
    }
    m_iv.clear();
}

std::size_t CryptoStream::cipher(const Buffer& source, Buffer& destination, std::size_t length,
                                 std::size_t offset) {
    if (offset >= length) {
        return 0;
    }
    // An update writes at most its input plus the one block the context holds back.
    WsaBuffer out = destination.writeBuffer(length - offset + m_blockSize, true);
    auto target = static_cast<unsigned char*>(out.buf);
    std::size_t produced = 0;
    std::size_t skip = offset;
    // Piece by piece rather than coalescing the caller's buffer: the same bytes out, no copy.
    for (const WsaBuffer& piece : source.readBuffers(length)) {
        if (skip >= piece.len) {
            skip -= piece.len;
            continue;
        }
        auto data = static_cast<const unsigned char*>(piece.buf) + skip;
        std::size_t left = piece.len - skip;
        skip = 0;
        while (left > 0) {
            std::size_t chunk = std::min(left, kMaxUpdate);
            int written = 0;
            if (!EVP_CipherUpdate(m_cipherContext.get(), target + produced, &written, data,
                                  static_cast<int>(chunk))) {
                THROW_OPENSSL_API("EVP_CipherUpdate");
            }
            produced += static_cast<std::size_t>(written);
            data += chunk;
            left -= chunk;
        }
    }
    destination.produce(produced);
    return produced;
}

std::size_t CryptoStream::final(Buffer& destination) {
    WsaBuffer out = destination.writeBuffer(m_blockSize, true);
    int written = 0;
    if (!EVP_CipherFinal_ex(m_cipherContext.get(), static_cast<unsigned char*>(out.buf),
                            &written)) {
        THROW_OPENSSL_API("EVP_CipherFinal_ex");
    }
    destination.produce(static_cast<std::size_t>(written));
    return static_cast<std::size_t>(written);
}

std::size_t CryptoStream::readParent(std::size_t length) {
    VELTAN_LOG_TRACE(g_log) << this << " parent read(" << length << ")";
    std::size_t result = parent()->read(m_staging, length);
    VELTAN_LOG_DEBUG(g_log) << this << " parent read(" << length << "): " << result;
    return result;
}

void CryptoStream::writeAll(Buffer& buffer) {
    while (buffer.readAvailable() > 0) {
        std::size_t length = buffer.readAvailable();
        VELTAN_LOG_TRACE(g_log) << this << " parent write(" << length << ")";
        std::size_t result = parent()->write(buffer, length);
        VELTAN_LOG_DEBUG(g_log) << this << " parent write(" << length << "): " << result;
        buffer.consume(result);
    }
}

std::size_t CryptoStream::read(Buffer& buffer, std::size_t length) {
    std::size_t delivered = 0;
    while (true) {
        std::size_t n = std::min(length - delivered, m_ready.readAvailable());
        if (n > 0) {
            // Copied into the caller's write space rather than shared: after what was
            // deciphered straight into it, so that caller memory stays one piece.
            m_ready.visit([&](const void* data, std::size_t size) { buffer.copyIn(data, size); },
                          n);
            m_ready.consume(n);
            delivered += n;
        }
        if (m_finished || delivered == length) {
            return delivered;
        }
        // Two blocks beyond the IV make every pass produce output until the parent's data
        // ends (a decrypting update holds back its last block), so final runs only at the end.
        std::size_t want = std::max(length - delivered, m_ivToExtract + 2 * m_blockSize);
        while (m_staging.readAvailable() < want) {
            if (readParent(want - m_staging.readAvailable()) == 0) {
                break;
            }
        }
        if (m_ivToExtract > 0) {
            if (m_staging.readAvailable() < m_ivToExtract) {
                VELTAN_THROW(OpenSSLException("missing iv"));
            }
            m_iv.resize(m_ivToExtract);
            m_staging.copyOut(m_iv.data(), m_ivToExtract);
            m_staging.consume(m_ivToExtract);
            m_ivToExtract = 0;
            init_iv();
        }
        // What surely fits the caller's request is deciphered straight into it; the rest
        // waits in ready.
        std::size_t staged = m_staging.readAvailable();
        std::size_t room = length - delivered;
        std::size_t direct = 0;
        std::size_t produced = 0;
        if (m_ready.readAvailable() == 0 && room > m_blockSize) {
            direct = std::min(staged, room - m_blockSize);
            produced = cipher(m_staging, buffer, direct);
            delivered += produced;
        }
        cipher(m_staging, m_ready, staged, direct);
        m_staging.consume(staged);
        if (produced == 0 && m_ready.readAvailable() == 0) {
            final(m_ready);
            m_finished = true;
        }
    }
}

std::size_t CryptoStream::write(const Buffer& buffer, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    std::size_t offset = 0;
    if (m_ivToExtract > 0) {
        std::size_t n = std::min(length, m_ivToExtract);
        // Copied, not shared: the caller's buffer may only lend its memory for this call.
        std::string part(n, '\0');
        buffer.copyOut(part.data(), n);
        m_ready.copyIn(part.data(), n);
        m_ivToExtract -= n;
        m_taken += n;
        if (m_ivToExtract > 0) {
            return length;
        }
        m_iv.resize(m_ready.readAvailable());
        m_ready.copyOut(m_iv.data(), m_iv.size());
        m_ready.clear();
        init_iv();
        if (n == length) {
            return length;
        }
        offset = n;
    } else {
        writeAll(m_ready);
    }
    // Bytes that a failed write enciphered go first; if the parent still fails, nothing of
    // this call has been taken and the caller may retry it.
    writeAll(m_staging);
    cipher(buffer, m_staging, length, offset);
    m_taken += length - offset;
    try {
        writeAll(m_staging);
    } catch (const std::exception& e) {
        // The context has moved past these bytes: they are taken, and wait in staging.
        VELTAN_LOG_DEBUG(g_log) << this << " keeping " << m_staging.readAvailable()
                                << " transformed bytes for the next write: " << e.what();
    }
    return length;
}

void CryptoStream::close(CloseType type) {
    if ((type & WRITE) != 0) {
        if (m_direction == DIRECTION_WRITE) {
            if (!m_finished && m_ivToExtract > 0) {
                VELTAN_THROW(OpenSSLException("missing iv"));
            }
            writeAll(m_ready);
            writeAll(m_staging);
            if (!m_finished) {
                final(m_staging);
                m_finished = true;
                writeAll(m_staging);
            }
        }
        m_finished = true;
    }
    if (ownsParent()) {
        parent()->close(type);
    }
}

}  // namespace Veltan
