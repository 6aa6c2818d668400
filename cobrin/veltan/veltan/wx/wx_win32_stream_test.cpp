/*
 * Drives the input and output streams of wx that work on a platform HANDLE, using files in a
 * temporary directory. Each test takes a handle from `open`, hands it to a stream with a flag
 * saying whether the stream owns it, and checks the bytes, offsets and error state that come back.
 * Failures are either provoked, by a closed or read-only handle, or injected into ReadFile and
 * WriteFile. The captured wx log is part of the result: reaching the end of a file must log
 * nothing, while a real failure must log exactly the text that `failure` builds.
 */
#include "veltan/wx/wx_win32_stream.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/wide.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

using platform::HANDLE;
using testing_support::WxLogCapture;

// A xorshift generator with a fixed seed, so every call gives the same sequence and a shorter
// pattern is the start of a longer one. The seed must not be zero, as the shifts and xors would
// then yield only zeros.
std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The log text of a failure: the message, then the platform's code and its text.
std::string failure(const char* what, HANDLE handle, const std::string& rest,
                    platform::DWORD error) {
    // Only the message and the handle have to fit in the buffer; `rest` and the error text are
    // appended as strings. The handle is padded to eight hex digits, so a value of 0x1c is written
    // 0x0000001c.
    char head[128];
    std::snprintf(head, sizeof(head), "%s 0x%08lx", what,
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle)));
    return head + rest + " (error " + std::to_string(error) + ": " +
           platform::errorMessageText(error) + ")";
}

class WxWin32Stream : public ::testing::Test {
protected:
    // A fault that a test injected but did not use up would otherwise hit the file calls of the
    // next test.
    void TearDown() override { platform::clearInjectedFaults(); }

    // The caller has to close the handle, which the tests mostly do by giving it to an owning
    // stream. A failed open is recorded by EXPECT, which does not stop the test, so the invalid
    // handle is still returned.
    HANDLE open(const char* name, platform::DWORD access, platform::DWORD disposition) {
        std::wstring path;
        EXPECT_TRUE(platform::utf8ToWide((dir / name).c_str(), path));
        HANDLE handle = platform::CreateFileW(path.c_str(), access, 0, nullptr, disposition,
                                              platform::FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle, platform::INVALID_HANDLE_VALUE);
        return handle;
    }

    std::string readAll(wxInputStream& in) {
        std::string data;
        char buffer[7000];  // not a divisor of the file sizes
        // Stops at the first read that delivers nothing, whether from the end of the file or a
        // failure, so callers check GetLastError afterwards. A file of 50000 bytes takes seven
        // full buffers (49000), one of 1000 bytes, and then an empty read.
        while (in.Read(buffer, sizeof(buffer)).LastRead() > 0) {
            data.append(buffer, in.LastRead());
        }
        return data;
    }

    // Members are built in this order and destroyed in reverse, so wx is initialised before the
    // log capture starts and is still up when it ends.
    wxInitializer toolkit;
    testing_support::TempDir dir;
    WxLogCapture log;
};

