/*
 * Wraps the platform's file calls for the upload: opening files for backup, writing, rewinding and
 * making scratch files. BackupFileOpener keeps the roots and owners as bytes, which the callbacks
 * of its platform opener look up; Open brings them up to date through Index before it opens
 * anything. CreateScratchFile uses AppendToFile and then RewindFile, so its handle is positioned
 * at the first byte.
 */
#include "service/upload/backup_file.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/findfile.h"
#include "platform/handle.h"
#include "service/helpers/filesystem.h"

platform::HANDLE OpenFileForBackup(const wxString& path, const std::set<wxString>* roots,
                                   platform::WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    // A new opener for each call converts all roots again; for many files, keep one
    // BackupFileOpener.
    BackupFileOpener opener;
    return opener.Open(path, roots, attributes);
}

// The callbacks capture this and read the byte containers when called, so Index can refill them
// without a new opener. m_opener is declared last and therefore destroyed before the containers it
// reads.
BackupFileOpener::BackupFileOpener()
    : m_opener(std::make_unique<platform::UserFileOpener>(
          [this](std::string_view folder) { return m_rootBytes.count(folder) != 0; },
          [this](std::string_view root) -> std::optional<uid_t> {
              // The map's std::less<> allows a lookup by string_view without building a
              // std::string.
              const auto found = m_ownerBytes.find(root);
              return found == m_ownerBytes.end() ? std::nullopt
                                                 : std::optional<uid_t>(found->second);
          })) {}

// Defined here because the header only forward-declares UserFileOpener, and unique_ptr needs the
// complete type to delete it.
BackupFileOpener::~BackupFileOpener() = default;

void BackupFileOpener::Index(const std::set<wxString>* roots,
                             const std::map<wxString, std::uint32_t>* owners) {
    // Null counts as empty, so a call without roots or owners drops those of the call before.
    static const std::set<wxString> kNoRoots;
    static const std::map<wxString, std::uint32_t> kNoOwners;
    const std::set<wxString>& givenRoots = roots != nullptr ? *roots : kNoRoots;
    const std::map<wxString, std::uint32_t>& givenOwners = owners != nullptr ? *owners : kNoOwners;
    // Compared by content, not address, so a set the caller changed in place is noticed.
    if (givenRoots != m_roots) {
        m_roots = givenRoots;
        m_rootBytes.clear();
        for (const wxString& root : m_roots) {
            m_rootBytes.insert(PathBytes(root));
        }
    }
    if (givenOwners != m_owners) {
        m_owners = givenOwners;
        m_ownerBytes.clear();
        for (const auto& [root, owner] : m_owners) {
            m_ownerBytes.emplace(PathBytes(root), owner);
        }
    }
}

platform::HANDLE BackupFileOpener::Open(const wxString& path, const std::set<wxString>* roots,
                                        platform::WIN32_FILE_ATTRIBUTE_DATA* attributes,
                                        const std::map<wxString, std::uint32_t>* owners) {
    Index(roots, owners);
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
        // A DWORD cannot hold every size_t, so each call writes at most 1 GiB: 2.5 GiB takes three
        // calls if each is written whole.
        const auto chunk =
            static_cast<platform::DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        // A successful call that wrote nothing counts as failure, or the loop would never end.
        if (!platform::WriteFile(handle, data + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

platform::HANDLE CreateScratchFile(const wxString& path, const std::string& data) {
    const std::wstring wide = path.ToStdWstring();
    // CREATE_NEW fails when the path exists, which keeps an existing file from being overwritten
    // and then deleted on close.
    platform::HANDLE handle = platform::CreateFileW(
        wide.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
        platform::CREATE_NEW, platform::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        return handle;
    }
    if (!AppendToFile(handle, data.data(), data.size()) || !RewindFile(handle)) {
        // Closing also removes the partly written file, because of the delete-on-close flag.
        platform::CloseHandle(handle);
        return platform::INVALID_HANDLE_VALUE;
    }
    return handle;
}
