// Folders for the service's temporary files, spread over volumes, with free-space checks.
//
// The system temporary folder of the service is "temp" in its data folder, a private folder
// (mode 0700, owned by the service) rather than the shared /tmp. The options values "tempdir"
// (a list, or one text) add folders of the administrator's choice, one per volume. Names come
// from ChooseTempDirectory as <folder><code name>_<n>; the name is free when chosen, and the
// caller must create it with CREATE_NEW (O_EXCL), never by a create that would open something
// already there. The public folder, for files every user may reach, is "public-temp" in the
// data folder with mode 1777; files there are likewise created with CREATE_NEW only.
//
// The process-wide list is built by InitTempDirectories at start and may be replaced by
// ChooseTempDirectory when a folder turns out to be gone; every function is thread safe and
// nothing throws (std::bad_alloc aside). Paths end with "/".
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <vector>

struct TempDirectory {
    wxString path;
    wxString device;     // "major:minor" of the file system holding it; empty when unknown
    wxString mountRoot;  // where that file system is mounted; empty when unknown
};

inline constexpr std::uint64_t kNoSpaceCheck = ~std::uint64_t{0};

void InitTempDirectories();
std::vector<TempDirectory> GetTempDirectories();
// Folders (key) with the mount root to record for each (value), for the seeding disks.
std::vector<TempDirectory> BuildTempDirectoryList(const std::map<wxString, wxString>& folders);
std::vector<TempDirectory> GetTempDirectoryList();
wxString GetFirstTempDirectory();
// A new, not yet existing file name, or empty when no folder qualifies. `avoidDevice` (may be
// empty) keeps the file off the volume of the file being read when another folder can take it.
wxString ChooseTempDirectory(const wxString& avoidDevice, std::uint64_t bytesNeeded,
                             const std::vector<TempDirectory>* list = nullptr,
                             wxString* mountRoot = nullptr);
wxString GetPublicTempDirectory();
// Deletes leftover "<code name>_*" files in every folder of the process-wide list.
void CleanPreparedFiles();

// The service's private temporary folder (created when missing), ending with "/"; empty when
// it cannot be made.
wxString GetSystemTempDirectory();
