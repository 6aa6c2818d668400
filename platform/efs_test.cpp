/*
 * Checks the raw form in both directions against containers built byte by byte here, so a mistake
 * that export and import share still shows up. exportFile and importFile wrap open, transfer and
 * close. The callbacks collect and feed move the blocks through an Exported or a Feeder, which
 * record what the layer did and can stop the transfer at a chosen call. The fixture gives the
 * tests a folder whose file system must hold user attributes. Several tests compare the whole
 * folder listing, so a file that a helper leaves there fails them.
 */
#include "platform/efs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using testing_support::readWhole;
using testing_support::writeWhole;

using testing_support::folderEntries;
using testing_support::patterned;

std::string attribute(const fs::path& path, const std::string& name) {
    char value[256];
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// The raw form written independently of the layer, from the documented layout.
std::string le(std::uint64_t value, int size) {
    std::string out;
    for (int i = 0; i < size; ++i) {
        // Low byte first; the cast drops the higher bits. le(257, 4) gives 01 01 00 00.
        out += static_cast<char>(value >> (8 * i));
    }
    return out;
}

// Checks none of the format's bounds, so callers can build forms that import has to judge. The
// counts, lengths and total are derived from the arguments.
std::string container(std::uint32_t mode,
                      const std::vector<std::pair<std::string, std::string>>& attrs,
                      const std::vector<std::string>& chunks) {
    // The explicit length keeps the final NUL. Without it the string would stop at 7 bytes and
    // shift every later offset by one.
    std::string out("BRLCRAW\0", 8);
    out += le(1, 4) + le(mode, 4) + le(attrs.size(), 4);
    for (const auto& [name, value] : attrs) {
        out += le(name.size(), 1) + name + le(value.size(), 4) + value;
    }
    std::uint64_t total = 0;
    for (const std::string& chunk : chunks) {
        out += le(chunk.size(), 4) + chunk;
        total += chunk.size();
    }
    // A chunk length of 0 is what marks the end record, so an empty string in `chunks` would write
    // an early end.
    return out + le(0, 4) + le(total, 8);
}

// State of one export, shared with collect through the callback context.
struct Exported {
    DWORD result = 0;
    std::string data;
    std::vector<std::size_t> blocks;
    // Ends the export with this result at this block (1-based; 0: never).
    std::size_t failAt = 0;
    DWORD failWith = 0;
};

// Stores the block before deciding, so the block that ends the export is counted too. The size
// after push_back is the block's 1-based number, which is why failAt 0 never matches.
DWORD collect(BYTE* data, void* callbackContext, ULONG length) {
    auto* out = static_cast<Exported*>(callbackContext);
    out->data.append(reinterpret_cast<const char*>(data), length);
    out->blocks.push_back(length);
    return out->blocks.size() == out->failAt ? out->failWith : 0;
}

// Starts from a fresh Exported on each call, so failAt counts the blocks of this export alone even
// when the context is reused.
Exported exportContext(void* context, std::size_t failAt = 0, DWORD failWith = 0) {
    Exported out;
    out.failAt = failAt;
    out.failWith = failWith;
    out.result = ReadEncryptedFileRaw(collect, &out, context);
    return out;
}

// An error from the open comes back in `result` with no blocks, so callers check one field for
// both steps.
Exported exportFile(const fs::path& path) {
    void* context = nullptr;
    DWORD open = OpenEncryptedFileRawW(path.wstring().c_str(), 0, &context);
    if (open != 0) {
        Exported out;
        out.result = open;
        return out;
    }
    Exported out = exportContext(context);
    CloseEncryptedFileRaw(context);
    return out;
}

// Hands `data` out in blocks whose sizes cycle through `sizes`, then a zero-length block.
struct Feeder {
    std::string data;
    // Must not be empty, since feed takes the call number modulo its size. A 0 in it would end the
    // data early.
    std::vector<std::size_t> sizes{65536};
    std::size_t at = 0;
    std::size_t calls = 0;
    std::size_t callsAfterEnd = 0;
    bool ended = false;
    std::size_t failAt = 0;  // 1-based call that returns failWith
    DWORD failWith = 0;
};

// Picks the block size from the count of earlier calls, so the first call uses sizes[0]; with five
// sizes the sixth call starts over.
DWORD feed(BYTE* block, void* callbackContext, ULONG* length) {
    auto* f = static_cast<Feeder*>(callbackContext);
    if (f->ended) {
        ++f->callsAfterEnd;
    }
    std::size_t want = f->sizes[f->calls % f->sizes.size()];
    // The count is raised before the comparison, which makes failAt 1-based. A failing call leaves
    // the block, *length and the position untouched.
    if (++f->calls == f->failAt) {
        return f->failWith;
    }
    // The smallest of the planned size, the space offered and the bytes left. Once the data is
    // used up this is 0, which is the end signal. `at` must not pass the data's size, or the
    // unsigned subtraction would wrap.
    std::size_t n = std::min({want, static_cast<std::size_t>(*length), f->data.size() - f->at});
    std::copy_n(f->data.data() + f->at, n, block);
    f->at += n;
    *length = static_cast<ULONG>(n);
    f->ended = n == 0;
    return 0;
}

// Takes the feeder by reference so that the caller can read its counters afterwards. An open error
// and an import error are returned alike.
DWORD importFile(const fs::path& path, Feeder& feeder) {
    void* context = nullptr;
    DWORD open = OpenEncryptedFileRawW(path.wstring().c_str(), CREATE_FOR_IMPORT, &context);
    if (open != 0) {
        return open;
    }
    DWORD result = WriteEncryptedFileRaw(feed, &feeder, context);
    CloseEncryptedFileRaw(context);
    return result;
}

class EncryptedFileRawTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path probe = dir / "probe";
        writeWhole(probe, "");
        // Only ERROR_NOT_SUPPORTED skips the test; after another failure the tests still run and
        // report it.
        if (!setFileEncrypted(probe.wstring().c_str(), true) &&
            GetLastError() == ERROR_NOT_SUPPORTED) {
            GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
        }
        // Tests that expect an empty folder or an exact listing would otherwise see the probe.
        fs::remove(probe);
    }

    // An encrypted source file with a mode and a second user attribute.
    fs::path makeSource(const std::string& data, fs::perms mode) {
        fs::path path = dir / "source";
        writeWhole(path, data);
        fs::permissions(path, mode);
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
        // returning a path does not allow.
        EXPECT_TRUE(setFileEncrypted(path.wstring().c_str(), true));
        // The NUL in the middle shows up code that treats attribute values as C strings.
        std::string note("a\0b", 3);
        EXPECT_EQ(::setxattr(path.c_str(), "user.note", note.data(), note.size(), 0), 0);
        return path;
    }

    testing_support::TempDir dir;
};

