/*
 * Passes bytes through one zlib state, in a direction fixed at construction. Reading moves them
 * from the parent into m_inBuffer and through inflate straight into the caller's buffer; writing
 * sends them through deflate into m_outBuffer, which writeOut hands to the parent. m_closed is
 * true while no zlib state is live, and it decides whether endState may run and whether more data
 * can be processed. Compressed bytes the parent has not accepted stay in m_outBuffer, even after
 * the state has ended, and go out ahead of newer ones.
 */
#include "veltan/streams/zlib.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:zlib");

// Size of one parent read, and the room reserved when the output buffer has no free space.
constexpr std::size_t kChunk = 65536;

// zlib results that cannot happen with the arguments given: a fault of this code or of zlib.
[[noreturn]] void fatal(const void* stream, const char* call, int rc) {
    VELTAN_LOG_FATAL(g_log) << stream << " " << call << ": unexpected result " << rc;
    std::terminate();
}

// zlib takes the framing from the sign and range of the window bits: 15 stays 15 for zlib framing,
// becomes -15 for raw data and 31 for gzip.
std::int32_t framedWindowBits(ZlibStream::Type type, std::int32_t windowBits) {
    switch (type) {
        case ZlibStream::DEFLATE:
            return -windowBits;
        case ZlibStream::GZIP:
            return windowBits + 16;
        case ZlibStream::ZLIB:
            break;
    }
    return windowBits;
}

}  // namespace

ZlibStream::ZlibStream(Stream::ptr parent, Type type, std::int32_t level, std::int32_t windowBits,
                       std::int32_t memLevel, std::int32_t strategy, bool own)
    : MutatingFilterStream(std::move(parent), own),
      m_level(level),
      m_windowBits(framedWindowBits(type, windowBits)),
      m_memLevel(memLevel),
      m_strategy(strategy),
      m_decompressing(supportsRead()),
      m_gzip(type == GZIP) {
    // m_closed is still true from its initializer here, so start does not try to end a state that
    // was never set up.
    std::memset(&m_zstream, 0, sizeof(m_zstream));
    start();
}

ZlibStream::ZlibStream(Stream::ptr parent, bool own)
    : ZlibStream(std::move(parent), ZLIB, -1, 15, 8, 0, own) {}

// Only reports and frees: nothing is written to the parent here. A compressor that took no input
// has lost nothing and is not reported; one whose close failed is closed but may still hold bytes,
// which the second message covers.
ZlibStream::~ZlibStream() {
    if (!m_decompressing && (!m_closed || m_outBuffer.readAvailable() > 0)) {
        // The caller finishes with close; without it the parent's data has no end.
        if (!m_closed && m_zstream.total_in > 0) {
            VELTAN_LOG_ERROR(g_log) << this << " destroyed without close: compressed data of "
                                    << m_zstream.total_in << " bytes left without its end";
        }
        if (m_outBuffer.readAvailable() > 0) {
            VELTAN_LOG_ERROR(g_log) << this << " destroyed with " << m_outBuffer.readAvailable()
                                    << " compressed bytes not written";
        }
    }
    if (!m_closed) {
        endState();
    }
}

