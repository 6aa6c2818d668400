/*
 * Checks the Windows-style file calls against real files, pipes, sockets and terminals: their
 * results, the error left in GetLastError and the state on disk afterwards. One fixture supplies a
 * scratch folder and thin wrappers for opening, reading, writing and seeking; a second adds a
 * completion port for overlapped handles. Many tests walk a table of cases and tag each with
 * SCOPED_TRACE, so that a failure names its row. Order matters: an error is read before another
 * platform call can replace it, and a handle is tied to the port before its first read.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using testing_support::readWhole;
using testing_support::writeWhole;

// GoogleTest builds a new object for each test, so `dir` starts out fresh and names such as `f`
// can recur from test to test.
class FileTest : public ::testing::Test {
protected:
    // Faults are injected by function name and not tied to a fixture, so one left unused by a test
    // that stopped early could fail a later test.
    void TearDown() override { clearInjectedFaults(); }

    // Shares reading and writing, so a test can hold several handles to one file. The error
    // CreateFileW leaves is still there for the caller to check.
    HANDLE open(const fs::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
        return CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, flags, nullptr);
    }

    // Reads from the current file pointer, not from the start, until a read gives nothing or
    // fails. The two endings look alike to the caller, who gets whatever came before.
    std::string readAll(HANDLE h) {
        std::string data;
        char buffer[7];  // small, so that reads go in several steps
        DWORD n = 0;
        while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            data.append(buffer, n);
        }
        return data;
    }

    // Expects the whole of `data` to go out in one call. An ASSERT here leaves only this helper,
    // so the calling test goes on after a failure.
    void write(HANDLE h, const std::string& data) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
        ASSERT_EQ(n, data.size());
    }

    // Returns the position counted from the start of the file, whatever the method. It is preset
    // to -1, which no successful seek can give, so an output left unset shows up.
    LONGLONG seek(HANDLE h, LONGLONG offset, DWORD method) {
        LARGE_INTEGER distance, position;
        distance.QuadPart = offset;
        position.QuadPart = -1;
        EXPECT_TRUE(SetFilePointerEx(h, distance, &position, method));
        return position.QuadPart;
    }

    testing_support::TempDir dir;
};

// Checks each disposition with and without a file in place. CREATE_ALWAYS and OPEN_ALWAYS succeed
// on an existing file and still leave ERROR_ALREADY_EXISTS, so the error alone does not tell
// whether an open failed.
TEST_F(FileTest, DispositionsOnExistingAndMissingFiles) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;
        const char* contentAfter;  // null: no file
    };
    const Case cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        fs::path path = dir / "f";
        // The previous row may have left a file behind; removing one that is missing is no error.
        fs::remove(path);
        if (c.exists) {
            writeWhole(path, "old");
        }
        // A marker that no row expects: a plain success has to reset the error to ERROR_SUCCESS,
        // not merely leave it alone.
        SetLastError(1234);
        HANDLE h = open(path, GENERIC_READ | GENERIC_WRITE, c.disposition);
        EXPECT_EQ(GetLastError(), c.error);
        ASSERT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (c.opens) {
            // Rows without a file afterwards are ones that do not open, so `contentAfter` is not
            // null here.
            EXPECT_EQ(readAll(h), c.contentAfter);
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_EQ(readWhole(path), c.contentAfter);
        }
    }
}

TEST_F(FileTest, SetFileTimeIsExactToTheTickAndLeavesNullTimesAlone) {
    const fs::path path = dir / "times";
    writeWhole(path, "x");
    HANDLE h = open(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Low half first, then high, in the order of FILETIME's fields.
    auto fileTime = [](std::uint64_t ticks) {
        return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    };
    // A tick is 100 ns, so 10000000 make a second. 12345678901234567 ticks are 1234567890 seconds
    // and 1234567 ticks over, which is 123456700 ns. One tick before 1970 is second -1 plus
    // 999999900 ns.
    struct Case {
        std::uint64_t ticks;
        time_t seconds;
        long nanoseconds;
    } cases[] = {
        {kFileTimeOf1970, 0, 0},
        {kFileTimeOf1970 + 12345678901234567ULL, 1234567890, 123456700},
        {kFileTimeOf1970 - 1, -1, 999999900},  // before 1970 rounds down, not towards zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        const FILETIME write = fileTime(c.ticks);
        // One second after 1970, unlike each of the write times, so swapped arguments would show.
        // The creation time is passed too but not compared, as `struct stat` has no field for it.
        const FILETIME access = fileTime(kFileTimeOf1970 + 10000000);
        const FILETIME creation = fileTime(kFileTimeOf1970 + 50000000);
        ASSERT_TRUE(SetFileTime(h, &creation, &access, &write));
        // A null time keeps what the file has.
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, nullptr));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.seconds);
        EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds);
        EXPECT_EQ(st.st_atim.tv_sec, 1);
    }
    CloseHandle(h);
    // Even with no time to set, a closed handle is an error.
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, OpenFailuresGiveWindowsErrors) {
    writeWhole(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::path locked = dir / "locked";
    writeWhole(locked, "x");
    fs::permissions(locked, fs::perms::none);
    // Longer than the 255 bytes that Linux file systems commonly allow for one name.
    const std::wstring longName(300, L'n');
    // Half of a surrogate pair stands for no character, so it has no valid UTF-8 form to use as a
    // file name.
    const wchar_t loneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};

    struct Case {
        const char* what;
        std::wstring path;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        DWORD error;
    };
    // Each row breaks one rule. OPEN_ALWAYS creates the file but not a missing folder above it;
    // CREATE_NEW on a folder reports that the name exists, not that access is denied; dispositions
    // 0 and 6 lie just outside the valid range of 1 to 5.
    const Case cases[] = {
        {"missing file", (dir / "nope").wstring(), GENERIC_READ, OPEN_EXISTING, 0,
         ERROR_FILE_NOT_FOUND},
        {"missing folder", (dir / "nodir" / "f").wstring(), GENERIC_READ, OPEN_ALWAYS, 0,
         ERROR_PATH_NOT_FOUND},
        {"file as folder", (dir / "file" / "f").wstring(), GENERIC_READ, OPEN_EXISTING, 0,
         ERROR_PATH_NOT_FOUND},
        {"no permission", locked.wstring(), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {"directory for reading", (dir / "sub").wstring(), GENERIC_READ, OPEN_EXISTING, 0,
         ERROR_ACCESS_DENIED},
        {"directory for writing", (dir / "sub").wstring(), GENERIC_WRITE, OPEN_ALWAYS, 0,
         ERROR_ACCESS_DENIED},
        {"directory created anew", (dir / "sub").wstring(), GENERIC_WRITE, CREATE_NEW, 0,
         ERROR_FILE_EXISTS},
        {"truncate without write access", (dir / "file").wstring(), GENERIC_READ, TRUNCATE_EXISTING,
         0, ERROR_INVALID_PARAMETER},
        {"disposition 0", (dir / "file").wstring(), GENERIC_READ, 0, 0, ERROR_INVALID_PARAMETER},
        {"disposition 6", (dir / "file").wstring(), GENERIC_READ, 6, 0, ERROR_INVALID_PARAMETER},
        {"unsupported flag", (dir / "file").wstring(), GENERIC_READ, OPEN_EXISTING,
         0x00004000 /* encrypted */, ERROR_NOT_SUPPORTED},
        {"empty path", L"", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {"name too long", (dir.path().wstring() + L"/" + longName), GENERIC_READ, OPEN_EXISTING, 0,
         ERROR_FILENAME_EXCED_RANGE},
        {"unconvertible name", loneSurrogate, GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Turns an open that works into ERROR_SUCCESS, so one comparison covers both the outcome
        // and the code.
        auto attempt = [&] {
            HANDLE h =
                CreateFileW(c.path.c_str(), c.access, 0, nullptr, c.disposition, c.flags, nullptr);
            return h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        };
        if (std::string(c.what) == "no permission" && ::geteuid() == 0) {
            // Root reads whatever the mode says: try as an unprivileged user in a child.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The group goes first, since it could not be changed once root is given up. An
                // exit status keeps only 8 bits, enough for the small code expected here; 255
                // stands for privileges that were not dropped.
                bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
                ::_exit(dropped ? static_cast<int>(attempt()) : 255);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.error);
            // The parent is still root, and its own attempt would open the file.
            continue;
        }
        EXPECT_EQ(attempt(), c.error);
    }

    // A security argument is refused, not silently ignored. The file itself is readable, so
    // nothing else can cause the failure; the int merely supplies an address.
    int dummy = 0;
    EXPECT_EQ(CreateFileW((dir / "file").wstring().c_str(), GENERIC_READ, 0, &dummy, OPEN_EXISTING,
                          0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // The same folder was denied in the table above; the flag is what lets it be opened.
    HANDLE folder = open(dir / "sub", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(folder), FILE_TYPE_DISK);
    CloseHandle(folder);
}

TEST_F(FileTest, SeekSizeTruncateAndAccessChecks) {
    HANDLE h = open(dir / "data", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string data;
    // The digit at offset i is i % 10, so the bytes read tell where the read began: from 12 they
    // are "23456".
    for (int i = 0; i < 100; ++i) {
        data += static_cast<char>('0' + i % 10);
    }
    write(h, data);

    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 100);
    // Moving by 0 from the current place asks for the position; the write has left it at 100.
    EXPECT_EQ(seek(h, 0, FILE_CURRENT), 100);
    EXPECT_EQ(seek(h, 12, FILE_BEGIN), 12);
    char buffer[5];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buffer, 5, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "23456");
    // The read of 5 bytes from 12 ended at 17, and 17 - 3 is 14.
    EXPECT_EQ(seek(h, -3, FILE_CURRENT), 14);
    // Counted from the size: 100 - 10.
    EXPECT_EQ(seek(h, -10, FILE_END), 90);

    LARGE_INTEGER distance, position;
    distance.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, distance, &position, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(seek(h, 0, FILE_CURRENT), 90) << "a failed seek leaves the pointer";
    distance.QuadPart = 0;
    // The methods are 0, 1 and 2. The distance is back at 0, so only the method can be wrong.
    EXPECT_FALSE(SetFilePointerEx(h, distance, &position, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Reading at the end of a file is a successful read of nothing.
    seek(h, 0, FILE_END);
    // Preset to 99, so the zero must be written by the call.
    n = 99;
    EXPECT_TRUE(ReadFile(h, buffer, 5, &n, nullptr));
    EXPECT_EQ(n, 0u);

    seek(h, 10, FILE_BEGIN);
    // Cuts the file at the pointer, which itself stays at 10.
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);
    EXPECT_EQ(seek(h, 0, FILE_CURRENT), 10);
    // The pointer may go past the end; it is SetEndOfFile that makes the file grow from 10 to 4096
    // bytes.
    seek(h, 4096, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 4096);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);

    // Each handle has only one half of the access. Flushing counts as writing, so the reader is
    // refused that as well.
    HANDLE reader = open(dir / "data", GENERIC_READ, OPEN_EXISTING);
    HANDLE writer = open(dir / "data", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(writer, buffer, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    CloseHandle(writer);

    EXPECT_FALSE(ReadFile(h, buffer, 1, &n, nullptr)) << "closed handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A positioned read on a blocking handle reads where it is told and leaves the file pointer for
// the reads that use it; a pipe has no positions to read at.
TEST_F(FileTest, PositionedReadsOfBlockingFilesLeaveTheFilePointer) {
    writeWhole(dir / "data", "0123456789");
    HANDLE plain = open(dir / "data", GENERIC_READ, OPEN_EXISTING);
    // Handles from both openers go through the same steps, as both are expected to treat positions
    // alike.
    HANDLE backup = openFileForBackup((dir / "data").wstring().c_str());
    for (HANDLE h : {plain, backup}) {
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char buffer[4];
        DWORD n = 0;
        // Leaves the pointer at 2; the seek and the read after the positioned reads check that it
        // is still there.
        ASSERT_TRUE(ReadFile(h, buffer, 2, &n, nullptr));
        EXPECT_EQ(std::string(buffer, n), "01");
        struct Row {
            DWORD offset;
            const char* want;
        };
        // The offsets go backwards, so a read that carried on from the last place would show. From
        // 7 only 3 bytes are left, and the short read succeeds.
        for (const Row& row : {Row{7, "789"}, Row{3, "3456"}, Row{0, "0123"}}) {
            OVERLAPPED at{};
            at.Offset = row.offset;
            n = 99;
            ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, &at)) << row.offset;
            EXPECT_EQ(std::string(buffer, n), row.want);
            EXPECT_EQ(at.InternalHigh, n);
        }
        // 10 is exactly the end and 11 lies beyond it. Both fail with ERROR_HANDLE_EOF, whereas a
        // read through the file pointer at the end succeeds with no bytes.
        for (DWORD offset : {10u, 11u}) {
            OVERLAPPED at{};
            at.Offset = offset;
            EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &at)) << offset;
            EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(seek(h, 0, FILE_CURRENT), 2);
        ASSERT_TRUE(ReadFile(h, buffer, 2, &n, nullptr));
        EXPECT_EQ(std::string(buffer, n), "23");
        CloseHandle(h);
    }

    // The write end stays open until after the read, so the failure is about positions and not
    // about a broken pipe.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    HANDLE pipe = adoptFileDescriptor(fds[0], 0);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD n = 0;
    OVERLAPPED at{};
    EXPECT_FALSE(ReadFile(pipe, buffer, sizeof buffer, &n, &at));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(pipe);
    ::close(fds[1]);
}

