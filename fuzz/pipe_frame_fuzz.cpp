// Any byte stream cut into frames: the factory never crashes, and every message it builds
// serializes back into a frame that parses to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/pipe/pipe_message.h"

namespace {
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brelloc::pipe;
    while (size >= kPipeHeaderSize) {
        PipeMessageHeader header = ReadPipeMessageHeader(data);
        data += kPipeHeaderSize;
        size -= kPipeHeaderSize;
        // Ids are folded into the catalogue's range so that every class is reached often.
        std::uint32_t id = header.id % 140;
        std::size_t length = header.length % (kMaxPipePayload + 1);
        if (length > size) {
            length = size;
        }
        auto message = CreatePipeMessage(data, length, id);
        if (message) {
            (void)DumpToString(*message);
            PipeBuffer frame;
            message->Serialize(frame);
            PipeMessageHeader back = ReadPipeMessageHeader(frame.data());
            auto again = CreatePipeMessage(frame.data() + kPipeHeaderSize, back.length, back.id);
            check(again != nullptr && again->type == message->type);
            PipeBuffer second;
            again->Serialize(second);
            check(second == frame);
        }
        data += length;
        size -= length;
    }
    return 0;
}