void ZlibStream::start() {
    m_inBuffer.clear();
    m_outBuffer.clear(false);
    if (!m_closed) {
        endState();
    }
    // Zeroed allocator fields make zlib use its own allocation functions, and inflate's setup also
    // reads the input fields.
    std::memset(&m_zstream, 0, sizeof(m_zstream));
    int rc = m_decompressing
                 ? inflateInit2_(&m_zstream, m_windowBits, ZLIB_VERSION, sizeof(m_zstream))
                 : deflateInit2_(&m_zstream, m_level, Z_DEFLATED, m_windowBits, m_memLevel,
                                 m_strategy, ZLIB_VERSION, sizeof(m_zstream));
    switch (rc) {
        case Z_OK:
            break;
        case Z_MEM_ERROR:
            throw std::bad_alloc();
        case Z_STREAM_ERROR: {
            // msg may be null, which a std::string must not be built from. The text is copied
            // before the state is ended.
            std::string message = m_zstream.msg ? m_zstream.msg : "";
            if (m_decompressing) {
                inflateEnd(&m_zstream);
            } else {
                deflateEnd(&m_zstream);
            }
            VELTAN_THROW(std::runtime_error(message));
        }
        // Includes Z_VERSION_ERROR, when the zlib library does not fit the header compiled
        // against.
        default:
            fatal(this, m_decompressing ? "inflateInit2_" : "deflateInit2_", rc);
    }
    // Set only after success: a failed start leaves m_closed true, so nothing later ends a state
    // that does not exist.
    m_closed = false;
}

// The buffers are left alone, so output still waiting can be written afterwards. The result is
// ignored, since deflateEnd reports an error merely for a state dropped before its data was
// finished.
void ZlibStream::endState() {
    if (m_decompressing) {
        inflateEnd(&m_zstream);
    } else {
        deflateEnd(&m_zstream);
    }
    m_closed = true;
}

std::size_t ZlibStream::readParent(std::size_t length) {
    VELTAN_LOG_TRACE(g_log) << this << " parent read(" << length << ")";
    std::size_t result = parent()->read(m_inBuffer, length);
    VELTAN_LOG_DEBUG(g_log) << this << " parent read(" << length << "): " << result;
    return result;
}

// Returns true with the decompressor reset for another member, or false at the end of the gzip
// data. It waits for two bytes because the parent may deliver the magic one byte at a time; a
// single leftover byte cannot start a member.
bool ZlibStream::nextGzipMember() {
    // Concatenated gzip files are one stream (RFC 1952 section 2.2): another member follows
    // when the next bytes are the gzip magic.
    while (m_inBuffer.readAvailable() < 2) {
        if (readParent(kChunk) == 0) {
            break;
        }
    }
    if (m_inBuffer.readAvailable() >= 2) {
        unsigned char magic[2];
        // Only a look: the two bytes must stay in m_inBuffer, since inflate parses the member's
        // header itself.
        m_inBuffer.copyOut(magic, 2);
        if (magic[0] == 0x1f && magic[1] == 0x8b) {
            // Keeps the window bits and the memory of the first setup, so gzip framing still
            // applies.
            int rc = inflateReset(&m_zstream);
            if (rc != Z_OK) {
                fatal(this, "inflateReset", rc);
            }
            m_memberEnded = false;
            return true;
        }
    }
    if (m_inBuffer.readAvailable() > 0) {
        VELTAN_LOG_DEBUG(g_log) << this << " ignoring " << m_inBuffer.readAvailable()
                                << " or more bytes after the gzip data";
    }
    return false;
}

