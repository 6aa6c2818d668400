/*
 * Turns Windows and Winsock error codes into the library's exception classes, and captures, joins,
 * trims and prints backtraces. An error code passes through the general table first, then the
 * socket table, and ends as a plain NativeException if neither knows it. Backtraces are stored as
 * bare addresses; names and lines are looked up only when one is printed. That printing depends on
 * a symbol handler started by a static object, and shows addresses alone when the handler is not
 * ready.
 */
#include "veltan/exception.h"

#include <cstdint>
#include <mutex>
#include <sstream>

#include "platform/debughelp.h"
#include "veltan/entrypoints.h"

namespace Veltan {

namespace {

// The wrapping makes the object able to carry error information and to be copied into an exception
// pointer with its real class. The switches below have no break after these calls and rely on this
// function never returning.
template <class E>
[[noreturn]] void throwWithError(std::uint32_t error) {
    throw boost::enable_current_exception(boost::enable_error_info(E()))
        << errinfo_lasterror(error);
}

// The symbol handler is started before main, while the process has one thread, and ended at
// unload.
struct SymbolHandlerSetup {
    bool ready = false;

    SymbolHandlerSetup() {
        // The options come before SymInitialize, which goes through the process's modules at once;
        // with deferred loading their symbols are read only when first needed.
        platform::SymSetOptions(platform::SYMOPT_DEFERRED_LOADS | platform::SYMOPT_LOAD_LINES |
                                platform::SYMOPT_FAIL_CRITICAL_ERRORS |
                                platform::SYMOPT_NO_PROMPTS);
        ready = platform::SymInitialize(platform::GetCurrentProcess(), nullptr, platform::TRUE) !=
                platform::FALSE;
    }

    ~SymbolHandlerSetup() {
        if (ready) {
            // Cleared before the handler ends, so that a backtrace printed later during unload
            // falls back to bare addresses.
            ready = false;
            platform::SymCleanup(platform::GetCurrentProcess());
        }
    }
};

// Static storage is zeroed before any constructor runs, so code in an earlier static initialiser
// sees ready as false.
SymbolHandlerSetup g_symbols;

constexpr platform::ULONG kSymbolNameRoom = 2000;

}  // namespace

// boost takes these as the whole entry, so they keep its "[tag] = value" line form.
std::string to_string(const errinfo_backtrace& bt) {
    return '[' + boost::error_info_name(bt) + "] = " + formatBacktrace(bt.value()) + '\n';
}

std::string to_string(const errinfo_lasterror& error) {
    return '[' + boost::error_info_name(error) + "] = " + std::to_string(error.value()) + '\n';
}

void throwSocketException(std::uint32_t error) {
    using namespace platform;
    switch (error) {
        case ERROR_NETNAME_DELETED:
        case WSAENETRESET:
            throwWithError<NetworkResetException>(error);
        case ERROR_CONNECTION_REFUSED:
        case WSAECONNREFUSED:
            throwWithError<ConnectionRefusedException>(error);
        case ERROR_ADDRESS_ALREADY_ASSOCIATED:
        // A socket call refused with WSAEACCES is a bind to an address held exclusively by
        // someone else; callers' retry rules test this class, so it stays with address-in-use.
        case WSAEACCES:
        case WSAEADDRINUSE:
            throwWithError<AddressInUseException>(error);
        case ERROR_NETWORK_UNREACHABLE:
        case WSAENETUNREACH:
            throwWithError<NetworkUnreachableException>(error);
        case ERROR_HOST_UNREACHABLE:
        case WSAEHOSTUNREACH:
            throwWithError<HostUnreachableException>(error);
        case ERROR_CONNECTION_ABORTED:
        case WSAECONNABORTED:
            throwWithError<ConnectionAbortedException>(error);
        // OperationNotSupportedException derives from NativeException directly, so a handler for
        // SocketException does not catch this one.
        case WSAEAFNOSUPPORT:
            throwWithError<OperationNotSupportedException>(error);
        case WSAENETDOWN:
            throwWithError<NetworkDownException>(error);
        case WSAECONNRESET:
            throwWithError<ConnectionResetException>(error);
        case WSAETIMEDOUT:
            throwWithError<TimedOutException>(error);
        case WSAEHOSTDOWN:
            throwWithError<HostDownException>(error);
        default:
            return;
    }
}

void throwExceptionFromLastError(std::uint32_t error) {
    using namespace platform;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            throwWithError<FileNotFoundException>(error);
        case ERROR_ACCESS_DENIED:
            throwWithError<AccessDeniedException>(error);
        case ERROR_INVALID_HANDLE:
        case WSAENOTSOCK:
            throwWithError<BadHandleException>(error);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            throwWithError<SharingViolation>(error);
        // A broken pipe is reported as the end of the stream. UnexpectedEofException is a
        // StreamException and not a NativeException, so handlers for native errors do not see it;
        // BrokenPipeException is used for WSAESHUTDOWN instead.
        case ERROR_BROKEN_PIPE:
            throwWithError<UnexpectedEofException>(error);
        case ERROR_DISK_FULL:
            throwWithError<OutOfDiskSpaceException>(error);
        case ERROR_OPERATION_ABORTED:
            throwWithError<OperationAbortedException>(error);
        case ERROR_NO_UNICODE_TRANSLATION:
            throwWithError<InvalidUnicodeException>(error);
        case ERROR_CANT_RESOLVE_FILENAME:
            throwWithError<UnresolvablePathException>(error);
        case WSAESHUTDOWN:
            throwWithError<BrokenPipeException>(error);
        default:
            // Returns only for codes outside the socket table, so the order matters:
            // ERROR_CONNECTION_REFUSED throws here, while 87, for example, goes on to the
            // NativeException below.
            throwSocketException(error);
            throwWithError<NativeException>(error);
    }
}

