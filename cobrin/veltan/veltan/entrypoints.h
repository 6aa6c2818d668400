// Optional operating-system entry points: functions that some systems lack, called through
// one process-wide function pointer each, named after the function and with its exact
// signature (Veltan::GetAddrInfoW(...) is called like the system's GetAddrInfoW).
//
// Each pointer starts out (statically, without start-up code) at its resolver. The first call
// looks the function up in its module (platform::LoadLibraryW, platform::GetProcAddress),
// stores the system's function or else the library's fallback into the pointer, and completes
// the call; later calls go straight to the stored function. A fallback either emulates the
// function from other calls or fails as the function fails, with ERROR_CALL_NOT_IMPLEMENTED
// (120) as last error (GetAdaptersAddresses and RtlNtStatusToDosError return 120 instead).
//
// Threads: any thread may make the first call; two first calls at once both resolve and
// store the same value, so no lock is taken. The pointer is atomic (loaded with acquire, a
// plain load on common processors): a call racing a first call on another thread is defined.
// Nothing here throws.
//
// Adding an entry point: one line in VELTAN_OPTIONAL_ENTRY_POINTS (module, name, result,
// parameters) and the definition of its fallback, Veltan::fallback::<name>, in
// entrypoints.cpp; if the layer provides the function, add it to the layer's module table
// (platform/modules.cpp) and a signature check beside the others in entrypoints.cpp.
#pragma once

#include <atomic>

#include "platform/addrinfo.h"
#include "platform/debughelp.h"
#include "platform/fiber.h"
#include "platform/iocp.h"
#include "platform/sysinfo.h"
#include "platform/types.h"
#include "platform/winhttp.h"

// Types of entry points that the layer does not provide; the code that fills them in
// defines them.
namespace platform {
struct IP_ADAPTER_ADDRESSES;
enum STREAM_INFO_LEVELS : int;
}  // namespace platform