std::size_t ZlibStream::read(Buffer& buffer, std::size_t length) {
    if (!m_decompressing) {
        fatal(this, "read of a compressing stream", Z_STREAM_ERROR);
    }
    // Length 0 must stop here: without output space inflate can answer Z_BUF_ERROR, which below is
    // taken as a need for more input.
    if (m_closed || length == 0) {
        return 0;
    }
    // The piece may be shorter than length, so out.len is the bound from here on. It stays valid
    // over the rounds of the loop, because a round that continues has added nothing to the buffer.
    WsaBuffer out = buffer.writeBuffer(length, false);
    while (true) {
        // Asked on the read after a member's end, not at the end itself, so that its last bytes
        // are returned without waiting for the parent.
        if (m_memberEnded && !nextGzipMember()) {
            endState();
            return 0;
        }
        // With no input inflate is still called first: it may hold output that did not fit the
        // previous read. Only its Z_BUF_ERROR leads to a parent read.
        WsaBuffer in{0, nullptr};
        if (m_inBuffer.readAvailable() > 0) {
            in = m_inBuffer.readBuffer(Buffer::npos, false);
        }
        m_zstream.next_in = static_cast<Bytef*>(in.buf);
        m_zstream.avail_in = in.len;
        m_zstream.next_out = static_cast<Bytef*>(out.buf);
        m_zstream.avail_out = out.len;
        int rc = inflate(&m_zstream, Z_NO_FLUSH);
        VELTAN_LOG_DEBUG(g_log) << this << " inflate((" << in.len << ", " << out.len << ")): " << rc
                                << " (" << m_zstream.avail_in << ", " << m_zstream.avail_out << ")";
        // inflate may leave input over: of 100 bytes given with 40 left in avail_in, 60 are
        // dropped.
        m_inBuffer.consume(in.len - m_zstream.avail_in);
        std::size_t produced = out.len - m_zstream.avail_out;
        switch (rc) {
            case Z_OK:
                // Input such as a header can be used up without output. Returning 0 would look
                // like the end of the data.
                if (produced == 0) {
                    continue;
                }
                buffer.produce(produced);
                return produced;
            case Z_STREAM_END:
                buffer.produce(produced);
                if (m_gzip) {
                    // The state is kept alive for nextGzipMember. An empty member goes round the
                    // loop at once, for the same reason as above.
                    m_memberEnded = true;
                    if (produced == 0) {
                        continue;
                    }
                    return produced;
                }
                endState();
                return produced;
            // There was output space, so inflate lacks input. If the parent has ended too, the
            // data is cut short; an empty parent also ends up here.
            case Z_BUF_ERROR:
                if (readParent(kChunk) == 0) {
                    VELTAN_THROW(UnexpectedEofException());
                }
                continue;
            case Z_NEED_DICT:
                VELTAN_THROW(NeedPresetDictionaryException());
            case Z_DATA_ERROR:
                VELTAN_THROW(CorruptedZlibStreamException());
            case Z_MEM_ERROR:
                throw std::bad_alloc();
            default:
                fatal(this, "inflate", rc);
        }
    }
}

// The parent may take only part, and just that part is dropped. If it throws, the rest stays in
// order for the next attempt.
void ZlibStream::writeOut() {
    while (m_outBuffer.readAvailable() > 0) {
        std::size_t length = m_outBuffer.readAvailable();
        VELTAN_LOG_TRACE(g_log) << this << " parent write(" << length << ")";
        std::size_t result = parent()->write(m_outBuffer, length);
        VELTAN_LOG_DEBUG(g_log) << this << " parent write(" << length << "): " << result;
        m_outBuffer.consume(result);
    }
}

std::size_t ZlibStream::write(const Buffer& buffer, std::size_t length) {
    if (m_decompressing) {
        fatal(this, "write of a decompressing stream", Z_STREAM_ERROR);
    }
    // Nothing to take; deflate would answer Z_BUF_ERROR.
    if (length == 0) {
        return 0;
    }
    // Older output goes first. A parent failure that persists surfaces here, before any new input
    // is taken, so the caller can repeat the same write.
    writeOut();
    // Without coalescing readBuffer only looks at the buffer.
    WsaBuffer in = const_cast<Buffer&>(buffer).readBuffer(length, false);
    std::size_t taken = 0;
    // deflate may spend a call on emitting pending output and take no input. Such a round is
    // repeated, so that a nonempty write does not return 0.
    while (taken == 0) {
        if (m_outBuffer.writeAvailable() == 0) {
            m_outBuffer.reserve(kChunk);
        }
        WsaBuffer out = m_outBuffer.writeBuffer(m_outBuffer.writeAvailable(), false);
        m_zstream.next_in = static_cast<Bytef*>(in.buf);
        m_zstream.avail_in = in.len;
        m_zstream.next_out = static_cast<Bytef*>(out.buf);
        m_zstream.avail_out = out.len;
        int rc = deflate(&m_zstream, Z_NO_FLUSH);
        VELTAN_LOG_DEBUG(g_log) << this << " deflate((" << in.len << ", " << out.len
                                << "), Z_NO_FLUSH): " << rc << " (" << m_zstream.avail_in << ", "
                                << m_zstream.avail_out << ")";
        // With both input and output space there is progress to make, so anything but Z_OK is
        // unexpected.
        if (rc != Z_OK) {
            fatal(this, "deflate", rc);
        }
        m_outBuffer.produce(out.len - m_zstream.avail_out);
        taken = in.len - m_zstream.avail_in;
    }
    // deflate already holds the input. If this failure reached the caller, repeating the write
    // would compress the same bytes twice.
    try {
        writeOut();
    } catch (const std::runtime_error& e) {
        // The input is taken; its compressed bytes wait for the next write, flush or close.
        VELTAN_LOG_DEBUG(g_log) << this << " keeping " << m_outBuffer.readAvailable()
                                << " compressed bytes: " << e.what();
    }
    return taken;
}