TEST_F(EncryptedFileRawTest, MarkerIsSetTestedAndRemoved) {
    fs::path path = dir / "file";
    writeWhole(path, "x");
    // Starts as the opposite of the expected answer, so the check fails if the call does not write
    // it.
    bool encrypted = true;
    ASSERT_TRUE(isFileEncrypted(path.wstring().c_str(), &encrypted));
    EXPECT_FALSE(encrypted);
    ASSERT_TRUE(setFileEncrypted(path.wstring().c_str(), true));
    ASSERT_TRUE(isFileEncrypted(path.wstring().c_str(), &encrypted));
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(attribute(path, kEncryptedMarker), "1");
    ASSERT_TRUE(setFileEncrypted(path.wstring().c_str(), false));
    ASSERT_TRUE(setFileEncrypted(path.wstring().c_str(), false));  // already gone
    ASSERT_TRUE(isFileEncrypted(path.wstring().c_str(), &encrypted));
    EXPECT_FALSE(encrypted);

    EXPECT_FALSE(isFileEncrypted((dir / "missing").wstring().c_str(), &encrypted));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The folder "no" is missing as well, which gives a different error from a missing file in an
    // existing folder.
    EXPECT_FALSE(setFileEncrypted((dir / "no" / "file").wstring().c_str(), true));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(EncryptedFileRawTest, ExportFollowsTheDocumentedLayout) {
    // Two full chunks and a short one: 131077 bytes split into 65536, 65536 and 5.
    std::string data = patterned(2 * kRawExportChunk + 5);
    fs::path path = dir / "file";
    writeWhole(path, data);
    fs::permissions(path, fs::perms(0640));
    ASSERT_TRUE(setFileEncrypted(path.wstring().c_str(), true));

    Exported out = exportFile(path);
    ASSERT_EQ(out.result, 0u);
    EXPECT_EQ(out.data, container(0640, {{kEncryptedMarker, "1"}},
                                  {data.substr(0, kRawExportChunk),
                                   data.substr(kRawExportChunk, kRawExportChunk),
                                   data.substr(2 * kRawExportChunk)}));
    // The fixed 20 bytes, then name length 1, name 22, value length 4 and value 1, which makes 48.
    // The blocks are therefore 48, 65540, 65540, 9 and 12 bytes.
    std::size_t header = 20 + 1 + std::string(kEncryptedMarker).size() + 4 + 1;
    EXPECT_EQ(out.blocks, (std::vector<std::size_t>{header, 4 + kRawExportChunk,
                                                    4 + kRawExportChunk, 4 + 5, 12}));

    // Each call exports from the start again.
    void* context = nullptr;
    ASSERT_EQ(OpenEncryptedFileRawW(path.wstring().c_str(), 0, &context), 0u);
    EXPECT_EQ(exportContext(context).data, out.data);
    EXPECT_EQ(exportContext(context).data, out.data);
    CloseEncryptedFileRaw(context);
}

struct RoundTripCase {
    std::size_t size;
    std::vector<std::size_t> blocks;  // how the import callback splits the raw form
    unsigned mode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace;
// otherwise failures show the raw bytes of the object.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class RoundTripTest : public EncryptedFileRawTest,
                      public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, RestoresBytesModeAndAttributes) {
    const RoundTripCase& c = GetParam();
    std::string data = patterned(c.size);
    fs::path source = makeSource(data, fs::perms(c.mode));
    Exported exported = exportFile(source);
    ASSERT_EQ(exported.result, 0u);

    fs::path target = dir / "target";
    writeWhole(target, "an older version, replaced");
    Feeder feeder;
    feeder.data = exported.data;
    feeder.sizes = c.blocks;
    ASSERT_EQ(importFile(target, feeder), 0u);

    // A call after the zero-length block would mean that import reads on past the end signal.
    EXPECT_EQ(feeder.callsAfterEnd, 0u);  // a zero-length block ended the import
    EXPECT_TRUE(readWhole(target) == data);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(c.mode));
    bool encrypted = false;
    ASSERT_TRUE(isFileEncrypted(target.wstring().c_str(), &encrypted));
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(attribute(target, "user.note"), std::string("a\0b", 3));
    // An exact listing, so a temporary file left by the import fails here.
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"source", "target"}));
    // And the copy exports to the same raw form.
    EXPECT_TRUE(exportFile(target).data == exported.data);
}

