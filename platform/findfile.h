// Directory listing and file information under their Windows names: FindFirstFileW,
// FindNextFileW and FindClose, GetFileAttributesExW.
//
// Attribute words are synthesised from the mode and are never 0 (0 means "no information" to
// the callers): FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_READONLY when nobody may
// write, FILE_ATTRIBUTE_HIDDEN for a name beginning with ".", FILE_ATTRIBUTE_REPARSE_POINT for
// a symbolic link (never followed), FILE_ATTRIBUTE_DEVICE for a pipe, socket or device node,
// FILE_ATTRIBUTE_NORMAL when none of these applies. The
// creation time is the file's birth time where the file system records one (statx btime),
// else 0: callers treat a zero creation time as unknown.
//
// Each call asks fault injection (platform/faults.h) under its Windows name first. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/directory.h"
#include "platform/targetfolder.h"
#include "platform/types.h"

namespace platform {

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
// 1970-01-01 00:00 UTC as a FILETIME (100 ns units since 1601).
inline constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ULL;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    wchar_t cFileName[260];
    wchar_t cAlternateFileName[14];
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

// `fileName` is a folder followed by "/" and a name pattern ("*" and "?" as wildcards) in the
// last component. "." and ".." are never returned. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND when the folder is missing,
// the mapped errno otherwise. Entries whose information cannot be read are skipped.
HANDLE FindFirstFileW(const wchar_t* fileName, WIN32_FIND_DATAW* findData);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData);
BOOL FindClose(HANDLE findFile);

// Lists the folder `path` (UTF-8) for a walk of many folders: the folder is opened once, without
// following a link in its last component, its entries read in large batches and each one's
// information read relative to the open folder, as FindFirstFileW gives it. `visit` gets every
// entry but "." and ".." whose information can be read (its name in UTF-8) and returns false to
// stop. False with the last error set when the folder cannot be opened or read (fault injection
// under "FindFirstFileW").
bool listFolder(
    const std::string& path,
    const std::function<bool(std::string_view name, const WIN32_FILE_ATTRIBUTE_DATA& data)>& visit);

// A folder a walk starts from, held open so that everything below it is reached through it and
// never by a full path: a link anywhere below it, swapped in at any moment (a user's folder
// replaced by a link to /etc while a root-run walk goes on), is refused, never followed. The
// folder's own path resolves as named (the user chose it, links above it included); only a link
// as its last component is refused, as listFolder refuses one. Paths below are plain names
// joined by "/" ("" is the folder itself); each is opened by openat2 without following any link
// (magic links included) and without leaving the folder, or, where the kernel lacks openat2, one
// component at a time without following a link. A link met below gives
// ERROR_CANT_RESOLVE_FILENAME. One descriptor per object; any thread; objects may be moved.
class WalkRoot {
public:
    WalkRoot() = default;
    ~WalkRoot();
    WalkRoot(WalkRoot&& other) noexcept;
    WalkRoot& operator=(WalkRoot&& other) noexcept;
    WalkRoot(const WalkRoot&) = delete;
    WalkRoot& operator=(const WalkRoot&) = delete;

    // Opens the folder `path` (UTF-8); invalid with the last error set when it cannot.
    static WalkRoot open(const std::string& path);

    bool valid() const { return m_fd >= 0; }

    // listFolder of the folder `below` this one (fault injection under "FindFirstFileW"). With
    // `onlyReadable` an entry other than a folder that the calling thread's file-system identity
    // may not read is left out: the kernel's own check (modes, ACLs), the entry itself, never a
    // link's target.
    bool list(std::string_view below,
              const std::function<bool(std::string_view name,
                                       const WIN32_FILE_ATTRIBUTE_DATA& data)>& visit,
              bool onlyReadable = false) const;

    // The first `count` entries by name (byte order) of the folder `below` this one that its
    // listing does not call a folder, link or special file, as `list` gives them, in that order:
    // every name is read, but only these are looked at. An entry whose type the listing leaves
    // open is among them (the caller tells it by its attributes).
    bool listFirstFiles(
        std::string_view below, std::size_t count,
        const std::function<bool(std::string_view name, const WIN32_FILE_ATTRIBUTE_DATA& data)>&
            visit) const;

    // Whether the calling thread's file-system identity may read the file `below` this one, as
    // `list` decides for its entries.
    bool mayRead(std::string_view below) const;

    // openFileForBackup of the file `below` this one (platform/file.h; defined beside it).
    HANDLE openFileForBackup(std::string_view below,
                             WIN32_FILE_ATTRIBUTE_DATA* attributes = nullptr) const;

    // openFileForCopy of the file `below` this one (platform/targetfolder.h).
    int openFileForCopy(std::string_view below, TargetFolder::Facts* facts) const;

