#include "platform/debughelp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/errors.h"

// Outside any anonymous namespace: exported, so the dynamic symbol table knows it.
__attribute__((noinline)) void* debughelpProbeCaller() {
    return __builtin_return_address(0);
}

namespace {

using namespace platform;

// Only in the module's full symbol table.
__attribute__((noinline)) int hiddenProbe(int x) {
    asm volatile("" : : "r"(x) : "memory");
    return x + 1;
}

// Captures from inside a function whose return address is known.
__attribute__((noinline)) WORD captureHere(DWORD skip, DWORD count, void** frames, DWORD* hash,
                                           void** returnAddress) {
    *returnAddress = __builtin_return_address(0);
    WORD captured = RtlCaptureStackBackTrace(skip, count, frames, hash);
    asm volatile("" ::: "memory");  // keeps the call above from becoming a tail call
    return captured;
}

TEST(PlatformStackCapture, SkipsItsOwnFrameAndHonoursSkipAndCount) {
    void* frames[16];
    void* returnAddress = nullptr;
    // Frame 0 is the caller of the capture; frame 1 that caller's return address.
    ASSERT_GE(captureHere(0, 16, frames, nullptr, &returnAddress), 3);
    EXPECT_NE(frames[0], returnAddress);
    EXPECT_EQ(frames[1], returnAddress);
    void* whole[200];
    WORD all = captureHere(0, 200, whole, nullptr, &returnAddress);
    EXPECT_LT(all, 200);  // the walk ends at the stack's end, without a null frame
    EXPECT_EQ(std::count(whole, whole + all, nullptr), 0);
    void* outer = frames[2];

    DWORD hash = 0;
    void* two[2];
    EXPECT_EQ(captureHere(1, 2, two, &hash, &returnAddress), 2);
    EXPECT_EQ(two[0], returnAddress);
    EXPECT_EQ(two[1], outer);
    EXPECT_EQ(hash, static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(two[0]) +
                                       reinterpret_cast<std::uintptr_t>(two[1])));

    EXPECT_EQ(captureHere(10000, 5, two, nullptr, &returnAddress), 0);
    EXPECT_EQ(captureHere(0, 0, two, &hash, &returnAddress), 0);
    EXPECT_EQ(hash, 0u);
}

class PlatformSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
        ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
    }
    void TearDown() override { EXPECT_TRUE(SymCleanup(GetCurrentProcess())); }

    struct Symbol {
        SYMBOL_INFO info;
        char room[300];
    };

    static Symbol emptySymbol(ULONG room = 300) {
        Symbol s{};
        s.info.SizeOfStruct = sizeof(SYMBOL_INFO);
        s.info.MaxNameLen = room;
        return s;
    }
};

TEST_F(PlatformSymbols, NamesExportedAndLocalFunctionsDemangled) {
    Symbol s = emptySymbol();
    DWORD64 displacement = 99;
    auto exported = reinterpret_cast<DWORD64>(&debughelpProbeCaller);
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), exported + 3, &displacement, &s.info));
    EXPECT_STREQ(s.info.Name, "debughelpProbeCaller()");
    EXPECT_EQ(s.info.NameLen, std::string("debughelpProbeCaller()").size());
    EXPECT_EQ(s.info.Address, exported);
    EXPECT_EQ(displacement, 3u);

    auto hidden = reinterpret_cast<DWORD64>(&hiddenProbe);
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), hidden + 1, &displacement, &s.info));
    EXPECT_NE(std::string(s.info.Name).find("hiddenProbe(int)"), std::string::npos) << s.info.Name;
    EXPECT_EQ(displacement, 1u);

    // A name longer than the room is cut, still terminated.
    Symbol small = emptySymbol(6);
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), exported, nullptr, &small.info));
    EXPECT_STREQ(small.info.Name, "debug");
    EXPECT_EQ(small.info.NameLen, 5u);
}

// A return address may already lie in the next line's code once the compiler has moved
// instructions around; the byte before it is inside the call, which keeps the call's line.
TEST_F(PlatformSymbols, LineOfACall) {
    void* ra = debughelpProbeCaller();
    const DWORD callLine = __LINE__ - 1;
    auto inCall = reinterpret_cast<DWORD64>(ra) - 1;
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof(line);
    DWORD displacement = 0;
    BOOL found = SymGetLineFromAddr64(GetCurrentProcess(), inCall, &displacement, &line);
#if defined(NDEBUG)
    // A Release build carries no line table; RelWithDebInfo does and runs the checks below.
    if (!found && GetLastError() == ERROR_INVALID_ADDRESS) {
        GTEST_SKIP() << "built without line tables";
    }
#endif
    ASSERT_TRUE(found) << GetLastError();
    EXPECT_TRUE(std::string(line.FileName).ends_with("platform/debughelp_test.cpp"))
        << line.FileName;
    EXPECT_EQ(line.LineNumber, callLine);
    EXPECT_EQ(line.Address + displacement, inCall);
}

TEST_F(PlatformSymbols, Failures) {
    Symbol s = emptySymbol();
    auto here = reinterpret_cast<DWORD64>(&debughelpProbeCaller);
    // No module is mapped at address 16.
    EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), 16, nullptr, &s.info));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof(line);
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), 16, nullptr, &line));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    s.info.SizeOfStruct = 88;
    EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), here, nullptr, &s.info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    line.SizeOfStruct = 0;
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), here, nullptr, &line));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    s = emptySymbol();
    EXPECT_FALSE(SymFromAddr(reinterpret_cast<HANDLE>(0x1234), here, nullptr, &s.info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformSymbolsStopped, LookupsFailUntilStarted) {
    SYMBOL_INFO s{};
    s.SizeOfStruct = sizeof(s);
    s.MaxNameLen = 1;
    EXPECT_FALSE(
        SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(&hiddenProbe), nullptr, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SymCleanup(GetCurrentProcess()));
    EXPECT_EQ(hiddenProbe(1), 2);
}

}  // namespace
