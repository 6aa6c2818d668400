/*
 * Exports a regular file as a byte stream through a caller's callback, and builds a file from such
 * a stream. The stream holds a header, the user attributes, length-prefixed data chunks and an end
 * record with the byte total. OpenEncryptedFileRawW makes a context for one direction,
 * ReadEncryptedFileRaw or WriteEncryptedFileRaw uses it, and CloseEncryptedFileRaw frees it. Live
 * contexts sit in a global set under a mutex, so other pointers are refused. An import fills a
 * temporary file that replaces the target only at the end. Separately, a marker attribute records
 * whether a file counts as encrypted.
 */
#include "platform/efs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/iocp.h"
#include "platform/wide.h"

namespace platform {

namespace {

constexpr unsigned char kMagic[8] = {'B', 'R', 'L', 'C', 'R', 'A', 'W', 0};
constexpr std::uint32_t kVersion = 1;
// Magic, then version, mode and attribute count of four bytes each: 8 + 4 + 4 + 4 = 20.
constexpr std::size_t kHeaderSize = 20;
// A zero chunk length and the eight-byte total: 4 + 8 = 12.
constexpr std::size_t kEndRecordSize = 12;
constexpr const char kUserPrefix[] = "user.";
// sizeof counts the terminating zero, hence the - 1, which leaves 5.
constexpr std::size_t kUserPrefixLength = sizeof kUserPrefix - 1;

using Attribute = std::pair<std::string, std::string>;

// One open export or import. An import has no descriptor here, as its temporary file lives only
// within one WriteEncryptedFileRaw call. The struct does not close fd itself;
// CloseEncryptedFileRaw does.
struct RawContext {
    bool import = false;
    std::string path;     // UTF-8
    std::wstring folder;  // import: where the temporary file goes
    int fd = -1;          // export: the file, open for reading
};

std::mutex g_contextsMutex;
std::unordered_set<RawContext*> g_contexts;

// Compares the pointer without following it, so a closed or foreign one gives null. The lock
// covers only the look-up: a context must not be closed while another call still uses it.
RawContext* liveContext(void* context) {
    std::lock_guard lock(g_contextsMutex);
    auto* raw = static_cast<RawContext*>(context);
    return g_contexts.count(raw) != 0 ? raw : nullptr;
}

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void append32(std::vector<BYTE>& out, std::uint32_t value) {
    unsigned char bytes[4];
    put32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Starts at the highest byte, the last one: 0A 01 gives 0x010A, or 266. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended into the value.
std::uint64_t getLittleEndian(const char* in, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    }
    return value;
}

// Needs at least one character after the prefix. Export skips names that fail this and import
// refuses them, so a stream cannot set attributes of another namespace. A zero byte is refused
// because fsetxattr takes a C string and would cut the name there.
bool isUserAttributeName(const std::string& name) {
    return name.size() > kUserPrefixLength &&
           name.compare(0, kUserPrefixLength, kUserPrefix) == 0 &&
           name.find('\0') == std::string::npos;
}

// The user-namespace attributes of the open file, in the order the file system lists them.
// A file system without attributes has none.
DWORD readAttributes(int fd, std::vector<Attribute>& attributes) {
    std::vector<char> names;
    for (;;) {
        // A size of 0 only asks how much room is needed. The list can change before the second
        // call, so the buffer is then cut to what that call returned.
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP ? ERROR_SUCCESS : errorFromErrno(errno);
        }
        names.resize(static_cast<std::size_t>(size));
        size = ::flistxattr(fd, names.data(), names.size());
        if (size >= 0) {
            names.resize(static_cast<std::size_t>(size));
            break;
        }
        if (errno != ERANGE) {  // ERANGE: the list grew between the two calls
            return errorFromErrno(errno);
        }
    }
    std::size_t valueBytes = 0;
    // The list is a run of zero-terminated names, so each step moves on by the length plus one:
    // "user.a" takes 7 bytes.
    for (std::size_t at = 0; at < names.size();) {
        std::string name(names.data() + at);
        at += name.size() + 1;
        if (!isUserAttributeName(name)) {
            continue;
        }
        std::string value;
        ssize_t size;
        for (;;) {
            size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0) {
                break;
            }
            value.resize(static_cast<std::size_t>(size));
            size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            if (size >= 0 || errno != ERANGE) {
                break;
            }
        }
        if (size < 0) {
            if (errno == ENODATA) {  // removed since it was listed
                continue;
            }
            return errorFromErrno(errno);
        }
        value.resize(static_cast<std::size_t>(size));
        valueBytes += value.size();
        // Linux bounds names and values below these; only the count and the sum can exceed
        // what an import accepts.
        if (name.size() > 255 || value.size() > kRawMaxAttributeValue ||
            attributes.size() == kRawMaxAttributes || valueBytes > kRawMaxAttributeBytes) {
            return ERROR_NOT_SUPPORTED;
        }
        attributes.emplace_back(std::move(name), std::move(value));
    }
    return ERROR_SUCCESS;
}

