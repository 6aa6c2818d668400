#include "service/upload/backup_file.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/findfile.h"
#include "platform/handle.h"
#include "service/helpers/filesystem.h"

platform::HANDLE OpenFileForBackup(const wxString& path, const std::set<wxString>* roots,
                                   platform::WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    BackupFileOpener opener;
    return opener.Open(path, roots, attributes);
}

BackupFileOpener::BackupFileOpener()
    : m_opener(std::make_unique<platform::UserFileOpener>(
          [this](std::string_view folder) {
              return m_roots != nullptr && m_roots->count(PathFromBytes(folder)) != 0;
          },
          [this](std::string_view root) -> std::optional<uid_t> {
              if (m_owners == nullptr) {
                  return std::nullopt;
              }
              const auto found = m_owners->find(PathFromBytes(root));
              return found == m_owners->end() ? std::nullopt : std::optional<uid_t>(found->second);
          })) {}

BackupFileOpener::~BackupFileOpener() = default;

platform::HANDLE BackupFileOpener::Open(const wxString& path, const std::set<wxString>* roots,
                                        platform::WIN32_FILE_ATTRIBUTE_DATA* attributes,
                                        const std::map<wxString, std::uint32_t>* owners) {
    m_roots = roots;
    m_owners = owners;
    return m_opener->openForBackup(PathBytes(path), attributes);
}

bool RewindFile(platform::HANDLE handle) {
    platform::LARGE_INTEGER zero{};
    return platform::SetFilePointerEx(handle, zero, nullptr, platform::FILE_BEGIN) != 0;
}

bool AppendToFile(platform::HANDLE handle, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        platform::DWORD written = 0;
        const auto chunk =
            static_cast<platform::DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!platform::WriteFile(handle, data + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

platform::HANDLE CreateScratchFile(const wxString& path, const std::string& data) {
    const std::wstring wide = path.ToStdWstring();
    platform::HANDLE handle = platform::CreateFileW(
        wide.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
        platform::CREATE_NEW, platform::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        return handle;
    }
    if (!AppendToFile(handle, data.data(), data.size()) || !RewindFile(handle)) {
        platform::CloseHandle(handle);
        return platform::INVALID_HANDLE_VALUE;
    }
    return handle;
}
