/*
 * Checks the process-wide entry-point pointers in both bindings: to the platform's function and to
 * the library's fallback. A test puts a pointer back to its resolver, makes the call that binds
 * it, and then looks at the result, the last error or the stored pointer. For fallbacks, a scoped
 * helper hides names from the lookup and undoes that afterwards. Pointers, hidden names and
 * injected faults are shared by the whole process, so a test that left one changed would alter the
 * tests after it.
 */
#include "veltan/entrypoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fiber.h"
#include "platform/iocp.h"
#include "platform/modules.h"
#include "platform/ntstatus.h"
#include "platform/sysinfo.h"

namespace {

using namespace platform;

// Makes entry points look missing, so that their next call binds the fallback; restores them
// (and their binding) at the end of the scope.
class Absent {
public:
    // The names are kept as bare pointers, so they must outlive the object; the tests pass string
    // literals.
    Absent(std::initializer_list<const char*> names) : m_names(names) {
        for (const char* name : m_names) {
            setEntryPointAbsent(name, true);
            // Hiding a name has no effect on a pointer that is already bound, since calls then
            // skip the lookup. The reset sends the next call through the resolver, which finds the
            // name hidden.
            Veltan::resetEntryPointForTesting(name);
        }
    }
    ~Absent() {
        for (const char* name : m_names) {
            setEntryPointAbsent(name, false);
            // Without this second reset the pointer would keep the fallback after the scope, and
            // later tests would no longer reach the system's function.
            Veltan::resetEntryPointForTesting(name);
        }
        // Drops a fault that the test injected but no call used up, so that it cannot fail a call
        // in a later test.
        clearInjectedFaults();
    }

private:
    std::vector<const char*> m_names;
};

TEST(EntryPoints, PresentEntriesCallTheSystemFunction) {
    // An earlier test may have left the pointer bound; the reset makes the next call a resolving
    // one again. That call must already return the right answer, not merely bind.
    Veltan::resetEntryPointForTesting("RtlNtStatusToDosError");
    EXPECT_EQ(Veltan::RtlNtStatusToDosError(STATUS_CANCELLED), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(Veltan::RtlNtStatusToDosError(STATUS_END_OF_FILE), ERROR_HANDLE_EOF);
    EXPECT_EQ(Veltan::RtlNtStatusToDosError(STATUS_PIPE_BROKEN), ERROR_BROKEN_PIPE);
    // Bound now: the pointer holds the system's function itself.
    EXPECT_EQ(Veltan::RtlNtStatusToDosError.get(), &platform::RtlNtStatusToDosError);
    // A name outside the table is reported, not ignored, so a mistyped name in a test cannot
    // silently leave the real pointer bound.
    EXPECT_THROW(Veltan::resetEntryPointForTesting("NoSuchEntry"), std::invalid_argument);
}

TEST(EntryPoints, StubsFailAsTheFunctionWithCallNotImplemented) {
    struct Case {
        const char* name;
        // Makes the call and compares the result with the function's own failure value, such as
        // FLS_OUT_OF_INDEXES, INVALID_HANDLE_VALUE or a null pointer. It is a callable because the
        // loop below runs it twice, once to bind and once bound.
        std::function<bool()> failedAsTheFunction;
        bool lastErrorIs120;  // false: the result is 120 and the last error is untouched
    } cases[] = {
        {"CancelIoEx", [] { return Veltan::CancelIoEx(nullptr, nullptr) == FALSE; }, true},
        {"ConvertFiberToThread", [] { return Veltan::ConvertFiberToThread() == FALSE; }, true},
        {"FlsAlloc", [] { return Veltan::FlsAlloc(nullptr) == FLS_OUT_OF_INDEXES; }, true},
        {"FlsFree", [] { return Veltan::FlsFree(0) == FALSE; }, true},
        {"FlsGetValue", [] { return Veltan::FlsGetValue(0) == nullptr; }, true},
        {"FlsSetValue", [] { return Veltan::FlsSetValue(0, nullptr) == FALSE; }, true},
        {"SetFileCompletionNotificationModes",
         [] { return Veltan::SetFileCompletionNotificationModes(nullptr, 1) == FALSE; }, true},
        {"FindFirstStreamW",
         [] { return Veltan::FindFirstStreamW(L"/", {}, nullptr, 0) == INVALID_HANDLE_VALUE; },
         true},
        {"FindNextStreamW", [] { return Veltan::FindNextStreamW(nullptr, nullptr) == FALSE; },
         true},
        {"GetAdaptersAddresses",
         [] {
             ULONG size = 0;
             return Veltan::GetAdaptersAddresses(0, 0, nullptr, nullptr, &size) == 120;
         },
         false},
        {"RtlCaptureStackBackTrace",
         [] {
             void* frames[4];
             return Veltan::RtlCaptureStackBackTrace(0, 4, frames, nullptr) == 0;
         },
         true},
        {"RtlNtStatusToDosError",
         [] { return Veltan::RtlNtStatusToDosError(STATUS_CANCELLED) == 120; }, false},
        {"SymFromAddr",
         [] { return Veltan::SymFromAddr(GetCurrentProcess(), 0, nullptr, nullptr) == FALSE; },
         true},
        {"SymGetLineFromAddr64",
         [] {
             return Veltan::SymGetLineFromAddr64(GetCurrentProcess(), 0, nullptr, nullptr) == FALSE;
         },
         true},
        {"WinHttpCloseHandle", [] { return Veltan::WinHttpCloseHandle(nullptr) == FALSE; }, true},
        {"WinHttpGetDefaultProxyConfiguration",
         [] { return Veltan::WinHttpGetDefaultProxyConfiguration(nullptr) == FALSE; }, true},
        {"WinHttpGetIEProxyConfigForCurrentUser",
         [] { return Veltan::WinHttpGetIEProxyConfigForCurrentUser(nullptr) == FALSE; }, true},
        {"WinHttpGetProxyForUrl",
         [] {
             return Veltan::WinHttpGetProxyForUrl(nullptr, u"http://a/", nullptr, nullptr) == FALSE;
         },
         true},
        {"WinHttpDetectAutoProxyConfigUrl",
         [] { return Veltan::WinHttpDetectAutoProxyConfigUrl(0, nullptr) == FALSE; }, true},
        {"WinHttpOpen",
         [] { return Veltan::WinHttpOpen(u"agent", 0, nullptr, nullptr, 0) == nullptr; }, true},
        // Never provided here: every call fails, the first and every later one.
        {"GetProductInfo",
         [] {
             // Starts at a value other than 0, so that the check shows the failing call itself
             // wrote 0 into the product type.
             DWORD type = 7;
             return Veltan::GetProductInfo(6, 1, 0, 0, &type) == FALSE && type == 0;
         },
         true},
        {"ChangeWindowMessageFilter",
         [] { return Veltan::ChangeWindowMessageFilter(0x233, 1) == FALSE; }, true},
        {"ChangeWindowMessageFilterEx",
         [] { return Veltan::ChangeWindowMessageFilterEx(nullptr, 0x233, 1, nullptr) == FALSE; },
         true},
        {"SetCurrentProcessExplicitAppUserModelID",
         [] { return Veltan::SetCurrentProcessExplicitAppUserModelID(u"Brelloc.App") == 120; },
         true},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so just one entry point is hidden at a time and is
        // restored before the next case starts.
        Absent absent{c.name};
        // Set before the first call: binding itself must not disturb the last error.
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_TRUE(c.failedAsTheFunction()) << c.name;
        // For GetAdaptersAddresses and RtlNtStatusToDosError the 120 is the return value, so
        // ERROR_ACCESS_DENIED from above must still be there; for the others it must have been
        // replaced.
        EXPECT_EQ(GetLastError(),
                  c.lastErrorIs120 ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_ACCESS_DENIED)
            << c.name;
        // Bound to the fallback: the second call takes it directly.
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_TRUE(c.failedAsTheFunction()) << c.name;
    }
}

TEST(EntryPoints, GetAddrInfoEmulationRefusesHintsWithoutCallingTheResolver) {
    Absent absent{"GetAddrInfoW", "FreeAddrInfoW"};
    // Serves as a probe: if a refused call below did reach getaddrinfo, it would come back with
    // WSATRY_AGAIN and not with 87.
    injectFault("getaddrinfo", WSATRY_AGAIN);
    // Only its address is used, as a non-null value for the hint fields and as a start value for
    // the result pointer.
    ADDRINFOW next{};
    wchar_t name[] = L"x";
    struct Case {
        const char* what;
        std::function<void(ADDRINFOW&)> set;
    } cases[] = {
        {"next", [&](ADDRINFOW& h) { h.ai_next = &next; }},
        {"address length", [](ADDRINFOW& h) { h.ai_addrlen = 16; }},
        {"canonical name", [&](ADDRINFOW& h) { h.ai_canonname = name; }},
        {"address", [&](ADDRINFOW& h) { h.ai_addr = reinterpret_cast<sockaddr*>(&next); }},
    };
    for (const auto& c : cases) {
        // Zeroed anew for each case, so that the one field set next is the sole reason for the
        // refusal.
        ADDRINFOW hints{};
        c.set(hints);
        ADDRINFOW* result = &next;
        EXPECT_EQ(Veltan::GetAddrInfoW(L"127.0.0.1", nullptr, &hints, &result), 87) << c.what;
    }
    // A missing result pointer is refused with the same 87, again before the resolver is asked.
    EXPECT_EQ(Veltan::GetAddrInfoW(L"127.0.0.1", nullptr, nullptr, nullptr), 87);
    // The injected resolver failure is still pending: the resolver was never asked.
    ADDRINFOW* result = &next;
    // The result starts out non-null here, so the null check after it proves that a failing call
    // clears the caller's pointer.
    EXPECT_EQ(Veltan::GetAddrInfoW(L"127.0.0.1", nullptr, nullptr, &result),
              static_cast<int>(WSATRY_AGAIN));
    EXPECT_EQ(result, nullptr);
}

TEST(EntryPoints, GetAddrInfoEmulationResolvesIntoItsOwnList) {
    // Both names are hidden together because the emulation builds the list itself: it has to be
    // released by the matching fallback, not by the system's FreeAddrInfoW.
    Absent absent{"GetAddrInfoW", "FreeAddrInfoW"};
    ADDRINFOW hints{};
    // This is the platform layer's family number, not the host's AF_INET6; the inet_pton cases
    // further down show that the host's value is refused.
    hints.ai_family = WS_AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = WS_AI_NUMERICHOST | WS_AI_CANONNAME;
    ADDRINFOW* list = nullptr;
    ASSERT_EQ(Veltan::GetAddrInfoW(L"::1", L"443", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, WS_AF_INET6);
    EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
    ASSERT_EQ(list->ai_addrlen, sizeof(sockaddr_in6));
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
    // The structure has the host's layout, yet its family field must carry the layer's number too,
    // not just ai_family in the list entry.
    EXPECT_EQ(in6->sin6_family, WS_AF_INET6);
    // The service text "443" ends up as a port in network byte order, hence the ntohs before
    // comparing.
    EXPECT_EQ(ntohs(in6->sin6_port), 443);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
    ASSERT_NE(list->ai_canonname, nullptr);
    EXPECT_EQ(std::wstring(list->ai_canonname), L"::1");
    Veltan::FreeAddrInfoW(list);
    // Releasing a null list must be accepted and do nothing harmful.
    Veltan::FreeAddrInfoW(nullptr);

    // 0xDFFF is a low surrogate without its high half, so it is not valid text and cannot be
    // converted. The emulation reports this as WSANO_RECOVERY, for the node and for the service
    // alike.
    const wchar_t lone[] = {0xDFFF, 0};
    // Cleared because the old list has been freed; the last check of the test then shows that none
    // of the failing calls stored a list.
    list = nullptr;
    EXPECT_EQ(Veltan::GetAddrInfoW(lone, nullptr, nullptr, &list),
              static_cast<int>(WSANO_RECOVERY));
    EXPECT_EQ(Veltan::GetAddrInfoW(nullptr, lone, nullptr, &list),
              static_cast<int>(WSANO_RECOVERY));
    // With the numeric-host flag a name is never looked up, so this fails as not found without
    // depending on a name server.
    hints.ai_flags = WS_AI_NUMERICHOST;
    EXPECT_EQ(Veltan::GetAddrInfoW(L"not-an-address", nullptr, &hints, &list),
              static_cast<int>(WSAHOST_NOT_FOUND));
    EXPECT_EQ(list, nullptr);
}

// Without the native call the system information comes from the plain one: the same machine.
TEST(EntryPoints, NativeSystemInfoFallsBackToTheSystemInfo) {
    SYSTEM_INFO plain{}, native{};
    platform::GetSystemInfo(&plain);
    Veltan::resetEntryPointForTesting("GetNativeSystemInfo");
    Veltan::GetNativeSystemInfo(&native);
    // The call above has bound the pointer, so it now holds the platform's function and not the
    // resolver.
    EXPECT_EQ(Veltan::GetNativeSystemInfo.get(), &platform::GetNativeSystemInfo);
    EXPECT_EQ(plain.wProcessorArchitecture, native.wProcessorArchitecture);
    {
        Absent absent{"GetNativeSystemInfo"};
        SYSTEM_INFO fallback{};
        Veltan::GetNativeSystemInfo(&fallback);
        EXPECT_EQ(plain.wProcessorArchitecture, fallback.wProcessorArchitecture);
        EXPECT_EQ(plain.dwPageSize, fallback.dwPageSize);
    }
    // Maps machine names to architecture codes. Both i386 and i686 count as Intel, while a lone
    // "i" shares their first letter but must come out as unknown, as does riscv64.
    struct Case {
        const char* machine;
        WORD architecture;
    } cases[] = {
        {"x86_64", PROCESSOR_ARCHITECTURE_AMD64}, {"i686", PROCESSOR_ARCHITECTURE_INTEL},
        {"i386", PROCESSOR_ARCHITECTURE_INTEL},   {"aarch64", PROCESSOR_ARCHITECTURE_ARM64},
        {"ia64", PROCESSOR_ARCHITECTURE_IA64},    {"riscv64", PROCESSOR_ARCHITECTURE_UNKNOWN},
        {"i", PROCESSOR_ARCHITECTURE_UNKNOWN}};
    for (const Case& c : cases)
        EXPECT_EQ(c.architecture, platform::processorArchitectureOf(c.machine)) << c.machine;
}

TEST(EntryPoints, InetPtonEmulation) {
    Absent absent{"inet_pton"};
    // The three results: 1 for a parsed address, 0 for text that is not an address of the given
    // family (an IPv6 text with WS_AF_INET, for example), and -1 with a last error for an
    // unsupported family or null text.
    struct Case {
        int family;
        const char* text;
        int result;
        std::vector<unsigned char> bytes;  // when 1
        DWORD lastError;                   // when -1
    } cases[] = {
        {WS_AF_INET, "1.2.3.4", 1, {1, 2, 3, 4}, 0},
        {WS_AF_INET6, "::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
        {WS_AF_INET, "host.example", 0, {}, 0},
        {WS_AF_INET, "::1", 0, {}, 0},
        {WS_AF_INET6, "1.2.3.4", 0, {}, 0},
        {17, "1.2.3.4", -1, {}, WSAEAFNOSUPPORT},
        {AF_INET6, "::1", -1, {}, WSAEAFNOSUPPORT},
        {WS_AF_INET, nullptr, -1, {}, WSAEFAULT},
    };
    for (const auto& c : cases) {
        unsigned char address[16];
        // The filler differs from the expected bytes, so an address that was never written cannot
        // pass; for "::1" fifteen of the sixteen expected bytes are zero.
        std::memset(address, 0xEE, sizeof(address));
        SetLastError(0);
        EXPECT_EQ(Veltan::inet_pton(c.family, c.text, address), c.result) << c.text;
        if (c.result == 1) {
            // The expected bytes set the length compared: 4 for IPv4 and 16 for IPv6.
            EXPECT_EQ(std::vector<unsigned char>(address, address + c.bytes.size()), c.bytes);
        } else if (c.result == -1) {
            EXPECT_EQ(GetLastError(), c.lastError) << c.text;
        }
    }
    // A resolver failure other than "not found" is passed on.
    injectFault("getaddrinfo", WSATRY_AGAIN);
    unsigned char address[16];
    // Even a plain numeric address fails here, which shows that the emulation parses its text
    // through getaddrinfo.
    EXPECT_EQ(Veltan::inet_pton(WS_AF_INET, "1.2.3.4", address), -1);
    EXPECT_EQ(GetLastError(), WSATRY_AGAIN);
}

TEST(EntryPoints, QueuedCompletionEmulationHandsOutOnePacketPerWait) {
    Absent absent{"GetQueuedCompletionStatusEx"};
    // An invalid file handle and no existing port ask for a new port tied to no file; its packets
    // come only from the posts below.
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    // Only the addresses travel through the queue and are compared later, so the contents are left
    // unset.
    OVERLAPPED first, second;
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 10, 1, &first));
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 20, 2, &second));

