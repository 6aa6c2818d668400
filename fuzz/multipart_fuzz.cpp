// Any body, delivered in any pieces: reading it as a multipart body either fails with one of
// the library's exceptions or yields parts whose data never holds the delimiter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "testing/support/scripted_stream.h"
#include "veltan/exception.h"
#include "veltan/http/multipart.h"

namespace {
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte sets the size of the pieces the body arrives in.
    std::size_t piece = data[0] % 16 + 1;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto raw = std::make_shared<testing_support::ScriptedStream>(
        body, testing_support::ScriptedCapabilities::readOnly());
    raw->readLimits.assign(body.size() + 2, piece);
    try {
        auto multipart = std::make_shared<Veltan::HTTP::Multipart>(raw, "bd");
        int finished = 0;
        multipart->onFinished = [&] { ++finished; };
        for (int parts = 0; parts < 1000; ++parts) {
            Veltan::HTTP::BodyPart::ptr part = multipart->nextPart();
            if (!part) {
                check(finished == 1);
                break;
            }
            // Some parts are skipped unread, some read whole.
            if (parts % 2 == 0) {
                std::string text;
                char chunk[7];
                while (std::size_t n = part->stream()->read(chunk, sizeof(chunk))) {
                    text.append(chunk, n);
                }
                check(text.find("\r\n--bd") == std::string::npos);
            }
        }
    } catch (const Veltan::Exception&) {
    }
    return 0;
}
