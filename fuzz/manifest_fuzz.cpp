// The manifest text importer on arbitrary input, into an in-memory manifest: any input is
// either imported or refused, never a crash.
#include <cstdint>
#include <cstring>

#include "service/db/sqlite_manifest.h"
#include "veltan/streams/stream.h"

namespace {

class BytesStream : public Veltan::Stream {
public:
    BytesStream(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool supportsRead() override { return true; }
    using Veltan::Stream::read;
    std::size_t read(void* buffer, std::size_t length) override {
        std::size_t n = std::min(length, m_size - m_pos);
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static SqliteManifest* manifest = new SqliteManifest("", true, false, -1);
    manifest->Import(std::make_shared<BytesStream>(data, size));
    return 0;
}
