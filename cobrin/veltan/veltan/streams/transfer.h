// Copying bytes from one stream to another.
//
// transferStream reads the source in chunks of "transferstream.chunksize" bytes (default 65536)
// and writes each chunk whole to the destination, reading the next chunk while the previous
// one is written: after the first read (on the calling fiber) each pass runs one read and one
// write at the same time on two fibers of the current scheduler (parallel_do), and the last
// chunk is written on the calling fiber. Without a current scheduler the read and the write of
// a pass run one after the other on the calling fiber. A destination that is the NullStream
// instance is not written at all: the source is only read up to the amount.
//
// The amount is the most bytes to copy; all ones means everything. `exactLength` says whether
// an earlier end of the source is an error: INFER is UNTILEOF for an amount of all ones and
// EXACT otherwise. Returns the bytes read from the source (all of them written).
//
// Ownership: the streams belong to the caller and must outlive the call. The source is only
// read and the destination only written, one operation at a time each. Call from a fiber (on a
// scheduler for the overlapped copy).
//
// Throws: UnexpectedEofException when an EXACT copy ends early (logged at ERROR as "only read
// N/M"); any exception of the source or destination, after the other side's operation of that
// pass has ended. After an exception some bytes may have been read and not written.
#pragma once

#include <cstdint>

#include "veltan/streams/stream.h"

namespace Veltan {

enum ExactLength { INFER = 0, EXACT = 1, UNTILEOF = 2 };

std::uint64_t transferStream(Stream& src, Stream& dst, std::uint64_t toTransfer = ~0ull,
                             ExactLength exactLength = INFER);
std::uint64_t transferStream(const Stream::ptr& src, const Stream::ptr& dst,
                             std::uint64_t toTransfer = ~0ull, ExactLength exactLength = INFER);

}  // namespace Veltan
