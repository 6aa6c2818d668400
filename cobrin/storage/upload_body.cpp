/*
 * Writes upload bodies to a request's stream: one span of a source, a patch header followed by
 * dirty ranges, or a short text. sendBody and sendPatchBody pass their work as a lambda to
 * writeBody, which settles how it ends: flush, report and rethrow on failure, or report
 * completion. bodyTarget puts the progress counter between the source and the body stream. The
 * writers close the stream as their last step, so completion is reported only after the close.
 */
#include "cobrin/storage/upload_body.h"

#include "veltan/http/client.h"
#include "veltan/streams/progress.h"
#include "veltan/streams/transfer.h"

namespace Cobrin {

using Veltan::Stream;
using Veltan::HTTP::ClientRequest;

namespace {

// The body stream, behind a progress reporter when there is a progress object.
Stream::ptr bodyTarget(const std::shared_ptr<ClientRequest>& request,
                       HalvexClient::ProgressNotify* progress, std::uint64_t startOffset) {
    Stream::ptr target = request->requestStream();
    if (!progress) {
        return target;
    }
    progress->sendStart(startOffset);
    // The callback keeps the raw progress pointer, so the progress object must outlive the
    // returned stream.
    return std::make_shared<Veltan::ProgressStream>(
        target, Veltan::ProgressStream::Callback(),
        [progress](std::size_t bytes) { progress->progress(static_cast<std::uint32_t>(bytes)); },
        progressThreshold()->val());
}

// On a failed exchange the flush fails too (the request refuses its body stream with
// PriorRequestFailedException): that consequence must not stand in for the failure itself,
// which the retry budget counts and the caller hears of.
template <class Flush>
void flushAfterFailure(Flush&& flush) {
    try {
        flush();
    } catch (...) {
    }
}

template <class F>
void writeBody(const std::shared_ptr<ClientRequest>& request,
               HalvexClient::ProgressNotify* progress, F&& body) {
    try {
        body();
    } catch (...) {
        // requestStream is called inside the lambda, so if that call throws, its exception is
        // dropped too and cannot replace the first failure.
        flushAfterFailure([&] { request->requestStream()->flush(true); });
        if (progress) {
            progress->sendFailed();
        }
        // The inner handler has ended by now, so this rethrows the exception from body, not one
        // from the flush.
        throw;
    }
    // Outside the try block, so an exception from sendComplete does not lead to sendFailed as
    // well.
    if (progress) {
        progress->sendComplete();
    }
}

}  // namespace

void sendBody(const std::shared_ptr<ClientRequest>& request, const Stream::ptr& source,
              std::uint64_t start, std::uint64_t end, HalvexClient::ProgressNotify* progress) {
    writeBody(request, progress, [&] {
        Stream::ptr target = bodyTarget(request, progress, start);
        source->seek(static_cast<std::int64_t>(start), Stream::BEGIN);
        Veltan::transferStream(*source, *target, end - start, Veltan::EXACT);
        target->close(Stream::BOTH);
    });
}

void sendPatchBody(const std::shared_ptr<ClientRequest>& request, const Stream::ptr& source,
                   const std::string& header, std::uint32_t headerOffset, std::uint64_t rangeOffset,
                   std::size_t position, const DirtyRanges& ranges,
                   HalvexClient::ProgressNotify* progress) {
    writeBody(request, progress, [&] {
        Stream::ptr body = request->requestStream();
        // A write may take fewer bytes than offered, so the loop goes on from the count returned.
        // The header goes straight to the body stream and is not counted as progress.
        for (std::size_t done = headerOffset; done < header.size();) {
            done += body->write(header.data() + done, header.size() - done);
        }
        Stream::ptr target = bodyTarget(request, progress, rangeOffset);
        for (std::size_t i = position; i < ranges.size(); ++i) {
            const auto& [first, last] = ranges[i];
            source->seek(static_cast<std::int64_t>(first + rangeOffset), Stream::BEGIN);
            // Ranges include their last byte, and only the first one sent is entered part way. For
            // the range 100 to 149 with rangeOffset 20, the copy starts at 120 and takes 149 - 100
            // + 1 - 20 = 30 bytes.
            Veltan::transferStream(*source, *target, last - first + 1 - rangeOffset, Veltan::EXACT);
            rangeOffset = 0;
        }
        target->close(Stream::BOTH);
    });
}

void sendText(const std::shared_ptr<ClientRequest>& request, const std::string& text) {
    Stream::ptr body = request->requestStream();
    try {
        for (std::size_t done = 0; done < text.size();) {
            done += body->write(text.data() + done, text.size() - done);
        }
        body->close(Stream::BOTH);
    } catch (...) {
        flushAfterFailure([&] { body->flush(true); });
        throw;
    }
}

std::string legacyPatchHeader(const DirtyRanges& ranges, std::uint64_t size) {
    // The count includes the closing size line: ranges 0-9 and 100-149 with size 200 give
    // "3\n0:0:10\n100:0:50\n200:2:0\n".
    std::string text = std::to_string(ranges.size() + 1) + "\n";
    for (const auto& [first, last] : ranges) {
        text += std::to_string(first) + ":0:" + std::to_string(last - first + 1) + "\n";
    }
    text += std::to_string(size) + ":2:0\n";
    return text;
}

}  // namespace Cobrin
