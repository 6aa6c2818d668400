/*
 * Checks how error codes turn into exception classes and text, and how backtraces are captured,
 * printed, extended and trimmed as exceptions cross stacks. The mapping tests compare a thrown
 * object's set of matching classes with the set derived from a table of names and bases, so a
 * class that is too general or too specific fails. The backtrace tests rely on probe functions
 * with external names, whose frames must stay on the stack and be resolvable by name. The last
 * tests switch off process-wide entry points, render or throw while they are missing, and then put
 * them back for the tests that follow.
 */
#include "veltan/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/debughelp.h"
#include "platform/modules.h"
#include "veltan/entrypoints.h"

// Outside any anonymous namespace, so that their names are in the dynamic symbol table.
__attribute__((noinline)) std::vector<void*> formatBacktraceProbe() {
    std::vector<void*> bt = Veltan::backtrace();
    // Work left after the call keeps it from becoming a tail call, so the first captured address
    // lies in this function and can be printed under its name.
    asm volatile("" ::: "memory");
    return bt;
}

// Recurses until depth reaches 1 and captures there, so a depth of 100 puts 100 frames of this
// function above those of the test. Only the size comes back, because the callers compare counts,
// not addresses.
__attribute__((noinline)) size_t backtraceAtDepth(int depth, int framesToSkip) {
    size_t n = depth <= 1 ? Veltan::backtrace(framesToSkip).size()
                          : backtraceAtDepth(depth - 1, framesToSkip);
    asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
    return n;
}

// A named function gives the worker thread a throw point that shares no call site with the test
// that rethrows the exception later.
__attribute__((noinline)) void throwFromWorker() {
    VELTAN_THROW(Veltan::FileNotFoundException());
}

