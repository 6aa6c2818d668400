#include "platform/debughelp.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/sharedlibrary.h"

namespace platform {

namespace {

#define BRELLOC_DWFL_CALLS(X) \
    X(addrmodule)             \
    X(begin)                  \
    X(end)                    \
    X(lineinfo)               \
    X(linux_proc_find_elf)    \
    X(linux_proc_report)      \
    X(module_addrinfo)        \
    X(module_getsrc)          \
    X(report_begin)           \
    X(report_end)             \
    X(standard_find_debuginfo)

struct DwflLibrary {
#define BRELLOC_DWFL_FIELD(name) decltype(&::dwfl_##name) name = nullptr;
    BRELLOC_DWFL_CALLS(BRELLOC_DWFL_FIELD)
#undef BRELLOC_DWFL_FIELD
};

// Only a symbol or line lookup loads libdw (and the compression libraries under it), so that a
// process that never prints a backtrace does not pay for loading them. Null when the library
// cannot be loaded or lacks a call: lookups then fail as for an address without DWARF data.
// Never unloaded: the session keeps pointers into it.
const DwflLibrary* loadDwflLibrary() {
    return loadCallTable<DwflLibrary>("libdw.so.1", [](SharedLibrary* handle, DwflLibrary& lib) {
        bool whole = true;
#define BRELLOC_DWFL_BIND(name) \
    whole = bindSharedLibraryCall(handle, lib.name, "dwfl_" #name) && whole;
        BRELLOC_DWFL_CALLS(BRELLOC_DWFL_BIND)
#undef BRELLOC_DWFL_BIND
        return whole;
    });
}
#undef BRELLOC_DWFL_CALLS

struct SymbolHandler {
    std::mutex mutex;
    bool started = false;
    DWORD options = 0;
    // The process's modules with their DWARF data; loaded on the first lookup that needs it,
    // because reading it costs far more than a process that never prints a backtrace should pay.
    Dwfl* dwfl = nullptr;
    // Set together with `dwfl`.
    const DwflLibrary* dw = nullptr;
};

SymbolHandler& symbolHandler() {
    static SymbolHandler handler;
    return handler;
}

bool isCurrentProcess(HANDLE process) {
    return process == GetCurrentProcess();
}

bool reportModules(const DwflLibrary& dw, Dwfl* dwfl) {
    dw.report_begin(dwfl);
    int failed = dw.linux_proc_report(dwfl, getpid());
    return dw.report_end(dwfl, nullptr, nullptr) == 0 && failed == 0;
}

// The module at `address`; the module list is read again once when the address is in none of
// them, for libraries loaded after the first lookup.
Dwfl_Module* moduleAt(SymbolHandler& handler, DWORD64 address) {
    if (handler.dwfl == nullptr) {
        const DwflLibrary* dw = loadDwflLibrary();
        if (dw == nullptr) {
            return nullptr;
        }
        static const Dwfl_Callbacks callbacks = {
            .find_elf = dw->linux_proc_find_elf,
            .find_debuginfo = dw->standard_find_debuginfo,
            .section_address = nullptr,
            .debuginfo_path = nullptr,
        };
        Dwfl* dwfl = dw->begin(&callbacks);
        if (dwfl == nullptr) {
            return nullptr;
        }
        if (!reportModules(*dw, dwfl)) {
            dw->end(dwfl);
            return nullptr;
        }
        handler.dwfl = dwfl;
        handler.dw = dw;
    }
    const DwflLibrary& dw = *handler.dw;
    Dwfl_Module* module = dw.addrmodule(handler.dwfl, address);
    if (module == nullptr && reportModules(dw, handler.dwfl)) {
        module = dw.addrmodule(handler.dwfl, address);
    }
    return module;
}

void storeName(SYMBOL_INFO* symbol, const char* mangled) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const char* name = status == 0 && demangled != nullptr ? demangled : mangled;
    size_t length = std::min<size_t>(std::strlen(name), symbol->MaxNameLen - 1);
    std::memcpy(symbol->Name, name, length);
    symbol->Name[length] = '\0';
    symbol->NameLen = static_cast<ULONG>(length);
    std::free(demangled);
}

}  // namespace

struct Walk {
    DWORD toSkip;  // frames still to pass over, this function's own first
    DWORD room;
    void** frames;
    DWORD count = 0;
};

_Unwind_Reason_Code takeFrame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    if (walk->toSkip > 0) {
        --walk->toSkip;
        return _URC_NO_REASON;
    }
    if (walk->count == walk->room) {
        return _URC_END_OF_STACK;
    }
    _Unwind_Ptr ip = _Unwind_GetIP(context);
    // The outermost frame of a thread may report no address.
    if (ip == 0) {
        return _URC_END_OF_STACK;
    }
    walk->frames[walk->count++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

// The unwinder is used directly rather than glibc's backtrace(), whose frame count changes when
// a sanitizer wraps it. Not inlined, so that the first frame walked is always this function.
__attribute__((noinline)) WORD RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture,
                                                        void** frames, DWORD* hash) {
    if (hash != nullptr) {
        *hash = 0;
    }
    if (frames == nullptr || framesToCapture == 0) {
        return 0;
    }
    // The count is a WORD.
    Walk walk{framesToSkip < 0xFFFFFFFF ? framesToSkip + 1 : framesToSkip,
              std::min<DWORD>(framesToCapture, 0xFFFF), frames};
    _Unwind_Backtrace(&takeFrame, &walk);
    if (hash != nullptr) {
        DWORD sum = 0;
        for (DWORD i = 0; i < walk.count; ++i) {
            sum += static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frames[i]));
        }
        *hash = sum;
    }
    return static_cast<WORD>(walk.count);
}