TEST_F(WxWin32Stream, WritesSeeksTruncatesAndReadsARealFile) {
    const std::string data = pattern(100000);
    {
        // Read access is asked for as well, because this stream also reads below. The inner scope
        // destroys the stream, and with it the owned handle, before the file is opened again.
        wxWin32OutputStream out(
            open("f", platform::GENERIC_READ | platform::GENERIC_WRITE, platform::CREATE_ALWAYS),
            true);
        EXPECT_EQ(out.Write(data.data(), data.size()).LastWrite(), data.size());
        EXPECT_EQ(out.wxOutputStream::GetLastError(), wxSTREAM_NO_ERROR);
        // The stream has an input and an output base, so the side has to be named. A cast does
        // that and keeps the virtual call, whereas a qualified name would bypass an override.
        EXPECT_EQ(static_cast<wxOutputStream&>(out).GetLength(), 100000);
        EXPECT_EQ(out.TellO(), 100000);

        // One file pointer for both sides.
        EXPECT_EQ(out.SeekO(10, wxFromStart), 10);
        char five[5];
        EXPECT_EQ(out.Read(five, 5).LastRead(), 5u);
        EXPECT_EQ(std::string(five, 5), data.substr(10, 5));
        // The five bytes read after the seek to 10 moved the output position too: 10 + 5 = 15.
        EXPECT_EQ(out.TellO(), 15);
        EXPECT_EQ(out.SeekO(-5, wxFromEnd), 99995);

        // Truncate takes no length and cuts at the current position, so the seek decides the new
        // size.
        EXPECT_EQ(out.SeekO(50000, wxFromStart), 50000);
        EXPECT_TRUE(out.Truncate());
        EXPECT_EQ(static_cast<wxOutputStream&>(out).GetLength(), 50000);
    }

    HANDLE handle = open("f", platform::GENERIC_READ, platform::OPEN_EXISTING);
    wxWin32InputStream in(handle, true);
    // IsSeekable answers false even though the seeks that follow succeed, so it does not tell a
    // caller whether SeekI will work.
    EXPECT_FALSE(in.IsSeekable());
    EXPECT_EQ(in.GetLength(), 50000);
    EXPECT_EQ(in.SeekI(100, wxFromStart), 100);
    EXPECT_EQ(in.TellI(), 100);
    char one;
    EXPECT_EQ(in.Read(&one, 1).LastRead(), 1u);
    EXPECT_EQ(one, data[100]);
    // Back to the start, since readAll reads from the current position and the byte at 100 has
    // already been consumed.
    EXPECT_EQ(in.SeekI(0, wxFromStart), 0);
    EXPECT_EQ(readAll(in), data.substr(0, 50000));
    EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
    EXPECT_TRUE(log.messages().empty());

    // A seek before the start is refused by the handle, and logged with the state SeekI has
    // just cleared.
    EXPECT_EQ(in.SeekI(-1, wxFromStart), wxInvalidOffset);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].first, wxLOG_Error);
    // The ": 0" is wxSTREAM_NO_ERROR as a number. Had the end-of-file state from readAll still
    // been set, the line would end in ": 1".
    EXPECT_EQ(log.messages()[0].second,
              failure("can't seek file on handle", handle, ": 0", platform::ERROR_NEGATIVE_SEEK));
}

TEST_F(WxWin32Stream, EndOfFileIsNotAnError) {
    const std::string data = pattern(10);
    {
        wxWin32OutputStream out(open("f", platform::GENERIC_WRITE, platform::CREATE_ALWAYS), true);
        out.Write(data.data(), data.size());
    }
    // The end as a regular file gives it (0 bytes read), and as ReadFile failing with
    // ERROR_HANDLE_EOF, on both kinds of stream.
    for (bool injected : {false, true}) {
        SCOPED_TRACE(injected ? "ERROR_HANDLE_EOF" : "0 bytes");
        wxWin32InputStream in(open("f", platform::GENERIC_READ, platform::OPEN_EXISTING), true);
        wxWin32OutputStream both(open("f", platform::GENERIC_READ, platform::OPEN_EXISTING), true);
        if (injected) {
            // The count of 2 allows one failing read for each stream: readAll gives up at its
            // first empty read, so `in` uses the first fault and `both` the second.
            platform::injectFault("ReadFile", platform::ERROR_HANDLE_EOF, 2);
            EXPECT_EQ(readAll(in), "");
            EXPECT_EQ(readAll(both), "");
        } else {
            EXPECT_EQ(readAll(in), data);
            EXPECT_EQ(readAll(both), data);
        }
        EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
        EXPECT_EQ(both.wxInputStream::GetLastError(), wxSTREAM_EOF);
        // The two sides keep separate states, so reading to the end does not mark the output side.
        EXPECT_EQ(both.wxOutputStream::GetLastError(), wxSTREAM_NO_ERROR);
    }

    wxWin32OutputStream out(open("f", platform::GENERIC_WRITE, platform::OPEN_EXISTING), true);
    // The same platform code on a write gives the end-of-file state, not wxSTREAM_WRITE_ERROR, and
    // is not logged either.
    platform::injectFault("WriteFile", platform::ERROR_HANDLE_EOF);
    EXPECT_EQ(out.Write("x", 1).LastWrite(), 0u);
    EXPECT_EQ(out.wxOutputStream::GetLastError(), wxSTREAM_EOF);
    EXPECT_TRUE(log.messages().empty());
}

