// FileStream: a HandleStream over a file that it opens by path, and keeps the path of.
//
// The access flags choose the rights and, with them, the capabilities: READ reads, WRITE
// writes, READWRITE both, APPEND writes only and every write lands at the end of the file (no
// seek, tell, size or truncate). The create flags are a creation disposition (CREATE_NEW ...
// TRUNCATE_EXISTING, as the system's file open takes them), optionally with DELETE_ON_CLOSE,
// which removes the file when its handle is closed (by the stream, or at destruction; a crash
// leaves it). Other processes are not kept from the file.
//
// Ownership, threads, I/O manager and scheduler: as HandleStream; the stream owns the handle.
//
// Throws: construction throws the exception the open's error maps to (FileNotFoundException for
// a missing file, AccessDeniedException, ...) with errinfo_api_function "CreateFileW"
// and the UTF-8 path as boost::errinfo_file_name; InvalidUnicodeException for a path that has no
// UTF-8 form. Operations throw as HandleStream's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "veltan/streams/handle.h"

namespace Veltan {

class FileStream : public HandleStream {
public:
    using ptr = std::shared_ptr<FileStream>;

    enum AccessFlags { READ = 1, WRITE = 2, READWRITE = 3, APPEND = 6 };
    // The low bits are the creation disposition; DELETE_ON_CLOSE may be or-ed in.
    enum CreateFlags : std::uint32_t {
        CREATE_NEW = 1,
        CREATE_ALWAYS = 2,
        OPEN_EXISTING = 3,
        OPEN_ALWAYS = 4,
        TRUNCATE_EXISTING = 5,
        DELETE_ON_CLOSE = 0x80000000u,
    };

    FileStream(const std::string& path, AccessFlags access, CreateFlags create,
               IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr);
    FileStream(const std::wstring& path, AccessFlags access, CreateFlags create,
               IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr);

    bool supportsRead() override { return m_supportsRead; }
    bool supportsWrite() override { return m_supportsWrite; }
    bool supportsSeek() override { return m_supportsSeek && HandleStream::supportsSeek(); }

    // The path in UTF-8, as given.
    std::string path() const { return m_path; }

protected:
    FileStream() = default;
    void init(const std::wstring& path, AccessFlags access, CreateFlags create,
              IOManager* ioManager, Scheduler* scheduler);
    // Takes a handle already opened with the rights of `access` for the file at `path`.
    void init(platform::HANDLE handle, const std::string& path, AccessFlags access,
              IOManager* ioManager, Scheduler* scheduler);

private:
    bool m_supportsRead = false;
    bool m_supportsWrite = false;
    bool m_supportsSeek = false;
    std::string m_path;
};

inline FileStream::CreateFlags operator|(FileStream::CreateFlags a, FileStream::CreateFlags b) {
    return static_cast<FileStream::CreateFlags>(static_cast<std::uint32_t>(a) |
                                                static_cast<std::uint32_t>(b));
}

}  // namespace Veltan
