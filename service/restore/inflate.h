// Decompression of saved documents and stores, which come in zlib or gzip framing.
#pragma once

#include <cstddef>
#include <istream>
#include <limits>
#include <ostream>

namespace brelloc::restore {

// Inflates the zlib or gzip data read from `in` (the framing told by its header) into `out`,
// up to the end of the first member; what follows it is not read. False on any damage, on
// data cut short, when the output would pass `limit` bytes or when `out` fails; `out` may
// then hold part of the data.
bool Inflate(std::istream& in, std::ostream& out,
             std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace brelloc::restore
