/*
 * Gives each optional system function a pointer that can be called at once and finds its target on
 * the first call. The pointer starts at a resolver, which looks the function up in its module,
 * stores either what it found or the fallback defined below, and passes the call on; later calls
 * go straight to the stored function. One macro list drives the declarations, the pointers and the
 * reset table, so they cannot drift apart. No lock guards the first call: threads that arrive
 * together may each do the lookup and store its result.
 */
#include "veltan/entrypoints.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/adapters.h"
#include "platform/errors.h"
#include "platform/inet.h"
#include "platform/modules.h"
#include "platform/ntstatus.h"
#include "platform/sysinfo.h"
#include "platform/wide.h"

namespace Veltan {

namespace fallback {
// Each entry's kFallback takes the address of its fallback before the definitions further down, so
// the prototypes must come first. A listed entry without a definition fails at link time.
#define VELTAN_DECLARE_FALLBACK(module, name, result, parameters) result name parameters;
VELTAN_OPTIONAL_ENTRY_POINTS(VELTAN_DECLARE_FALLBACK)
#undef VELTAN_DECLARE_FALLBACK
}  // namespace fallback

namespace {

// Reaches the pointer through Entry because the resolver template is written before the pointers
// are defined.
template <class Entry>
void store(typename Entry::Function function) {
    Entry::pointer().store(function);
}

// Only declared: the specialisation below splits the function pointer type into result and
// arguments, so that resolve has exactly the entry's signature and can stand in its pointer. Any
// other type fails to compile.
template <class Entry, class Function = typename Entry::Function>
struct Resolver;

template <class Entry, class R, class... A>
struct Resolver<Entry, R (*)(A...)> {
    // Starts from the fallback and replaces it only when both the module and the name are found.
    // It runs again for an entry only if resetEntryPointForTesting puts it back or another thread
    // is still on its first call.
    static R resolve(A... args) {
        R (*function)(A...) = Entry::kFallback;
        {
            // The lookup's failures are no business of the caller's last error.
            platform::LastErrorPreserver keep;
            // The module is not released afterwards, because the stored pointer may lead into it.
            if (platform::HMODULE module = platform::LoadLibraryW(Entry::kModule)) {
                if (platform::FARPROC found = platform::GetProcAddress(module, Entry::kName)) {
                    // The cast checks nothing: a signature that differs from the list's would be
                    // called through the wrong type. The assertions below compare the two for the
                    // functions they name.
                    function = reinterpret_cast<R (*)(A...)>(found);
                }
            }
        }
        // The fallback is stored just as a found function is, so a failed lookup is not repeated
        // on every call.
        store<Entry>(function);
        // Called after the preserver's block has ended, so that a last error set by the function
        // itself reaches the caller. The return also compiles for entries with a void result.
        return function(args...);
    }
};

}  // namespace

// Turns one list entry into a traits struct and the pointer itself. The name is also the text
// looked up in the module, so it must match the exported name exactly. constinit makes the
// compiler refuse any run-time initialisation, so start-up code in other files can already call
// through the pointer.
#define VELTAN_DEFINE_ENTRY_POINT(module, name, result, parameters)     \
    namespace {                                                         \
    struct name##Entry {                                                \
        using Function = result(*) parameters;                          \
        static constexpr const wchar_t* kModule = module;               \
        static constexpr const char* kName = #name;                     \
        static constexpr Function kFallback = &fallback::name;          \
        static EntryPoint<Function>& pointer() { return Veltan::name; } \
    };                                                                  \
    }                                                                   \
    constinit EntryPoint<name##Entry::Function> name{&Resolver<name##Entry>::resolve};
VELTAN_OPTIONAL_ENTRY_POINTS(VELTAN_DEFINE_ENTRY_POINT)
#undef VELTAN_DEFINE_ENTRY_POINT

