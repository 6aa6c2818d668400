// Files, pipes and character devices as Windows file handles: CreateFileW, ReadFile, WriteFile,
// SetFilePointerEx, GetFileSizeEx, SetEndOfFile, FlushFileBuffers, GetFileType, GetTempPathW,
// GetConsoleScreenBufferInfo, and the one-step creation of temporary files.
//
// A file handle owns its descriptor (an OverlappedHandle, platform/iocp.h); CloseHandle closes
// it, and for FILE_FLAG_DELETE_ON_CLOSE first removes the name it was opened under (when that
// name still leads to the same file). Access rights are checked by the calls as Windows checks
// them; share modes are accepted and not enforced (Linux has none).
//
// Handles opened with FILE_FLAG_OVERLAPPED take an OVERLAPPED in ReadFile and WriteFile and may
// be associated with a completion port. Regular files use the OVERLAPPED's offset and are always
// ready, so their operations complete at once (a packet follows unless skip-on-success is set);
// reading at or past the end fails at once with ERROR_HANDLE_EOF. Pipes wait on the port.
//
// Handles opened without it block the calling thread. Blocking reads and writes on pipes and
// character devices wait in poll on the descriptor together with a wake-up descriptor, so that
// CancelIoEx from another thread ends them with ERROR_OPERATION_ABORTED. A pipe whose other end
// is gone gives ERROR_BROKEN_PIPE (109) to a read; a regular file at its end gives TRUE with 0.
//
// Every call asks fault injection (platform/faults.h) under its Windows name first; the
// temporary-file creation answers to "GetTempFileNameW". Thread safety: any thread; a handle must
// not be closed while another thread still uses it. Nothing throws (std::bad_alloc aside).
#pragma once

#include <initializer_list>
#include <string>

#include "platform/findfile.h"  // FILETIME
#include "platform/iocp.h"
#include "platform/types.h"

namespace platform {

// Access rights.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags and attributes; CreateFileW refuses any other bit with ERROR_NOT_SUPPORTED.
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;  // lets directories open
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;  // regular files, directories, block devices
inline constexpr DWORD FILE_TYPE_CHAR = 2;  // character devices (terminals, /dev/null)
inline constexpr DWORD FILE_TYPE_PIPE = 3;  // pipes and sockets

inline constexpr DWORD MAX_PATH = 260;

// The path is converted to UTF-8 (ERROR_INVALID_NAME when it cannot be). Results as on Windows:
// success sets the last error to 0, or to ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS
// found the file; CREATE_NEW on an existing name fails with ERROR_FILE_EXISTS; a missing file
// gives ERROR_FILE_NOT_FOUND and a missing folder on the way ERROR_PATH_NOT_FOUND; a directory
// gives ERROR_ACCESS_DENIED unless FILE_FLAG_BACKUP_SEMANTICS is set; TRUNCATE_EXISTING needs
// write access (ERROR_INVALID_PARAMETER). An access of FILE_APPEND_DATA without write rights makes
// every write land at the end of the file. New files get mode 0666 less the umask. Security
// attributes and a template are not supported (ERROR_NOT_SUPPORTED when given).
HANDLE CreateFileW(const wchar_t* fileName, DWORD desiredAccess, DWORD shareMode,
                   const void* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Blocking handles: `bytesRead` given; `overlapped` null, or for a disk file the offset of a
// positioned read that leaves the file pointer where it was (Windows moves it; nothing here
// relies on that), which fails at or past the end with ERROR_HANDLE_EOF. Overlapped handles:
// `overlapped` is required; TRUE when the read completed at once (*bytesRead set when given),
// FALSE with ERROR_IO_PENDING when it will complete through the port. ERROR_ACCESS_DENIED
// without read rights.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
              OVERLAPPED* overlapped);

// As ReadFile. A blocking write to a disk file or a non-blocking pipe writes everything unless an
// error (or, for pipes, a cancel) stops it; what was written by then is in *bytesWritten. A
// write to a pipe without a reader fails with ERROR_BROKEN_PIPE and never raises SIGPIPE.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped);

// newFilePointer may be null. A position before the start fails with ERROR_NEGATIVE_SEEK.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                      DWORD moveMethod);

// ERROR_INVALID_FUNCTION for pipes.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize);

// Cuts or extends the file at the current file pointer; needs write access.
BOOL SetEndOfFile(HANDLE file);

// fsync for disk files; nothing to do for pipes and devices. Needs write access.
BOOL FlushFileBuffers(HANDLE file);

// "SetFileTime": sets the last-access and last-write times of the handle's file (a null time
// is left as it is), exactly to the 100 ns. Linux keeps no settable creation time: a creation
// time is accepted and not applied. Needs the file's owner or CAP_FOWNER, as futimens does.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);

// FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE for a handle that has no descriptor; works on
// every descriptor-backed handle (sockets are pipes).
DWORD GetFileType(HANDLE file);

// The temporary folder with a trailing '/': $TMPDIR when it is an absolute path, else /tmp.
// Returns its length without the terminating zero, or, when the buffer is too small, the size
// needed including it (nothing written).
DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer);

