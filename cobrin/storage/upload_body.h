// The request bodies of an upload and the text of the legacy patch header.
//
// sendBody       copies bytes [start, end) of the source to the request body.
// sendPatchBody  writes the rest of the patch header from `headerOffset`, then the dirty ranges
//                from `position` on, the first of them from `rangeOffset` on.
// sendText       writes one text (the range list of an announcing PUT).
// With a progress object the writers report the start offset, batches of written bytes (at
// least "halvexclient.progressthreshold" each, the rest at close), and the end: sendComplete,
// or sendFailed before the failure passes on.
//
// They are body callbacks of a RequestBroker: they run on the request's body fiber, and every
// failure (a short source, a failed write, a cancel) passes out unchanged after the body stream
// is flushed; a failure of that flush is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cobrin/storage/halvexclient.h"
#include "veltan/streams/stream.h"

namespace Veltan::HTTP {
class ClientRequest;
}

namespace Cobrin {

void sendBody(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request,
              const Veltan::Stream::ptr& source, std::uint64_t start, std::uint64_t end,
              HalvexClient::ProgressNotify* progress);
void sendPatchBody(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request,
                   const Veltan::Stream::ptr& source, const std::string& header,
                   std::uint32_t headerOffset, std::uint64_t rangeOffset, std::size_t position,
                   const DirtyRanges& ranges, HalvexClient::ProgressNotify* progress);
void sendText(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request, const std::string& text);

// "count+1\n", then "first:0:length\n" per range, then "size:2:0\n".
std::string legacyPatchHeader(const DirtyRanges& ranges, std::uint64_t size);

}  // namespace Cobrin
