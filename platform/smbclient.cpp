#include "platform/smbclient.h"

#include <errno.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/sharedlibrary.h"

namespace platform {

namespace {

// Read once, in the SmbClient constructor, so a change reaches clients made afterwards and not
// those that exist. 0 means setPort is not called and the library keeps its own default.
std::atomic<std::uint16_t> g_port{0};

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Empty parts are dropped, so doubled, leading and trailing separators do not count:
// "//nas/backup//dir/" gives "nas", "backup", "dir".
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (isSeparator(c)) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The last part has no separator after it to push it, so it is added here.
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// Bytes that end or steer a URL are written as %XX; everything else goes as it is (UTF-8).
std::string urlEncoded(const std::string& component) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, pass the test below 0x21 and index outside the hex table.
    for (unsigned char c : component) {
        if (c < 0x21 || c == '%' || c == '?' || c == '#' || c == ';' || c == '@' || c == ':' ||
            c == 0x7f) {
            // The high four bits give the first digit and the low four the second: a space (0x20)
            // becomes %20 and '%' (0x25) becomes %25, so "a b%.bin" is sent as "a%20b%25.bin".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The mapping for operations on files and folders. connect() handles several errno values itself
// first, because there a refused access means a refused logon, and createNew() has its own code
// for a name in use.
DWORD smbError(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ETIMEDOUT:
            return ERROR_BAD_NETPATH;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        default:
            return errorFromErrno(err);
    }
}

// Returns false whatever the code, so that a bool method can set the last error and leave in one
// statement. Callers pass errno straight after the failed library call, before anything else can
// change it.
bool smbFail(int err) {
    SetLastError(smbError(err));
    return false;
}

// Set as the log callback of each context, so that the library's messages are dropped: debug level
// 0 by itself still lets the most severe ones through.
void quietLog(void*, int, const char*) {}

// libsmbclient and the many Samba libraries under it are loaded on the first share client, not
// at start-up: mapped and relocated, they cost every service run about 12 MiB of resident
// memory, and most runs never reach a share. The calls this file makes, resolved once.
#define BRELLOC_SMBCLIENT_CALLS(X)    \
    X(free_context)                   \
    X(getFunctionClose)               \
    X(getFunctionClosedir)            \
    X(getFunctionFtruncate)           \
    X(getFunctionLseek)               \
    X(getFunctionMkdir)               \
    X(getFunctionOpen)                \
    X(getFunctionOpendir)             \
    X(getFunctionRead)                \
    X(getFunctionReaddirPlus)         \
    X(getFunctionRename)              \
    X(getFunctionRmdir)               \
    X(getFunctionStat)                \
    X(getFunctionStatVFS)             \
    X(getFunctionUnlink)              \
    X(getFunctionUtimes)              \
    X(getFunctionWrite)               \
    X(getOptionUserData)              \
    X(init_context)                   \
    X(new_context)                    \
    X(setDebug)                       \
    X(setFunctionAuthDataWithContext) \
    X(setLogCallback)                 \
    X(setOptionFallbackAfterKerberos) \
    X(setOptionNoAutoAnonymousLogin)  \
    X(setOptionUseCCache)             \
    X(setOptionUseKerberos)           \
    X(setOptionUserData)              \
    X(setPort)

// One pointer for each name in the list above, typed by decltype from the library's own header.
// decltype does not evaluate its operand, so this makes no link-time reference to the library. A
// call added to the list gets both its field and its binding.
struct SmbLibrary {
#define BRELLOC_SMBCLIENT_FIELD(name) decltype(&::smbc_##name) name = nullptr;
    BRELLOC_SMBCLIENT_CALLS(BRELLOC_SMBCLIENT_FIELD)
#undef BRELLOC_SMBCLIENT_FIELD
};

// Null when the library cannot be loaded or lacks a call. Loaded once and never unloaded:
// contexts and their callbacks may outlive any one client.
const SmbLibrary* loadSmbLibrary() {
    return loadCallTable<SmbLibrary>("libsmbclient.so.0",
                                     [](SharedLibrary* handle, SmbLibrary& lib) {
                                         bool whole = true;
// The binding stands left of && so that it runs for every name, even after an earlier one has
// failed; a single miss still makes the whole table unusable.
#define BRELLOC_SMBCLIENT_BIND(name) \
    whole = bindSharedLibraryCall(handle, lib.name, "smbc_" #name) && whole;
                                         BRELLOC_SMBCLIENT_CALLS(BRELLOC_SMBCLIENT_BIND)
#undef BRELLOC_SMBCLIENT_BIND
                                         return whole;
                                     });
}
#undef BRELLOC_SMBCLIENT_CALLS

// The loaded library; only where a made context shows that it loaded.
const SmbLibrary& smb() {
    return *loadSmbLibrary();
}

// Making and freeing contexts loads the library's global configuration and logging state, which
// has no lock of its own; calls on a made context touch only that context.
std::mutex& contextsLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// Looks at the first two characters and nothing more: "//nas" passes here although parseSmbPath
// refuses it for want of a share. The two separators may be of different kinds.
bool isSmbPath(const std::string& path) {
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// Fills `parts` after all checks have passed; on false it is left as it was.
// "\\nas\backup\a\b.txt" gives server "nas", share "backup" and rest "a/b.txt".
bool parseSmbPath(const std::string& path, SmbPath* parts) {
    if (!isSmbPath(path)) {
        return false;
    }
    std::vector<std::string> names = components(path);
    if (names.size() < 2) {
        return false;
    }
    // The server and share names are checked as well as the rest. A ".." is refused and not
    // resolved, so a path cannot climb out of its share.
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name.find('\0') != std::string::npos) {
            return false;
        }
    }
    parts->server = names[0];
    parts->share = names[1];
    parts->rest.clear();
    for (std::size_t i = 2; i < names.size(); ++i) {
        // The separator goes before each part but the first, so that `rest` neither starts nor
        // ends with "/".
        parts->rest += (i > 2 ? "/" : "") + names[i];
    }
    return true;
}

// The library context keeps this object's address as its user data, and open files point to it
// too, so it must stay at one place in memory; the client holds it through a unique_ptr for its
// whole life.
struct SmbClient::Context {
    SMBCCTX* ctx = nullptr;
    std::string domain;
    std::string user;
    std::string password;

    // The URL of a share path; empty (with the last error set) when it names no share.
    std::string url(const std::string& path) const {
        SmbPath parts;
        if (!parsePath(path, &parts)) {
            return std::string();
        }
        std::string url = "smb://";
        url += urlEncoded(parts.server);
        url += '/';
        url += urlEncoded(parts.share);
        for (const std::string& name : components(parts.rest)) {
            url += '/';
            url += urlEncoded(name);
        }
        return url;
    }

    // The URL of `path` for a file operation; empty, with the last error, when a fault is
    // injected, the path names no share or the context could not be made.
    std::string begin(const std::string& path) const {
        if (takeInjectedFault("SmbFileOperation")) {
            return std::string();
        }
        if (ctx == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return std::string();
        }
        return url(path);
    }

    static bool parsePath(const std::string& path, SmbPath* parts) {
        if (!parseSmbPath(path, parts)) {
            SetLastError(ERROR_BAD_NETPATH);
            return false;
        }
        return true;
    }

    // Called by the library when it needs credentials. The server and share arguments are ignored:
    // whatever is asked for, the answer is this client's one logon. The texts are copied into
    // buffers that the library provides.
    static void auth(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroupSize,
                     char* user, int userSize, char* password, int passwordSize) {
        auto* self = static_cast<Context*>(smb().getOptionUserData(ctx));
        auto put = [](char* target, int size, const std::string& value) {
            if (size <= 0)
                return;
            // One byte is kept for the closing NUL and longer values are cut: a buffer of 256
            // takes at most 255 bytes of text.
            const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
            ::memcpy(target, value.data(), n);
            target[n] = '\0';
        };
        // Without a domain in the logon, the workgroup the library has already put in the buffer
        // stays.
        if (!self->domain.empty()) {
            put(workgroup, workgroupSize, self->domain);
        }
        put(user, userSize, self->user);
        put(password, passwordSize, self->password);
    }

    ~Context() {
        if (ctx != nullptr) {
            // Freeing touches the same global library state as making, so it takes the same lock.
            // The 1 makes the library close connections and files that are still in use; an
            // SmbFile left open past this point would hold a dead handle.
            std::lock_guard lock(contextsLock());
            smb().free_context(ctx, 1);
        }
        // The password leaves no copy in freed memory.
        ::explicit_bzero(password.data(), password.size());
    }
};

SmbClient::SmbClient(SmbLogon logon) : m_context(std::make_unique<Context>()) {
    Context& c = *m_context;
    const std::size_t slash = logon.user.find('\\');
    if (slash != std::string::npos) {
        c.domain = logon.user.substr(0, slash);
        c.user = logon.user.substr(slash + 1);
    } else {
        c.user = logon.user;
    }
    c.password = std::move(logon.password);
    ::explicit_bzero(logon.password.data(), logon.password.size());
    // Held to the end of the constructor, so that making, setting up and initialising the context,
    // or freeing it after a failure, is one step for other threads.
    std::lock_guard lock(contextsLock());
    if (loadSmbLibrary() == nullptr) {
        return;  // no context: every call fails as when one cannot be made
    }
    c.ctx = smb().new_context();
    if (c.ctx == nullptr) {
        return;
    }
    // Everything from here to setPort is set before init_context, which readies the context for
    // use and needs the auth callback to be in place.
    smb().setDebug(c.ctx, 0);
    smb().setLogCallback(c.ctx, nullptr, quietLog);
    smb().setOptionUserData(c.ctx, &c);
    smb().setFunctionAuthDataWithContext(c.ctx, &Context::auth);
    // Without this the library may try an anonymous logon after the given one is refused, and a
    // wrong password could look like a successful connection.
    smb().setOptionNoAutoAnonymousLogin(c.ctx, 1);
    // With Kerberos, its fallback and the credential cache all off, the user and password from
    // auth() are what the library signs on with.
    smb().setOptionUseKerberos(c.ctx, 0);
    smb().setOptionFallbackAfterKerberos(c.ctx, 0);
    smb().setOptionUseCCache(c.ctx, 0);
    if (const std::uint16_t port = g_port.load(); port != 0) {
        smb().setPort(c.ctx, port);
    }
    // A context that failed to initialise is freed at once and ctx set back to null, so that later
    // calls see no context and the destructor does not free it again.
    if (smb().init_context(c.ctx) == nullptr) {
        smb().free_context(c.ctx, 1);
        c.ctx = nullptr;
    }
}

SmbClient::~SmbClient() = default;

// Returns the code itself, unlike the file operations. Opening the share's root directory is what
// makes the library sign on; the listing is not read and the handle is closed again.
DWORD SmbClient::connect(const std::string& path) {
    DWORD injected = 0;
    if (takeInjectedFault("WNetAddConnection2W", &injected)) {
        return injected;
    }
    Context& c = *m_context;
    if (c.ctx == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (c.user.empty()) {
        // Only named logons: an empty user would be the anonymous one.
        return ERROR_LOGON_FAILURE;
    }
    SmbPath parts;
    if (!Context::parsePath(path, &parts)) {
        return ERROR_BAD_NETPATH;
    }
    const std::string url = "smb://" + urlEncoded(parts.server) + "/" + urlEncoded(parts.share);
    // Cleared so that a value left by an earlier call cannot be taken for the reason of this
    // failure.
    errno = 0;
    SMBCFILE* dir = smb().getFunctionOpendir(c.ctx)(c.ctx, url.c_str());
    if (dir == nullptr) {
        const int err = errno;
        // At the root of a share these values have a narrower meaning than on a file: refused
        // access is a refused logon, and "no such entry" is an unknown share. What is not listed
        // goes through smbError.
        switch (err) {
            case EACCES:
            case EPERM:
                return ERROR_LOGON_FAILURE;
            case ENOENT:
            case ENODEV:
                return ERROR_BAD_NET_NAME;
            case EINVAL:  // the library's answer for a server name that does not resolve
                return ERROR_BAD_NETPATH;
            default:
                return smbError(err);
        }
    }
    smb().getFunctionClosedir(c.ctx)(c.ctx, dir);
    return ERROR_SUCCESS;
}

bool SmbClient::stat(const std::string& path, SmbEntry* entry) {
    const std::string url = m_context->begin(path);
    if (url.empty()) {
        return false;
    }
    struct stat st {};
    if (smb().getFunctionStat(m_context->ctx)(m_context->ctx, url.c_str(), &st) != 0) {
        return smbFail(errno);
    }
    // The name comes from the path as the caller wrote it, not from the server. For a share's own
    // root it is the share name.
    std::vector<std::string> names = components(path);
    entry->name = names.empty() ? std::string() : names.back();
    entry->folder = S_ISDIR(st.st_mode);
    entry->size = static_cast<std::uint64_t>(st.st_size);
    entry->modified = st.st_mtime;
    return true;
}

bool SmbClient::list(const std::string& folder, std::vector<SmbEntry>* entries) {
    const std::string url = m_context->begin(folder);
    SMBCCTX* ctx = m_context->ctx;
    if (url.empty()) {
        return false;
    }
    // ctx was read before the URL check but is used from here on, after begin() has shown that it
    // is not null.
    SMBCFILE* dir = smb().getFunctionOpendir(ctx)(ctx, url.c_str());
    if (dir == nullptr) {
        return smbFail(errno);
    }
    // Emptied once the folder is open: when opening fails, the caller's list keeps its old
    // contents.
    entries->clear();
    // ReaddirPlus delivers attributes, size and times along with each name, which saves a stat
    // call for every entry.
    while (const libsmb_file_info* info = smb().getFunctionReaddirPlus(ctx)(ctx, dir)) {
        const std::string name = info->name;
        if (name == "." || name == "..") {
            continue;
        }
        SmbEntry entry;
        entry.name = name;
        entry.folder = (info->attrs & 0x10) != 0;  // FILE_ATTRIBUTE_DIRECTORY
        entry.size = info->size;
        entry.modified = info->mtime_ts.tv_sec;
        entries->push_back(std::move(entry));
    }
    smb().getFunctionClosedir(ctx)(ctx, dir);
    return true;
}

bool SmbClient::createFolder(const std::string& path) {
    const std::string url = m_context->begin(path);
    if (url.empty()) {
        return false;
    }
    // A name already in use gives EEXIST and so ERROR_ALREADY_EXISTS, where createNew() reports
    // ERROR_FILE_EXISTS.
    if (smb().getFunctionMkdir(m_context->ctx)(m_context->ctx, url.c_str(), 0700) != 0) {
        return smbFail(errno);
    }
    return true;
}

bool SmbClient::removeFolder(const std::string& path) {
    const std::string url = m_context->begin(path);
    if (url.empty()) {
        return false;
    }
    // Removes an empty folder; one that still has entries is refused, so a caller has to clear it
    // first.
    if (smb().getFunctionRmdir(m_context->ctx)(m_context->ctx, url.c_str()) != 0) {
        return smbFail(errno);
    }
    return true;
}

bool SmbClient::removeFile(const std::string& path) {
    const std::string url = m_context->begin(path);
    if (url.empty()) {
        return false;
    }
    if (smb().getFunctionUnlink(m_context->ctx)(m_context->ctx, url.c_str()) != 0) {
        return smbFail(errno);
    }
    return true;
}

bool SmbClient::rename(const std::string& from, const std::string& to, bool replace) {
    // Does not use begin(), since two paths would ask for an injected fault twice; it asks once
    // here and builds both URLs with url().
    if (takeInjectedFault("SmbFileOperation")) {
        return false;
    }
    const std::string source = m_context->url(from);
    const std::string target = m_context->url(to);
    SMBCCTX* ctx = m_context->ctx;
    if (source.empty() || target.empty() || ctx == nullptr) {
        return false;
    }
    // The library's rename deletes an existing target and tries again: ask first, so that a
    // name in use is never replaced.
    struct stat st {};
    if (!replace && smb().getFunctionStat(ctx)(ctx, target.c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    // The context is passed for the source and again for the target, because both names are
    // reached with the same logon.
    if (smb().getFunctionRename(ctx)(ctx, source.c_str(), ctx, target.c_str()) != 0) {
        return smbFail(errno);
    }
    return true;
}

bool SmbClient::freeSpace(const std::string& path, std::uint64_t* available) {
    const std::string url = m_context->begin(path);
    if (url.empty()) {
        return false;
    }
    struct statvfs st {};
    if (smb().getFunctionStatVFS(m_context->ctx)(m_context->ctx, const_cast<char*>(url.c_str()),
                                                 &st) != 0) {
        return smbFail(errno);
    }
    *available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

bool SmbClient::setTimes(const std::string& path, std::int64_t accessed, std::int64_t modified) {
    const std::string url = m_context->begin(path);
    if (url.empty()) {
        return false;
    }
    // The order is fixed by the utimes convention: access time first, modification time second.
    // The microseconds are 0, so times are set to whole seconds.
    struct timeval times[2] = {{static_cast<time_t>(accessed), 0},
                               {static_cast<time_t>(modified), 0}};
    if (smb().getFunctionUtimes(m_context->ctx)(m_context->ctx, url.c_str(), times) != 0) {
        return smbFail(errno);
    }
    return true;
}

std::unique_ptr<SmbFile> SmbClient::openForRead(const std::string& path) {
    const std::string url = m_context->begin(path);
    SMBCCTX* ctx = m_context->ctx;
    if (url.empty()) {
        return nullptr;
    }
    SMBCFILE* file = smb().getFunctionOpen(ctx)(ctx, url.c_str(), O_RDONLY, 0);
    if (file == nullptr) {
        smbFail(errno);
        return nullptr;
    }
    // Built with new because the SmbFile constructor is private to its friend SmbClient, and
    // make_unique could not call it.
    return std::unique_ptr<SmbFile>(new SmbFile(m_context.get(), file));
}

std::unique_ptr<SmbFile> SmbClient::createNew(const std::string& path) {
    const std::string url = m_context->begin(path);
    SMBCCTX* ctx = m_context->ctx;
    if (url.empty()) {
        return nullptr;
    }
    SMBCFILE* file =
        smb().getFunctionOpen(ctx)(ctx, url.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (file == nullptr) {
        const int err = errno;
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : smbError(err));
        return nullptr;
    }
    return std::unique_ptr<SmbFile>(new SmbFile(m_context.get(), file));
}

// The result of close() is lost here, so whoever has written data calls close() first to learn
// whether it was stored.
SmbFile::~SmbFile() {
    close();
}

// One call to the library, which may return fewer bytes than asked for; a caller that wants the
// whole file repeats it until it gets 0.
long long SmbFile::read(void* buffer, std::size_t size) {
    if (m_file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    SMBCCTX* ctx = m_context->ctx;
    const ssize_t n = smb().getFunctionRead(ctx)(ctx, static_cast<SMBCFILE*>(m_file), buffer, size);
    if (n < 0) {
        smbFail(errno);
        return -1;
    }
    return n;
}

bool SmbFile::write(const void* buffer, std::size_t size) {
    if (m_file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (takeInjectedFault("SmbFileOperation")) {
        return false;
    }
    SMBCCTX* ctx = m_context->ctx;
    const char* bytes = static_cast<const char*>(buffer);
    // The library may take part of the data, so the rest is sent again from where it stopped: of
    // 3145745 bytes with 65536 taken, 3080209 remain. A size of 0 succeeds without a library call.
    while (size > 0) {
        const ssize_t n =
            smb().getFunctionWrite(ctx)(ctx, static_cast<SMBCFILE*>(m_file), bytes, size);
        // A write that takes nothing counts as EIO; otherwise the loop would go round for ever
        // with `size` unchanged.
        if (n <= 0) {
            return smbFail(n < 0 ? errno : EIO);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SmbFile::restart() {
    if (m_file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    SMBCCTX* ctx = m_context->ctx;
    auto* file = static_cast<SMBCFILE*>(m_file);
    // Truncating does not move the file position, so the seek is needed too: without it the next
    // write would start at the old offset and leave a gap before it. The seek returns the new
    // offset, here 0, so anything else is a failure.
    if (smb().getFunctionFtruncate(ctx)(ctx, file, 0) != 0 ||
        smb().getFunctionLseek(ctx)(ctx, file, 0, SEEK_SET) != 0) {
        return smbFail(errno);
    }
    return true;
}

bool SmbFile::close() {
    if (m_file == nullptr) {
        return true;
    }
    SMBCCTX* ctx = m_context->ctx;
    const int rc = smb().getFunctionClose(ctx)(ctx, static_cast<SMBCFILE*>(m_file));
    // Cleared even when the close failed, so that the destructor does not close the handle a
    // second time. Later reads and writes then give ERROR_INVALID_HANDLE, and a repeated close()
    // returns true.
    m_file = nullptr;
    if (rc != 0) {
        return smbFail(errno);
    }
    return true;
}

void setSmbPortForTesting(std::uint16_t port) {
    g_port.store(port);
}

}  // namespace platform

#if defined(__SANITIZE_ADDRESS__)
// libsmbclient copies its log file name (through talloc) for every new context and never frees
// the copy, about 100 bytes a client: a library fault, not ours to mend. The leak checker's fast
// unwinding stops inside talloc, which only the SMB library uses here.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker's runtime finds this function by its C name and matches the pattern against
    // the modules on a leak's call stack.
    return "leak:libtalloc.so\n";
}
#endif
