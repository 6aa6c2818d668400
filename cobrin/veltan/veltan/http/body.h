// Message bodies of an HTTP/1.1 client connection.
//
// NotifyStream is a pass-through filter that reports to its creator what happens on it: the
// end of the data (a read returning 0), a failure of any forwarded operation (before the
// exception continues), a flush and a close. It is the top of every body stream and of every
// multipart body part, so the client request learns when a body is done and the connection
// may serve the next message. The callbacks are plain members, set by the creator right after
// construction; each may be empty. onEof and onClose may run more than once for one body (a
// second read at the end, then the close): the handlers tolerate repeats.
//
// hasMessageBody answers whether a request or a response carries a body at all;
// selectBodyStream builds the body stream of one message over the connection stream from its
// Transfer-Encoding list and Content-Length. Content-Encoding is not interpreted here.
//
// Ownership: a body stream is a chain owned from the top (NotifyStream, coding or length
// layers, then a one-direction SingleplexStream) whose bottom does not own the connection
// stream: closing or destroying a body never closes the connection.
//
// Threads: no locks; a body stream is used by one fiber at a time, and the callbacks run on
// that fiber inside the operation that triggers them.
//
// Throws: selectBodyStream and hasMessageBody throw nothing of their own. Body operations pass
// on the failures of their layers after onFailure has run: UnexpectedEofException (the
// connection ends before Content-Length, or inside a chunk), WriteBeyondEofException (a
// request body longer than its Content-Length), InvalidChunkException, the zlib exceptions,
// socket errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "veltan/http/http.h"
#include "veltan/streams/filter.h"
#include "veltan/streams/zlib.h"

namespace Veltan {
namespace HTTP {

class NotifyStream : public FilterStream {
public:
    using ptr = std::shared_ptr<NotifyStream>;

    explicit NotifyStream(Stream::ptr parent, bool own = true)
        : FilterStream(std::move(parent), own) {}

    // Close: the parent is closed first (when owned); a failure there runs onException and
    // continues without onClose.
    void close(CloseType type = BOTH) override;
    using Stream::read;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    using Stream::write;
    std::size_t write(const Buffer& buffer, std::size_t length) override;
    void flush(bool flushParent = true) override;

    std::function<void()> onFlush;
    std::function<void()> onEof;
    std::function<void()> onException;
    std::function<void(CloseType)> onClose;
};

// The gzip preset of ZlibStream (RFC 1952 framing), shared with the streams library.
using ::Veltan::GzipStream;

// Whether a message carries a body. `method` is the exchange's request method; the headers
// are those of the message in question; `status` is 0 for a request and the response status
// otherwise; `includeEmpty` is the answer for a Content-Length of 0.
bool hasMessageBody(const std::string& method, const GeneralHeaders& general,
                    const EntityHeaders& entity, std::int32_t status, bool includeEmpty);

// The body stream of one message over `connectionStream` (which must support find and unread
// when read). `forRead` is true for a response body and false for a request body. The
// transfer codings are decoded from the last listed to the first ("chunked", "deflate",
// "gzip"/"x-gzip"; any other adds no layer: the caller has refused those before); without a
// coding a present Content-Length limits the body (strictly: an early end is an error). The
// returned NotifyStream runs `onEnd` at the end of the data and at close, and `onFailure`
// when any operation fails. Call only after hasMessageBody answered true.
Stream::ptr selectBodyStream(const Stream::ptr& connectionStream, const GeneralHeaders& general,
                             const EntityHeaders& entity, bool forRead, std::function<void()> onEnd,
                             std::function<void()> onFailure);

}  // namespace HTTP
}  // namespace Veltan
