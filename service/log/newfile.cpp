/*
 * Writes bytes to a freshly created temporary file and deletes it again unless the caller claims
 * it. The calls run Create, Write as often as needed, Finish, then Keep. m_handle is null before
 * Create and after Finish, while m_path lasts until Discard, so an object given up halfway still
 * knows what to delete.
 */
#include "service/log/newfile.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/filemove.h"
#include "platform/handle.h"
#include "platform/wide.h"

NewPrivateFile::~NewPrivateFile() {
    if (!m_kept) {
        Discard();
    }
}

bool NewPrivateFile::Create(const std::string& folder, const std::string& prefix) {
    std::wstring wideFolder;
    std::wstring widePrefix;
    std::wstring created;
    platform::utf8ToWide(folder.c_str(), wideFolder);
    platform::utf8ToWide(prefix.c_str(), widePrefix);
    m_handle = platform::createTemporaryFile(wideFolder.c_str(), widePrefix.c_str(), 0, &created);
    if (m_handle == platform::INVALID_HANDLE_VALUE) {
        m_handle = nullptr;
        m_error = platform::GetLastError();
        return false;
    }
    platform::wideToUtf8(created.c_str(), m_path);
    return true;
}

bool NewPrivateFile::Write(const char* data, std::size_t size) {
    while (size > 0 && m_handle != nullptr) {
        // WriteFile takes a 32-bit count, so 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB when
        // each chunk is written whole.
        const auto chunk = static_cast<platform::DWORD>(std::min<std::size_t>(size, 1 << 20));
        platform::DWORD written = 0;
        // Success with no bytes written ends the loop too, which would otherwise spin without
        // progress.
        if (!platform::WriteFile(m_handle, data, chunk, &written, nullptr) || written == 0) {
            m_error = platform::GetLastError();
            return false;
        }
        data += written;
        size -= written;
    }
    return m_handle != nullptr;
}

bool NewPrivateFile::Finish() {
    if (m_handle == nullptr) {
        return false;
    }
    const bool flushed = platform::FlushFileBuffers(m_handle);
    if (!flushed) {
        // Fetched before CloseHandle, which could replace the error code.
        m_error = platform::GetLastError();
    }
    platform::CloseHandle(m_handle);
    m_handle = nullptr;
    return flushed;
}

std::string NewPrivateFile::Keep() {
    m_kept = true;
    return m_path;
}

void NewPrivateFile::Discard() {
    if (m_handle != nullptr) {
        platform::CloseHandle(m_handle);
        m_handle = nullptr;
    }
    if (!m_path.empty()) {
        std::wstring path;
        platform::utf8ToWide(m_path.c_str(), path);
        platform::DeleteFileW(path.c_str());
        // With the path cleared, a second Discard does nothing.
        m_path.clear();
    }
}
