#include "veltan/exception.h"

#include <execinfo.h>

#include <mutex>
#include <sstream>

namespace Veltan {

namespace {

template <class E>
[[noreturn]] void throwWithError(std::uint32_t error) {
    throw boost::enable_current_exception(boost::enable_error_info(E())) << errinfo_lasterror(error);
}

}  // namespace

std::string to_string(const errinfo_backtrace& bt) { return formatBacktrace(bt.value()); }

std::string to_string(const errinfo_lasterror& error) { return std::to_string(error.value()); }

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
    platform::DWORD length = platform::FormatMessageA(
        platform::FORMAT_MESSAGE_ALLOCATE_BUFFER | platform::FORMAT_MESSAGE_FROM_SYSTEM |
            platform::FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    if (length == 0 || message == nullptr) {
        return os;
    }
    struct Release {
        char* p;
        ~Release() { platform::LocalFree(p); }
    } release{message};
    std::string text(message, length);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    return os << ", \"" << text << '"';
}

// Provisional capture until the platform's stack walker is bound through the optional entry
// points.
std::vector<void*> backtrace(int framesToSkip) {
    std::vector<void*> frames(64);
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    int skip = framesToSkip + 1;
    if (n <= skip) {
        return {};
    }
    std::vector<void*> result(frames.begin() + skip, frames.begin() + std::min(n, skip + 61 - framesToSkip));
    return result;
}

std::string formatBacktrace(const std::vector<void*>& bt) {
    std::ostringstream os;
    for (size_t i = 0; i < bt.size(); ++i) {
        if (i != 0) {
            os << '\n';
        }
        os << bt[i];
    }
    return os.str();
}

void rethrowWithBacktrace(std::exception_ptr exception) {
    std::vector<void*> here = backtrace(1);
    try {
        std::rethrow_exception(exception);
    } catch (boost::exception& ex) {
        if (const std::vector<void*>* old = boost::get_error_info<errinfo_backtrace>(ex)) {
            here.insert(here.begin(), old->begin(), old->end());
        }
        ex << errinfo_backtrace(here);
        throw;
    }
}

void trimSharedFrames(boost::exception& ex) {
    const std::vector<void*>* bt = boost::get_error_info<errinfo_backtrace>(ex);
    if (bt == nullptr || bt->empty()) {
        return;
    }
    std::vector<void*> old = *bt;
    std::vector<void*> current = backtrace(0);
    size_t k = 0;
    while (k + 1 < old.size() && k + 1 < current.size() &&
           old[old.size() - 1 - k] == current[current.size() - 1 - k]) {
        ++k;
    }
    if (k == 0) {
        return;
    }
    old.resize(old.size() - (k - 1));
    ex << errinfo_backtrace(old);
}

}  // namespace Veltan
