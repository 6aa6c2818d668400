// What the store tests share: a private data folder per test, a stream over a text, and the
// sqlite3 shell run on a database file.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/testing.h"
#include "veltan/streams/stream.h"

// Points every store at a fresh temporary root for the life of the object.
class TempDataRoot {
public:
    TempDataRoot() { ::setenv("BRELLOC_ROOT", m_dir.path().c_str(), 1); }
    ~TempDataRoot() { ::unsetenv("BRELLOC_ROOT"); }
    const std::filesystem::path& path() const { return m_dir.path(); }

private:
    testing_support::TempDir m_dir;
};

// Serves a text in reads of at most `chunk` bytes; `onRead` sees the offset reached.
class TextStream : public Veltan::Stream {
public:
    explicit TextStream(std::string text, std::size_t chunk = 4096)
        : m_text(std::move(text)), m_chunk(chunk) {}
    bool supportsRead() override { return true; }
    std::size_t read(void* buffer, std::size_t length) override {
        std::size_t n = std::min({length, m_chunk, m_text.size() - m_pos});
        std::memcpy(buffer, m_text.data() + m_pos, n);
        m_pos += n;
        if (onRead)
            onRead(m_pos);
        return n;
    }
    using Veltan::Stream::read;
    std::function<void(std::size_t)> onRead;

private:
    std::string m_text;
    std::size_t m_chunk;
    std::size_t m_pos = 0;
};

// Output of the sqlite3 shell for `sql` on the file at `path`.
inline std::string Sqlite3(const std::filesystem::path& path, const std::string& sql) {
    return testing_support::sqliteShell(path, sql);
}

// The file change counter of the database at `path` (header bytes 24-27): every transaction
// that wrote to the file moves it on.
inline std::string DatabaseChangeCounter(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    char header[28] = {};
    file.read(header, sizeof header);
    return std::string(header + 24, 4);
}
