// The file-layer calls of the upload pipeline, in a unit of their own: the file layer's names
// clash with the registry's, which the settings bring in.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/types.h"

namespace platform {
struct WIN32_FILE_ATTRIBUTE_DATA;
}

// Opens `path` for a backup (platform::openFileForBackup: read-only, no link followed, regular
// files only); INVALID_HANDLE_VALUE with the last error when it cannot. With `roots` (the
// folders the walks start from) a file below one is opened through the nearest, no link below
// it followed (platform::WalkRoot); a file that is a root itself or lies below none is opened
// by its path, its last component not followed. With `attributes`, the open file's attribute
// data goes there.
platform::HANDLE OpenFileForBackup(const wxString& path, const std::set<wxString>* roots = nullptr,
                                   platform::WIN32_FILE_ATTRIBUTE_DATA* attributes = nullptr);

namespace platform {
class UserFileOpener;
}

// OpenFileForBackup for many files on one thread, keeping the last root it opened
// (platform::UserFileOpener).
class BackupFileOpener {
public:
    BackupFileOpener();
    ~BackupFileOpener();
    BackupFileOpener(const BackupFileOpener&) = delete;
    BackupFileOpener& operator=(const BackupFileOpener&) = delete;

    // `owners`: the roots users added to the selection, with their uids; what lies below one
    // is opened with that user's rights (platform::UserFileOpener). May be null.
    platform::HANDLE Open(const wxString& path, const std::set<wxString>* roots,
                          platform::WIN32_FILE_ATTRIBUTE_DATA* attributes = nullptr,
                          const std::map<wxString, std::uint32_t>* owners = nullptr);

private:
    // The roots and owners as the opener asks about them, in the bytes of their names: the
    // opener asks for every folder above each file, and converting each of those to compare
    // it cost more than the file's open. Made again whenever the sets given differ.
    void Index(const std::set<wxString>* roots, const std::map<wxString, std::uint32_t>* owners);

    std::set<wxString> m_roots;
    std::map<wxString, std::uint32_t> m_owners;
    std::set<std::string, std::less<>> m_rootBytes;
    std::map<std::string, std::uint32_t, std::less<>> m_ownerBytes;
    std::unique_ptr<platform::UserFileOpener> m_opener;
};
// Moves the file pointer back to the start; false with the last error.
bool RewindFile(platform::HANDLE handle);
// Writes all of `data` at the file pointer; false with the last error.
bool AppendToFile(platform::HANDLE handle, const char* data, std::size_t size);
// A new file holding `data` at `path` (created with O_EXCL), removed when its handle closes;
// INVALID_HANDLE_VALUE when it cannot be made and written whole.
platform::HANDLE CreateScratchFile(const wxString& path, const std::string& data);
