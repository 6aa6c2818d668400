// A new file of the service's own: created in one step with O_EXCL and mode 0600 under a fresh
// name in a given folder (never an existing name or a link), written, then either kept (the
// caller renames it into place) or discarded. Used for the rotated log and the banner download.
//
// One thread at a time. Nothing throws (std::bad_alloc aside).
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

class NewPrivateFile {
public:
    NewPrivateFile() = default;
    // Closes the file; a file neither kept nor discarded is discarded.
    ~NewPrivateFile();
    NewPrivateFile(const NewPrivateFile&) = delete;
    NewPrivateFile& operator=(const NewPrivateFile&) = delete;

    // False with Error() when the file cannot be created.
    bool Create(const std::string& folder, const std::string& prefix);
    // Writes all bytes; false with Error() on a failure.
    bool Write(const char* data, std::size_t size);
    // Writes what is buffered to the disk and closes the file; false with Error().
    bool Finish();
    // The path, kept: the destructor leaves the file alone.
    std::string Keep();
    // Closes and deletes the file.
    void Discard();

    const std::string& Path() const { return m_path; }
    platform::DWORD Error() const { return m_error; }

private:
    platform::HANDLE m_handle = nullptr;
    std::string m_path;
    platform::DWORD m_error = 0;
    bool m_kept = false;
};
