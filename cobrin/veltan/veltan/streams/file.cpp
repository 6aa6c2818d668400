/*
 * Opens a file by path and leaves the transfers to HandleStream. Both constructors lead to the
 * first init, which turns the access and create flags into CreateFileW arguments and throws if the
 * open fails. It then calls the second init, which hands the handle to the base class and sets the
 * capability flags.
 */
#include "veltan/streams/file.h"

#include <ostream>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:file");

}  // namespace

FileStream::FileStream(const std::string& path, AccessFlags access, CreateFlags create,
                       IOManager* ioManager, Scheduler* scheduler) {
    init(toWide(path), access, create, ioManager, scheduler);
}

FileStream::FileStream(const std::wstring& path, AccessFlags access, CreateFlags create,
                       IOManager* ioManager, Scheduler* scheduler) {
    init(path, access, create, ioManager, scheduler);
}

void FileStream::init(const std::wstring& path, AccessFlags access, CreateFlags create,
                      IOManager* ioManager, Scheduler* scheduler) {
    platform::DWORD rights = 0;
    // Compared whole and first: APPEND is 6 and contains the WRITE bit (2), so the bit tests below
    // would grant GENERIC_WRITE, and writes would no longer be bound to the end.
    if (access == APPEND) {
        rights = platform::SYNCHRONIZE | platform::FILE_APPEND_DATA;
    } else {
        if (access & READ) {
            rights |= platform::GENERIC_READ;
        }
        if (access & WRITE) {
            rights |= platform::GENERIC_WRITE;
        }
    }
    platform::DWORD disposition = create;
    platform::DWORD flags = 0;
    // Splits the combined value: 0x80000002 becomes disposition 2 (CREATE_ALWAYS) plus the delete
    // flag.
    if (disposition & DELETE_ON_CLOSE) {
        flags = platform::FILE_FLAG_DELETE_ON_CLOSE;
        disposition &= ~static_cast<platform::DWORD>(DELETE_ON_CLOSE);
    }
    // Handles of an I/O manager take overlapped calls only. Character devices are used blocking
    // (HandleStream drops the manager for them), so they are opened for blocking calls.
    if (ioManager != nullptr &&
        platform::GetFileAttributesW(path.c_str()) != platform::FILE_ATTRIBUTE_DEVICE) {
        flags |= platform::FILE_FLAG_OVERLAPPED;
    }
    // Converted before the open, so a path without a UTF-8 form throws while there is no handle to
    // close and no file created.
    std::string utf8 = toUtf8(path);
    platform::HANDLE handle = platform::CreateFileW(
        path.c_str(), rights,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        nullptr, disposition, flags, nullptr);
    // Read at once, before logging can make calls that change it.
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_VERBOSE(g_log) << "CreateFileW(" << utf8 << ", " << rights << ", " << disposition
                              << ", " << flags << "): " << handle << " (" << ErrorText{error}
                              << ")";
    if (handle == platform::INVALID_HANDLE_VALUE) {
        try {
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateFileW");
        } catch (boost::exception& e) {
            // Adds the path to the exception in flight; the bare throw keeps its class.
            e << boost::errinfo_file_name(utf8);
            throw;
        }
    }
    init(handle, utf8, access, ioManager, scheduler);
}

void FileStream::init(platform::HANDLE handle, const std::string& path, AccessFlags access,
                      IOManager* ioManager, Scheduler* scheduler) {
    m_path = path;
    HandleStream::init(handle, ioManager, scheduler, true);
    m_supportsRead = access == READ || access == READWRITE;
    m_supportsWrite = access == WRITE || access == READWRITE || access == APPEND;
    // Only permits seeking; supportsSeek also asks HandleStream, which may still refuse.
    m_supportsSeek = access != APPEND;
}

}  // namespace Veltan
