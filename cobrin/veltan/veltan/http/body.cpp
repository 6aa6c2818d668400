/*
 * Decides whether a message has a body and stacks the streams that carry it. Reads and writes
 * enter at NotifyStream, pass the coding or length layers and reach a one-direction view of the
 * connection. Failures come back up through notifyOnFailure, which tells the creator before the
 * exception goes on.
 */
#include "veltan/http/body.h"

#include <limits>

#include <boost/algorithm/string/predicate.hpp>

#include "veltan/http/chunked.h"
#include "veltan/streams/limited.h"
#include "veltan/streams/singleplex.h"

namespace Veltan {
namespace HTTP {

namespace {

// Runs `notify` (when set) if `operation` throws, then lets the exception continue.
template <class Operation>
auto notifyOnFailure(const std::function<void()>& notify, Operation&& operation) {
    try {
        return operation();
    } catch (...) {
        if (notify) {
            notify();
        }
        throw;
    }
}

}  // namespace

void NotifyStream::close(CloseType type) {
    // Without ownership the parent stays open, yet onClose still runs.
    if (ownsParent() && parent()) {
        notifyOnFailure(onException, [&] { parent()->close(type); });
    }
    if (onClose) {
        onClose(type);
    }
}

std::size_t NotifyStream::read(Buffer& buffer, std::size_t length) {
    std::size_t result =
        notifyOnFailure(onException, [&] { return parent()->read(buffer, length); });
    // onEof runs outside notifyOnFailure, so an exception it throws is not reported through
    // onException.
    if (result == 0 && onEof) {
        onEof();
    }
    return result;
}

std::size_t NotifyStream::write(const Buffer& buffer, std::size_t length) {
    return notifyOnFailure(onException, [&] { return parent()->write(buffer, length); });
}

void NotifyStream::flush(bool flushParent) {
    notifyOnFailure(onException, [&] { parent()->flush(flushParent); });
    if (onFlush) {
        onFlush();
    }
}

bool hasMessageBody(const std::string& method, const GeneralHeaders& general,
                    const EntityHeaders& entity, std::int32_t status, bool includeEmpty) {
    bool response = status != 0;
    if (method == "CONNECT") {
        // After a 200 the connection is a tunnel and its bytes belong to no message. A refusal
        // such as 407 goes on to the general rules.
        if (status == 200 || !response) {
            return false;
        }
    } else if (!response && method == "TRACE") {
        return false;
    }
    if (response) {
        if (method == "HEAD" || (status >= 100 && status <= 199) || status == 204 ||
            status == 304) {
            return false;
        }
    }
    // Checked before the length, so a chunked message with Content-Length 0 still has a body.
    for (const auto& coding : general.transferEncoding) {
        if (!boost::algorithm::iequals(coding.value, "identity")) {
            return true;
        }
    }
    if (entity.contentLength == 0) {
        return includeEmpty;
    }
    if (entity.contentLength != kAbsent64) {
        return true;
    }
    // Multipart data marks its own end by its boundary and needs no length.
    if (entity.contentType.type == "multipart") {
        return true;
    }
    // With no framing at all, a response runs to the end of the connection, while a request has no
    // body.
    return response;
}

Stream::ptr selectBodyStream(const Stream::ptr& connectionStream, const GeneralHeaders& general,
                             const EntityHeaders& entity, bool forRead, std::function<void()> onEnd,
                             std::function<void()> onFailure) {
    Stream::ptr base = std::make_shared<SingleplexStream>(
        connectionStream, forRead ? SingleplexStream::READ : SingleplexStream::WRITE, false);
    Stream::ptr current = base;
    // For "gzip, chunked" the chunked layer goes onto the connection first and gzip wraps it.
    for (auto it = general.transferEncoding.rbegin(); it != general.transferEncoding.rend(); ++it) {
        const std::string& value = it->value;
        if (boost::algorithm::iequals(value, "chunked")) {
            current = std::make_shared<ChunkedStream>(current);
        } else if (boost::algorithm::iequals(value, "deflate")) {
            current = std::make_shared<ZlibStream>(current);
        } else if (boost::algorithm::iequals(value, "gzip") ||
                   boost::algorithm::iequals(value, "x-gzip")) {
            current = std::make_shared<GzipStream>(current);
        }
    }
    // A coding layer makes `current` differ from `base`, and the length is then ignored;
    // "identity" adds none, so the length still counts.
    if (current == base && entity.contentLength != kAbsent64) {
        // A length beyond the signed range cannot be reached anyway; it stays a strict limit.
        auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
            entity.contentLength, std::numeric_limits<std::int64_t>::max()));
        auto limited = std::make_shared<LimitedStream>(base, limit);
        limited->strict(true);
        current = limited;
    }
    auto notify = std::make_shared<NotifyStream>(current);
    if (onEnd) {
        // Copies onEnd and so has to come before the move below, which empties it.
        notify->onClose = [onEnd](Stream::CloseType) { onEnd(); };
    }
    notify->onEof = std::move(onEnd);
    notify->onException = std::move(onFailure);
    return notify;
}

}  // namespace HTTP
}  // namespace Veltan
