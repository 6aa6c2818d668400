/*
 * Creates a temporary file and hands its open handle to FileStream, which does the reading and
 * writing from then on. The constructor splits the prefix into a folder part and a name part, and
 * takes the base folder from the configuration or the system when the prefix is relative. When
 * creation fails because the folder is missing, it makes the folder and tries once more; a
 * remaining failure is logged and thrown.
 */
#include "veltan/streams/temp.h"

#include <ostream>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Veltan {

namespace {

const ConfigVar<std::string>::ptr& tempDir() {
    // Built on first use, so the variable is ready even when other static initialisers ask for it
    // early.
    static const ConfigVar<std::string>::ptr var = Config::lookup<std::string>(
        "veltan.tempdir", std::string(), "Temporary directory (blank for system default)");
    return var;
}

const Logger::ptr& tempLog() {
    static const Logger::ptr log = lookupLogger("veltan:streams");
    return log;
}

// Registers the variable and the logger at program start. Without it, a lookup of "veltan.tempdir"
// by name would find nothing until a stream with a relative prefix had been created.
const struct TempStreamInitialiser {
    TempStreamInitialiser() {
        tempDir();
        tempLog();
    }
} g_tempInitialiser;

// Creates every missing folder of `path`; false (with a log line) when one cannot be made.
bool createDirectories(const std::string& path) {
    auto createLevel = [&](const std::string& level) {
        // A level that already exists counts as made, which also covers another process creating
        // it at the same moment.
        if (platform::CreateDirectoryW(toWide(level).c_str(), nullptr) ||
            platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
            return true;
        }
        VELTAN_LOG_ERROR(tempLog()) << "Fail to create folder (" << path
                                    << "), LastError:" << ErrorText{platform::GetLastError()};
        return false;
    };
    // The root needs no creating.
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!createLevel(path.substr(0, slash))) {
            return false;
        }
    }
    // The loop stops short of the last level: for "/a/b/c" it makes "/a" and "/a/b", and this call
    // makes "/a/b/c".
    return createLevel(path);
}

std::string systemTempDir() {
    wchar_t buffer[platform::MAX_PATH + 1];
    platform::DWORD length = platform::GetTempPathW(platform::MAX_PATH + 1, buffer);
    // Zero reports a failure and a larger value a path that did not fit; the buffer is then
    // unusable and the current folder is taken.
    if (length == 0 || length > platform::MAX_PATH) {
        return ".";
    }
    return toUtf8(std::wstring(buffer, length));
}

}  // namespace

TempStream::TempStream(const std::string& prefix, bool deleteOnClose, IOManager* ioManager,
                       Scheduler* scheduler) {
    bool absolute = !prefix.empty() && prefix[0] == '/';
    std::string directory;
    if (!absolute) {
        // Read for each new stream, so a changed setting applies from the next one on.
        directory = tempDir()->val();
        if (directory.empty()) {
            directory = systemTempDir();
        }
    }
    std::string name = prefix;
    auto slash = prefix.rfind('/');
    if (slash != std::string::npos) {
        // "/x" lives in the root, which the text before the slash does not name.
        directory += slash == 0 ? std::string("/") : prefix.substr(0, slash);
        // With the folder "/t/one/", the prefix "two/x" gives the folder "/t/one/two" and the name
        // "x".
        name = prefix.substr(slash + 1);
    }

    platform::DWORD flags = deleteOnClose ? platform::FILE_FLAG_DELETE_ON_CLOSE : 0;
    if (ioManager != nullptr) {
        flags |= platform::FILE_FLAG_OVERLAPPED;
    }
    std::wstring wideDirectory = toWide(directory);
    std::wstring wideName = toWide(name);
    std::wstring path;
    // One step, exclusive and owner-only: the safe form of naming a file and opening the name.
    platform::HANDLE handle =
        platform::createTemporaryFile(wideDirectory.c_str(), wideName.c_str(), flags, &path);
    // Only a missing folder leads to a second attempt; if the folder exists, the first failure
    // stands.
    if (handle == platform::INVALID_HANDLE_VALUE &&
        platform::GetFileAttributesW(wideDirectory.c_str()) == platform::INVALID_FILE_ATTRIBUTES &&
        createDirectories(directory)) {
        VELTAN_LOG_INFO(tempLog()) << "try one more time of GetTempFileNameW";
        handle =
            platform::createTemporaryFile(wideDirectory.c_str(), wideName.c_str(), flags, &path);
    }
    if (handle == platform::INVALID_HANDLE_VALUE) {
        // Fetched before logging, since calls made while writing the line could replace the last
        // error.
        platform::DWORD error = platform::GetLastError();
        VELTAN_LOG_ERROR(tempLog()) << "GetTempFileNameW(" << directory << "," << name
                                    << ") fails with LastError:" << ErrorText{error};
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "GetTempFileNameW");
    }
    // Passes on the path that the creation filled in, because the prefix alone does not identify
    // the file.
    init(handle, toUtf8(path), READWRITE, ioManager, scheduler);
}

}  // namespace Veltan
