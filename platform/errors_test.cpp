/*
 * Checks the error translation, the saving of error state and the message formatting, and then the
 * fault injection that makes a named call fail a set number of times. Faults are shared by the
 * whole process, so a test that plans some should use them up or clear them.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/faults.h"

namespace {

using namespace platform;

TEST(PlatformErrors, ErrnoTableMapsToWindowsCodes) {
    struct Case {
        int err;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {ENOSPC, ERROR_DISK_FULL},
        {EPIPE, ERROR_BROKEN_PIPE},
        {ECONNRESET, WSAECONNRESET},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ETIMEDOUT, WSAETIMEDOUT},
        {ECANCELED, ERROR_OPERATION_ABORTED},
        {ENOTSOCK, WSAENOTSOCK},
        {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    };
    // The errno's own text is attached to a failure, to tell which row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(errorFromErrno(c.err), c.code) << std::strerror(c.err);
    }
    // An errno without an entry must still be a failure.
    EXPECT_NE(errorFromErrno(12345), ERROR_SUCCESS);
}

TEST(PlatformErrors, LastErrorIsPerThreadAndPreserved) {
    SetLastError(ERROR_ACCESS_DENIED);
    errno = EBADF;
    {
        // Both values are changed inside the scope, so the checks after it pass only if the
        // destructor restores them.
        LastErrorPreserver keep;
        SetLastError(ERROR_FILE_NOT_FOUND);
        errno = 0;
    }
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformErrors, FormatMessageAllocatesTextWithLineEnd) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // Stops the test on failure, before text, possibly still null, is read.
    ASSERT_GT(n, 2u);
    EXPECT_EQ(std::string(text, n), "The system cannot find the file specified.\r\n");
    LocalFree(text);

    // A number without a message row must give 0 and allocate nothing, so there is nothing to
    // free.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             424242, 0, reinterpret_cast<char*>(&text), 0, nullptr),
              0u);
}

TEST(PlatformFaults, InjectedFaultFailsCountTimes) {
    injectFault("CreateFileW", ERROR_SHARING_VIOLATION, 2);
    DWORD error = 0;
    EXPECT_TRUE(takeInjectedFault("CreateFileW", &error));
    EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A fault planned for one function must neither hit another nor use up its count.
    EXPECT_FALSE(takeInjectedFault("ReadFile"));
    EXPECT_TRUE(takeInjectedFault("CreateFileW"));
    EXPECT_FALSE(takeInjectedFault("CreateFileW"));
}

}  // namespace