// The layer's functions are stored untyped in its module table: their types must be exactly
// the entries' types.
static_assert(std::is_same_v<decltype(&platform::CancelIoEx), decltype(CancelIoEx)::Function>);
static_assert(std::is_same_v<decltype(&platform::GetNativeSystemInfo),
                             decltype(GetNativeSystemInfo)::Function>);
static_assert(std::is_same_v<decltype(&platform::ConvertFiberToThread),
                             decltype(ConvertFiberToThread)::Function>);
static_assert(
    std::is_same_v<decltype(&platform::CreateFiberEx), decltype(CreateFiberEx)::Function>);
static_assert(std::is_same_v<decltype(&platform::FlsAlloc), decltype(FlsAlloc)::Function>);
static_assert(std::is_same_v<decltype(&platform::FlsFree), decltype(FlsFree)::Function>);
static_assert(std::is_same_v<decltype(&platform::FlsGetValue), decltype(FlsGetValue)::Function>);
static_assert(std::is_same_v<decltype(&platform::FlsSetValue), decltype(FlsSetValue)::Function>);
static_assert(std::is_same_v<decltype(&platform::GetQueuedCompletionStatusEx),
                             decltype(GetQueuedCompletionStatusEx)::Function>);
static_assert(
    std::is_same_v<decltype(&platform::IsThreadAFiber), decltype(IsThreadAFiber)::Function>);
static_assert(std::is_same_v<decltype(&platform::SetFileCompletionNotificationModes),
                             decltype(SetFileCompletionNotificationModes)::Function>);
static_assert(std::is_same_v<decltype(&platform::RtlCaptureStackBackTrace),
                             decltype(RtlCaptureStackBackTrace)::Function>);
static_assert(std::is_same_v<decltype(&platform::RtlNtStatusToDosError),
                             decltype(RtlNtStatusToDosError)::Function>);
static_assert(std::is_same_v<decltype(&platform::SymFromAddr), decltype(SymFromAddr)::Function>);
static_assert(std::is_same_v<decltype(&platform::SymGetLineFromAddr64),
                             decltype(SymGetLineFromAddr64)::Function>);
static_assert(std::is_same_v<decltype(&platform::GetAddrInfoW), decltype(GetAddrInfoW)::Function>);
static_assert(
    std::is_same_v<decltype(&platform::FreeAddrInfoW), decltype(FreeAddrInfoW)::Function>);
static_assert(std::is_same_v<decltype(&platform::GetAdaptersAddresses),
                             decltype(GetAdaptersAddresses)::Function>);
static_assert(std::is_same_v<decltype(&platform::WinHttpOpen), decltype(WinHttpOpen)::Function>);
static_assert(std::is_same_v<decltype(&platform::WinHttpCloseHandle),
                             decltype(WinHttpCloseHandle)::Function>);
static_assert(std::is_same_v<decltype(&platform::WinHttpGetDefaultProxyConfiguration),
                             decltype(WinHttpGetDefaultProxyConfiguration)::Function>);
static_assert(std::is_same_v<decltype(&platform::WinHttpGetIEProxyConfigForCurrentUser),
                             decltype(WinHttpGetIEProxyConfigForCurrentUser)::Function>);
static_assert(std::is_same_v<decltype(&platform::WinHttpGetProxyForUrl),
                             decltype(WinHttpGetProxyForUrl)::Function>);