// Repeats deflate without input until it has nothing more to give. Z_OK asks for another round; a
// sync flush finishes with Z_BUF_ERROR, meaning no progress was left to make, and Z_FINISH with
// Z_STREAM_END.
void ZlibStream::flushCompressor(int mode) {
    writeOut();
    while (true) {
        if (m_outBuffer.writeAvailable() == 0) {
            m_outBuffer.reserve(kChunk);
        }
        WsaBuffer out = m_outBuffer.writeBuffer(m_outBuffer.writeAvailable(), false);
        m_zstream.next_in = nullptr;
        m_zstream.avail_in = 0;
        m_zstream.next_out = static_cast<Bytef*>(out.buf);
        m_zstream.avail_out = out.len;
        int rc = deflate(&m_zstream, mode);
        VELTAN_LOG_DEBUG(g_log) << this << " deflate((0, " << out.len << "), " << mode
                                << "): " << rc << " (0, " << m_zstream.avail_out << ")";
        m_outBuffer.produce(out.len - m_zstream.avail_out);
        switch (rc) {
            case Z_OK:
                continue;
            case Z_BUF_ERROR:
                writeOut();
                return;
            case Z_STREAM_END:
                // Ended before writing: if the parent throws now, m_closed is set and the tail
                // waits in m_outBuffer, so another close or flush only hands on bytes and does not
                // run deflate on finished data.
                endState();
                writeOut();
                return;
            default:
                fatal(this, "deflate", rc);
        }
    }
}

void ZlibStream::flush(bool flushParent) {
    if (m_decompressing) {
        fatal(this, "flush of a decompressing stream", Z_STREAM_ERROR);
    }
    if (m_closed) {
        // Finished already: only bytes a failed close could not hand on remain.
        writeOut();
    } else {
        flushCompressor(Z_SYNC_FLUSH);
    }
    if (flushParent) {
        parent()->flush(true);
    }
}

void ZlibStream::close(CloseType type) {
    // True when only the direction this stream does not use is closed: READ on a compressor or
    // WRITE on a decompressor. The data is then left unfinished, but an owned parent is still
    // told. BOTH ends either kind.
    bool otherSide = (type == READ && !m_decompressing) || (type == WRITE && m_decompressing);
    if (!otherSide) {
        if (!m_closed) {
            if (m_decompressing) {
                // Later reads return 0, even if compressed data was left.
                endState();
            } else {
                flushCompressor(Z_FINISH);
            }
        } else if (!m_decompressing) {
            // A close that failed to hand on the end of the data is retried this way.
            writeOut();
        }
    }
    // Not reached when writing the end throws, so the parent is still open for a second attempt.
    if (ownsParent()) {
        parent()->close(type);
    }
}

GzipStream::GzipStream(Stream::ptr parent, bool own)
    : ZlibStream(std::move(parent), GZIP, -1, 15, 8, 0, own) {}

}  // namespace Veltan