// X(module, name, result type, (parameters))
// clang-format off
#define VELTAN_OPTIONAL_ENTRY_POINTS(X) \
    X(L"kernel32.dll", CancelIoEx, platform::BOOL, (platform::HANDLE file, platform::OVERLAPPED* overlapped)) \
    X(L"kernel32.dll", ConvertFiberToThread, platform::BOOL, ()) \
    X(L"kernel32.dll", CreateFiberEx, void*, (std::size_t commitSize, std::size_t reserveSize, platform::DWORD flags, platform::LPFIBER_START_ROUTINE start, void* parameter)) \
    X(L"kernel32.dll", FlsAlloc, platform::DWORD, (platform::PFLS_CALLBACK_FUNCTION callback)) \
    X(L"kernel32.dll", FlsFree, platform::BOOL, (platform::DWORD index)) \
    X(L"kernel32.dll", FlsGetValue, void*, (platform::DWORD index)) \
    X(L"kernel32.dll", FlsSetValue, platform::BOOL, (platform::DWORD index, void* value)) \
    X(L"kernel32.dll", GetQueuedCompletionStatusEx, platform::BOOL, (platform::HANDLE port, platform::OVERLAPPED_ENTRY* entries, platform::ULONG count, platform::ULONG* removed, platform::DWORD milliseconds, platform::BOOL alertable)) \
    X(L"kernel32.dll", IsThreadAFiber, platform::BOOL, ()) \
    X(L"kernel32.dll", SetFileCompletionNotificationModes, platform::BOOL, (platform::HANDLE file, platform::BYTE flags)) \
    X(L"kernel32.dll", FindFirstStreamW, platform::HANDLE, (const wchar_t* fileName, platform::STREAM_INFO_LEVELS infoLevel, void* findStreamData, platform::DWORD flags)) \
    X(L"kernel32.dll", FindNextStreamW, platform::BOOL, (platform::HANDLE find, void* findStreamData)) \
    X(L"ws2_32.dll", FreeAddrInfoW, void, (platform::ADDRINFOW* list)) \
    X(L"iphlpapi.dll", GetAdaptersAddresses, platform::ULONG, (platform::ULONG family, platform::ULONG flags, void* reserved, platform::IP_ADAPTER_ADDRESSES* addresses, platform::ULONG* size)) \
    X(L"ws2_32.dll", GetAddrInfoW, int, (const wchar_t* node, const wchar_t* service, const platform::ADDRINFOW* hints, platform::ADDRINFOW** result)) \
    X(L"kernel32.dll", RtlCaptureStackBackTrace, platform::WORD, (platform::DWORD framesToSkip, platform::DWORD framesToCapture, void** frames, platform::DWORD* hash)) \
    X(L"ntdll.dll", RtlNtStatusToDosError, platform::ULONG, (platform::NTSTATUS status)) \
    X(L"dbghelp.dll", SymFromAddr, platform::BOOL, (platform::HANDLE process, platform::DWORD64 address, platform::DWORD64* displacement, platform::SYMBOL_INFO* symbol)) \
    X(L"dbghelp.dll", SymGetLineFromAddr64, platform::BOOL, (platform::HANDLE process, platform::DWORD64 address, platform::DWORD* displacement, platform::IMAGEHLP_LINE64* line)) \
    X(L"winhttp.dll", WinHttpCloseHandle, platform::BOOL, (platform::HINTERNET handle)) \
    X(L"winhttp.dll", WinHttpGetDefaultProxyConfiguration, platform::BOOL, (platform::WINHTTP_PROXY_INFO* info)) \
    X(L"winhttp.dll", WinHttpGetIEProxyConfigForCurrentUser, platform::BOOL, (platform::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config)) \
    X(L"winhttp.dll", WinHttpGetProxyForUrl, platform::BOOL, (platform::HINTERNET session, const char16_t* url, platform::WINHTTP_AUTOPROXY_OPTIONS* options, platform::WINHTTP_PROXY_INFO* info)) \
    X(L"winhttp.dll", WinHttpDetectAutoProxyConfigUrl, platform::BOOL, (platform::DWORD flags, char16_t** url)) \
    X(L"winhttp.dll", WinHttpOpen, platform::HINTERNET, (const char16_t* agent, platform::DWORD accessType, const char16_t* proxy, const char16_t* proxyBypass, platform::DWORD flags)) \
    X(L"ws2_32.dll", inet_pton, int, (int family, const char* text, void* address)) \
    X(L"kernel32.dll", GetNativeSystemInfo, void, (platform::SYSTEM_INFO* info)) \
    X(L"kernel32.dll", GetProductInfo, platform::BOOL, (platform::DWORD major, platform::DWORD minor, platform::DWORD servicePackMajor, platform::DWORD servicePackMinor, platform::DWORD* productType)) \
    X(L"user32.dll", ChangeWindowMessageFilter, platform::BOOL, (platform::DWORD message, platform::DWORD flag)) \
    X(L"user32.dll", ChangeWindowMessageFilterEx, platform::BOOL, (void* window, platform::DWORD message, platform::DWORD action, void* filterStatus)) \
    X(L"shell32.dll", SetCurrentProcessExplicitAppUserModelID, platform::LONG, (const char16_t* appId))
// clang-format on

namespace Veltan {

template <class F>
class EntryPoint;

// One entry point's pointer, called like the function it holds.
template <class R, class... A>
class EntryPoint<R (*)(A...)> {
public:
    using Function = R (*)(A...);

    constexpr explicit EntryPoint(Function function) : m_function(function) {}
    EntryPoint(const EntryPoint&) = delete;
    EntryPoint& operator=(const EntryPoint&) = delete;

    R operator()(A... args) const { return get()(args...); }
    // The function calls go to now.
    Function get() const { return m_function.load(std::memory_order_acquire); }
    void store(Function function) { m_function.store(function, std::memory_order_release); }

private:
    std::atomic<Function> m_function;
};

#define VELTAN_DECLARE_ENTRY_POINT(module, name, result, parameters) \
    extern EntryPoint<result(*) parameters> name;
VELTAN_OPTIONAL_ENTRY_POINTS(VELTAN_DECLARE_ENTRY_POINT)
#undef VELTAN_DECLARE_ENTRY_POINT

// Tests only: puts the named pointer back to its resolver, so that the next call binds it
// again (to the fallback, after platform::setEntryPointAbsent). Must not race with calls
// through that pointer. Throws std::invalid_argument for a name that is not in the table.
void resetEntryPointForTesting(const char* name);

}  // namespace Veltan
