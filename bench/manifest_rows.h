// Manifest rows the database, download and restore tab benchmarks share: the same names and
// versions, so their figures describe the same data. `BRELLOC_BENCH_FILES` sets the file count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/db/crc32c.h"
#include "veltan/streams/stream.h"

namespace bench_support {

inline int FileCount() {
    const char* v = std::getenv("BRELLOC_BENCH_FILES");
    return v ? std::atoi(v) : 1000000;
}

// `BRELLOC_BENCH_FOLDERS` sets how many folders share them (default 997; 10 makes folders of
// 100,000 files out of a million).
inline int FolderCount() {
    static const int count = [] {
        const char* v = std::getenv("BRELLOC_BENCH_FOLDERS");
        const int n = v ? std::atoi(v) : 0;
        return n > 0 ? n : 997;
    }();
    return count;
}

inline std::string Name(int i) {
    return "/home/user/dir" + std::to_string(i % FolderCount()) + "/file" + std::to_string(i) +
           ".dat";
}

// Backup times from `base` on, a day apart.
inline std::string Version(int i, int v, unsigned base = 1700000000u) {
    char hash[41];
    for (int k = 0; k < 20; ++k)
        std::snprintf(hash + 2 * k, 3, "%02x", (i * 7 + v * 13 + k) & 0xff);
    char line[200];
    unsigned t = base + v * 86400;
    std::snprintf(line, sizeof line, "%u:%u:%u:%d:%d:%s:%d:%o", t, t - 100, t - 200, 1000 + i,
                  500 + i, hash, 100 + v, 0100644);
    return line;
}

// The manifest text, made as it is read so that the text itself takes no memory.
class ManifestGenerator : public Veltan::Stream {
public:
    explicit ManifestGenerator(int files, unsigned base = 1700000000u)
        : m_files(files), m_base(base) {
        m_pending = "FILES\n";
    }
    bool supportsRead() override { return true; }
    using Veltan::Stream::read;
    std::size_t read(void* buffer, std::size_t length) override {
        while (m_pending.size() - m_pos < length && m_next <= m_files)
            Produce();
        std::size_t n = std::min(length, m_pending.size() - m_pos);
        std::memcpy(buffer, m_pending.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    void Produce() {
        m_pending.erase(0, m_pos);
        m_pos = 0;
        if (m_next == m_files) {
            m_pending += "\nUSER\n_hash|bench\n\n";
            ++m_next;
            return;
        }
        std::string name = Name(m_next);
        std::uint32_t crc = crc32cUpdate(0xFFFFFFFFu, name.data(), name.size());
        m_pending += name + "\n";
        for (int v = 0; v < 3; ++v) {
            std::string line = Version(m_next, v, m_base);
            std::string covered = line.substr(line.find(':') + 1);
            crc = crc32cUpdate(crc, covered.data(), covered.size());
            m_pending += line + "\n";
        }
        char sum[16];
        std::snprintf(sum, sizeof sum, "%08x\n\n", ~crc);
        m_pending += sum;
        ++m_next;
    }
    int m_files;
    unsigned m_base;
    int m_next = 0;
    std::string m_pending;
    std::size_t m_pos = 0;
};

}  // namespace bench_support
