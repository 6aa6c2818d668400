// One file of a restore request, as the restore queue reads it from "state.dat" and the restore
// job works through it. A plain value; copies copy every field. Any thread.
#pragma once

#include <cstdint>

#include <wx/string.h>

struct RestoreFileEntry {
    RestoreFileEntry() = default;
    RestoreFileEntry(const wxString& name, const wxString& target, std::int64_t fileSize,
                     bool overwriteTarget, std::int64_t createTime, std::int64_t writeTime,
                     std::int64_t backupTime, int attributeWord, std::int64_t row)
        : serverName(name),
          size(fileSize),
          timestamp(backupTime),
          ctime(createTime),
          mtime(writeTime),
          attributes(attributeWord),
          overwrite(overwriteTarget),
          rowId(row) {
        SetTargetPath(target);
    }

    const wxString& GetName() const { return serverName; }
    const wxString& GetTargetPath() const { return targetPath; }
    // Paths are native: the target is kept as given (no prefix is needed for long paths).
    void SetTargetPath(const wxString& path) { targetPath = path; }
    // Puts the restored file's attributes (the read-only bit: the owner's write permission) and
    // its last-write time back; ctime is not applied (Linux keeps no settable creation time).
    // Each failure is logged and the next step still runs; nothing throws.
    void ApplyFileMetadata() const;

    wxString serverName;  // path of the file in the backup
    wxString targetPath;
    std::int64_t size = 0;       // stored size as the manifest lists it: padding included
    std::int64_t timestamp = 0;  // backup time of the version
    std::int64_t ctime = 0;      // 0: unknown
    std::int64_t mtime = 0;
    int attributes = 0;
    bool overwrite = false;
    int origin = 0;  // 1: restored from the local backup copy
    std::int64_t rowId = 0;
    bool restored = false;
    std::int64_t restoreTime = 0;
    // The restore job's own working fields; 0 when read from the queue.
    std::uint32_t doneMark = 0;
    std::uint32_t flags = 0;
    std::uint32_t flagData = 0;
};