// Size 0 has no data chunks, and 5 MiB + 3 needs 81. The one-byte blocks split every multi-byte
// field, and the uneven cycle moves the splits through the container. Mode 0400 checks that a file
// without write permission can be the result.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RoundTripTest,
    ::testing::Values(RoundTripCase{0, {65536}, 0600}, RoundTripCase{1, {1}, 0755},
                      RoundTripCase{(5 << 20) + 3, {65536}, 0644},
                      RoundTripCase{(3 << 20) + 1, {1, 4099, 17, 65536, 777}, 0400}));

TEST_F(EncryptedFileRawTest, ImportTakesAnyChunkingWithinBounds) {
    std::string data = patterned(kRawMaxChunk + 11);
    // Lengths 1, 7, 1048576 and 3: the third is exactly kRawMaxChunk, the largest that import
    // accepts, and none matches the size export uses.
    std::vector<std::string> chunks{data.substr(0, 1), data.substr(1, 7),
                                    data.substr(8, kRawMaxChunk), data.substr(8 + kRawMaxChunk)};
    Feeder feeder;
    feeder.data = container(0750, {{"user.a", ""}, {kEncryptedMarker, "1"}}, chunks);
    fs::path target = dir / "target";
    ASSERT_EQ(importFile(target, feeder), 0u);
    EXPECT_TRUE(readWhole(target) == data);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
    EXPECT_EQ(attribute(target, "user.a"), "");
    EXPECT_EQ(attribute(target, kEncryptedMarker), "1");
}

