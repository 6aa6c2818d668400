/*
 * Puts a restored file's attributes and times back in one pass. A handle is opened first and
 * closed last; the attributes go by path, the times through the handle. A failed open ends the
 * pass, while a later failure is only logged.
 */
#include "service/db/restore_item.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/handle.h"
#include "service/helpers/filetime.h"

namespace {

// Read-only, hidden, system, archive, temporary and not-content-indexed: what a restore keeps.
constexpr std::uint32_t kRestoredAttributes = 0x2127;

// The low 32 bits come first, then the high ones: a tick count of 0x100000002 gives {2, 1}.
platform::FILETIME fileTimeOf(std::int64_t seconds) {
    const std::uint64_t ticks = UnixSecondsToFileTime(seconds);
    return {static_cast<platform::DWORD>(ticks), static_cast<platform::DWORD>(ticks >> 32)};
}

int lastError() {
    return static_cast<int>(platform::GetLastError());
}

}  // namespace

void RestoreFileEntry::ApplyFileMetadata() const {
    platform::HANDLE file = platform::CreateFileW(
        targetPath.wc_str(), platform::FILE_WRITE_ATTRIBUTES, 0, nullptr, platform::OPEN_EXISTING,
        platform::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        wxLogError("Unable to open file to set metadata for %s: %d", targetPath, lastError());
        return;
    }
    // The mask drops bits outside the kept set: 0x4010 becomes 0, while 0x21 stays whole.
    if (!platform::SetFileAttributesA(
            targetPath.utf8_string(),
            static_cast<std::uint32_t>(attributes) & kRestoredAttributes)) {
        wxLogError("Unable to set file attributes for %s: %d", targetPath, lastError());
    }
    const platform::FILETIME creation = fileTimeOf(ctime);
    const platform::FILETIME write = fileTimeOf(mtime);
    // A null pointer leaves that time alone: the access time in every call, the creation time when
    // ctime is 0. An mtime of 0 is still written, as 1970.
    if (!platform::SetFileTime(file, ctime != 0 ? &creation : nullptr, nullptr, &write)) {
        wxLogError("Unable to update timestamps for %s: %d", targetPath, lastError());
    }
    platform::CloseHandle(file);
}