    OVERLAPPED_ENTRY entries[8] = {};
    ULONG removed = 99;
    ASSERT_TRUE(Veltan::GetQueuedCompletionStatusEx(port, entries, 8, &removed, 0, FALSE));
    // Two packets are queued and there is room for eight, so a count of 1 shows that the emulation
    // takes a single packet per call. The next call then gets the second one, in posting order.
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &first);
    EXPECT_EQ(entries[0].lpCompletionKey, 1u);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 10u);
    ASSERT_TRUE(Veltan::GetQueuedCompletionStatusEx(port, entries, 8, &removed, 0, FALSE));
    EXPECT_EQ(entries[0].lpOverlapped, &second);

    // Empty queue: FALSE with the wait's own error, nothing removed.
    EXPECT_FALSE(Veltan::GetQueuedCompletionStatusEx(port, entries, 8, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(removed, 0u);
    // An alertable wait is refused. The queue is still empty, so ERROR_INVALID_PARAMETER, not
    // WAIT_TIMEOUT, tells the refusal from an ordinary empty wait.
    EXPECT_FALSE(Veltan::GetQueuedCompletionStatusEx(port, entries, 8, &removed, 0, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Room for zero entries is refused in the same way.
    EXPECT_FALSE(Veltan::GetQueuedCompletionStatusEx(port, entries, 0, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(port);
}

TEST(EntryPoints, FiberFallbacksUseTheOlderCalls) {
    Absent absent{"CreateFiberEx", "IsThreadAFiber"};
    EXPECT_FALSE(Veltan::IsThreadAFiber());
    // A thread must itself be a fiber before it may switch to another one, and the returned handle
    // is the way back to it.
    void* main = ConvertThreadToFiber(nullptr);
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(Veltan::IsThreadAFiber());

    // The start routine is a plain function pointer, so its lambda cannot capture; what it needs
    // and what it reports go through statics.
    static void* s_main;
    static bool s_ran;
    s_main = main;
    s_ran = false;
    void* fiber = Veltan::CreateFiberEx(
        64 * 1024, 1024 * 1024, 0,
        [](void*) {
            s_ran = true;
            // The routine must switch away and not return, because returning from a fiber's start
            // routine ends the thread that runs it.
            SwitchToFiber(s_main);
        },
        nullptr);
    ASSERT_NE(fiber, nullptr);
    SwitchToFiber(fiber);
    EXPECT_TRUE(s_ran);
    // Deleted from the main fiber once the other has switched back; deleting the running fiber
    // would end the thread.
    DeleteFiber(fiber);
    // Turns the thread back into an ordinary one, as later tests run on it as well.
    ASSERT_TRUE(ConvertFiberToThread());
}

TEST(EntryPoints, BindingFromManyThreadsAtOnceIsHarmless) {
    // Without the reset the pointer might already be bound, and there would be no first call to
    // race. It comes before the threads start because a reset must not run beside calls.
    Veltan::resetEntryPointForTesting("RtlNtStatusToDosError");
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (Veltan::RtlNtStatusToDosError(STATUS_CANCELLED) == ERROR_OPERATION_ABORTED) {
                ++right;
            }
        });
    }
    for (auto& t : threads) {
        // Joining comes before the count is read, and before the locals that the threads use by
        // reference go away.
        t.join();
    }
    EXPECT_EQ(right.load(), 8);
}

}  // namespace
