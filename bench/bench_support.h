// Fixtures the benchmarks share: a large file made once per process, a source that serves a
// string from memory and a sink that forgets what it is given. One thread each.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "veltan/streams/buffer.h"
#include "veltan/streams/stream.h"

namespace bench_support {

// A file of `size` patterned bytes in a private temporary folder, removed at destruction.
// Aborts when it cannot be made: a benchmark without its data measures nothing.
class BenchFile {
public:
    BenchFile(const std::string& prefix, std::size_t size) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_dir = pattern;
        m_path = (m_dir / "data").string();
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::vector<char> block(1u << 20);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 131);
        }
        for (std::size_t done = 0; done < size; done += block.size()) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                std::abort();
            }
        }
        ::close(fd);
    }
    ~BenchFile() { std::filesystem::remove_all(m_dir); }
    BenchFile(const BenchFile&) = delete;
    BenchFile& operator=(const BenchFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::filesystem::path m_dir;
    std::string m_path;
};

// Takes everything written and forgets it.
class NullSink : public Veltan::Stream {
public:
    using Stream::write;
    bool supportsWrite() override { return true; }
    std::size_t write(const Veltan::Buffer&, std::size_t length) override { return length; }
};

// Serves a string (borrowed), copying into the caller's memory as a file or socket would.
class MemorySource : public Veltan::Stream {
public:
    explicit MemorySource(const std::string& data) : m_data(data) {}
    using Stream::read;
    bool supportsRead() override { return true; }
    std::size_t read(void* buffer, std::size_t length) override {
        std::size_t n = std::min(length, m_data.size() - m_position);
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return n;
    }

private:
    const std::string& m_data;
    std::size_t m_position = 0;
};

}  // namespace bench_support