namespace {

using namespace Veltan;

// Returns a copy, so the result outlives the caught exception. A missing backtrace and an attached
// but empty one both come back as an empty vector; a test that must tell them apart asks
// boost::get_error_info itself.
std::vector<void*> backtraceOf(const boost::exception& ex) {
    const std::vector<void*>* bt = boost::get_error_info<errinfo_backtrace>(ex);
    return bt != nullptr ? *bt : std::vector<void*>{};
}

// The class tree, to check that an exception is exactly of one class (and its bases).
struct ClassInfo {
    const char* name;
    // Null marks the root and ends the walk in classWithBases. Otherwise it must be spelled
    // exactly like the name of another entry, since entries are joined by text.
    const char* base;
    std::function<bool(const Exception*)> is;
};

template <class T>
ClassInfo info(const char* name, const char* base) {
    // The pointer form of dynamic_cast yields null on a mismatch instead of throwing. It also
    // succeeds for classes derived from T, so one exception matches its own entry and those of its
    // bases.
    return {name, base, [](const Exception* e) { return dynamic_cast<const T*>(e) != nullptr; }};
}

// Built on the first call and shared afterwards. A new exception class needs an entry here:
// without one, an exception of that class shows only its listed bases and cannot be told from
// them.
const std::vector<ClassInfo>& classTree() {
    static const std::vector<ClassInfo> tree = {
        info<Exception>("Exception", nullptr),
        info<NativeException>("NativeException", "Exception"),
        info<OperationAbortedException>("OperationAbortedException", "NativeException"),
        info<FileNotFoundException>("FileNotFoundException", "NativeException"),
        info<AccessDeniedException>("AccessDeniedException", "NativeException"),
        info<BadHandleException>("BadHandleException", "NativeException"),
        info<SharingViolation>("SharingViolation", "NativeException"),
        info<OutOfDiskSpaceException>("OutOfDiskSpaceException", "NativeException"),
        info<InvalidUnicodeException>("InvalidUnicodeException", "NativeException"),
        info<UnresolvablePathException>("UnresolvablePathException", "NativeException"),
        info<BrokenPipeException>("BrokenPipeException", "NativeException"),
        info<OperationNotSupportedException>("OperationNotSupportedException", "NativeException"),
        info<SocketException>("SocketException", "NativeException"),
        info<AddressInUseException>("AddressInUseException", "SocketException"),
        info<ConnectionAbortedException>("ConnectionAbortedException", "SocketException"),
        info<ConnectionResetException>("ConnectionResetException", "SocketException"),
        info<ConnectionRefusedException>("ConnectionRefusedException", "SocketException"),
        info<HostDownException>("HostDownException", "SocketException"),
        info<HostUnreachableException>("HostUnreachableException", "SocketException"),
        info<NetworkDownException>("NetworkDownException", "SocketException"),
        info<NetworkResetException>("NetworkResetException", "SocketException"),
        info<NetworkUnreachableException>("NetworkUnreachableException", "SocketException"),
        info<TimedOutException>("TimedOutException", "SocketException"),
        info<NameLookupException>("NameLookupException", "SocketException"),
        info<StreamException>("StreamException", "Exception"),
        info<UnexpectedEofException>("UnexpectedEofException", "StreamException"),
    };
    return tree;
}

// Collects the name of every entry the object can be cast to. A ConnectionResetException gives
// four names: its own, SocketException, NativeException and Exception.
std::set<std::string> classesOf(const Exception& e) {
    std::set<std::string> names;
    for (const ClassInfo& c : classTree()) {
        if (c.is(&e)) {
            names.insert(c.name);
        }
    }
    return names;
}

// Follows base names upwards from the given class until it meets a null base.
// AddressInUseException leads to SocketException, then NativeException, then Exception, which
// makes the set of four that classesOf must also produce.
std::set<std::string> classWithBases(const std::string& name) {
    std::set<std::string> names;
    for (const char* n = name.c_str(); n != nullptr;) {
        names.insert(n);
        // Stays null when no entry has the name, so an unknown name ends the loop instead of
        // repeating it forever.
        const char* base = nullptr;
        for (const ClassInfo& c : classTree()) {
            // Converting one side to std::string compares characters; two plain char pointers
            // would compare addresses.
            if (c.name == std::string(n)) {
                base = c.base;
            }
        }
        n = base;
    }
    return names;
}

TEST(ExceptionMapping, EveryCodeOfBothTablesThrowsItsClassWithTheCode) {
    struct Case {
        std::uint32_t code;
        const char* thrown;
    } cases[] = {
        {2, "FileNotFoundException"},
        {5, "AccessDeniedException"},
        {6, "BadHandleException"},
        {32, "SharingViolation"},
        {33, "SharingViolation"},
        {109, "UnexpectedEofException"},
        {112, "OutOfDiskSpaceException"},
        {995, "OperationAbortedException"},
        {1113, "InvalidUnicodeException"},
        {1921, "UnresolvablePathException"},
        {10038, "BadHandleException"},
        {10058, "BrokenPipeException"},
        {64, "NetworkResetException"},
        {1225, "ConnectionRefusedException"},
        {1227, "AddressInUseException"},
        {1231, "NetworkUnreachableException"},
        {1232, "HostUnreachableException"},
        {1236, "ConnectionAbortedException"},
        {10013, "AddressInUseException"},
        {10047, "OperationNotSupportedException"},
        {10048, "AddressInUseException"},
        {10050, "NetworkDownException"},
        {10051, "NetworkUnreachableException"},
        {10052, "NetworkResetException"},
        {10053, "ConnectionAbortedException"},
        {10054, "ConnectionResetException"},
        {10060, "TimedOutException"},
        {10061, "ConnectionRefusedException"},
        {10064, "HostDownException"},
        {10065, "HostUnreachableException"},
        {3, "NativeException"},
        {10035, "NativeException"},
        {11001, "NativeException"},
    };
    for (const auto& c : cases) {
        try {
            throwExceptionFromLastError(c.code);
        } catch (const Exception& e) {
            // Equality of the whole sets is stricter than a catch clause: code 3 must give exactly
            // NativeException and Exception, so a more derived class would fail even though it is
            // caught here.
            EXPECT_EQ(classesOf(e), classWithBases(c.thrown)) << c.code;
            const std::uint32_t* code = boost::get_error_info<errinfo_lasterror>(e);
            // Ends the test on a null pointer, before the next check dereferences it.
            ASSERT_NE(code, nullptr) << c.code;
            EXPECT_EQ(*code, c.code);
            // Copyable into an exception pointer and rethrowable as the same class.
            std::exception_ptr stored = std::current_exception();
            EXPECT_THROW(std::rethrow_exception(stored), Exception);
        }
    }
}

TEST(ExceptionMapping, SocketTableReturnsForOtherCodes) {
    // The first six non-zero codes here do throw from throwExceptionFromLastError, but as classes
    // outside the SocketException branch, so the socket function has to leave them to its caller
    // by returning.
    for (std::uint32_t code : {0u, 2u, 5u, 109u, 10038u, 10058u, 11001u}) {
        EXPECT_NO_THROW(throwSocketException(code)) << code;
    }
    EXPECT_THROW(throwSocketException(10054), ConnectionResetException);
    EXPECT_THROW(throwSocketException(64), NetworkResetException);
}

TEST(ExceptionText, FormatLastError) {
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "0, \"The operation completed successfully.\""},
        {2, "2, \"The system cannot find the file specified.\""},
        {10054, "10054, \"An existing connection was forcibly closed by the remote host.\""},
        {424242, "424242"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        formatLastError(os, c.code);
        EXPECT_EQ(os.str(), c.text);
    }
}

