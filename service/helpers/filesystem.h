// Paths and the file-system facade of the local backup and the system-state restore.
//
// Paths are plain POSIX paths: there is no long-path prefix, so AddLongPathPrefix and
// RemoveLongPathPrefix leave every path as it is, and a network path is one that begins with
// "//". Folder separators are "/".
//
// SystemWrapper's operations throw PelkSysErrorException (with the Windows error) or
// PelkException; the free functions report by their results. FileMoveAside keeps a file safe
// while it is replaced: until Commit, leaving the scope puts the old file back. Any thread;
// a FileMoveAside belongs to one scope.
#pragma once

#include <wx/arrstr.h>
#include <wx/dir.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/helpers/directorytree.h"

// A path's bytes on the file system: a name that is not UTF-8 is held as text with its bytes
// escaped (platform/wide.h), and its bytes come back here. A path no name can have (a surrogate)
// gives its UTF-8 as far as the toolkit makes one.
std::string PathBytes(const wxString& path);
// The text of a path the file system or a command line gives as bytes: never empty for a
// name that is not UTF-8.
wxString PathFromBytes(std::string_view bytes);

void AddLongPathPrefix(wxString& path);
wxString RemoveLongPathPrefix(const wxString& path);

// Creates the folder and every missing folder above it; afterwards `path` ends with "/".
// Returns a Windows error code: 0 when the folder exists (also when it existed before),
// ERROR_ALREADY_EXISTS when the name is taken by something that is not a folder,
// ERROR_BAD_PATHNAME for a path without any separator to work along.
std::uint32_t LongMkDir(wxString& path);

// The bytes of every file below the folder (links are counted as links, never followed), or -1
// when the folder is missing or cannot be walked. Files whose size cannot be read go to
// `unreadable` (when given).
std::int64_t GetDirectorySize(const wxString& path, wxArrayString* unreadable = nullptr);

class FileMoveAside {
public:
    // Moves an existing file at `path` aside (same folder, a new unique name), with its
    // attributes saved. Throws PelkSysErrorException when that fails; nothing is moved then.
    explicit FileMoveAside(const wxString& path);
    FileMoveAside(const FileMoveAside&) = delete;
    FileMoveAside& operator=(const FileMoveAside&) = delete;
    // Unless committed, puts the old file back in place of whatever is at the path now.
    ~FileMoveAside();

    // Deletes the old file: the replacement stays. Throws PelkSysErrorException.
    void Commit();

    const wxString& AsidePath() const { return m_aside; }

private:
    wxString m_path;
    std::uint32_t m_attributes = 0xFFFFFFFF;
    wxString m_aside;
};

class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    virtual bool FileExists(const wxString& path) = 0;
    virtual bool DirExists(const wxString& path) = 0;
    virtual void RemoveFile(const wxString& path) = 0;
    virtual void RenameFile(const wxString& source, const wxString& target) = 0;
    virtual std::int64_t FileSize(const wxString& path) = 0;
    virtual std::int64_t DirectorySize(const wxString& path, wxArrayString* unreadable) = 0;
    virtual std::int64_t FreeDiskSpace(const wxString& path) = 0;
    virtual void MakeDirectory(const wxString& path) = 0;
    virtual void RemoveDirectoryTree(const wxString& path, const DeleteProgress& progress) = 0;
    // Full paths of the files directly in `folder` whose whole name matches `pattern`, a POSIX
    // extended regular expression; an invalid pattern throws PelkException.
    virtual std::vector<wxString> FindFiles(const wxString& folder, const wxString& pattern) = 0;
    // Files, folders and hidden entries, links not followed; the entries visited.
    virtual std::size_t TraverseDirectory(const wxString& folder, wxDirTraverser& traverser) = 0;
};

class IClock {
public:
    virtual ~IClock() = default;
    virtual wxString FormatLocalNow(const wxString& format) = 0;
};

class ISystemWrapper : public IFileSystem, public IClock {};

class SystemWrapper : public ISystemWrapper {
public:
    bool FileExists(const wxString& path) override;
    bool DirExists(const wxString& path) override;
    void RemoveFile(const wxString& path) override;
    void RenameFile(const wxString& source, const wxString& target) override;
    std::int64_t FileSize(const wxString& path) override;
    std::int64_t DirectorySize(const wxString& path, wxArrayString* unreadable) override;
    std::int64_t FreeDiskSpace(const wxString& path) override;
    void MakeDirectory(const wxString& path) override;
    void RemoveDirectoryTree(const wxString& path, const DeleteProgress& progress) override;
    std::vector<wxString> FindFiles(const wxString& folder, const wxString& pattern) override;
    std::size_t TraverseDirectory(const wxString& folder, wxDirTraverser& traverser) override;
    wxString FormatLocalNow(const wxString& format) override;
};
