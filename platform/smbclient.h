// Files on SMB shares, in place of the Windows network connections (WNetAddConnection2W and
// UNC paths): this kernel mounts no CIFS, so the layer talks to the server through libsmbclient
// (Debian libsmbclient) inside the process, and no password ever reaches a command line, a
// credentials file or a log.
//
// A share is named "//server/share" or "\\server\share"; files below it continue the path
// with either separator. A client signs on with the logon it was made with and nothing else:
// never anonymously, never as a guest, never with the machine's Kerberos tickets. A user name
// "DOMAIN\user" signs on in that domain.
//
// Failures return false (or a null file) with a Windows code as the last error
// (platform/errors.h): a refused logon ERROR_LOGON_FAILURE, an unknown share ERROR_BAD_NET_NAME,
// a server that cannot be reached ERROR_BAD_NETPATH, the rest through errorFromErrno. Every
// call asks fault injection (platform/faults.h) under "WNetAddConnection2W" (connect) or
// "SmbFileOperation" (the rest) first.
//
// Threads: one client per thread at a time (libsmbclient contexts are not shared); clients on
// different threads are independent. Nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_EXTENDED_ERROR = 1208;
inline constexpr DWORD ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
inline constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;

struct SmbLogon {
    std::string user;  // "user" or "DOMAIN\user"; never empty for a connection
    std::string password;
};

// The parts of a share path: server, share and the rest below the share ("" or "a/b", with
// "/" separators). False for anything that does not name a server and a share, or that holds
// "." or ".." components.
struct SmbPath {
    std::string server;
    std::string share;
    std::string rest;
};
bool parseSmbPath(const std::string& path, SmbPath* parts);
// Whether `path` is written as a share path (two separators at its start), well formed or not:
// such a path never names a local file.
bool isSmbPath(const std::string& path);

struct SmbEntry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since 1970
};

class SmbFile;

class SmbClient {
public:
    explicit SmbClient(SmbLogon logon);
    ~SmbClient();
    SmbClient(const SmbClient&) = delete;
    SmbClient& operator=(const SmbClient&) = delete;

    // Signs on to the share of `path` and opens its root: 0 or the Windows code.
    DWORD connect(const std::string& path);

    bool stat(const std::string& path, SmbEntry* entry);
    // The entries of a folder, without "." and "..".
    bool list(const std::string& folder, std::vector<SmbEntry>* entries);
    bool createFolder(const std::string& path);
    bool removeFolder(const std::string& path);
    bool removeFile(const std::string& path);
    // Without `replace` an existing `to` fails with ERROR_ALREADY_EXISTS and stays; with it an
    // existing file `to` is replaced.
    bool rename(const std::string& from, const std::string& to, bool replace = false);
    // Bytes free for this logon on the share of `path`.
    bool freeSpace(const std::string& path, std::uint64_t* available);
    // Access and modification times, seconds since 1970.
    bool setTimes(const std::string& path, std::int64_t accessed, std::int64_t modified);

    std::unique_ptr<SmbFile> openForRead(const std::string& path);
    // A new file; an existing one fails with ERROR_FILE_EXISTS.
    std::unique_ptr<SmbFile> createNew(const std::string& path);

private:
    friend class SmbFile;
    struct Context;
    std::unique_ptr<Context> m_context;
};

// An open file of a client; it must not outlive the client.
class SmbFile {
public:
    ~SmbFile();
    SmbFile(const SmbFile&) = delete;
    SmbFile& operator=(const SmbFile&) = delete;

    // Bytes read, 0 at the end, -1 on failure.
    long long read(void* buffer, std::size_t size);
    // Writes all of `size` bytes.
    bool write(const void* buffer, std::size_t size);
    // Back to an empty file, written from its start again.
    bool restart();
    // Closes the file and reports a failed close (the last data may not have been stored).
    bool close();

private:
    friend class SmbClient;
    SmbFile(SmbClient::Context* context, void* file) : m_context(context), m_file(file) {}
    SmbClient::Context* m_context;
    void* m_file;
};

// The port shares are reached on; 0 (the default) is the SMB port. Tests point it at their own
// server.
void setSmbPortForTesting(std::uint16_t port);

}  // namespace platform