TEST(Backtrace, DeepStacksGiveAtMost61FramesAndSkipCounts) {
    EXPECT_EQ(backtraceAtDepth(100, 0), 61u);
    // Skipped frames count towards the limit of 61 rather than being replaced by deeper ones: 61 -
    // 5 leaves 56.
    EXPECT_EQ(backtraceAtDepth(100, 5), 56u);
    size_t shallow = backtraceAtDepth(1, 0);
    EXPECT_LT(shallow, 61u);
    // Below the limit, skipping removes exactly the requested number of frames. The subtraction is
    // unsigned, so it relies on the test runner's own stack being at least five frames deep.
    EXPECT_EQ(backtraceAtDepth(1, 5), shallow - 5);
    // Counts outside the range neither overrun nor fail.
    EXPECT_EQ(backtraceAtDepth(100, -7), 61u);
    EXPECT_EQ(backtraceAtDepth(100, 61), 0u);
    EXPECT_EQ(backtraceAtDepth(100, 1000), 0u);
}

TEST(Backtrace, TextNamesTheFunctionAndItsSourceLine) {
    std::vector<void*> bt = formatBacktraceProbe();
    ASSERT_FALSE(bt.empty());
    std::string text = formatBacktrace(bt);
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    std::ostringstream address;
    address << bt[0];
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // offset after the plus sign varies between builds and is left out.
    EXPECT_EQ(first.rfind(address.str() + ": formatBacktraceProbe()+", 0), 0u) << first;
    // A build without line tables (Release) names the function alone; every other build
    // names the source line too.
    platform::IMAGEHLP_LINE64 line{};
    // The symbol library expects the caller to fill in the structure's size before the call.
    line.SizeOfStruct = sizeof(line);
    platform::DWORD displacement = 0;
    // Asks the symbol handler directly about the same address, so the expectation follows what
    // this build can resolve instead of a compile-time switch.
    bool hasLines = platform::SymGetLineFromAddr64(platform::GetCurrentProcess(),
                                                   reinterpret_cast<platform::DWORD64>(bt[0]),
                                                   &displacement, &line);
    if (hasLines) {
        EXPECT_NE(first.find("veltan/exception_test.cpp("), std::string::npos) << first;
    } else {
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_ADDRESS);
        EXPECT_EQ(first.find(".cpp("), std::string::npos) << first;
    }
    // Line breaks separate frames and none follows the last, so 3 frames give 2 breaks. The
    // earlier check that bt is not empty keeps the subtraction from wrapping.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), bt.size() - 1);
    EXPECT_EQ(formatBacktrace({}), "");

    // An address outside every module keeps its line with the address alone.
    std::ostringstream bare;
    bare << reinterpret_cast<void*>(16);
    EXPECT_EQ(formatBacktrace({reinterpret_cast<void*>(16)}), bare.str());
}

