// RandomStream: an endless source of cryptographically random bytes from the system's provider
// (platform/random.h). Every read delivers exactly the length asked. seek does nothing and
// returns 0; the stream has no size and takes no writes.
//
// Ownership: the stream holds one provider context, released at destruction. Threads: reads
// from several threads at once are safe (the provider is). Throws: construction and reads throw
// the exception that the provider's error maps to, with errinfo_api_function
// "CryptAcquireContext" or "CryptGenRandom".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/random.h"
#include "veltan/streams/stream.h"

namespace Veltan {

class RandomStream : public Stream {
public:
    using ptr = std::shared_ptr<RandomStream>;

    RandomStream();
    ~RandomStream() override;

    bool supportsRead() override { return true; }
    bool supportsSeek() override { return true; }

    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override;
    std::int64_t seek(std::int64_t, Anchor) override { return 0; }

private:
    platform::HCRYPTPROV m_provider = 0;
};

}  // namespace Veltan