TEST_F(EncryptedFileRawTest, ImportDropsSetIdBits) {
    Feeder feeder;
    // 06755 is set-user-id (04000) and set-group-id (02000) on top of 0755; masking with 0777
    // leaves 0755.
    feeder.data = container(06755, {}, {"x"});
    fs::path target = dir / "target";
    ASSERT_EQ(importFile(target, feeder), 0u);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
}

struct CorruptCase {
    const char* name;
    std::function<std::string(const std::string&)> damage;  // of a valid raw form
    DWORD error;
};

void PrintTo(const CorruptCase& c, std::ostream* os) {
    *os << c.name;
}

class CorruptImportTest : public EncryptedFileRawTest,
                          public ::testing::WithParamInterface<CorruptCase> {};

// Runs each damaged form twice, first without a target and then over an existing one, since a
// failed import may neither create nor change it.
TEST_P(CorruptImportTest, IsRefusedAndLeavesTheTargetAlone) {
    // 78 bytes: header 0-19, marker record 20-47, chunks at 48 and 57, end record at 66 with its
    // total, 10, at 70. Cutting at 54 thus leaves two bytes of "hello", and a total of 11 is one
    // too many.
    std::string valid = container(0644, {{kEncryptedMarker, "1"}}, {"hello", "world"});
    Feeder feeder;
    feeder.data = GetParam().damage(valid);
    // Five-byte blocks make fields straddle block borders, so the checks also run on partly
    // received records.
    feeder.sizes = {5};
    fs::path target = dir / "target";
    EXPECT_EQ(importFile(target, feeder), GetParam().error);
    EXPECT_TRUE(folderEntries(dir.path()).empty());

    // An existing target keeps its content, and no temporary file is left beside it.
    writeWhole(target, "old");
    // Rewinds the feeder for the second run. feed only moves the position, so the damaged data is
    // still complete.
    feeder.at = feeder.calls = 0;
    EXPECT_EQ(importFile(target, feeder), GetParam().error);
    EXPECT_EQ(readWhole(target), "old");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"target"});
}

// Overwrites in place: while the patch fits, the length and all later offsets stay the same. The
// 21 bytes of "trusted.brelloc.encry" put at 21 leave the last "d" of the name, so it still has 22
// bytes and only its prefix is wrong.
std::string setAt(std::string s, std::size_t at, const std::string& bytes) {
    return s.replace(at, bytes.size(), bytes);
}

// Offsets in the valid form: header 20, marker record 1 + 22 + 4 + 1 = 28, first chunk at 48.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptImportTest,
    ::testing::Values(
        CorruptCase{"BadMagic", [](const std::string& s) { return setAt(s, 0, "X"); },
                    ERROR_INVALID_DATA},
        CorruptCase{"ShortGarbage", [](const std::string&) { return std::string("hi"); },
                    ERROR_INVALID_DATA},
        CorruptCase{"Version", [](const std::string& s) { return setAt(s, 8, le(2, 4)); },
                    ERROR_NOT_SUPPORTED},
        CorruptCase{"Empty", [](const std::string&) { return std::string(); }, ERROR_HANDLE_EOF},
        CorruptCase{"TruncatedChunk", [](const std::string& s) { return s.substr(0, 54); },
                    ERROR_HANDLE_EOF},
        CorruptCase{"NoEndRecord", [](const std::string& s) { return s.substr(0, s.size() - 12); },
                    ERROR_HANDLE_EOF},
        CorruptCase{"OversizeChunk",
                    [](const std::string& s) { return setAt(s, 48, le(kRawMaxChunk + 1, 4)); },
                    ERROR_INVALID_DATA},
        CorruptCase{"HugeChunk", [](const std::string& s) { return setAt(s, 48, le(~0u, 4)); },
                    ERROR_INVALID_DATA},
        CorruptCase{"TrailingGarbage", [](const std::string& s) { return s + "x"; },
                    ERROR_INVALID_DATA},
        CorruptCase{"WrongTotal",
                    [](const std::string& s) { return setAt(s, s.size() - 8, le(11, 8)); },
                    ERROR_INVALID_DATA},
        CorruptCase{"TooManyAttributes",
                    [](const std::string& s) { return setAt(s, 16, le(kRawMaxAttributes + 1, 4)); },
                    ERROR_INVALID_DATA},
        CorruptCase{"SystemAttribute",
                    [](const std::string& s) { return setAt(s, 21, "trusted.brelloc.encry"); },
                    ERROR_INVALID_DATA},
        CorruptCase{
            "OversizeValue",
            [](const std::string& s) { return setAt(s, 43, le(kRawMaxAttributeValue + 1, 4)); },
            ERROR_INVALID_DATA},
        CorruptCase{"EmptyName", [](const std::string& s) { return setAt(s, 20, le(0, 1)); },
                    ERROR_INVALID_DATA}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

TEST_F(EncryptedFileRawTest, CallbackResultEndsTheCall) {
    fs::path source = makeSource(patterned(3 * kRawExportChunk), fs::perms(0600));
    void* context = nullptr;
    ASSERT_EQ(OpenEncryptedFileRawW(source.wstring().c_str(), 0, &context), 0u);
    // A full export would be five blocks: header, three chunks and end record. Stopping at the
    // second shows that nothing more is delivered after a non-zero result.
    Exported out = exportContext(context, 2, 1234);
    EXPECT_EQ(out.result, 1234u);
    EXPECT_EQ(out.blocks.size(), 2u);
    CloseEncryptedFileRaw(context);

    Feeder feeder;
    feeder.data = exportFile(source).data;
    // The form is 196697 bytes, which takes four blocks of up to 65536, so the third call fails
    // with data already received and more to come.
    feeder.failAt = 3;
    feeder.failWith = ERROR_CANCELLED;
    fs::path target = dir / "target";
    EXPECT_EQ(importFile(target, feeder), ERROR_CANCELLED);
    EXPECT_EQ(feeder.calls, 3u);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"source"});
}