TEST(Backtrace, RethrowOnAnotherStackAppendsTheRethrowPoint) {
    std::exception_ptr stored;
    std::thread worker([&] {
        try {
            throwFromWorker();
        } catch (...) {
            stored = std::current_exception();
        }
    });
    // The join must come before stored is read: it ends the worker's write and makes it visible to
    // this thread.
    worker.join();
    std::vector<void*> thrown;
    try {
        std::rethrow_exception(stored);
    } catch (const boost::exception& e) {
        // A plain rethrow adds no frames, so this records the trace exactly as the worker left it,
        // as the baseline for the merged one.
        thrown = backtraceOf(e);
    }
    ASSERT_FALSE(thrown.empty());

    std::vector<void*> here = backtrace();
    std::vector<void*> merged;
    try {
        rethrowWithBacktrace(stored);
    } catch (const FileNotFoundException& e) {
        merged = backtraceOf(e);
    }
    // With 8 thrown frames and 12 here, the merged trace must hold 20, and its index 8 is the
    // first frame of the rethrow point. Asserting the size first keeps the iterator ranges below
    // within bounds.
    ASSERT_EQ(merged.size(), thrown.size() + here.size());
    EXPECT_TRUE(std::equal(thrown.begin(), thrown.end(), merged.begin()));
    // The rethrow point's frames: this function (another call site), then its callers.
    EXPECT_NE(merged[thrown.size()], here[0]);
    EXPECT_TRUE(std::equal(here.begin() + 1, here.end(), merged.begin() + thrown.size() + 1));

    // Other exceptions pass unchanged.
    EXPECT_THROW(rethrowWithBacktrace(std::make_exception_ptr(std::runtime_error("x"))),
                 std::runtime_error);
}

TEST(Backtrace, TrimSharedFramesKeepsTheInnermostSharedFrame) {
    backtrace();  // binds the stack walker, so that every capture below has the same depth
    std::vector<void*> mine = backtrace();
    // Frame 0 is this function's call site; the frames outside it are shared with any
    // capture made from this function.
    ASSERT_GE(mine.size(), 6u);
    // Takes the four outermost frames. With the minimum of 6 captured, these are indexes 2 to 5,
    // so frame 0, whose address depends on the call site, stays out.
    std::vector<void*> outer(mine.end() - 4, mine.end());
    void* a = reinterpret_cast<void*>(0x1000);
    void* b = reinterpret_cast<void*>(0x2000);
    void* c = reinterpret_cast<void*>(0x3000);

    FileNotFoundException ex;
    std::vector<void*> sharing = {a, b, c, outer[0], outer[1], outer[2], outer[3]};
    ex << errinfo_backtrace(sharing);
    trimSharedFrames(ex);
    // outer[0] is the shared frame nearest the throw and is kept as the joint between both stacks;
    // outer[1] to outer[3] are dropped.
    EXPECT_EQ(backtraceOf(ex), (std::vector<void*>{a, b, c, outer[0]}));

    FileNotFoundException unrelated;
    unrelated << errinfo_backtrace({a, b, c});
    trimSharedFrames(unrelated);
    EXPECT_EQ(backtraceOf(unrelated), (std::vector<void*>{a, b, c}));

    FileNotFoundException none;
    trimSharedFrames(none);
    // Trimming must not attach a backtrace to an exception that had none, hence the direct query
    // instead of backtraceOf.
    EXPECT_EQ(boost::get_error_info<errinfo_backtrace>(none), nullptr);
}