    // For the platform layer: a descriptor of `below` opened with the open(2) `flags`
    // (O_NOFOLLOW and O_CLOEXEC added) as described above; -1 with errno set.
    int openBelow(std::string_view below, int flags) const;

private:
    explicit WalkRoot(int fd) : m_fd(fd) {}
    int openBelowOnce(std::string_view below, int flags) const;
    int m_fd = -1;
};

// The one opener of files users own for reading them (a backup, a local copy, a recovery):
// each file below one of the folders walks start from (those `isRoot` names; absolute UTF-8
// paths) is opened through the nearest such folder strictly above it, as WalkRoot opens it, so
// a link swapped in anywhere below that folder is refused, never followed; a file below none,
// or without `isRoot`, is opened by its path, its last link not followed. Either way read only,
// a FIFO or a device refused (ERROR_ACCESS_DENIED) without waiting or reading, and the handle or
// descriptor blocks. The last root opened stays open, as a walk's top does, so the files of one
// folder cost one open each; a file missing through it is looked for again through the
// root's name (it may have been replaced). One thread per object.
class UserFileOpener {
public:
    UserFileOpener();
    explicit UserFileOpener(std::function<bool(std::string_view folder)> isRoot);
    // A root whose `ownerOf` names a user (one who added it to the selection) is opened, and
    // its files below it, with that user's file-system identity (UserFsIdentity): a file that
    // user may not read is refused (ERROR_ACCESS_DENIED), whatever was put there since the walk.
    // A file that is such a root itself is opened so too.
    UserFileOpener(std::function<bool(std::string_view folder)> isRoot,
                   std::function<std::optional<uid_t>(std::string_view root)> ownerOf);
    ~UserFileOpener();
    UserFileOpener(UserFileOpener&&) noexcept = default;
    UserFileOpener& operator=(UserFileOpener&&) noexcept = default;

    // As openFileForBackup (platform/file.h).
    HANDLE openForBackup(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA* attributes = nullptr);
    // As openFileForCopy (platform/targetfolder.h); -1 with the last error.
    int openForCopy(std::string_view path, TargetFolder::Facts* facts);

private:
    template <class Below, class Whole>
    auto open(std::string_view path, Below below, Whole whole);

    std::function<bool(std::string_view folder)> m_isRoot;
    std::function<std::optional<uid_t>(std::string_view root)> m_ownerOf;
    std::string m_top;
    WalkRoot m_root;
};

// For the platform layer: the information of the open descriptor `fd` as GetFileAttributesExW
// gives it, `baseName` its last name (for the hidden attribute); false with errno set.
bool attributesOfOpenFile(int fd, const char* baseName, WIN32_FILE_ATTRIBUTE_DATA& out);

// The information of one path (a symbolic link itself, not its target).
BOOL GetFileAttributesExW(const wchar_t* fileName, GET_FILEEX_INFO_LEVELS level,
                          void* fileInformation);

// Whether `uid` (with its groups) may write into the folder `path` (the link itself, never
// followed) by its owner, group and other modes. Root may write everywhere.
bool userMayWriteInto(uid_t uid, const std::string& path);

// Whether `uid` (with its groups) may reach and read `path` by the modes: search on every
// folder above it, read on it (and search on it when it is a folder). No link is followed,
// neither on the way nor at the end. Root may read everything.
bool userMayReadPath(uid_t uid, const std::string& path);

// The owner of `path` (links not followed); false when it cannot be looked up.
bool pathOwner(const std::string& path, uid_t& owner);

// The home folder of `uid` from the password database; false when it has none.
bool userHome(uid_t uid, std::string& home);

// Reads a small file whole (at most `limit` bytes); false with the last error on failure.
bool readSmallFile(const std::string& path, std::string& out, std::size_t limit = 1 << 20);

// Writes `bytes` to `path` through a new file beside it that replaces it whole (never a
// half-written file under the name; a link at `path` is replaced, not followed). The folder is
// created when missing. False with the last error on failure.
bool writeFileReplacing(const std::string& path, const std::string& bytes, mode_t mode);

// The same, written piece by piece for content too large to hold whole: the bytes go to a new
// file beside `path` that commit() puts in its place; without a commit the new file is removed.
// Each call answers false, with the last error, once anything failed.
class ReplacingFile {
public:
    ReplacingFile(std::string path, mode_t mode);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    bool write(std::string_view bytes);
    bool commit();

private:
    bool flush();
    void fail(int error);

    std::string m_path;
    std::string m_temporary;
    std::string m_buffer;
    int m_fd = -1;
    bool m_ok = false;
};

// Removes the name `path` (a link itself, never its target); false with the last error.
bool deleteFileNoFollow(const std::string& path);

}  // namespace platform