TEST_F(FileTest, AppendAccessWritesAtTheEnd) {
    writeWhole(dir / "log", "abc");
    // Opened without GENERIC_WRITE: the right to append is all it has for changing the file.
    // OPEN_ALWAYS reports the existing file even though the open succeeds.
    HANDLE log = open(dir / "log", SYNCHRONIZE | FILE_APPEND_DATA, OPEN_ALWAYS);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Moving the pointer to the start has no effect on where an appending write goes.
    seek(log, 0, FILE_BEGIN);
    write(log, "XYZ");
    HANDLE other = open(dir / "log", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    seek(other, 0, FILE_END);
    write(other, "123");
    // The other handle has moved the end from 6 to 9 since the last append. The "!" lands after
    // "123", so the end is found anew at each write.
    write(log, "!");
    EXPECT_EQ(readWhole(dir / "log"), "abcXYZ123!");

    char c;
    DWORD n;
    // Append access includes neither reading nor cutting the file.
    EXPECT_FALSE(ReadFile(log, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(log));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(other);
    CloseHandle(log);
}

TEST_F(FileTest, DeleteOnCloseRemovesOnlyTheFileItOpened) {
    fs::path path = dir / "scratch";
    // The flag also works on a file this open creates, and the name stays visible until the handle
    // is closed.
    HANDLE h = open(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    write(h, "data");
    EXPECT_TRUE(fs::exists(path));
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(path));

    // Renamed away while open, and the name taken by another file: that file stays.
    h = open(path, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // At closing, the name no longer leads to the file that was opened, so nothing is removed: not
    // the newcomer, nor the opened file under its new name.
    fs::rename(path, dir / "moved");
    writeWhole(path, "someone else's");
    CloseHandle(h);
    EXPECT_EQ(readWhole(path), "someone else's");
    EXPECT_TRUE(fs::exists(dir / "moved"));
}

TEST_F(FileTest, CreateIfMissingMakesOnlyRegularFilesAndFollowsNoLink) {
    writeWhole(dir / "existing", "kept");
    ::chmod((dir / "existing").c_str(), 0644);
    // The target does not exist. Following the link while creating would make it, which the last
    // check of this test would notice.
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no reader: must not block
    // The mode asked for is 0600 in each row; `existing` keeps its 0644, so a file already there
    // is left as it was.
    const struct {
        const char* name;
        DWORD error;
        unsigned mode;  // afterwards, when it succeeded
    } cases[] = {
        {"new", ERROR_SUCCESS, 0600},
        {"existing", ERROR_SUCCESS, 0644},
        {"link", ERROR_CANT_RESOLVE_FILENAME, 0},
        {"folder", ERROR_ACCESS_DENIED, 0},
        {"fifo", ERROR_ACCESS_DENIED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        EXPECT_EQ(createFileIfMissing(path, 0600), c.error == ERROR_SUCCESS ? TRUE : FALSE);
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        // lstat looks at the entry itself and does not follow a link, so a link cannot pass for a
        // regular file.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    EXPECT_EQ(readWhole(dir / "existing"), "kept");
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(FileTest, TemporaryFilesAreNewPrivateAndNeverReuseAName) {
    // A name is the prefix, the number as eight hexadecimal digits and ".tmp": 0x2a with "abc"
    // gives abc0000002a.tmp.
    writeWhole(dir / "abc0000002a.tmp", "pre-created");
    writeWhole(dir / "victim", "precious");
    // Opening this name through the link would reach `victim`; its content is checked afterwards.
    fs::create_symlink(dir / "victim", dir / "abc0000002b.tmp");
    // The first number meets a file and the second a link, so both are passed over and the third
    // is used.
    queueTemporaryFileNumbers({0x2a, 0x2b, 0x2c});

    std::wstring path;
    HANDLE h = createTemporaryFile(dir.path().wstring().c_str(), L"abc", 0, &path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fs::path(path), dir / "abc0000002c.tmp");
    EXPECT_EQ(readWhole(dir / "abc0000002a.tmp"), "pre-created");
    EXPECT_EQ(readWhole(dir / "victim"), "precious");
    struct stat st;
    ASSERT_EQ(::stat(fs::path(path).c_str(), &st), 0);
    // Readable and writable by the owner alone, since others may have access to the folder.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    write(h, "temporary");
    // The handle both writes and reads, so the content can be checked without opening the file
    // again.
    seek(h, 0, FILE_BEGIN);
    EXPECT_EQ(readAll(h), "temporary");
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(path));

    // Random names, deleted on close; a directory with or without its trailing slash.
    h = createTemporaryFile((dir.path().wstring() + L"/").c_str(), L"q", FILE_FLAG_DELETE_ON_CLOSE,
                            &path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fs::path(path).parent_path(), dir.path());
    // One letter of prefix, eight digits and four characters of ending make 13.
    EXPECT_EQ(fs::path(path).filename().string().size(), std::string("q01234567.tmp").size());
    EXPECT_TRUE(fs::exists(path));
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(path));

    EXPECT_EQ(createTemporaryFile((dir / "missing").wstring().c_str(), L"abc", 0, &path),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A separator in the prefix would lead into another folder, so the name is refused.
    EXPECT_EQ(createTemporaryFile(dir.path().wstring().c_str(), L"a/b", 0, &path),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FileTest, TempPathFollowsTmpdir) {
    // Copied at once, because the pointer getenv gives may no longer be valid after setenv. An
    // empty optional means unset, which is restored differently from an empty value.
    const char* saved = std::getenv("TMPDIR");
    std::optional<std::string> restore;
    if (saved != nullptr) {
        restore = saved;
    }
    struct Case {
        const char* tmpdir;  // null: unset
        const wchar_t* expected;
    };
    // Only an absolute path is taken; a relative or empty one falls back to /tmp/. A slash is
    // added where the value has none at its end.
    const Case cases[] = {
        {nullptr, L"/tmp/"},
        {"/var/tmp/x", L"/var/tmp/x/"},
        {"/var/tmp/y/", L"/var/tmp/y/"},
        {"relative", L"/tmp/"},
        {"", L"/tmp/"},
    };
    for (const auto& c : cases) {
        if (c.tmpdir == nullptr) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", c.tmpdir, 1);
        }
        wchar_t buffer[MAX_PATH];
        // On success the count leaves out the terminating zero, so `buffer[n]` is that zero.
        DWORD n = GetTempPathW(MAX_PATH, buffer);
        EXPECT_EQ(std::wstring(buffer, n), c.expected);
        EXPECT_EQ(buffer[n], L'\0');
    }
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    // "/var/tmp/x/" has 11 characters and needs 12 places. The letters show that a buffer too
    // small is left alone at its start.
    wchar_t small[4] = {L'k', L'k', L'k', L'k'};
    EXPECT_EQ(GetTempPathW(4, small), 12u) << "the size needed, with the terminating zero";
    EXPECT_EQ(small[0], L'k');
    if (restore) {
        ::setenv("TMPDIR", restore->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST_F(FileTest, FileTypes) {
    HANDLE file = open(dir / "f", GENERIC_WRITE, CREATE_NEW);
    HANDLE null = open("/dev/null", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    HANDLE pipeEnd = adoptFileDescriptor(fds[0], 0);
    ::close(fds[1]);
    // The array can be used again: one pipe end now belongs to a handle and the other is closed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    HANDLE socketEnd = adoptFileDescriptor(fds[0], 0);
    ::close(fds[1]);
    // An event is a valid handle but no file. The unknown type comes with an error, which is
    // checked right after it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
    EXPECT_EQ(GetFileType(null), FILE_TYPE_CHAR);
    EXPECT_EQ(GetFileType(pipeEnd), FILE_TYPE_PIPE);
    EXPECT_EQ(GetFileType(socketEnd), FILE_TYPE_PIPE);
    EXPECT_EQ(GetFileType(event), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Closing a handle made by adoptFileDescriptor is the only closing of its descriptor in this
    // test.
    for (HANDLE h : {file, null, pipeEnd, socketEnd, event}) {
        CloseHandle(h);
    }
}

TEST_F(FileTest, PipeEndsGiveBrokenPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    HANDLE reader = adoptFileDescriptor(fds[0], 0);
    ASSERT_NE(reader, nullptr);
    // Written before the end is closed: bytes already in the pipe are still delivered, and only
    // the read after them finds no writer. The end of a regular file, by contrast, is a successful
    // read of nothing.
    ASSERT_EQ(::write(fds[1], "hi", 2), 2);
    ::close(fds[1]);
    char buffer[8];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "hi");
    EXPECT_FALSE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(n, 0u);
    LARGE_INTEGER size;
    // A pipe has no size to report.
    EXPECT_FALSE(GetFileSizeEx(reader, &size));
    CloseHandle(reader);

    // The reader gone: the write fails instead of raising SIGPIPE (which would end the test).
    ASSERT_EQ(::pipe(fds), 0);
    HANDLE writer = adoptFileDescriptor(fds[1], 0);
    ::close(fds[0]);
    // The read end is already closed, so even one byte cannot be written.
    EXPECT_FALSE(WriteFile(writer, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(writer);
}

TEST_F(FileTest, CancelIoExEndsABlockingReadOnAnotherThread) {
    // The descriptor's own mode must not show: on a non-blocking one, too, the read has to wait
    // for data instead of failing at once.
    for (bool nonBlockingFd : {false, true}) {
        SCOPED_TRACE(nonBlockingFd ? "non-blocking descriptor" : "blocking descriptor");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, nonBlockingFd ? O_NONBLOCK : 0), 0);
        HANDLE reader = adoptFileDescriptor(fds[0], 0);
        // Without a read to cancel the call fails with ERROR_NOT_FOUND; the loop below relies on
        // this to know that it has to try again.
        EXPECT_FALSE(CancelIoEx(reader, nullptr)) << "nothing in progress";
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

        // Preset to the opposite of what is expected, so values never set would fail the checks.
        // The thread writes them, and they are read only after join, which puts the accesses in
        // order.
        BOOL result = TRUE;
        DWORD error = 0;
        std::thread blocked([&] {
            char buffer[8];
            DWORD n = 0;
            result = ReadFile(reader, buffer, sizeof buffer, &n, nullptr);
            // Taken inside the thread, straight after its own call.
            error = GetLastError();
        });
        // The read may not have begun yet: cancel until it was found.
        while (!CancelIoEx(reader, nullptr)) {
            ASSERT_EQ(GetLastError(), ERROR_NOT_FOUND);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        blocked.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

        // The handle stays usable.
        ASSERT_EQ(::write(fds[1], "ok", 2), 2);
        char buffer[8];
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
        EXPECT_EQ(std::string(buffer, n), "ok");
        CloseHandle(reader);
        ::close(fds[1]);
    }
}

// Adds a completion port to the file fixture; tests tie a handle to it with `kKey` and then
// collect finished requests from it.
class OverlappedFileTest : public FileTest {
protected:
    void SetUp() override {
        // An invalid file handle and a null port ask for a new port with nothing tied to it.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        CloseHandle(port);
        // This override replaces the base's TearDown, so the base has to be called for injected
        // faults to be cleared.
        FileTest::TearDown();
    }

    HANDLE port = nullptr;
    // Comes back with the packets of a handle tied with it. It is not 0, so it differs from the
    // preset the tests start with.
    static constexpr ULONG_PTR kKey = 7;
};

TEST_F(OverlappedFileTest, RegularFileCompletesAtOnceThroughThePort) {
    std::string data;
    for (int i = 0; i < 100; ++i) {
        data += static_cast<char>('a' + i % 26);
    }
    writeWhole(dir / "f", data);
    HANDLE h = open(dir / "f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Tying a handle to an existing port returns that same port. It comes before the first read,
    // so that the read's packet has somewhere to go.
    ASSERT_EQ(CreateIoCompletionPort(h, port, kKey, 0), port);

    char buffer[20];
    DWORD n = 0;
    // An overlapped handle is told its position by the request, so a read without one is refused.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    OVERLAPPED ov;
    ov.Offset = 10;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(n, 20u);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    // The read has already succeeded, and its packet is queued all the same; a wait of 0 is enough
    // to collect it.
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(done, &ov);
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(std::string(buffer, 20), data.substr(10, 20));

    // At the end: fails at once, and no packet follows.
    OVERLAPPED atEnd;
    // The file has 100 bytes, so this is exactly its end.
    atEnd.Offset = 100;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &atEnd));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

    // Writes go to their offset, whatever the file pointer; skip-on-success drops the packet.
    ASSERT_TRUE(SetFileCompletionNotificationModes(h, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    OVERLAPPED far;
    // Past the end of the 100 bytes: the file grows to 200 + 3 = 203.
    far.Offset = 200;
    ASSERT_TRUE(WriteFile(h, "END", 3, &n, &far));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 203);
    CloseHandle(h);
    EXPECT_EQ(readWhole(dir / "f").substr(200), "END");
}

TEST_F(OverlappedFileTest, PipeReadWaitsOnThePortAndEndsWithBrokenPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    HANDLE reader = adoptFileDescriptor(fds[0], FILE_FLAG_OVERLAPPED);
    ASSERT_EQ(CreateIoCompletionPort(reader, port, kKey, 0), port);
    char buffer[8];
    DWORD n = 0;
    OVERLAPPED ov;
    // The pipe is empty, so the request stays pending. `buffer` and `ov` must stay in place until
    // its packet has been taken from the port.
    EXPECT_FALSE(ReadFile(reader, buffer, sizeof buffer, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    // The wait is limited to 5 seconds, so a packet that never comes fails the test instead of
    // hanging it.
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
    EXPECT_EQ(std::string(buffer, bytes), "abc");

    EXPECT_FALSE(ReadFile(reader, buffer, sizeof buffer, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ::close(fds[1]);
    // False together with the request in `done` means that a packet was taken and that its request
    // failed; the error is the request's own.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
    EXPECT_EQ(done, &ov);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(reader);
}

TEST_F(FileTest, ConsoleSizeOnlyForTerminals) {
    // Also a character device, so the device type alone must not make it pass for a terminal.
    HANDLE null = open("/dev/null", GENERIC_WRITE, OPEN_EXISTING);
    CONSOLE_SCREEN_BUFFER_INFO info;
    EXPECT_FALSE(GetConsoleScreenBufferInfo(null, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(null);

    // A pseudo-terminal stands in for a real one, and O_NOCTTY keeps it from becoming the test's
    // controlling terminal. It has to be granted and unlocked before its other end can be opened
    // by name.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    HANDLE terminal = open(::ptsname(master), GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(terminal, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(terminal), FILE_TYPE_CHAR);
    // The size is set on the master and read through the other end. A terminal that reports 0 by 0
    // gets the usual 80 by 25.
    for (auto [cols, rows, x, y] : {std::tuple{100, 40, 100, 40}, std::tuple{0, 0, 80, 25}}) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(cols);
        size.ws_row = static_cast<unsigned short>(rows);
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
        ASSERT_TRUE(GetConsoleScreenBufferInfo(terminal, &info));
        EXPECT_EQ(info.dwSize.X, x);
        EXPECT_EQ(info.dwSize.Y, y);
    }
    CloseHandle(terminal);
    ::close(master);
}

TEST_F(FileTest, InjectedFaultsFailEachCallOnce) {
    HANDLE h = open(dir / "f", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD n;
    LARGE_INTEGER li{};
    wchar_t path[MAX_PATH];
    struct Case {
        const char* function;
        std::function<bool()> call;  // true when the call succeeded
    };
    // The rows share one handle and `li`, so their order matters: SetFilePointerEx uses `li` as a
    // distance of 0, which GetFileSizeEx overwrites later.
    const Case cases[] = {
        {"CreateFileW",
         [&] {
             HANDLE other = open(dir / "f", GENERIC_READ, OPEN_EXISTING);
             return other != INVALID_HANDLE_VALUE && CloseHandle(other);
         }},
        {"ReadFile", [&] { return ReadFile(h, buffer, 4, &n, nullptr) != FALSE; }},
        {"WriteFile", [&] { return WriteFile(h, "x", 1, &n, nullptr) != FALSE; }},
        {"SetFilePointerEx", [&] { return SetFilePointerEx(h, li, nullptr, FILE_BEGIN) != FALSE; }},
        {"GetFileSizeEx", [&] { return GetFileSizeEx(h, &li) != FALSE; }},
        {"SetEndOfFile", [&] { return SetEndOfFile(h) != FALSE; }},
        {"FlushFileBuffers", [&] { return FlushFileBuffers(h) != FALSE; }},
        {"GetFileType", [&] { return GetFileType(h) == FILE_TYPE_DISK; }},
        {"GetTempPathW", [&] { return GetTempPathW(MAX_PATH, path) != 0; }},
        {"GetTempFileNameW",
         [&] {
             // The path is not wanted, so null is passed for it. The fault has another name than
             // the function called here.
             HANDLE t = createTemporaryFile(dir.path().wstring().c_str(), L"t", 0, nullptr);
             return t != INVALID_HANDLE_VALUE && CloseHandle(t);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // The same call runs twice: the first must fail with the injected error, the second must
        // really do its work, which shows that a fault serves one call only.
        injectFault(c.function, ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_TRUE(c.call()) << "the fault is used up";
    }
    CloseHandle(h);
}

}  // namespace
}  // namespace platform