// Parses a raw form as it arrives and writes its data to the temporary file.
class RawImport {
public:
    // The descriptor stays the caller's; this class writes to it but does not close it.
    explicit RawImport(int fd) : m_fd(fd) {}

    // Accepts pieces cut at any point: a field split over several calls gathers in m_field until
    // it is complete, while chunk data goes straight to the file. After an error the parser is
    // left midway, so the import has to be given up.
    DWORD feed(const BYTE* data, std::size_t length) {
        while (length > 0) {
            if (m_stage == Stage::done) {
                return ERROR_INVALID_DATA;  // bytes after the end record
            }
            if (m_stage == Stage::chunkData) {
                std::size_t n = std::min<std::size_t>(length, m_need);
                DWORD error = writeData(data, n);
                if (error != ERROR_SUCCESS) {
                    return error;
                }
                data += n;
                length -= n;
                m_need -= n;
                if (m_need == 0) {
                    expect(Stage::chunkLength, 4);
                }
                continue;
            }
            std::size_t n = std::min(length, m_need - m_field.size());
            m_field.append(reinterpret_cast<const char*>(data), n);
            data += n;
            length -= n;
            // Compared with as many bytes as have come, so a wrong first byte is refused without
            // waiting for the full header.
            if (m_stage == Stage::header &&
                std::memcmp(m_field.data(), kMagic, std::min(m_field.size(), sizeof kMagic)) != 0) {
                return ERROR_INVALID_DATA;
            }
            if (m_field.size() == m_need) {
                DWORD error = completeField();
                if (error != ERROR_SUCCESS) {
                    return error;
                }
            }
        }
        return ERROR_SUCCESS;
    }

    // Input that stops before the end record is complete, even neatly between two chunks, counts
    // as cut off.
    DWORD finish() const { return m_stage == Stage::done ? ERROR_SUCCESS : ERROR_HANDLE_EOF; }

    std::uint32_t mode() const { return m_mode; }
    const std::vector<Attribute>& attributes() const { return m_attributes; }

private:
    enum class Stage {
        header,
        nameLength,
        name,
        valueLength,
        value,
        chunkLength,
        chunkData,
        endTotal,
        done
    };

    void expect(Stage stage, std::size_t need) {
        m_stage = stage;
        m_need = need;
        m_field.clear();
    }

    // Runs after the header and after each attribute, so a count of 0 leads straight to the data.
    void nextAttributeOrData() {
        if (m_attributes.size() < m_attributeCount) {
            expect(Stage::nameLength, 1);
        } else {
            expect(Stage::chunkLength, 4);
        }
    }

