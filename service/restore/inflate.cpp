/*
 * Decompresses one zlib or gzip stream from `in` to `out` in blocks, with `limit` as the cap on
 * the bytes written. Success needs the stream's own end mark, and bytes after it are not examined.
 */
#include "service/restore/inflate.h"

#include <zlib.h>

#include <memory>
#include <vector>

namespace brelloc::restore {

bool Inflate(std::istream& in, std::ostream& out, std::size_t limit) {
    z_stream z{};
    // 15 + 32: the largest window, with the zlib or gzip header detected.
    if (inflateInit2(&z, 15 + 32) != Z_OK) {
        return false;
    }
    // Frees zlib's state on every return below; it is set up only once the initialisation has
    // succeeded.
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    std::vector<char> input(65536);
    std::vector<char> output(65536);
    std::size_t written = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            return false;  // cut short
        }
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(got);
        // One input block can expand to far more than one output buffer, so the same input is fed
        // in several rounds.
        while (z.avail_in > 0 && status != Z_STREAM_END) {
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = static_cast<uInt>(output.size());
            status = inflate(&z, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                return false;
            }
            const std::size_t produced = output.size() - z.avail_out;
            // Written as a subtraction so that the sum cannot overflow; `written` never exceeds
            // `limit`. With a limit of 100000 and 65536 written, a block of 40000 is refused
            // because 34464 remain. Earlier blocks stay in `out`.
            if (produced > limit - written) {
                return false;
            }
            written += produced;
            out.write(output.data(), static_cast<std::streamsize>(produced));
        }
    }
    // Flushed first so that a late write error shows in the stream state returned.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace brelloc::restore
