/*
 * Checks how VeltanWxStream maps toolkit streams to the library's Stream: capabilities, byte
 * counts, positions and exceptions. Scripted streams shorten calls or report a chosen error state,
 * and a memory stream that is both input and output covers seeking with a shared position. The
 * last test runs a failing read on a worker thread, because a requested stop changes which
 * exception comes out.
 */
#include "veltan/wx/veltan_wx_stream.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <exception>
#include <functional>
#include <string>

#include "testing/support/scripted_wx_stream.h"
#include "testing/support/stream_testing.h"
#include "veltan/exception.h"
#include "veltan/streams/buffer.h"
#include "veltan/wx/wx_memory_stream.h"

namespace Veltan {
namespace {

using testing_support::readAll;
using testing_support::ScriptedWxInputStream;
using testing_support::ScriptedWxOutputStream;

// The i / 251 term keeps the data from repeating every 256 bytes, as i * 7 alone would: byte 0 is
// 0, while byte 256 is 1792 + 1, which is 1 after the cut to a char.
std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

TEST(VeltanWxStream, RoundTripsThroughToolkitStreamsWithShortCalls) {
    const std::string data = pattern(100000);
    ScriptedWxInputStream source(data);
    // The limits add up to 200 * 1 + 800 * 777 = 621800 bytes, more than the 100000 in the source,
    // so they do not run out before the data does.
    for (int i = 0; i < 1000; ++i) {
        source.readLimits.push_back(i % 5 == 0 ? 1 : 777);
    }
    VeltanWxStream in(&source);
    EXPECT_TRUE(in.supportsRead());
    EXPECT_FALSE(in.supportsWrite());
    EXPECT_TRUE(in.supportsUnread());
    EXPECT_FALSE(in.supportsSeek());

    ScriptedWxOutputStream sink;
    for (int i = 0; i < 1000; ++i) {
        sink.writeLimits.push_back(i % 3 == 0 ? 1 : 500);
    }
    VeltanWxStream out(&sink);
    EXPECT_FALSE(out.supportsRead());
    EXPECT_TRUE(out.supportsWrite());
    EXPECT_FALSE(out.supportsUnread());

    // Through the Buffer forms, which sit on the adaptor's pointer forms.
    Buffer buffer;
    while (in.read(buffer, 4096) > 0) {
        while (buffer.readAvailable() > 0) {
            // Consumes what write reports as taken, which may be less than was offered; the inner
            // loop offers the rest again.
            buffer.consume(out.write(buffer, buffer.readAvailable()));
        }
    }
    EXPECT_EQ(sink.written, data);
    // End of data is no failure, however often it is asked.
    char byte;
    EXPECT_EQ(in.read(&byte, 1), 0u);
}

TEST(VeltanWxStream, SeeksSizesAndUnreadsAMemoryStream) {
    wxMemoryStream memory;
    // One base is passed, and the constructor finds the other with a dynamic_cast; supportsWrite
    // in the next line depends on that.
    VeltanWxStream stream(static_cast<wxInputStream*>(&memory));
    ASSERT_TRUE(stream.supportsRead() && stream.supportsWrite() && stream.supportsSeek());
    EXPECT_TRUE(stream.supportsSize());
    EXPECT_EQ(stream.write("0123456789", 10), 10u);
    EXPECT_EQ(stream.size(), 10);
    EXPECT_EQ(stream.tell(), 10);
    EXPECT_EQ(stream.seek(2, Stream::BEGIN), 2);
    // Both sides share the one position: a relative seek moves it once.
    EXPECT_EQ(stream.seek(3, Stream::CURRENT), 5);
    EXPECT_EQ(stream.seek(-1, Stream::END), 9);
    EXPECT_EQ(stream.seek(4, Stream::BEGIN), 4);
    // The 3 does not limit the total: all six bytes from position 4 to the end come back.
    EXPECT_EQ(readAll(stream, 3), "456789");

    Buffer back("xy");
    // The stream has just been read to its end; bytes given back there must still be readable.
    stream.unread(back, 2);
    EXPECT_EQ(readAll(stream, 100), "xy");

    EXPECT_THROW(stream.seek(-1, Stream::BEGIN), StreamException);
}

TEST(VeltanWxStream, ToolkitErrorStatesBecomeExceptions) {
    // A read error with nothing read.
    ScriptedWxInputStream failing("abc");
    failing.readError = wxSTREAM_READ_ERROR;
    VeltanWxStream in(&failing);
    char buffer[8];
    // Handlers are written out because EXPECT_THROW with StreamException would also accept a class
    // derived from it, and end of data must not be reported here.
    try {
        in.read(buffer, sizeof(buffer));
        ADD_FAILURE() << "no exception";
    } catch (const UnexpectedEofException&) {
        ADD_FAILURE() << "a read error is not end of data";
    } catch (const StreamException& e) {
        // ThrowStreamException throws through VELTAN_THROW; the exception has to arrive with a
        // backtrace and the throwing line attached.
        EXPECT_NE(boost::get_error_info<errinfo_backtrace>(e), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
    }

    // unread into a stream in an error state takes nothing back.
    Buffer back("a");
    // Depends on the read above having left `failing` in its error state: Ungetch then takes 0 of
    // 1 byte, and unread throws on a short count.
    EXPECT_THROW(in.unread(back, 1), StreamException);

    // A failed seek, at end of stream or not.
    ScriptedWxInputStream seekable("abc");
    seekable.seekable = true;
    VeltanWxStream seeking(&seekable);
    // The adaptor sees wxInvalidOffset from the seek and picks the exception from the stream's
    // last error, so the same failed call gives two different classes here.
    seekable.seekError = wxSTREAM_EOF;
    EXPECT_THROW(seeking.seek(1, Stream::BEGIN), UnexpectedEofException);
    seekable.seekError = wxSTREAM_READ_ERROR;
    EXPECT_THROW(seeking.seek(1, Stream::BEGIN), StreamException);

    // No length.
    ScriptedWxInputStream unsized("abc");
    EXPECT_THROW(VeltanWxStream(&unsized).size(), StreamException);

    // Writes: an error, and a sink at its end that takes nothing.
    ScriptedWxOutputStream sink;
    VeltanWxStream out(&sink);
    sink.writeError = wxSTREAM_WRITE_ERROR;
    // Nothing is taken although 3 bytes were offered. Returning 0 would make a caller's write loop
    // spin, so both states below must throw.
    EXPECT_THROW(out.write("abc", 3), StreamException);
    sink.writeError = wxSTREAM_EOF;
    EXPECT_THROW(out.write("abc", 3), UnexpectedEofException);
}

TEST(VeltanWxStream, CloseReachesOnlyTheOutputSide) {
    ScriptedWxOutputStream sink;
    VeltanWxStream out(&sink);
    // READ does not include the WRITE bit, so the toolkit's Close is not called; BOTH includes it.
    out.close(Stream::READ);
    EXPECT_EQ(sink.closes, 0);
    out.close(Stream::BOTH);
    EXPECT_EQ(sink.closes, 1);
    sink.closeResult = false;
    EXPECT_THROW(out.close(Stream::WRITE), StreamException);

    ScriptedWxInputStream source("abc");
    VeltanWxStream in(&source);
    in.close(Stream::BOTH);  // nothing to close
}

// A toolkit worker thread that reads through the adaptor from a failing stream, after its stop
// has been requested or not.
class ReadingThread : public wxThread {
public:
    // Joinable, so the test can wait for the thread and keep the object on its stack; a detached
    // wxThread deletes itself.
    ReadingThread(bool waitForStop) : wxThread(wxTHREAD_JOINABLE), m_waitForStop(waitForStop) {}

    // Set on the worker and read by the test after the thread has been joined, so it needs no
    // lock.
    std::exception_ptr error;

protected:
    ExitCode Entry() override {
        // Holds the read back until the stop request has arrived. Without this wait the read could
        // fail before Delete is called and give a plain StreamException.
        while (m_waitForStop && !TestDestroy()) {
            Sleep(1);
        }
        ScriptedWxInputStream failing("abc");
        failing.readError = wxSTREAM_READ_ERROR;
        VeltanWxStream in(&failing);
        try {
            char buffer[4];
            in.read(buffer, sizeof(buffer));
        } catch (...) {
            error = std::current_exception();
        }
        return nullptr;
    }

private:
    bool m_waitForStop;
};

TEST(VeltanWxStream, FailureOnAToolkitThreadBeingStoppedIsAnAbort) {
    wxInitializer toolkit;
    ASSERT_TRUE(toolkit.IsOk());
    // The read fails in the same way in both passes; the stop request alone decides the exception.
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop requested" : "running");
        ReadingThread thread(stop);
        ASSERT_EQ(thread.Run(), wxTHREAD_NO_ERROR);
        if (stop) {
            thread.Delete();  // requests the stop and waits for the thread
        } else {
            thread.Wait();
        }
        // Must come before the rethrow, since std::rethrow_exception has undefined behaviour for a
        // null pointer.
        ASSERT_TRUE(thread.error);
        try {
            std::rethrow_exception(thread.error);
        } catch (const OperationAbortedException&) {
            EXPECT_TRUE(stop);
        } catch (const StreamException&) {
            EXPECT_FALSE(stop);
        }
    }
}

}  // namespace
}  // namespace Veltan