std::ostream& formatLastError(std::ostream& os, std::uint32_t error) {
    if (error == 0) {
        return os << "0, \"The operation completed successfully.\"";
    }
    os << error;
    char* message = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such
    // as %1 as they are, since no arguments are given.
    platform::DWORD length = platform::FormatMessageA(
        platform::FORMAT_MESSAGE_ALLOCATE_BUFFER | platform::FORMAT_MESSAGE_FROM_SYSTEM |
            platform::FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    // No text for this code: the number already written is the whole output.
    if (length == 0 || message == nullptr) {
        return os;
    }
    // Frees the system's buffer on each way out, also when building the string or writing to the
    // stream throws.
    struct Release {
        char* p;
        ~Release() { platform::LocalFree(p); }
    } release{message};
    std::string text(message, length);
    // System messages end in a line break, which would push the closing quote onto the next line.
    // "Access is denied.\r\n" for code 5 becomes: 5, "Access is denied."
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    return os << ", \"" << text << '"';
}

// Not inlined: the frames skipped are counted from this function's own frame.
__attribute__((noinline)) std::vector<void*> backtrace(int framesToSkip) {
    // The first call through an unbound entry point runs inside its resolver, one frame
    // deeper; binding it with an empty capture first keeps every count exact.
    static const bool bound = [] {
        platform::LastErrorPreserver keep;
        RtlCaptureStackBackTrace(0, 0, nullptr, nullptr);
        return true;
    }();
    (void)bound;
    // Out-of-range counts must not walk past the 64 entries.
    if (framesToSkip < 0) {
        framesToSkip = 0;
    } else if (framesToSkip > 61) {
        // For 62 the frame count below would be 61 - 62, which as an unsigned DWORD is a huge
        // number.
        return {};
    }
    std::vector<void*> frames(64);
    // The extra 1 leaves out this function's own frame. Skipped and captured frames add up to 62:
    // framesToSkip 0 skips 1 and takes up to 61, framesToSkip 61 skips 62 and takes none.
    platform::WORD captured = RtlCaptureStackBackTrace(
        static_cast<platform::DWORD>(framesToSkip + 1),
        static_cast<platform::DWORD>(61 - framesToSkip), frames.data(), nullptr);
    // Cuts the list to what was stored; the fallback captures 0 frames, which gives an empty
    // backtrace.
    frames.resize(captured);
    return frames;
}

std::string formatBacktrace(const std::vector<void*>& bt) {
    // The symbol handler must not be called concurrently.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ostringstream os;
    for (size_t i = 0; i < bt.size(); ++i) {
        if (i != 0) {
            os << '\n';
        }
        os << bt[i];
        if (!g_symbols.ready) {
            continue;
        }
        // Going through the signed type extends the sign of a 32-bit address: 0x80001000 becomes
        // 0xFFFFFFFF80001000. A 64-bit address is unchanged.
        auto address = static_cast<platform::DWORD64>(
            static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(bt[i])));
        // The symbol's name is written past the end of SYMBOL_INFO, so the extra room must follow
        // it directly. SizeOfStruct gives the size without that room.
        struct {
            platform::SYMBOL_INFO info;
            char room[kSymbolNameRoom];
        } record{};
        platform::SYMBOL_INFO* symbol = &record.info;
        symbol->SizeOfStruct = sizeof(platform::SYMBOL_INFO);
        symbol->MaxNameLen = kSymbolNameRoom;
        platform::DWORD64 symbolDisplacement = 0;
        // Symbol and line are looked up independently, so either part may be missing from the
        // output line.
        if (SymFromAddr(platform::GetCurrentProcess(), address, &symbolDisplacement, symbol)) {
            os << ": " << symbol->Name << '+' << symbolDisplacement;
        }
        platform::IMAGEHLP_LINE64 line{};
        line.SizeOfStruct = sizeof(platform::IMAGEHLP_LINE64);
        platform::DWORD lineDisplacement = 0;
        if (SymGetLineFromAddr64(platform::GetCurrentProcess(), address, &lineDisplacement,
                                 &line)) {
            os << ": " << line.FileName << '(' << line.LineNumber << ")+" << lineDisplacement;
        }
    }
    return os.str();
}