DWORD SymSetOptions(DWORD options) {
    SymbolHandler& handler = symbolHandler();
    std::lock_guard lock(handler.mutex);
    handler.options = options;
    return options;
}

BOOL SymInitialize(HANDLE process, const char* /*searchPath*/, BOOL /*invadeProcess*/) {
    if (!isCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SymbolHandler& handler = symbolHandler();
    std::lock_guard lock(handler.mutex);
    handler.started = true;
    return TRUE;
}

BOOL SymCleanup(HANDLE process) {
    SymbolHandler& handler = symbolHandler();
    std::lock_guard lock(handler.mutex);
    if (!isCurrentProcess(process) || !handler.started) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (handler.dwfl != nullptr) {
        handler.dw->end(handler.dwfl);
        handler.dwfl = nullptr;
    }
    handler.started = false;
    return TRUE;
}

BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement, SYMBOL_INFO* symbol) {
    SymbolHandler& handler = symbolHandler();
    std::lock_guard lock(handler.mutex);
    if (!isCurrentProcess(process) || !handler.started) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (symbol == nullptr || symbol->SizeOfStruct != sizeof(SYMBOL_INFO) ||
        symbol->MaxNameLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    const char* name = info.dli_sname;
    DWORD64 start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    if (name == nullptr) {
        // Not exported (static functions, anonymous namespaces): the module's full symbol
        // table still knows it.
        if (Dwfl_Module* module = moduleAt(handler, address)) {
            GElf_Off offset = 0;
            GElf_Sym sym{};
            name = handler.dw->module_addrinfo(module, address, &offset, &sym, nullptr, nullptr,
                                               nullptr);
            start = address - offset;
        }
    }
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    storeName(symbol, name);
    symbol->Flags = 0;
    symbol->Address = start;
    symbol->ModBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (displacement != nullptr) {
        *displacement = address - start;
    }
    return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement,
                          IMAGEHLP_LINE64* line) {
    SymbolHandler& handler = symbolHandler();
    std::lock_guard lock(handler.mutex);
    if (!isCurrentProcess(process) || !handler.started) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (line == nullptr || line->SizeOfStruct != sizeof(IMAGEHLP_LINE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dwfl_Module* module = moduleAt(handler, address);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    Dwfl_Line* source = handler.dw->module_getsrc(module, address);
    Dwarf_Addr lineAddress = 0;
    int lineNumber = 0;
    const char* file = source == nullptr ? nullptr
                                         : handler.dw->lineinfo(source, &lineAddress, &lineNumber,
                                                                nullptr, nullptr, nullptr);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    line->LineNumber = static_cast<DWORD>(lineNumber);
    line->FileName = file;
    line->Address = lineAddress;
    if (displacement != nullptr) {
        *displacement = static_cast<DWORD>(address - lineAddress);
    }
    return TRUE;
}

}  // namespace platform