TEST(ThrowConventions, AttachLocationApiAndBacktrace) {
    int line = 0;
    try {
        // The throw must stay on the very next line, because the expected number is computed from
        // this one. Nothing, not even a comment, may be put between them.
        line = __LINE__ + 1;
        VELTAN_THROW(OperationAbortedException());
    } catch (const OperationAbortedException& e) {
        EXPECT_EQ(*boost::get_error_info<boost::throw_line>(e), line);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), __FILE__);
        EXPECT_NE(std::string(*boost::get_error_info<boost::throw_function>(e)).find("TestBody"),
                  std::string::npos);
        std::vector<void*> bt = backtraceOf(e);
        ASSERT_FALSE(bt.empty());
        EXPECT_NE(formatBacktrace(bt).find("TestBody"), std::string::npos);
        // A plain VELTAN_THROW carries no error code, unlike the variants below that start from
        // one.
        EXPECT_EQ(boost::get_error_info<errinfo_lasterror>(e), nullptr);
    }

    // Sets the thread's last error for the macro to pick up, so no other platform call should come
    // between this and the throw.
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    try {
        // As above, the throwing macro has to remain directly under this line.
        line = __LINE__ + 1;
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateFileW");
    } catch (const AccessDeniedException& e) {
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), platform::ERROR_ACCESS_DENIED);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "CreateFileW");
        EXPECT_EQ(*boost::get_error_info<boost::throw_line>(e), line);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), __FILE__);
        std::vector<void*> bt = backtraceOf(e);
        ASSERT_FALSE(bt.empty());
        EXPECT_NE(formatBacktrace(bt).find("TestBody"), std::string::npos);
        // boost's diagnostic text carries the code and the backtrace's text.
        std::string diagnostic = boost::diagnostic_information(e);
        EXPECT_NE(diagnostic.find("tag_lasterror*] = 5\n"), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("tag_backtrace*] = 0x"), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("TestBody"), std::string::npos) << diagnostic;
    }

    EXPECT_THROW(VELTAN_THROW_EXCEPTION_FROM_ERROR_API(10054u, "WSARecv"),
                 ConnectionResetException);
}

TEST(ThrowConventions, NoStackWalkerGivesEmptyBacktracesAndStillThrows) {
    platform::setEntryPointAbsent("RtlCaptureStackBackTrace", true);
    // The reset follows the change of setting, so that the next use looks the entry point up again
    // and finds it absent. The restoring pair further down keeps the same order.
    resetEntryPointForTesting("RtlCaptureStackBackTrace");
    std::vector<void*> empty = backtrace();
    bool thrown = false;
    try {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(2u, "CreateFileW");
    } catch (const FileNotFoundException& e) {
        thrown = true;
        const std::vector<void*>* bt = boost::get_error_info<errinfo_backtrace>(e);
        // The exception must still carry a backtrace, only an empty one; backtraceOf would hide
        // the difference.
        ASSERT_NE(bt, nullptr);
        EXPECT_TRUE(bt->empty());
    }
    platform::setEntryPointAbsent("RtlCaptureStackBackTrace", false);
    resetEntryPointForTesting("RtlCaptureStackBackTrace");
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(thrown);
    // Shows that the stack walker is bound again, so later tests get real backtraces.
    EXPECT_FALSE(backtrace().empty());
}

TEST(ThrowConventions, NoSymbolHandlerGivesAddressesOnly) {
    std::vector<void*> bt = formatBacktraceProbe();
    for (const char* name : {"SymFromAddr", "SymGetLineFromAddr64"}) {
        platform::setEntryPointAbsent(name, true);
        resetEntryPointForTesting(name);
    }
    // Only this rendering runs while both symbol functions are absent; the result is kept as text
    // and compared once they are restored.
    std::string text = formatBacktrace(bt);
    for (const char* name : {"SymFromAddr", "SymGetLineFromAddr64"}) {
        platform::setEntryPointAbsent(name, false);
        resetEntryPointForTesting(name);
    }
    std::ostringstream expected;
    for (size_t i = 0; i < bt.size(); ++i) {
        // Puts the break before each address but the first, matching the separator rule of
        // formatBacktrace.
        expected << (i == 0 ? "" : "\n") << bt[i];
    }
    EXPECT_EQ(text, expected.str());
}

}  // namespace
