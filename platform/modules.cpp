/*
 * Replaces dynamic loading with two fixed tables: module objects whose addresses serve as handles,
 * and exported functions keyed by module and name. LoadLibraryW turns a name into one of those
 * addresses, and GetProcAddress compares the address while it searches the export table. A test
 * hook keeps a process-wide set of hidden names, which GetProcAddress consults under a mutex
 * before it searches.
 */
#include "platform/modules.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "platform/addrinfo.h"
#include "platform/debughelp.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fiber.h"
#include "platform/iocp.h"
#include "platform/ntstatus.h"
#include "platform/sspi.h"
#include "platform/sysinfo.h"
#include "platform/winhttp.h"

namespace platform {

// A handle is the address of one of these objects. The name matters for loading alone; function
// lookups compare pointers.
struct Module {
    const wchar_t* name;
};

namespace {

// These names must be lower case and carry their extension, because sameModuleName folds just the
// name the caller asks for.
Module kKernel32{L"kernel32.dll"};
Module kNtdll{L"ntdll.dll"};
Module kWs2_32{L"ws2_32.dll"};
Module kIphlpapi{L"iphlpapi.dll"};
Module kDbghelp{L"dbghelp.dll"};
Module kSecur32{L"secur32.dll"};
Module kWinhttp{L"winhttp.dll"};

// LoadLibraryW searches this list, so a module missing from it cannot be loaded even if it has
// rows in the export table.
Module* const kModules[] = {&kKernel32, &kNtdll,   &kWs2_32, &kIphlpapi,
                            &kDbghelp,  &kSecur32, &kWinhttp};

struct Export {
    const Module* module;
    const char* name;
    FARPROC function;
};

// Erases the signature so that different functions fit in one table. The caller must cast back to
// the function's real type before calling it.
template <class F>
FARPROC proc(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

// Every function of the layer that callers look up by name rather than call directly. The
// casts make the table dynamically initialised, so it is built on first use: start-up
// initialisers of other files (the log's fiber-local slot) bind entry points before this
// file's statics would be ready.
const std::vector<Export>& exports() {
    // C++ initialises a function-local static once even when several threads arrive together, so
    // the first lookup needs no extra lock for this.
    static const std::vector<Export> table = {
        {&kKernel32, "CancelIoEx", proc(&CancelIoEx)},
        {&kKernel32, "GetNativeSystemInfo", proc(&GetNativeSystemInfo)},
        {&kKernel32, "ConvertFiberToThread", proc(&ConvertFiberToThread)},
        {&kKernel32, "CreateFiberEx", proc(&CreateFiberEx)},
        {&kKernel32, "FlsAlloc", proc(&FlsAlloc)},
        {&kKernel32, "FlsFree", proc(&FlsFree)},
        {&kKernel32, "FlsGetValue", proc(&FlsGetValue)},
        {&kKernel32, "FlsSetValue", proc(&FlsSetValue)},
        {&kKernel32, "GetQueuedCompletionStatusEx", proc(&GetQueuedCompletionStatusEx)},
        {&kKernel32, "IsThreadAFiber", proc(&IsThreadAFiber)},
        {&kKernel32, "SetFileCompletionNotificationModes",
         proc(&SetFileCompletionNotificationModes)},
        {&kKernel32, "RtlCaptureStackBackTrace", proc(&RtlCaptureStackBackTrace)},
        {&kNtdll, "RtlNtStatusToDosError", proc(&RtlNtStatusToDosError)},
        {&kIphlpapi, "GetAdaptersAddresses", proc(&GetAdaptersAddresses)},
        {&kWs2_32, "getaddrinfo", proc(&getaddrinfo)},
        {&kWs2_32, "freeaddrinfo", proc(&freeaddrinfo)},
        {&kWs2_32, "GetAddrInfoW", proc(&GetAddrInfoW)},
        {&kWs2_32, "FreeAddrInfoW", proc(&FreeAddrInfoW)},
        {&kDbghelp, "SymSetOptions", proc(&SymSetOptions)},
        {&kDbghelp, "SymInitialize", proc(&SymInitialize)},
        {&kDbghelp, "SymCleanup", proc(&SymCleanup)},
        {&kDbghelp, "SymFromAddr", proc(&SymFromAddr)},
        {&kDbghelp, "SymGetLineFromAddr64", proc(&SymGetLineFromAddr64)},
        {&kSecur32, "AcquireCredentialsHandleW", proc(&AcquireCredentialsHandleW)},
        {&kSecur32, "InitializeSecurityContextW", proc(&InitializeSecurityContextW)},
        {&kSecur32, "CompleteAuthToken", proc(&CompleteAuthToken)},
        {&kSecur32, "FreeCredentialsHandle", proc(&FreeCredentialsHandle)},
        {&kSecur32, "DeleteSecurityContext", proc(&DeleteSecurityContext)},
        {&kWinhttp, "WinHttpOpen", proc(&WinHttpOpen)},
        {&kWinhttp, "WinHttpCloseHandle", proc(&WinHttpCloseHandle)},
        {&kWinhttp, "WinHttpGetDefaultProxyConfiguration",
         proc(&WinHttpGetDefaultProxyConfiguration)},
        {&kWinhttp, "WinHttpGetIEProxyConfigForCurrentUser",
         proc(&WinHttpGetIEProxyConfigForCurrentUser)},
        {&kWinhttp, "WinHttpGetProxyForUrl", proc(&WinHttpGetProxyForUrl)},
    };
    return table;
}

// The mutex guards the set, since tests may change it while other threads look functions up.
// std::less<> allows a search by string_view without building a string.
struct AbsentNames {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

// Built on first use like the export table, because lookups can come from start-up initialisers of
// other files.
AbsentNames& absentNames() {
    static AbsentNames absent;
    return absent;
}

// Changes A to Z and nothing else, so the result does not depend on the locale.
wchar_t lowerAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c;
}

// Module names as Windows compares them: ASCII case ignored, ".dll" implied.
bool sameModuleName(const wchar_t* asked, const wchar_t* known) {
    std::wstring name(asked);
    // A dot anywhere counts as an extension: "kernel32" becomes "kernel32.dll", while
    // "kernel32.dllx" is compared as it stands.
    if (name.find(L'.') == std::wstring::npos) {
        name += L".dll";
    }
    size_t i = 0;
    for (; i < name.size() && known[i] != L'\0'; ++i) {
        if (lowerAscii(name[i]) != known[i]) {
            return false;
        }
    }
    // Both names must end together. "kernel32.dllx" matches for 12 characters and then has one
    // left over, so it is refused.
    return i == name.size() && known[i] == L'\0';
}

}  // namespace

HMODULE LoadLibraryW(const wchar_t* name) {
    if (takeInjectedFault("LoadLibraryW")) {
        return nullptr;
    }
    // A null name skips the search and fails like an unknown module.
    if (name != nullptr) {
        for (Module* module : kModules) {
            if (sameModuleName(name, module->name)) {
                return module;
            }
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (takeInjectedFault("GetProcAddress")) {
        return nullptr;
    }
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (name != nullptr) {
        AbsentNames& absent = absentNames();
        // Held through the whole search, so a change to the hidden names takes effect before or
        // after a lookup, not during it.
        std::lock_guard lock(absent.mutex);
        // A hidden name skips the search and ends in the same error as an unknown one, so callers
        // cannot tell the two apart.
        if (absent.names.find(std::string_view(name)) == absent.names.end()) {
            for (const Export& e : exports()) {
                // Function names compare exactly, case included, and a function is not found
                // through another module's handle.
                if (e.module == module && std::strcmp(e.name, name) == 0) {
                    return e.function;
                }
            }
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void setEntryPointAbsent(const char* name, bool absent) {
    AbsentNames& names = absentNames();
    std::lock_guard lock(names.mutex);
    if (absent) {
        names.names.insert(name);
    } else {
        // Restoring a name that is not hidden does nothing. Hides are not counted, so one restore
        // undoes several.
        names.names.erase(std::string(name));
    }
}

}  // namespace platform
