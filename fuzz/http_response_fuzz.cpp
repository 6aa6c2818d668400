// Any bytes as a response head (see head_fuzz.h for what is checked).
#include "fuzz/head_fuzz.h"
#include "veltan/http/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Veltan::HTTP;
    return fuzzing::parseWholeAndInPieces<Response, ResponseParser>(
        data, size, [](const Response& a, const Response& b) {
            return a.response.location == b.response.location &&
                   a.entity.extension == b.entity.extension;
        });
}