// Puts the resolver back, so that the next call looks the function up afresh. The name must match
// exactly, including case, and must not be null; an unknown one throws std::invalid_argument.
void resetEntryPointForTesting(const char* name) {
    struct Reset {
        const char* name;
        void (*reset)();
    };
// Each row pairs the entry's name with a lambda bound to that entry's type. It captures nothing
// and so converts to a plain function pointer, which lets a run-time string select a compile-time
// type.
#define VELTAN_RESET_ENTRY(module, entry, result, parameters) \
    {#entry, [] { store<entry##Entry>(&Resolver<entry##Entry>::resolve); }},
    static const Reset kResets[] = {VELTAN_OPTIONAL_ENTRY_POINTS(VELTAN_RESET_ENTRY)};
#undef VELTAN_RESET_ENTRY
    for (const Reset& r : kResets) {
        if (std::strcmp(r.name, name) == 0) {
            r.reset();
            return;
        }
    }
    throw std::invalid_argument(std::string("unknown entry point ") + name);
}

namespace fallback {

using namespace platform;

namespace {

// Sets the last error and hands back the caller's own failure value, since that value differs
// between functions: FALSE, null, INVALID_HANDLE_VALUE or FLS_OUT_OF_INDEXES.
template <class R>
R notImplemented(R failure) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return failure;
}

}  // namespace

BOOL CancelIoEx(HANDLE, OVERLAPPED*) {
    return notImplemented(FALSE);
}

// Before the native call existed, every process saw the machine as it is.
void GetNativeSystemInfo(SYSTEM_INFO* info) {
    platform::GetSystemInfo(info);
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* productType) {
    // Written even though the call fails, so a caller that ignores the result reads 0 and not an
    // uninitialised value.
    if (productType != nullptr)
        *productType = 0;
    return notImplemented(FALSE);
}

// The window-message filter and the application user model id exist only on newer desktops;
// without them the programs go on as if the call had failed.
BOOL ChangeWindowMessageFilter(DWORD, DWORD) {
    return notImplemented(FALSE);
}

BOOL ChangeWindowMessageFilterEx(void*, DWORD, DWORD, void*) {
    return notImplemented(FALSE);
}

LONG SetCurrentProcessExplicitAppUserModelID(const char16_t*) {
    return notImplemented(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
}

BOOL ConvertFiberToThread() {
    return notImplemented(FALSE);
}

// Older systems only know CreateFiber: the commit size becomes the stack size.
void* CreateFiberEx(std::size_t commitSize, std::size_t, DWORD, LPFIBER_START_ROUTINE start,
                    void* parameter) {
    // The second size and the flags have no place in CreateFiber and are dropped.
    return platform::CreateFiber(commitSize, start, parameter);
}

// FlsAlloc reports failure by FLS_OUT_OF_INDEXES and not by zero, so callers must compare with
// that constant.
DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION) {
    return notImplemented(FLS_OUT_OF_INDEXES);
}

BOOL FlsFree(DWORD) {
    return notImplemented(FALSE);
}

// Null is also what a slot holding null gives, so only the last error tells the failure apart.
void* FlsGetValue(DWORD) {
    return notImplemented<void*>(nullptr);
}

BOOL FlsSetValue(DWORD, void*) {
    return notImplemented(FALSE);
}

// One packet per wait; a failed operation's outcome stays in its OVERLAPPED.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL alertable) {
    // Cleared before the checks, so that a FALSE return leaves a count of 0 wherever there is a
    // count to write.
    if (removed != nullptr) {
        *removed = 0;
    }
    // GetQueuedCompletionStatus has no alertable wait, so such a request is refused and not
    // quietly turned into a plain one.
    if (alertable || count == 0 || removed == nullptr || entries == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD bytes = 0;
    BOOL ok = platform::GetQueuedCompletionStatus(port, &bytes, &entries[0].lpCompletionKey,
                                                  &entries[0].lpOverlapped, milliseconds);
    // A false result with no OVERLAPPED means that no packet was taken, for example on a timeout,
    // and the call's last error stands. With an OVERLAPPED, the packet of a failed operation was
    // taken off the port and must be delivered, or its completion would be lost. So with count 16
    // and five packets queued, one call returns one packet and leaves four.
    if (!ok && entries[0].lpOverlapped == nullptr) {
        return FALSE;
    }
    entries[0].dwNumberOfBytesTransferred = bytes;
    *removed = 1;
    return TRUE;
}

// Without the system call, a thread is a fiber when it has a current fiber.
BOOL IsThreadAFiber() {
    return platform::GetCurrentFiber() != nullptr ? TRUE : FALSE;
}

BOOL SetFileCompletionNotificationModes(HANDLE, BYTE) {
    return notImplemented(FALSE);
}

// Here failure is INVALID_HANDLE_VALUE, not null, so a null test would miss it.
HANDLE FindFirstStreamW(const wchar_t*, STREAM_INFO_LEVELS, void*, DWORD) {
    return notImplemented(INVALID_HANDLE_VALUE);
}

BOOL FindNextStreamW(HANDLE, void*) {
    return notImplemented(FALSE);
}

// The layer's own GetAddrInfoW is already the emulation over the ANSI resolver (same checks,
// same list layout, each address and name allocated on its own), so the fallbacks share it.
void FreeAddrInfoW(ADDRINFOW* list) {
    // The platform:: prefix matters: without it the name would find this fallback itself.
    platform::FreeAddrInfoW(list);
}

// The error is the return value, as this function's callers expect; the last error is not touched.
ULONG GetAdaptersAddresses(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const ADDRINFOW* hints,
                 ADDRINFOW** result) {
    // On success the list belongs to the caller, who gives it back through FreeAddrInfoW.
    return platform::GetAddrInfoW(node, service, hints, result);
}

// Zero is the number of frames captured: callers see an empty trace, and the frame array stays
// unwritten.
WORD RtlCaptureStackBackTrace(DWORD, DWORD, void**, DWORD*) {
    return notImplemented(WORD{0});
}

// Every status gives this same code, a success status included, so the result says nothing about
// the status passed in.
ULONG RtlNtStatusToDosError(NTSTATUS) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL SymFromAddr(HANDLE, DWORD64, DWORD64*, SYMBOL_INFO*) {
    return notImplemented(FALSE);
}

BOOL SymGetLineFromAddr64(HANDLE, DWORD64, DWORD*, IMAGEHLP_LINE64*) {
    return notImplemented(FALSE);
}

BOOL WinHttpCloseHandle(HINTERNET) {
    return notImplemented(FALSE);
}

// The structure is left unwritten, so callers must test the result before reading it; the same
// holds for the two proxy queries that follow.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO*) {
    return notImplemented(FALSE);
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*) {
    return notImplemented(FALSE);
}