    // Acts on a full m_field and picks the next stage. expect clears m_field, so whatever is
    // needed from the field has to be taken out before that call.
    DWORD completeField() {
        const char* f = m_field.data();
        switch (m_stage) {
            case Stage::header: {
                if (getLittleEndian(f + 8, 4) != kVersion) {
                    return ERROR_NOT_SUPPORTED;
                }
                m_mode = static_cast<std::uint32_t>(getLittleEndian(f + 12, 4));
                m_attributeCount = getLittleEndian(f + 16, 4);
                if (m_attributeCount > kRawMaxAttributes) {
                    return ERROR_INVALID_DATA;
                }
                nextAttributeOrData();
                break;
            }
            case Stage::nameLength: {
                std::size_t length = static_cast<unsigned char>(f[0]);
                if (length == 0) {
                    return ERROR_INVALID_DATA;
                }
                expect(Stage::name, length);
                break;
            }
            case Stage::name: {
                // insert returns false in its second member for a name already seen, so a repeated
                // attribute fails the import instead of replacing the earlier value.
                if (!isUserAttributeName(m_field) || !m_names.insert(m_field).second) {
                    return ERROR_INVALID_DATA;
                }
                // Added with an empty value, which a length of 0 leaves as it is and the value
                // stage otherwise fills in.
                m_attributes.emplace_back(m_field, std::string());
                expect(Stage::valueLength, 4);
                break;
            }
            case Stage::valueLength: {
                std::uint64_t length = getLittleEndian(f, 4);
                // A length is below 2^32 and the sum is checked at each attribute, so the 64-bit
                // sum cannot wrap.
                m_valueBytes += length;
                if (length > kRawMaxAttributeValue || m_valueBytes > kRawMaxAttributeBytes) {
                    return ERROR_INVALID_DATA;
                }
                if (length == 0) {
                    nextAttributeOrData();
                } else {
                    expect(Stage::value, length);
                }
                break;
            }
            case Stage::value:
                m_attributes.back().second = m_field;
                nextAttributeOrData();
                break;
            case Stage::chunkLength: {
                std::uint64_t length = getLittleEndian(f, 4);
                // A zero length is the start of the end record, so eight bytes of total remain. An
                // empty chunk therefore cannot be expressed in the stream.
                if (length == 0) {
                    expect(Stage::endTotal, 8);
                } else if (length > kRawMaxChunk) {
                    return ERROR_INVALID_DATA;
                } else {
                    m_stage = Stage::chunkData;
                    m_need = length;
                    m_field.clear();
                }
                break;
            }
            case Stage::endTotal:
                // m_total counts the bytes written to the file, so a lost or repeated chunk shows
                // up here.
                if (getLittleEndian(f, 8) != m_total) {
                    return ERROR_INVALID_DATA;
                }
                expect(Stage::done, 0);
                break;
            case Stage::chunkData:
            case Stage::done:
                break;
        }
        return ERROR_SUCCESS;
    }

    // write may take less than it was offered, so the loop moves on by the amount taken and adds
    // the same to m_total.
    DWORD writeData(const BYTE* data, std::size_t length) {
        while (length > 0) {
            ssize_t n = ::write(m_fd, data, length);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errorFromErrno(errno);
            }
            data += n;
            length -= static_cast<std::size_t>(n);
            m_total += static_cast<std::uint64_t>(n);
        }
        return ERROR_SUCCESS;
    }

    int m_fd;
    Stage m_stage = Stage::header;
    // For a field this is its whole size; for chunk data it is the bytes still to come, which feed
    // counts down.
    std::size_t m_need = kHeaderSize;
    std::string m_field;  // the fixed-size field being gathered
    std::uint32_t m_mode = 0;
    std::uint64_t m_attributeCount = 0;
    std::uint64_t m_valueBytes = 0;
    std::vector<Attribute> m_attributes;
    // The names in m_attributes once more, kept for the duplicate test.
    std::set<std::string> m_names;
    std::uint64_t m_total = 0;
};

// The temporary file of one import: removed unless `commit` renamed it into place.
class TemporaryTarget {
public:
    ~TemporaryTarget() {
        // m_handle doubles as the flag for an uncommitted file: commit resets it after the rename,
        // and the destructor then has nothing to remove.
        if (m_handle != INVALID_HANDLE_VALUE) {
            ::unlink(m_path.c_str());
            CloseHandle(m_handle);
        }
    }

