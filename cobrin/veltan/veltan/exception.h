// The library's exceptions: one class tree rooted at `Exception`. A class tells what went wrong;
// everything else travels as typed error information (boost::error_info): the Windows error
// code, the failing API, a file name, the throw location and a backtrace of return addresses.
// Exceptions carry no message text of their own.
//
// Every throw of the library goes through VELTAN_THROW or one of the last-error macros below, so
// that the exception can be copied into an exception pointer and rethrown on another fiber.
// Error information is owned by the exception through shared pointers; copies share it.
//
// All functions here may be called from any thread or fiber. Capturing a backtrace only stores
// return addresses; symbols are looked up only by formatBacktrace (diagnostic text), which
// serialises its callers because the symbol handler is not reentrant. The symbol handler is
// started by a static initialiser of this library and ended at unload.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <boost/current_function.hpp>
#include <boost/exception/all.hpp>

#include "platform/errors.h"

namespace Veltan {

struct tag_backtrace;
using errinfo_backtrace = boost::error_info<tag_backtrace, std::vector<void*>>;
struct tag_lasterror;
using errinfo_lasterror = boost::error_info<tag_lasterror, std::uint32_t>;

// Text of the error information in boost::diagnostic_information.
std::string to_string(const errinfo_backtrace& bt);
std::string to_string(const errinfo_lasterror& error);

struct Exception : virtual boost::exception, virtual std::exception {};

// Virtual bases, so that a class may derive from two branches (an HTTP header failure is also
// a stream failure) and still be caught as one `Exception`.
#define VELTAN_DEFINE_EXCEPTION(Name, Base) \
    struct Name : virtual Base {}

VELTAN_DEFINE_EXCEPTION(NativeException, Exception);
VELTAN_DEFINE_EXCEPTION(OperationAbortedException, NativeException);
VELTAN_DEFINE_EXCEPTION(FileNotFoundException, NativeException);
VELTAN_DEFINE_EXCEPTION(AccessDeniedException, NativeException);
VELTAN_DEFINE_EXCEPTION(BadHandleException, NativeException);
VELTAN_DEFINE_EXCEPTION(SharingViolation, NativeException);
VELTAN_DEFINE_EXCEPTION(OutOfDiskSpaceException, NativeException);
VELTAN_DEFINE_EXCEPTION(InvalidUnicodeException, NativeException);
VELTAN_DEFINE_EXCEPTION(UnresolvablePathException, NativeException);
VELTAN_DEFINE_EXCEPTION(BrokenPipeException, NativeException);
VELTAN_DEFINE_EXCEPTION(OperationNotSupportedException, NativeException);

VELTAN_DEFINE_EXCEPTION(SocketException, NativeException);
VELTAN_DEFINE_EXCEPTION(AddressInUseException, SocketException);
VELTAN_DEFINE_EXCEPTION(ConnectionAbortedException, SocketException);
VELTAN_DEFINE_EXCEPTION(ConnectionResetException, SocketException);
VELTAN_DEFINE_EXCEPTION(ConnectionRefusedException, SocketException);
VELTAN_DEFINE_EXCEPTION(HostDownException, SocketException);
VELTAN_DEFINE_EXCEPTION(HostUnreachableException, SocketException);
VELTAN_DEFINE_EXCEPTION(NetworkDownException, SocketException);
VELTAN_DEFINE_EXCEPTION(NetworkResetException, SocketException);
VELTAN_DEFINE_EXCEPTION(NetworkUnreachableException, SocketException);
VELTAN_DEFINE_EXCEPTION(TimedOutException, SocketException);
VELTAN_DEFINE_EXCEPTION(NameLookupException, SocketException);
VELTAN_DEFINE_EXCEPTION(HostNotFoundException, NameLookupException);
VELTAN_DEFINE_EXCEPTION(TemporaryNameServerFailureException, NameLookupException);
VELTAN_DEFINE_EXCEPTION(PermanentNameServerFailureException, NameLookupException);
VELTAN_DEFINE_EXCEPTION(NoNameServerDataException, NameLookupException);

VELTAN_DEFINE_EXCEPTION(StreamException, Exception);
VELTAN_DEFINE_EXCEPTION(UnexpectedEofException, StreamException);
VELTAN_DEFINE_EXCEPTION(WriteBeyondEofException, StreamException);
VELTAN_DEFINE_EXCEPTION(BufferOverflowException, StreamException);

// A zlib failure; `rc` is zlib's result code.
struct ZlibException : Exception {
    explicit ZlibException(std::int32_t rc = 0) : rc(rc) {}
    std::int32_t rc;
};
// The data asks for a preset dictionary (Z_NEED_DICT).
struct NeedPresetDictionaryException : ZlibException {
    NeedPresetDictionaryException() : ZlibException(2) {}
};
// The compressed data is not valid (Z_DATA_ERROR).
struct CorruptedZlibStreamException : ZlibException {
    CorruptedZlibStreamException() : ZlibException(-3) {}
};

VELTAN_DEFINE_EXCEPTION(EntityChangedException, Exception);

// Throws the class that the Windows/Winsock error maps to, with errinfo_lasterror attached.
[[noreturn]] void throwExceptionFromLastError(std::uint32_t error);

// Throws the network class for the codes of its table; returns for any other code.
void throwSocketException(std::uint32_t error);

// Writes the error's text form: the code, then ", \"message\"" when the system has one.
std::ostream& formatLastError(std::ostream& os, std::uint32_t error);

// An error code that streams as its text form (formatLastError).
struct ErrorText {
    std::uint32_t error;
};

inline std::ostream& operator<<(std::ostream& os, ErrorText text) {
    return formatLastError(os, text.error);
}

// Return addresses of the calling stack, innermost first, at most 61, without the frame of
// backtrace itself and framesToSkip frames above it (a negative count counts as 0, one above
// 61 gives nothing). Empty when the system offers no stack walker.
std::vector<void*> backtrace(int framesToSkip = 0);

// Text form of a backtrace: one line per frame, innermost first, separated by '\n':
//   address[: symbol+displacement][: file(line)+displacement]
// with the parts that the symbol handler knows. Empty for an empty backtrace.
std::string formatBacktrace(const std::vector<void*>& backtrace);

// Rethrows a stored exception with the backtrace of the rethrow point appended to its own (the
// stored object itself is changed). Exceptions outside boost::exception pass unchanged.
[[noreturn]] void rethrowWithBacktrace(std::exception_ptr exception);

// Removes from the exception's backtrace the outer frames it shares with the current stack, all
// but the innermost of them. Used before an exception leaves the fiber it was thrown on.
void trimSharedFrames(boost::exception& exception);

}  // namespace Veltan

