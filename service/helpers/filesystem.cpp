/*
 * Turns toolkit path strings into the byte names the platform layer takes, and builds folder
 * creation, size totals, name searches, file replacement and tree removal on top of it. Paths go
 * out through PathBytes, and names found on disk come back through PathFromBytes. SystemWrapper
 * hands its larger jobs to helpers such as LongMkDir and GetDirectorySize, and turns LongMkDir's
 * error code into an exception. RenameFile rests on FileMoveAside, whose constructor, Commit and
 * destructor share m_aside: it is filled once an old file has been moved away and cleared once
 * Commit has deleted it.
 */
#include "service/helpers/filesystem.h"

#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <boost/regex.hpp>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/wide.h"
#include "service/helpers/privileges.h"
#include "service/results/pelkexception.h"

std::string PathBytes(const wxString& path) {
    std::string bytes;
    if (!platform::appendWideAsName(std::wstring_view(path.wc_str(), path.length()), bytes)) {
        // Assigning, not appending, drops anything the failed conversion may have left in `bytes`.
        bytes = path.utf8_string();
    }
    return bytes;
}

wxString PathFromBytes(std::string_view bytes) {
    // FromUTF8 gives an empty string for invalid UTF-8, so a name that is not text has to take the
    // nameToWide route below.
    if (platform::nameIsText(bytes)) {
        return wxString::FromUTF8(bytes.data(), bytes.size());
    }
    const std::wstring wide = platform::nameToWide(bytes);
    return wxString(wide.data(), wide.size());
}

