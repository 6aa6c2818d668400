// Any bytes as a trailer or body-part head (see head_fuzz.h for what is checked).
#include "fuzz/head_fuzz.h"
#include "veltan/http/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Veltan::HTTP;
    return fuzzing::parseWholeAndInPieces<EntityHeaders, TrailerParser>(
        data, size,
        [](const EntityHeaders& a, const EntityHeaders& b) { return a.extension == b.extension; });
}