BOOL WinHttpGetProxyForUrl(HINTERNET, const char16_t*, WINHTTP_AUTOPROXY_OPTIONS*,
                           WINHTTP_PROXY_INFO*) {
    return notImplemented(FALSE);
}

BOOL WinHttpDetectAutoProxyConfigUrl(DWORD, char16_t**) {
    return notImplemented(FALSE);
}

HINTERNET WinHttpOpen(const char16_t*, DWORD, const char16_t*, const char16_t*, DWORD) {
    return notImplemented(HINTERNET{nullptr});
}

// Lets getaddrinfo parse the text and copies out the bare address. Returns 1 on success, 0 when
// the text is no address, and -1 with the last error set otherwise. The family is checked first,
// so a bad family with a null text reports WSAEAFNOSUPPORT.
int inet_pton(int family, const char* text, void* address) {
    if (family != WS_AF_INET && family != WS_AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    if (text == nullptr || address == nullptr) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    ADDRINFOA hints{};
    // Restricts the call to numeric addresses: a host name such as "localhost" is not looked up
    // but refused.
    hints.ai_flags = WS_AI_NUMERICHOST;
    hints.ai_family = family;
    ADDRINFOA* list = nullptr;
    int rc = platform::getaddrinfo(text, nullptr, &hints, &list);
    if (rc == static_cast<int>(WSAHOST_NOT_FOUND)) {
        return 0;
    }
    if (rc != 0) {
        // getaddrinfo returns a socket error code directly, so it can be passed on as it is.
        WSASetLastError(static_cast<DWORD>(rc));
        return -1;
    }
    if (family == WS_AF_INET6) {
        std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr, 16);
    } else {
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, 4);
    }
    // Freed only after the copy, because ai_addr points into the list.
    platform::freeaddrinfo(list);
    return 1;
}

}  // namespace fallback

}  // namespace Veltan