namespace {

constexpr std::uint32_t kErrorBadPathname = 161;

std::string Utf8(const wxString& text) {
    return PathBytes(text);
}

bool IsFolder(const std::string& path) {
    const platform::DWORD attributes = platform::GetFileAttributesA(path);
    return attributes != platform::INVALID_FILE_ATTRIBUTES &&
           (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// True when something that is not a folder (a file, or a link, dangling or not) is at `path`.
bool HasNonFolderEntry(const std::string& path) {
    std::int64_t size = 0;
    return platform::getFileSizeA(path, &size, false) == TRUE;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can be joined with "/"
// and a new name in each case.
wxString FolderOf(const wxString& path) {
    const auto slash = path.find_last_of('/');
    if (slash == wxString::npos)
        return ".";
    return slash == 0 ? wxString("/") : path.substr(0, slash);
}

// Writes 16 random bytes as lower-case hex with a dash before bytes 4, 6, 8 and 10, which makes
// groups of 8-4-4-4-12 digits, 38 characters with the braces.
wxString UniqueName() {
    wxMemoryBuffer bytes;
    if (GenerateRandomBytes(0, 16, bytes) != EC_SUCCESS)
        throw PelkException("Unable to draw a unique name");
    wxString text;
    const auto* data = static_cast<const unsigned char*>(bytes.GetData());
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += "-";
        text += wxString::Format("%02x", data[i]);
    }
    return "{" + text + "}";
}

// Adds up file sizes during a wxDir walk. A file that cannot be measured is noted by name and the
// walk goes on, so one bad entry does not lose the total.
class SumSize : public wxDirTraverser {
public:
    std::uint64_t total = 0;
    wxArrayString unreadable;

    wxDirTraverseResult OnFile(const wxString& name) override {
        std::int64_t size = 0;
        // A size of -1 counts as unreadable too: cast to unsigned and added, it would take one off
        // the total.
        if (platform::getFileSizeA(Utf8(name), &size, false) && size != -1)
            total += static_cast<std::uint64_t>(size);
        else
            unreadable.Add(name);
        return wxDIR_CONTINUE;
    }
    // Continuing makes the walk descend into the folder; the folder itself adds nothing to the
    // total.
    wxDirTraverseResult OnDir(const wxString&) override { return wxDIR_CONTINUE; }
};

// Without wxDIR_NO_FOLLOW, a link to a folder above would lead the walk back into itself.
constexpr int kTraverseAll = wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN | wxDIR_NO_FOLLOW;

}  // namespace

void AddLongPathPrefix(wxString&) {}

wxString RemoveLongPathPrefix(const wxString& path) {
    return path;
}

// Tries the whole path in one call first and goes level by level from the top only when that
// fails. Folders made before a failing level stay in place.
std::uint32_t LongMkDir(wxString& path) {
    // The closing slash makes the last folder end at a separator as well: "/a/b/" is cut into "/a"
    // and then "/a/b" by the loop below.
    if (!path.EndsWith("/"))
        path += "/";
    const std::string text = Utf8(path);
    // A failed call that leaves ERROR_SUCCESS as the last error counts as success, here and in the
    // loop.
    if (platform::CreateDirectoryA(text) || platform::GetLastError() == platform::ERROR_SUCCESS) {
        return platform::ERROR_SUCCESS;
    }
    if (platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
        // An existing file of that name is no folder: reporting success would let the caller
        // write into a folder that is not there.
        return IsFolder(text) ? platform::ERROR_SUCCESS : platform::ERROR_ALREADY_EXISTS;
    }
    // Starting at 1 skips the root slash, which would otherwise give an empty first level.
    std::size_t separator = text.find('/', 1);
    if (separator == std::string::npos)
        return kErrorBadPathname;
    for (; separator != std::string::npos; separator = text.find('/', separator + 1)) {
        const std::string level = text.substr(0, separator);
        if (!platform::CreateDirectoryA(level)) {
            // Read before IsFolder, whose own platform call may change the last error.
            const platform::DWORD error = platform::GetLastError();
            if (error == platform::ERROR_ALREADY_EXISTS && !IsFolder(level))
                return platform::ERROR_ALREADY_EXISTS;
            if (error != platform::ERROR_ALREADY_EXISTS && error != platform::ERROR_SUCCESS)
                return error;
        }
    }
    return platform::ERROR_SUCCESS;
}

// Each return of -1 leaves `unreadable` as the caller had it; on success its old content is
// replaced, not extended.
std::int64_t GetDirectorySize(const wxString& path, wxArrayString* unreadable) {
    if (!IsFolder(Utf8(path)))
        return -1;
    // Mutes the toolkit's own log messages until the return, since failure is reported by the
    // result.
    wxLogNull quiet;
    wxDir dir(path);
    if (!dir.IsOpened())
        return -1;
    SumSize sum;
    if (dir.Traverse(sum, wxEmptyString, kTraverseAll) == static_cast<size_t>(-1))
        return -1;
    if (unreadable != nullptr)
        *unreadable = sum.unreadable;
    return static_cast<std::int64_t>(sum.total);
}

FileMoveAside::FileMoveAside(const wxString& path) : m_path(path) {
    const std::string text = Utf8(path);
    // With no file to protect, m_aside stays empty, and then neither Commit nor the destructor
    // touches `path`.
    if (!HasNonFolderEntry(text))
        return;
    // Staying in the same folder keeps the move a plain rename on one file system.
    const wxString aside = FolderOf(path) + "/" + UniqueName();
    m_attributes = platform::GetFileAttributesA(text);
    if (m_attributes == platform::INVALID_FILE_ATTRIBUTES)
        throw PelkSysErrorException("Failed to get file attributes for %s", path);
    if (!platform::SetFileAttributesA(text, 0x80))
        throw PelkSysErrorException("Unable to set file attributes on %s", path);
    if (!platform::MoveFileA(text, Utf8(aside))) {
        // Built before the attributes are put back, because that call may replace the last error
        // the exception reports.
        const PelkSysErrorException failure("Unable to move file from %s to %s", path, aside);
        platform::SetFileAttributesA(text, m_attributes);
        throw failure;
    }
    m_aside = aside;
}

void FileMoveAside::Commit() {
    if (m_aside.empty() || !HasNonFolderEntry(Utf8(m_aside)))
        return;
    platform::SetFileAttributesA(Utf8(m_aside), 0x80);
    if (!platform::DeleteFileA(Utf8(m_aside)))
        throw PelkSysErrorException("Unable to delete file %s", m_aside);
    // Cleared only after the delete has worked; if it throws, the destructor still puts the old
    // file back.
    m_aside.clear();
}

FileMoveAside::~FileMoveAside() {
    if (m_aside.empty() || !HasNonFolderEntry(Utf8(m_aside)))
        return;
    const std::string path = Utf8(m_path);
    // The result is ignored because there may be nothing at the path. The attributes follow only
    // after a successful move, as the constructor had changed them on the old file.
    platform::DeleteFileA(path);
    if (platform::MoveFileA(Utf8(m_aside), path))
        platform::SetFileAttributesA(path, m_attributes);
}

bool SystemWrapper::FileExists(const wxString& path) {
    return wxFileExists(path);
}

bool SystemWrapper::DirExists(const wxString& path) {
    return wxDirExists(path);
}

// An empty path, a missing file and a folder are all passed over silently.
void SystemWrapper::RemoveFile(const wxString& path) {
    if (path.empty() || !HasNonFolderEntry(Utf8(path)))
        return;
    if (!platform::SetFileAttributesA(Utf8(path), 0x80) &&
        platform::GetLastError() != platform::ERROR_FILE_NOT_FOUND)
        throw PelkSysErrorException("Unable set file attributes in order to delete file %s", path);
    if (!platform::DeleteFileA(Utf8(path)))
        throw PelkSysErrorException("Unable to delete file %s", path);
}

void SystemWrapper::RenameFile(const wxString& source, const wxString& target) {
    // Moves an existing target out of the way first. If the move below throws, unwinding runs the
    // guard's destructor, which brings the target back.
    FileMoveAside guard(target);
    if (!platform::MoveFileA(Utf8(source), Utf8(target)))
        throw PelkSysErrorException("Unable to move file from %s to %s", source, target);
    guard.Commit();
}

std::int64_t SystemWrapper::FileSize(const wxString& path) {
    std::int64_t size = 0;
    if (!platform::getFileSizeA(Utf8(path), &size))
        throw PelkSysErrorException("Unable to get file size for %s", path);
    return size;
}

std::int64_t SystemWrapper::DirectorySize(const wxString& path, wxArrayString* unreadable) {
    return GetDirectorySize(path, unreadable);
}

std::int64_t SystemWrapper::FreeDiskSpace(const wxString& path) {
    std::uint64_t available = 0;
    if (!platform::GetDiskFreeSpaceExA(Utf8(path), &available))
        throw PelkException("Unable to get disk space usage for %s", path);
    return static_cast<std::int64_t>(available);
}

void SystemWrapper::MakeDirectory(const wxString& path) {
    // LongMkDir appends "/" to its argument; the copy keeps the caller's spelling for the message.
    wxString copy = path;
    const std::uint32_t result = LongMkDir(copy);
    if (result != 0)
        throw PelkException("Error creating directory %s, LongMkDir returned %d.", path,
                            static_cast<int>(result));
}

void SystemWrapper::RemoveDirectoryTree(const wxString& path, const DeleteProgress& progress) {
    wxString trimmed = path;
    // The length check keeps "/" itself from becoming empty; "a//" becomes "a".
    while (trimmed.length() > 1 && trimmed.EndsWith("/"))
        trimmed.RemoveLast();
    DeleteDirectoryTree(Utf8(trimmed), progress);
}

std::vector<wxString> SystemWrapper::FindFiles(const wxString& folder, const wxString& pattern) {
    boost::regex matcher;
    try {
        // Matching works on bytes, so "." stands for one byte and a two-byte UTF-8 letter needs
        // two. Compiling before the listing makes an invalid pattern throw even when the folder
        // cannot be read.
        matcher = boost::regex(Utf8(pattern), boost::regex::extended);
    } catch (const boost::regex_error&) {
        throw PelkException("Invalid file name pattern %s", pattern);
    }
    std::vector<platform::FolderEntry> entries;
    std::vector<wxString> found;
    // A folder that cannot be listed gives an empty result, not an exception.
    if (!platform::listFolder(Utf8(folder), &entries))
        return found;
    const wxString prefix = folder.EndsWith("/") ? folder : folder + "/";
    for (const auto& entry : entries)
        if (!entry.isFolder && boost::regex_match(entry.name, matcher))
            found.push_back(prefix + PathFromBytes(entry.name));
    return found;
}

std::size_t SystemWrapper::TraverseDirectory(const wxString& folder, wxDirTraverser& traverser) {
    wxLogNull quiet;
    wxDir dir(folder);
    if (!dir.IsOpened())
        return 0;
    const size_t visited = dir.Traverse(traverser, wxEmptyString, kTraverseAll);
    // A failed walk gives 0, the same as an empty folder, so callers cannot tell the two apart.
    return visited == static_cast<size_t>(-1) ? 0 : visited;
}

wxString SystemWrapper::FormatLocalNow(const wxString& format) {
    return wxDateTime::Now().Format(format);
}