void rethrowWithBacktrace(std::exception_ptr exception) {
    // Skips this function's own frame, so the list starts at its caller. The exception pointer
    // must not be null, since it is rethrown next.
    std::vector<void*> here = backtrace(1);
    try {
        std::rethrow_exception(exception);
    } catch (boost::exception& ex) {
        if (const std::vector<void*>* old = boost::get_error_info<errinfo_backtrace>(ex)) {
            // The older frames go in front, nearest the original throw: [a, b] joined with [x, y]
            // gives [a, b, x, y]. They are copied before the new value replaces the one that old
            // points to.
            here.insert(here.begin(), old->begin(), old->end());
        }
        ex << errinfo_backtrace(here);
        // Rethrows the same object, so its class and its other error information are kept.
        throw;
    }
}

void trimSharedFrames(boost::exception& ex) {
    const std::vector<void*>* bt = boost::get_error_info<errinfo_backtrace>(ex);
    if (bt == nullptr || bt->empty()) {
        return;
    }
    // A copy, because attaching the shortened list at the end replaces the one that bt points to.
    std::vector<void*> old = *bt;
    std::vector<void*> current = backtrace(0);
    size_t k = 0;
    // Compares from the outermost frames inwards, and stops before the innermost frame of the
    // shorter list.
    while (k + 1 < old.size() && k + 1 < current.size() &&
           old[old.size() - 1 - k] == current[current.size() - 1 - k]) {
        ++k;
    }
    // Besides leaving an unrelated backtrace as it is, this keeps k - 1 below from wrapping
    // around.
    if (k == 0) {
        return;
    }
    // Keeps one shared frame as the joint. With old [a, b, m, r, s] and current [c, m, r, s], k is
    // 3, two frames go and [a, b, m] remains.
    old.resize(old.size() - (k - 1));
    ex << errinfo_backtrace(old);
}

}  // namespace Veltan
