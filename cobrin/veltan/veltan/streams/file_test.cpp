/*
 * Exercises FileStream on real files in a temporary folder, first with blocking calls and then on
 * an IOManager. What a stream did is mostly judged from outside, by reading the file back whole.
 * Failures come from real conditions, such as a missing file or a folder, or from injected faults,
 * and are checked by exception class and attached details. Some IOManager tests hide
 * SetFileCompletionNotificationModes, so that operations completing at once still wait for their
 * packets.
 */
#include "veltan/streams/file.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "testing/support/entry_points.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/buffer.h"
#include "veltan/string.h"

namespace Veltan {
namespace {

namespace fs = std::filesystem;

using testing_support::AbsentEntryPoint;
using testing_support::readWhole;
using testing_support::writeWhole;

using testing_support::readString;

// Points into the exception, so it is valid only while e lives; null when no such detail was
// attached.
template <class Tag, class E>
const typename Tag::value_type* info(const E& e) {
    return boost::get_error_info<Tag>(e);
}

class FileStreamTest : public ::testing::Test {
protected:
    // Keeps a fault that no call used up from failing a later test.
    void TearDown() override { platform::clearInjectedFaults(); }

    std::string path(const char* name) const { return (dir / name).string(); }

    testing_support::TempDir dir;
};

TEST_F(FileStreamTest, DispositionsCreateOpenAndTruncateAsAsked) {
    using FS = FileStream;
    // Each row is one disposition on a present or absent file. CREATE_NEW on an existing file must
    // fail and leave "old" in place; a null content means that no file may exist afterwards.
    struct Case {
        FS::CreateFlags create;
        bool exists;
        platform::DWORD error;  // 0: opens
        const char* content;    // after the open
    } cases[] = {
        {FS::CREATE_NEW, false, 0, ""},
        {FS::CREATE_NEW, true, platform::ERROR_FILE_EXISTS, "old"},
        {FS::CREATE_ALWAYS, false, 0, ""},
        {FS::CREATE_ALWAYS, true, 0, ""},
        {FS::OPEN_EXISTING, false, platform::ERROR_FILE_NOT_FOUND, nullptr},
        {FS::OPEN_EXISTING, true, 0, "old"},
        {FS::OPEN_ALWAYS, false, 0, ""},
        {FS::OPEN_ALWAYS, true, 0, "old"},
        {FS::TRUNCATE_EXISTING, false, platform::ERROR_FILE_NOT_FOUND, nullptr},
        {FS::TRUNCATE_EXISTING, true, 0, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A separate name for each row (f0, f1, ...) keeps one row's file from deciding the next
        // row's outcome.
        std::string name = path("f") + std::to_string(i++);
        if (c.exists) {
            writeWhole(name, "old");
        }
        SCOPED_TRACE(name + " disposition " + std::to_string(c.create));
        try {
            FileStream stream(name, FS::READWRITE, c.create);
            // Reached only when the open succeeded, so a row that expects an error fails here.
            EXPECT_EQ(c.error, 0u);
            EXPECT_EQ(stream.path(), name);
        } catch (const NativeException& e) {
            ASSERT_NE(info<errinfo_lasterror>(e), nullptr);
            EXPECT_EQ(*info<errinfo_lasterror>(e), c.error);
            EXPECT_EQ(*info<boost::errinfo_api_function>(e), std::string("CreateFileW"));
            ASSERT_NE(info<boost::errinfo_file_name>(e), nullptr);
            EXPECT_EQ(*info<boost::errinfo_file_name>(e), name);
        }
        if (c.content == nullptr) {
            EXPECT_FALSE(fs::exists(name));
        } else {
            // The stream has been destroyed by now, so this is what the open left on disk.
            EXPECT_EQ(readWhole(name), c.content);
        }
    }
}

TEST_F(FileStreamTest, OpenFailuresMapToTheirClasses) {
    EXPECT_THROW(FileStream(path("missing"), FileStream::READ, FileStream::OPEN_EXISTING),
                 FileNotFoundException);
    // A folder is not a file: refused as on Windows, also for root.
    try {
        FileStream(dir.path().string(), FileStream::READ, FileStream::OPEN_EXISTING);
        ADD_FAILURE() << "a folder opened";
    } catch (const AccessDeniedException& e) {
        EXPECT_EQ(*info<boost::errinfo_file_name>(e), dir.path().string());
    }
    // The path's text must be UTF-8.
    EXPECT_THROW(FileStream(path("bad\xff"), FileStream::READ, FileStream::OPEN_ALWAYS),
                 InvalidUnicodeException);
}

TEST_F(FileStreamTest, CapabilitiesFollowTheAccess) {
    writeWhole(path("f"), "data");
    struct Case {
        FileStream::AccessFlags access;
        bool read, write, seek;
    } cases[] = {
        {FileStream::READ, true, false, true},
        {FileStream::WRITE, false, true, true},
        {FileStream::READWRITE, true, true, true},
        {FileStream::APPEND, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        FileStream stream(path("f"), c.access, FileStream::OPEN_EXISTING);
        EXPECT_EQ(stream.supportsRead(), c.read);
        EXPECT_EQ(stream.supportsWrite(), c.write);
        EXPECT_EQ(stream.supportsSeek(), c.seek);
        // Telling, sizing and truncating all depend on a position in the file, so they share the
        // seek column and are refused for APPEND.
        EXPECT_EQ(stream.supportsTell(), c.seek);
        EXPECT_EQ(stream.supportsSize(), c.seek);
        EXPECT_EQ(stream.supportsTruncate(), c.seek);
        EXPECT_FALSE(stream.supportsHalfClose());
        EXPECT_FALSE(stream.supportsFind());
        EXPECT_FALSE(stream.supportsUnread());
    }
}

TEST_F(FileStreamTest, ReadWriteSeekSizeTruncateFlush) {
    std::string data;
    for (int i = 0; i < 100; ++i) {
        // The digit at offset i is i % 10, so the expected text of a read follows from its offset.
        data += static_cast<char>('0' + i % 10);
    }
    FileStream stream(path("f"), FileStream::READWRITE, FileStream::CREATE_NEW);
    EXPECT_EQ(stream.write(data.data(), data.size()), 100u);
    EXPECT_EQ(stream.tell(), 100);
    EXPECT_EQ(stream.size(), 100);
    EXPECT_EQ(readString(stream, 10), "");  // at the end: 0, no exception

    EXPECT_EQ(stream.seek(10, Stream::BEGIN), 10);
    EXPECT_EQ(readString(stream, 10), data.substr(10, 10));
    // The read above ended at 20, so 5 further is 25.
    EXPECT_EQ(stream.seek(5, Stream::CURRENT), 25);
    Buffer buffer;
    EXPECT_EQ(stream.read(buffer, 5), 5u);  // the Buffer form
    std::string got(5, '\0');
    buffer.copyOut(got.data(), 5);
    EXPECT_EQ(got, data.substr(25, 5));
    EXPECT_EQ(stream.seek(-5, Stream::END), 95);

    // Cuts the file below the current position, which has to stay at 95 although the file now ends
    // at 10.
    stream.truncate(10);
    EXPECT_EQ(stream.tell(), 95);
    EXPECT_EQ(stream.size(), 10);
    stream.truncate(20);  // extends with zeros
    stream.flush();
    EXPECT_EQ(readWhole(path("f")), data.substr(0, 10) + std::string(10, '\0'));

    // With blocking calls the system's own refusal comes out as NativeException; on an I/O manager
    // the same seek throws std::invalid_argument.
    EXPECT_THROW(stream.seek(-1, Stream::BEGIN), NativeException);
    EXPECT_EQ(stream.tell(), 95);
}

TEST_F(FileStreamTest, FailedCallsThrowTheirApiAndLeaveTheStreamUsable) {
    FileStream stream(path("f"), FileStream::READWRITE, FileStream::CREATE_NEW);
    stream.write("0123456789", 10);
    // A position in the middle, so that movement in either direction by a failed call would show.
    stream.seek(4, Stream::BEGIN);
    char byte;
    struct Case {
        const char* api;
        std::function<void()> call;
    } cases[] = {
        {"ReadFile", [&] { stream.read(&byte, 1); }},
        {"WriteFile", [&] { stream.write("x", 1); }},
        {"SetFilePointerEx", [&] { stream.seek(0, Stream::BEGIN); }},
        {"GetFileSizeEx", [&] { stream.size(); }},
        {"SetEndOfFile", [&] { stream.truncate(2); }},
        {"FlushFileBuffers", [&] { stream.flush(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        // A fault is used up by the call it hits: size() and the read after the loop succeed
        // although both of their calls were made to fail inside it.
        platform::injectFault(c.api, platform::ERROR_DISK_FULL);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const OutOfDiskSpaceException& e) {
            EXPECT_EQ(*info<boost::errinfo_api_function>(e), std::string(c.api));
        }
        EXPECT_EQ(stream.tell(), 4);  // a failed truncate also goes back to where it was
    }
    // Neither the failed write nor the failed truncate(2) may have changed the file, so it still
    // has 10 bytes and offset 4 still holds "45".
    EXPECT_EQ(stream.size(), 10);
    EXPECT_EQ(readString(stream, 2), "45");
}

TEST_F(FileStreamTest, AppendWritesLandAtTheEnd) {
    writeWhole(path("log"), "abc");
    FileStream append(path("log"), FileStream::APPEND, FileStream::OPEN_ALWAYS);
    // Both streams can be open at once because FileStream opens its files with read, write and
    // delete sharing.
    FileStream other(path("log"), FileStream::READWRITE, FileStream::OPEN_EXISTING);
    append.write("1", 1);
    other.seek(0, Stream::END);
    other.write("XY", 2);
    append.write("2", 1);
    other.seek(0, Stream::BEGIN);
    other.write("_", 1);  // the other stream still writes where it stands
    // Step by step: "abc1", then "abc1XY", then "abc1XY2", as the second append finds the new end;
    // last, "_" replaces the first byte.
    EXPECT_EQ(readWhole(path("log")), "_bc1XY2");
}

TEST_F(FileStreamTest, DeleteOnCloseRemovesTheFileAtCloseOrDestruction) {
    {
        FileStream stream(path("a"), FileStream::WRITE,
                          FileStream::OPEN_ALWAYS | FileStream::DELETE_ON_CLOSE);
        stream.write("x", 1);
        EXPECT_TRUE(fs::exists(path("a")));
        stream.close();
        // The stream object still exists here, so it is close, not the destructor, that removed
        // the file.
        EXPECT_FALSE(fs::exists(path("a")));
        stream.close();  // a second close does nothing
        EXPECT_THROW(stream.write("x", 1), BadHandleException);
    }
    {
        FileStream stream(path("b"), FileStream::WRITE,
                          FileStream::CREATE_NEW | FileStream::DELETE_ON_CLOSE);
        // This stream is never closed explicitly; leaving the scope has to remove the file.
        EXPECT_TRUE(fs::exists(path("b")));
    }
    EXPECT_FALSE(fs::exists(path("b")));
}

TEST_F(FileStreamTest, WidePathAndUtf8PathOpenTheSameFile) {
    // The bytes c3 a9 are the UTF-8 form of U+00E9, which the wide path below spells as one
    // character.
    std::string name = path("caf\xc3\xa9");
    {
        FileStream stream(name, FileStream::WRITE, FileStream::CREATE_NEW);
        stream.write("hello", 5);
    }
    FileStream wide(toWide(dir.path().string()) + L"/caf\u00e9", FileStream::READ,
                    FileStream::OPEN_EXISTING);
    // The stream keeps the path in UTF-8 whichever constructor opened it.
    EXPECT_EQ(wide.path(), name);
    EXPECT_EQ(readString(wide, 10), "hello");
}

// On an I/O manager the stream keeps its own position: reads and writes land where it says,
// seek moves only it, and truncate still cuts the file. Run with calls that complete at once
// skipping the port and, when the mode cannot be set, waiting for their packets.
TEST_F(FileStreamTest, OverlappedIoKeepsItsOwnPosition) {
    for (bool skipAbsent : {false, true}) {
        SCOPED_TRACE(skipAbsent ? "with completion packets" : "skipping the port on success");
        // Declared before the manager, so the entry point is already hidden when the manager is
        // built and stays so until it is destroyed.
        AbsentEntryPoint noSkip("SetFileCompletionNotificationModes", skipAbsent);
        IOManager iom;
        std::string data;
        for (int i = 0; i < 100; ++i) {
            data += static_cast<char>('0' + i % 10);
        }
        // CREATE_ALWAYS empties the file left by the first pass, so both passes start alike.
        FileStream stream(path("f"), FileStream::READWRITE, FileStream::CREATE_ALWAYS, &iom);
        EXPECT_EQ(stream.write(data.data(), data.size()), 100u);
        EXPECT_EQ(stream.tell(), 100);
        EXPECT_EQ(stream.size(), 100);
        EXPECT_EQ(readString(stream, 10), "");  // at the end

        EXPECT_EQ(stream.seek(0, Stream::BEGIN), 0);
        EXPECT_EQ(readString(stream, 10), data.substr(0, 10));
        EXPECT_EQ(readString(stream, 10), data.substr(10, 10));
        EXPECT_EQ(stream.seek(5, Stream::BEGIN), 5);
        EXPECT_THROW(stream.seek(-1, Stream::BEGIN), std::invalid_argument);
        EXPECT_EQ(stream.tell(), 5);
        EXPECT_EQ(stream.write("abc", 3), 3u);
        // Writing "abc" at 5 moved the position to 8, and 2 back is 6; the read then returns "bc"
        // and the untouched "89".
        EXPECT_EQ(stream.seek(-2, Stream::CURRENT), 6);
        EXPECT_EQ(readString(stream, 4), "bc89");
        EXPECT_EQ(stream.seek(-3, Stream::END), 97);
        // Three bytes remain after 97, so a request for 10 returns just those.
        EXPECT_EQ(readString(stream, 10), "789");

        stream.seek(50, Stream::BEGIN);
        stream.truncate(10);
        EXPECT_EQ(stream.tell(), 50);
        EXPECT_EQ(stream.size(), 10);
        EXPECT_EQ(readString(stream, 10), "");
        // A write past the end extends the file with zeros, as positioned writes do.
        EXPECT_EQ(stream.write("z", 1), 1u);
        stream.flush();
        stream.close();
        // Offsets 0 to 9 survived the truncate, 10 to 49 are the 40 zeros of the gap, and "z" sits
        // at 50, where the position had stayed.
        std::string expected = "01234abc89" + std::string(40, '\0') + "z";
        EXPECT_EQ(readWhole(dir / "f"), expected);
    }
}

// An APPEND stream on an I/O manager has no position: every write lands at the end.
TEST_F(FileStreamTest, OverlappedAppendWritesLandAtTheEnd) {
    IOManager iom;
    writeWhole(dir / "log", "start\n");
    FileStream stream(path("log"), FileStream::APPEND, FileStream::OPEN_ALWAYS, &iom);
    EXPECT_EQ(stream.write("one\n", 4), 4u);
    EXPECT_EQ(stream.write("two\n", 4), 4u);
    stream.close();
    EXPECT_EQ(readWhole(dir / "log"), "start\none\ntwo\n");
}

// A character device opened by path with an I/O manager is opened for blocking calls and used
// so; an overlapped open would make every call fail.
TEST_F(FileStreamTest, ACharacterDeviceWithAnIOManagerIsUsedBlocking) {
    IOManager iom;
    FileStream stream(std::string("/dev/null"), FileStream::READWRITE, FileStream::OPEN_EXISTING,
                      &iom);
    EXPECT_EQ(stream.write("abc", 3), 3u);
    EXPECT_EQ(readString(stream, 10), "");
}

// Fibers of one thread each read their own file stream: while one waits for the port the
// others run, and each gets its own file's bytes.
TEST_F(FileStreamTest, FibersReadTheirOwnStreamsConcurrently) {
    // Without this, a read that completes at once could skip the port, and its fiber would have no
    // reason to let the others run.
    AbsentEntryPoint noSkip("SetFileCompletionNotificationModes", true);
    IOManager iom;
    constexpr int kFibers = 8;
    std::string got[kFibers];
    for (int i = 0; i < kFibers; ++i) {
        writeWhole(dir / std::to_string(i), std::string(5000, static_cast<char>('a' + i)));
        // i is copied because the loop moves on before the fiber is done; the rest is taken by
        // reference, which works because stop() comes before those locals go away.
        iom.schedule([&, i] {
            FileStream stream(path(std::to_string(i).c_str()), FileStream::READ,
                              FileStream::OPEN_EXISTING, &iom);
            // Each fiber writes only its own element, so the array needs no lock.
            got[i] = testing_support::readAll(stream, 100);
        });
    }
    // The results may be read only after this, when the scheduled fibers have finished.
    iom.stop();
    for (int i = 0; i < kFibers; ++i) {
        EXPECT_EQ(got[i], std::string(5000, static_cast<char>('a' + i))) << i;
    }
}

}  // namespace
}  // namespace Veltan
