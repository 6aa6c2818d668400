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

BackupFileOpener::BackupFileOpener() = default;
BackupFileOpener::~BackupFileOpener() = default;

platform::HANDLE BackupFileOpener::Open(const wxString& path, const std::set<wxString>* roots,
                                        platform::WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    if (roots != nullptr && !roots->empty()) {
        // The nearest root strictly above the file.
        for (std::size_t slash = path.rfind('/');
             slash != wxString::npos && slash + 1 < path.length();
             slash = slash == 0 ? wxString::npos : path.rfind('/', slash - 1)) {
            const wxString top = slash == 0 ? wxString("/") : path.Left(slash);
            if (roots->count(top) == 0) {
                continue;
            }
            const std::string below = PathBytes(path.Mid(slash + 1));
            if (m_root && top == m_top) {
                const platform::HANDLE handle = m_root->openFileForBackup(below, attributes);
                const platform::DWORD error = platform::GetLastError();
                if (handle != platform::INVALID_HANDLE_VALUE ||
                    (error != platform::ERROR_FILE_NOT_FOUND &&
                     error != platform::ERROR_PATH_NOT_FOUND)) {
                    return handle;
                }
                // The root kept open may have been replaced since: look again by its name.
            }
            m_top = top;
            m_root = std::make_unique<platform::WalkRoot>(platform::WalkRoot::open(PathBytes(top)));
            if (!m_root->valid()) {
                const platform::DWORD error = platform::GetLastError();
                m_root.reset();
                platform::SetLastError(error);
                return platform::INVALID_HANDLE_VALUE;
            }
            return m_root->openFileForBackup(below, attributes);
        }
    }
    const std::wstring wide = path.ToStdWstring();
    return platform::openFileForBackup(wide.c_str(), attributes);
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
