#include "service/upload/backup_file.h"

#include <algorithm>

#include "platform/file.h"
#include "platform/findfile.h"
#include "platform/handle.h"

platform::HANDLE OpenFileForBackup(const wxString& path, const std::set<wxString>* roots) {
    if (roots != nullptr && !roots->empty()) {
        // The nearest root strictly above the file.
        for (std::size_t slash = path.rfind('/');
             slash != wxString::npos && slash + 1 < path.length();
             slash = slash == 0 ? wxString::npos : path.rfind('/', slash - 1)) {
            const wxString top = slash == 0 ? wxString("/") : path.Left(slash);
            if (roots->count(top) == 0) {
                continue;
            }
            const platform::WalkRoot root = platform::WalkRoot::open(top.utf8_string());
            if (!root.valid()) {
                return platform::INVALID_HANDLE_VALUE;
            }
            return root.openFileForBackup(path.Mid(slash + 1).utf8_string());
        }
    }
    const std::wstring wide = path.ToStdWstring();
    return platform::openFileForBackup(wide.c_str());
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