TEST_F(EncryptedFileRawTest, OpenAndContextErrors) {
    fs::path file = dir / "file";
    writeWhole(file, "x");
    void* context = nullptr;
    // Each row must fail in the open itself, so no context is created that would need closing.
    struct {
        fs::path path;
        ULONG flags;
        DWORD error;
    } cases[] = {
        {dir / "missing", 0, ERROR_FILE_NOT_FOUND},
        {dir / "no" / "file", 0, ERROR_PATH_NOT_FOUND},
        {dir / "no" / "file", CREATE_FOR_IMPORT, ERROR_PATH_NOT_FOUND},
        {dir.path(), 0, ERROR_ACCESS_DENIED},
        {dir.path(), CREATE_FOR_IMPORT, ERROR_ACCESS_DENIED},
        {file, 2, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenEncryptedFileRawW(c.path.wstring().c_str(), c.flags, &context), c.error)
            << c.path << " " << c.flags;
    }

    // The file exists and would open, so the error can only come from the fault. The opens below
    // expect success, so the fault must be used up by this one call.
    injectFault("OpenEncryptedFileRawW", ERROR_SHARING_VIOLATION);
    EXPECT_EQ(OpenEncryptedFileRawW(file.wstring().c_str(), 0, &context), ERROR_SHARING_VIOLATION);

    // A context only serves its own direction, and not after it was closed.
    void* exporting = nullptr;
    void* importing = nullptr;
    ASSERT_EQ(OpenEncryptedFileRawW(file.wstring().c_str(), 0, &exporting), 0u);
    ASSERT_EQ(OpenEncryptedFileRawW((dir / "new").wstring().c_str(), CREATE_FOR_IMPORT, &importing),
              0u);
    // Stays unused: the wrong direction is refused before a transfer, and the feeder only fills
    // the argument.
    Feeder feeder;
    EXPECT_EQ(WriteEncryptedFileRaw(feed, &feeder, exporting), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(exportContext(importing).result, ERROR_INVALID_PARAMETER);
    CloseEncryptedFileRaw(exporting);
    CloseEncryptedFileRaw(importing);
    // No context is opened after the two closes, so the old address cannot belong to a live one by
    // chance.
    EXPECT_EQ(exportContext(exporting).result, ERROR_INVALID_PARAMETER);
    CloseEncryptedFileRaw(exporting);  // a second close is ignored
    // Opening for import and closing without a finished import creates no file.
    EXPECT_FALSE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace platform