    DWORD create(const RawContext& context) {
        std::wstring widePath;
        HANDLE handle = createTemporaryFile(context.folder.c_str(), L".import-", 0, &widePath);
        if (handle == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
        // Stored before the steps that can still fail, so the destructor closes the handle if one
        // does.
        m_handle = handle;
        if (!wideToName(widePath.c_str(), m_path)) {
            return ERROR_INVALID_NAME;
        }
        auto* file = lookupHandleAs<OverlappedHandle>(handle);
        if (file == nullptr) {
            return ERROR_INVALID_HANDLE;
        }
        // Borrowed from the handle, which closes it; it must not be closed separately.
        m_fd = file->fd();
        return ERROR_SUCCESS;
    }

    int fd() const { return m_fd; }

    DWORD commit(const RawImport& import, const std::string& target) {
        // Only the nine permission bits are applied. The export records 07777, so a mode of 04755
        // arrives whole but becomes 0755, without set-user-id.
        if (::fchmod(m_fd, import.mode() & 0777) != 0) {
            return errorFromErrno(errno);
        }
        for (const Attribute& attribute : import.attributes()) {
            if (::fsetxattr(m_fd, attribute.first.c_str(), attribute.second.data(),
                            attribute.second.size(), 0) != 0) {
                return errorFromErrno(errno);
            }
        }
        // Durable before it takes the target's name, so a crash leaves the old file or the
        // whole new one.
        if (::fsync(m_fd) != 0) {
            return errorFromErrno(errno);
        }
        // The temporary file lies in the target's own folder, so the rename stays within one file
        // system and swaps an existing target in one step.
        if (::rename(m_path.c_str(), target.c_str()) != 0) {
            return errorFromErrno(errno);
        }
        CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return ERROR_SUCCESS;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::string m_path;
    int m_fd = -1;
};

DWORD openForExport(RawContext& context) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below anyway.
    int fd = ::open(context.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? missingPathError(context.path) : errorFromErrno(errno);
    }
    struct stat st;
    // A folder opens read-only without an error, so this test is what refuses it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The context owns the descriptor from here until CloseEncryptedFileRaw.
    context.fd = fd;
    return ERROR_SUCCESS;
}

// Checks the target without creating or opening it. The path must not be empty, as back() needs a
// character; OpenEncryptedFileRawW rules that out first.
DWORD prepareImport(RawContext& context) {
    const std::string& path = context.path;
    if (path.back() == '/') {
        return ERROR_INVALID_NAME;
    }
    std::size_t slash = path.find_last_of('/');
    // The slash is kept so that a file in the root folder works: "/a/b" gives "/a/", "/b" gives
    // "/", and "b" gives ".".
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    // An existing file is accepted, since commit replaces it. A folder cannot be replaced by
    // renaming a file over it, so it is refused before any data is read.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    if (!utf8ToWide(folder.c_str(), context.folder)) {
        return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Returns the error code itself instead of TRUE or FALSE, and writes *context only on success.
DWORD OpenEncryptedFileRawW(const wchar_t* fileName, ULONG flags, void** context) {
    DWORD injected = ERROR_SUCCESS;
    if (takeInjectedFault("OpenEncryptedFileRawW", &injected)) {
        return injected;
    }
    if (fileName == nullptr || context == nullptr || (flags & ~CREATE_FOR_IMPORT) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    auto raw = std::make_unique<RawContext>();
    if (!wideToName(fileName, raw->path)) {
        return ERROR_INVALID_NAME;
    }
    if (raw->path.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    raw->import = (flags & CREATE_FOR_IMPORT) != 0;
    DWORD error = raw->import ? prepareImport(*raw) : openForExport(*raw);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The unique_ptr still owns the context during the insert and lets go only afterwards, so an
    // insert that throws does not leak the object.
    std::lock_guard lock(g_contextsMutex);
    g_contexts.insert(raw.get());
    *context = raw.release();
    return ERROR_SUCCESS;
}

// Calls back once for the header with all attributes, once per chunk and once for the end record.
// The first result other than ERROR_SUCCESS stops the export and is returned unchanged.
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportCallback, void* callbackContext, void* context) {
    DWORD injected = ERROR_SUCCESS;
    if (takeInjectedFault("ReadEncryptedFileRaw", &injected)) {
        return injected;
    }
    RawContext* raw = liveContext(context);
    if (raw == nullptr || raw->import || exportCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    struct stat st;
    if (::fstat(raw->fd, &st) != 0) {
        return errorFromErrno(errno);
    }
    std::vector<Attribute> attributes;
    DWORD error = readAttributes(raw->fd, attributes);
    if (error != ERROR_SUCCESS) {
        return error;
    }

    std::vector<BYTE> header(kMagic, kMagic + sizeof kMagic);
    append32(header, kVersion);
    append32(header, static_cast<std::uint32_t>(st.st_mode & 07777));
    append32(header, static_cast<std::uint32_t>(attributes.size()));
    for (const Attribute& attribute : attributes) {
        // readAttributes refuses names over 255 bytes, so the length fits into this one byte.
        header.push_back(static_cast<BYTE>(attribute.first.size()));
        header.insert(header.end(), attribute.first.begin(), attribute.first.end());
        append32(header, static_cast<std::uint32_t>(attribute.second.size()));
        header.insert(header.end(), attribute.second.begin(), attribute.second.end());
    }
    DWORD result =
        exportCallback(header.data(), callbackContext, static_cast<ULONG>(header.size()));
    if (result != ERROR_SUCCESS) {
        return result;
    }

    // Each chunk is read straight behind its length field, so a block needs no second copy.
    std::vector<BYTE> block(4 + kRawExportChunk);
    std::uint64_t total = 0;
    for (;;) {
        // Reads at an explicit offset, leaving the descriptor's own position alone, so the same
        // context can be exported again from the beginning.
        ssize_t n = ::pread(raw->fd, block.data() + 4, kRawExportChunk, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errorFromErrno(errno);
        }
        if (n == 0) {
            break;
        }
        // A read can be shorter than the block, so the field holds the bytes actually read. A file
        // of 10 bytes, read at once, gives 0A 00 00 00 and its data, then the end record.
        put32(block.data(), static_cast<std::uint32_t>(n));
        result = exportCallback(block.data(), callbackContext, static_cast<ULONG>(4 + n));
        if (result != ERROR_SUCCESS) {
            return result;
        }
        total += static_cast<std::uint64_t>(n);
    }

    BYTE end[kEndRecordSize];
    put32(end, 0);
    // Low half first, so the import can read both as one eight-byte number. The total counts the
    // bytes sent, not st_size, so it matches the chunks even if the file changed size meanwhile.
    put32(end + 4, static_cast<std::uint32_t>(total));
    put32(end + 8, static_cast<std::uint32_t>(total >> 32));
    return exportCallback(end, callbackContext, kEndRecordSize);
}

DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importCallback, void* callbackContext, void* context) {
    DWORD injected = ERROR_SUCCESS;
    if (takeInjectedFault("WriteEncryptedFileRaw", &injected)) {
        return injected;
    }
    RawContext* raw = liveContext(context);
    if (raw == nullptr || !raw->import || importCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Each return before commit succeeds runs this object's destructor, which removes the partial
    // file and leaves the target as it was.
    TemporaryTarget target;
    DWORD error = target.create(*raw);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    RawImport import(target.fd());
    std::vector<BYTE> block(kRawExportChunk);
    for (;;) {
        // In and out: the callback gets the room in the block and puts back the bytes it filled,
        // so this is set afresh each round. Zero ends the input.
        ULONG length = static_cast<ULONG>(block.size());
        DWORD result = importCallback(block.data(), callbackContext, &length);
        if (result != ERROR_SUCCESS) {
            return result;
        }
        if (length == 0) {
            break;
        }
        // A count beyond the block would make feed read past its end.
        if (length > block.size()) {
            return ERROR_INVALID_PARAMETER;
        }
        error = import.feed(block.data(), length);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    // The callback can end the input at any point without an error, so only a stream whose end
    // record was seen may reach commit.
    error = import.finish();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return target.commit(import, raw->path);
}

void CloseEncryptedFileRaw(void* context) {
    // The result goes unused: a void function has no error to return, and the context is freed
    // either way.
    takeInjectedFault("CloseEncryptedFileRaw");
    RawContext* raw = nullptr;
    {
        std::lock_guard lock(g_contextsMutex);
        raw = static_cast<RawContext*>(context);
        // Erasing under the lock settles who frees the context. A second close, or a null pointer,
        // finds nothing in the set and returns.
        if (g_contexts.erase(raw) == 0) {
            return;
        }
    }
    if (raw->fd >= 0) {
        ::close(raw->fd);
    }
    delete raw;
}

BOOL isFileEncrypted(const wchar_t* fileName, bool* encrypted) {
    std::string path;
    if (fileName == nullptr || encrypted == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!wideToName(fileName, path)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    // Asks only for the marker's size, so the marker counts whatever its value is. A file system
    // without attributes reads as not encrypted, and on failure *encrypted stays unwritten.
    if (::getxattr(path.c_str(), kEncryptedMarker, nullptr, 0) >= 0) {
        *encrypted = true;
    } else if (errno == ENODATA || errno == ENOTSUP) {
        *encrypted = false;
    } else {
        SetLastError(errno == ENOENT ? missingPathError(path) : errorFromErrno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL setFileEncrypted(const wchar_t* fileName, bool encrypted) {
    std::string path;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!wideToName(fileName, path)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    // Flag 0 lets setxattr create or replace, so marking a file twice succeeds. Only the marker
    // changes, not the file's data.
    int rc = encrypted ? ::setxattr(path.c_str(), kEncryptedMarker, "1", 1, 0)
                       : ::removexattr(path.c_str(), kEncryptedMarker);
    // Removing a marker that is not there (or cannot be) succeeds.
    if (rc != 0 && !(!encrypted && (errno == ENODATA || errno == ENOTSUP))) {
        SetLastError(errno == ENOENT ? missingPathError(path) : errorFromErrno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace platform