// Creates a new, empty file `directory`/`prefix`XXXXXXXX.tmp (eight random hexadecimal digits)
// in one step, with O_EXCL and mode 0600, and returns it open for reading and writing. An
// existing name (file, link or anything else) is never opened: another name is tried. This is
// the safe form of GetTempFileNameW followed by an open of the name. `flags` may hold
// FILE_FLAG_DELETE_ON_CLOSE and FILE_FLAG_OVERLAPPED. An empty directory means the working
// folder. On success *path (when given) receives the file's path. INVALID_HANDLE_VALUE with the
// last error on failure: ERROR_PATH_NOT_FOUND when the directory does not exist.
HANDLE createTemporaryFile(const wchar_t* directory, const wchar_t* prefix, DWORD flags,
                           std::wstring* path);

// Tests only: the next names createTemporaryFile tries use these numbers, in order, before it
// returns to random ones.
void queueTemporaryFileNumbers(std::initializer_list<DWORD> numbers);

// Opens the file at `path` (UTF-8) for appending, as a log file is: a new file is readable and
// writable by its owner only (whatever the umask), a symbolic link is never followed, and
// anything but a regular file (a folder, a device, a FIFO with or without a reader, which is
// not waited for) fails with ERROR_ACCESS_DENIED. The handle blocks and has FILE_APPEND_DATA
// access alone, so every WriteFile lands whole at the end. Other failures carry the error of
// the system's call (a missing folder gives ERROR_FILE_NOT_FOUND). Answers to "CreateFileW".
HANDLE openAppendOnlyFile(const std::string& path);

// Creates the regular file `path` (UTF-8) with `mode` less the umask when the name is free, and
// leaves an existing regular file as it is; nothing is opened through a symbolic link as the last
// component (ERROR_CANT_RESOLVE_FILENAME). Anything but a regular file fails with
// ERROR_ACCESS_DENIED. Answers to "CreateFileW".
BOOL createFileIfMissing(const std::string& path, unsigned mode);

// Opens the file at `path` (UTF-8) to write it from the start, as a command's output file: a
// missing file is made with `mode` less the umask, an existing one is cut to empty. A symbolic
// link as the last component is never followed (ERROR_CANT_RESOLVE_FILENAME) and anything but a
// regular file (a FIFO is not waited for) fails with ERROR_ACCESS_DENIED, before anything is
// cut. The handle blocks and has write access. Answers to "CreateFileW".
HANDLE openOutputFile(const std::string& path, unsigned mode);

// Makes a handle of a descriptor the caller had (a pipe end, a standard stream), with the access
// its open mode gives. The handle owns the descriptor from then on; on failure (null with the
// last error) it has been closed. `flags` may be FILE_FLAG_OVERLAPPED, which puts the
// descriptor in non-blocking mode. Blocking handles leave the descriptor's mode alone: it may
// be shared with other processes.
HANDLE adoptFileDescriptor(int fd, DWORD flags);

// Opens a file to read it for a backup: read access only, never through a symbolic link as the
// last component (a link gives ERROR_CANT_RESOLVE_FILENAME) and only a regular file (anything
// else, a FIFO included, which is not waited for, gives ERROR_ACCESS_DENIED), so that a link
// planted among the selected files never makes a root-run backup read its target. The handle
// blocks (its descriptor keeps the open's O_NONBLOCK, which a regular file ignores; a read that
// meets it all the same takes it off). Other failures as CreateFileW's. Answers to
// "CreateFileW". With `attributes`, the open file's own attribute data (as
// GetFileAttributesExW's) is written there on success. The read leaves the file's access time
// alone where the caller may ask that (its owner, root).
HANDLE openFileForBackup(const wchar_t* fileName, WIN32_FILE_ATTRIBUTE_DATA* attributes = nullptr);

struct COORD {
    SHORT X;
    SHORT Y;
};

struct SMALL_RECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};

// The terminal's size as the buffer and window size (a terminal that reports no size counts as
// 80 x 25). ERROR_INVALID_HANDLE for a handle that is not a terminal (as for NUL on Windows).
BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);

}  // namespace platform
