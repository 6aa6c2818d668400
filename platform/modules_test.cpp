/*
 * Checks name lookup of modules and functions, the hook that hides a function, and the mapping
 * between NT statuses and Windows error codes. The lookup tests use the fixed tables directly, and
 * the hiding test restores what it changes because the hidden names are shared by the whole
 * process.
 */
#include "platform/modules.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/ntstatus.h"

namespace {

using namespace platform;

TEST(PlatformModules, LoadsTheLayersModulesByWindowsName) {
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    // Equal handles show that case and a missing extension lead to the same module object, not
    // just to some module.
    EXPECT_EQ(LoadLibraryW(L"KERNEL32.DLL"), kernel);
    EXPECT_EQ(LoadLibraryW(L"kernel32"), kernel);
    for (const wchar_t* name :
         {L"ntdll.dll", L"ws2_32.dll", L"iphlpapi.dll", L"dbghelp.dll", L"secur32.dll"}) {
        EXPECT_NE(LoadLibraryW(name), nullptr);
    }

    // Clears the last error so that the code checked below must come from the failing load.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"wininet.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Guards against a prefix match: the known name is a full prefix of this one.
    EXPECT_EQ(LoadLibraryW(L"kernel32.dllx"), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
}

TEST(PlatformModules, FindsFunctionsOfTheirOwnModuleOnly) {
    HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    FARPROC f = GetProcAddress(ntdll, "RtlNtStatusToDosError");
    ASSERT_NE(f, nullptr);
    // The pointer is cast back to the function's real type before the call; calling it as void
    // (*)() would be undefined behaviour.
    EXPECT_EQ(reinterpret_cast<ULONG (*)(NTSTATUS)>(f)(STATUS_CANCELLED), ERROR_OPERATION_ABORTED);

    SetLastError(0);
    // The function exists, but under ntdll, so the kernel32 handle must not find it.
    EXPECT_EQ(GetProcAddress(kernel, "RtlNtStatusToDosError"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "RtlNtStatusToDosError"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformModules, AbsentEntryPointIsNotFoundUntilRestored) {
    HMODULE ws2 = LoadLibraryW(L"ws2_32.dll");
    setEntryPointAbsent("GetAddrInfoW", true);
    EXPECT_EQ(GetProcAddress(ws2, "GetAddrInfoW"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Hiding one name must leave its neighbours in the same module reachable.
    EXPECT_NE(GetProcAddress(ws2, "FreeAddrInfoW"), nullptr);
    // Without this the function would stay hidden for later tests in the process.
    setEntryPointAbsent("GetAddrInfoW", false);
    EXPECT_NE(GetProcAddress(ws2, "GetAddrInfoW"), nullptr);
}

TEST(PlatformNtStatus, StatusesMapToErrorCodesAndBack) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF}, {STATUS_PIPE_BROKEN, ERROR_BROKEN_PIPE},
        {STATUS_PENDING, ERROR_IO_PENDING},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
        EXPECT_EQ(ntStatusFromError(c.error), c.status) << c.error;
    }
    // Pins the numeric values as well, since the round trips above would still pass if a constant
    // were wrong. The cast is needed because NTSTATUS is signed.
    EXPECT_EQ(static_cast<std::uint32_t>(STATUS_CANCELLED), 0xC0000120u);
    EXPECT_EQ(static_cast<std::uint32_t>(STATUS_END_OF_FILE), 0xC0000011u);
    EXPECT_EQ(static_cast<std::uint32_t>(STATUS_PIPE_BROKEN), 0xC000014Bu);

    // Any other error survives the round trip; it must never come back as success.
    for (DWORD error : {WSAECONNRESET, ERROR_ACCESS_DENIED, ERROR_NETNAME_DELETED}) {
        NTSTATUS status = ntStatusFromError(error);
        // NTSTATUS failures have the top bit set, so as signed numbers they are negative.
        EXPECT_LT(status, 0) << error;
        EXPECT_EQ(RtlNtStatusToDosError(status), error);
    }
    // A status without a mapping gives this general error instead of success.
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0001234)), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