// A positioned stream reads from where it was told, leaves the file pointer alone, and takes the
// size the file was opened with for its end only where a read came up short there: a file that
// grew or shrank before it was read is read to its real end.
TEST_F(WxWin32Stream, PositionedReadsEndWhereTheFileReadsShort) {
    const std::string data = pattern(20000);
    struct Row {
        const char* name;
        size_t size;            // the file when read
        wxFileOffset expected;  // the size given
        wxFileOffset from;
    };
    // With 7000-byte reads, "grew" fills two buffers and stands exactly at the given 14000; as
    // neither read was short, reading must go on to 20000. "shrank" gets 7000 and then 2000 bytes,
    // short at 9000 instead of the 15000 given. "from the middle" yields 20000 - 7 = 19993 bytes.
    for (const Row& row : {Row{"as opened", 20000, 20000, 0}, Row{"grew", 20000, 14000, 0},
                           Row{"shrank", 9000, 15000, 0}, Row{"from the middle", 20000, 20000, 7},
                           Row{"no size", 20000, wxInvalidOffset, 0}}) {
        SCOPED_TRACE(row.name);
        testing_support::writeWhole(dir / "f", data.substr(0, row.size));
        HANDLE handle = open("f", platform::GENERIC_READ, platform::OPEN_EXISTING);
        wxWin32InputStream in(handle, true, row.from, row.expected);
        EXPECT_EQ(readAll(in), data.substr(static_cast<size_t>(row.from), row.size - row.from));
        EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
        EXPECT_EQ(in.TellI(), static_cast<wxFileOffset>(row.size));
        platform::LARGE_INTEGER zero{}, pointer{};
        // A move by zero from the current position returns the file pointer without changing it.
        // It must still be 0 after the whole file was read, while TellI reports the stream's own
        // position.
        ASSERT_TRUE(platform::SetFilePointerEx(handle, zero, &pointer, platform::FILE_CURRENT));
        EXPECT_EQ(pointer.QuadPart, 0);
    }

    // Its end read short where expected, a file that grows after is not read again until a seek.
    testing_support::writeWhole(dir / "f", data.substr(0, 100));
    wxWin32InputStream in(open("f", platform::GENERIC_READ, platform::OPEN_EXISTING), true, 0, 100);
    EXPECT_EQ(readAll(in), data.substr(0, 100));
    testing_support::writeWhole(dir / "f", data.substr(0, 150));
    // The file now holds 50 more bytes, but the earlier read came up short at the expected 100, so
    // the stream treats that as its end.
    EXPECT_EQ(readAll(in), "");
    EXPECT_EQ(in.SeekI(90), 90);
    EXPECT_EQ(readAll(in), data.substr(90, 60));
    // The end is measured from the file as it is now: 150 - 10 = 140, not 90 as the size of 100
    // given at the start would make it.
    EXPECT_EQ(in.SeekI(-10, wxFromEnd), 140);
    EXPECT_EQ(readAll(in), data.substr(140, 10));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(WxWin32Stream, FailuresSetTheErrorStateAndLogThePlatformError) {
    // A handle that was closed: every call on it fails with ERROR_INVALID_HANDLE. errno is set
    // to something else on purpose; the log must carry the platform's code.
    HANDLE closed =
        open("f", platform::GENERIC_READ | platform::GENERIC_WRITE, platform::CREATE_ALWAYS);
    ASSERT_TRUE(platform::CloseHandle(closed));
    const platform::DWORD invalid = platform::ERROR_INVALID_HANDLE;

    // Not owned, because the handle is already closed and must not be closed a second time by the
    // destructor.
    wxWin32InputStream in(closed, false);
    char buffer[16];
    errno = ENOSPC;
    EXPECT_EQ(in.Read(buffer, sizeof(buffer)).LastRead(), 0u);
    EXPECT_EQ(in.GetLastError(), wxSTREAM_READ_ERROR);
    EXPECT_EQ(in.GetLength(), wxInvalidOffset);
    EXPECT_EQ(in.TellI(), wxInvalidOffset);

    wxWin32OutputStream out(closed, false);
    EXPECT_EQ(out.Write("abc", 3).LastWrite(), 0u);
    EXPECT_EQ(out.wxOutputStream::GetLastError(), wxSTREAM_WRITE_ERROR);
    EXPECT_EQ(out.Read(buffer, sizeof(buffer)).LastRead(), 0u);
    EXPECT_EQ(out.wxInputStream::GetLastError(), wxSTREAM_READ_ERROR);
    EXPECT_EQ(static_cast<wxOutputStream&>(out).GetLength(), wxInvalidOffset);
    EXPECT_EQ(out.SeekO(0, wxFromStart), wxInvalidOffset);
    EXPECT_EQ(out.TellO(), wxInvalidOffset);
    EXPECT_FALSE(out.Truncate());

    // Truncating through a handle without write access.
    HANDLE readOnly = open("f", platform::GENERIC_READ, platform::OPEN_EXISTING);
    wxWin32OutputStream reader(readOnly, true);
    EXPECT_FALSE(reader.Truncate());

    // One line for each failing call, in call order: three from `in`, six from `out`, one from
    // `reader`. The first read logs ": 0" because the state is set after the message; the next two
    // show the 3 of wxSTREAM_READ_ERROR it left behind. The output stream's lines carry no state,
    // even for its reads.
    const std::string expected[] = {
        // The input stream's lines carry its error state at the time.
        failure("can't read from file on handle", closed, ": 0", invalid),
        failure("can't find length of file on handle", closed, ": 3", invalid),
        failure("can't tell file on handle", closed, ": 3", invalid),
        failure("can't write to file on handle", closed, "", invalid),
        failure("can't read from file on handle", closed, "", invalid),
        failure("can't find length of file on handle", closed, "", invalid),
        failure("can't seek file on handle", closed, "", invalid),
        failure("can't tell file on handle", closed, "", invalid),
        failure("can't set end of file on handle", closed, "", invalid),
        failure("can't set end of file on handle", readOnly, "", platform::ERROR_ACCESS_DENIED),
    };
    std::vector<std::string> logged;
    for (const auto& [level, message] : log.messages()) {
        EXPECT_EQ(level, wxLOG_Error);
        logged.push_back(message);
    }
    // Comparing the whole list also catches a line that is missing, logged twice or out of order.
    EXPECT_EQ(logged, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

TEST_F(WxWin32Stream, ClosesTheHandleOnlyWhenItOwnsIt) {
    HANDLE owned = open("a", platform::GENERIC_WRITE, platform::CREATE_ALWAYS);
    HANDLE borrowed = open("b", platform::GENERIC_WRITE, platform::CREATE_ALWAYS);
    { wxWin32InputStream in(owned, true); }
    { wxWin32OutputStream out(borrowed, false); }
    // Looked up before any other handle is opened, so the value cannot have been given out again.
    // Closing the borrowed handle next both proves that it was still open and releases it.
    EXPECT_EQ(platform::lookupHandle(owned), nullptr);
    EXPECT_TRUE(platform::CloseHandle(borrowed));
}

}  // namespace