// The throw convention of the library: throw location and backtrace attached, and the object
// wrapped so that it can be copied into an exception pointer.
#define VELTAN_THROW(x)                                                                     \
    throw ::boost::enable_current_exception(::boost::enable_error_info(x))                  \
        << ::boost::throw_function(BOOST_CURRENT_FUNCTION) << ::boost::throw_file(__FILE__) \
        << ::boost::throw_line(static_cast<int>(__LINE__))                                  \
        << ::Veltan::errinfo_backtrace(::Veltan::backtrace())

// After a failing Windows call: the mapped exception of `error`, with the API name, the throw
// location and a backtrace attached.
#define VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, api)                     \
    do {                                                                      \
        try {                                                                 \
            ::Veltan::throwExceptionFromLastError(error);                     \
        } catch (::boost::exception & veltan_ex_) {                           \
            veltan_ex_ << ::boost::throw_function(BOOST_CURRENT_FUNCTION)     \
                       << ::boost::throw_file(__FILE__)                       \
                       << ::boost::throw_line(static_cast<int>(__LINE__))     \
                       << ::boost::errinfo_api_function(api)                  \
                       << ::Veltan::errinfo_backtrace(::Veltan::backtrace()); \
            throw;                                                            \
        }                                                                     \
    } while (0)

#define VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API(api) \
    VELTAN_THROW_EXCEPTION_FROM_ERROR_API(::platform::GetLastError(), api)
