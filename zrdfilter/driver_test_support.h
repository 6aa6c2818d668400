// The driver under simulated requests: a private root (BRELLOC_ROOT), a service key, rule
// files, a fixed clock and a scripted file system below the volume filter.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/locations.h"
#include "platform/registry.h"
#include "testing/support/testing.h"
#include "zrdfilter/driver.h"
#include "zrdfilter/lineformat.h"

namespace zrdfilter {

// A file system whose files are named by a table; a rename request moves its file object to
// the name given in `renameTarget`.
class ScriptedFileSystem : public LowerFileSystem {
public:
    void dispatch(Irp& irp) override {
        irp.ioStatus = next;
        // Each scripted answer serves one request; a later request without its own answer succeeds
        // with information 0.
        next = {};
        // A failed rename leaves the table alone, as a real file system would keep the old name.
        // Statuses of zero and above are successes.
        if (irp.major == IRP_MJ_SET_INFORMATION && irp.infoClass == FileRenameInformation &&
            irp.ioStatus.status >= 0)
            names[irp.fileObject] = renameTarget;
        ++requests;
    }
    NTSTATUS queryName(FileObject* fileObject, std::string* name) override {
        // Counted before the lookup, so failed queries count too; a test can compare the number to
        // see whether the driver's name cache spared a query.
        ++queries;
        const auto found = names.find(fileObject);
        if (found == names.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *name = found->second;
        return STATUS_SUCCESS;
    }
    // Claims every fast-I/O write as handled and successful. It neither uses up `next` nor adds to
    // `requests`.
    bool fastIoWrite(int, FileObject*, std::int64_t, std::uint32_t,
                     IoStatusBlock* status) override {
        if (status != nullptr)
            *status = {};
        return true;
    }

    // Keyed by address, as the driver identifies file objects. Entries stay for the whole test, so
    // a later object at the same address has the old name until request() sets a new one.
    std::map<FileObject*, std::string> names;
    IoStatusBlock next;  // the answer to the next request
    // Set this before sending a rename; otherwise the file object ends up with an empty name.
    std::string renameTarget;
    int requests = 0;
    int queries = 0;
};

// ASCII text as UTF-16LE bytes, written out independently of the driver's own conversion.
inline std::string wide(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        // The low byte comes first, so "ab" becomes 61 00 62 00. This holds for ASCII only, where
        // the high byte is zero.
        out += c;
        out += '\0';
    }
    return out;
}

// SetUp prepares folders, paths and the clock but starts no driver. A test calls start(), or
// writeKey and DriverEntry when it needs an unusual key, and then sends requests and reads the
// log.
class DriverTest : public ::testing::Test {
protected:
    // With one fixed time in every log line, whole logs can be compared byte for byte.
    static constexpr std::int64_t kTime = 133000000000000000LL;

    void SetUp() override {
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        // Must follow the setenv above: the service's folders are resolved below that root, and
        // without it the tests would use the real locations.
        std::filesystem::create_directories(platform::serviceDataDir());
        std::filesystem::create_directories(platform::serviceConfigDir());
        m_log = (platform::serviceDataDir() / "filter.log").string();
        m_include = (platform::serviceConfigDir() / "brelloc.flt").string();
        m_exclude = (platform::serviceConfigDir() / "brelloc.blk").string();
        // Set before any driver starts, so that the STARTUP line carries the fixed time too.
        setSystemTimeForTesting(kTime);
    }

    void TearDown() override {
        // Comes first because the writer thread may still use the clock and the folders. Tests
        // whose start failed reach this as well, with no driver loaded.
        ZRDUnload();
        setSystemTimeForTesting(std::nullopt);
        ::unsetenv(platform::kLocationRootVariable);
    }

    // Adds or overwrites values and removes none, so a value left out keeps what an earlier call
    // wrote. A negative `start` leaves "Start" untouched.
    void writeKey(const std::map<std::string, std::string>& texts, int start = 2) {
        platform::HKEY key = nullptr;
        platform::DWORD disposition = 0;
        ASSERT_EQ(0, platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, 0,
                                              platform::KEY_ALL_ACCESS, &key, &disposition));
        for (const auto& [name, text] : texts)
            ASSERT_EQ(0, platform::RegSetValueEx(key, name, platform::REG_SZ, text));
        if (start >= 0) {
            // A REG_DWORD is four bytes, low byte first: 2 becomes 02 00 00 00. Only the lowest
            // byte is filled, so `start` must fit in it.
            const std::string number{static_cast<char>(start), 0, 0, 0};
            ASSERT_EQ(0, platform::RegSetValueEx(key, "Start", platform::REG_DWORD, number));
        }
        platform::RegCloseKey(key);
    }

    // Reads the key itself rather than the driver's memory, so it shows what the next start would
    // find.
    std::string registryText(const std::string& name) {
        platform::HKEY key = nullptr;
        EXPECT_EQ(0, platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, platform::KEY_READ, &key));
        platform::DWORD type = 0;
        std::string data;
        platform::RegQueryValueEx(key, name, &type, &data);
        platform::RegCloseKey(key);
        return data;
    }

    // Only writes the file. A running driver keeps its loaded rules until a control code names the
    // file again.
    static void writeRules(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& rules) {
        std::string bytes;
        for (const auto& [volume, rulePath] : rules)
            bytes += ruleLine(volume, rulePath);
        testing_support::writeWhole(path, bytes);
    }

    // Starts the driver with rules including `included` on volume "/vol" and excluding
    // `excluded`, and attaches "/vol".
    void start(const std::vector<std::string>& included = {"/"},
               const std::vector<std::string>& excluded = {"/excluded"}, DriverLimits limits = {}) {
        std::vector<std::pair<std::string, std::string>> in, out;
        for (const auto& p : included)
            in.emplace_back("/vol", p);
        for (const auto& p : excluded)
            out.emplace_back("/vol", p);
        writeRules(m_include, in);
        writeRules(m_exclude, out);
        // The rule files and the key must be complete before DriverEntry, which reads both.
        // "Start" gets its default of 2, with which the rules are loaded at once.
        writeKey({{"OEM", "brelloc"},
                  {"LogFile", m_log},
                  {"FilterFile", m_include},
                  {"BlacklistFile", m_exclude}});
        // A failed ASSERT leaves only start(), not the test that called it.
        ASSERT_EQ(STATUS_SUCCESS, DriverEntry(kKey, limits));
        // The driver keeps the pointer to m_fs, which outlives it: TearDown unloads the driver
        // before the fixture's members are destroyed.
        m_volume = ZRDAttachVolume("/vol", &m_fs);
        ASSERT_NE(m_volume, nullptr);
    }

    // Sends a request for the file object named `name`, answered with `answer`.
    void request(FileObject* fo, const std::string& name, Irp irp, IoStatusBlock answer = {}) {
        // The name must be in the table before the request is sent, since the driver may ask for
        // it on the way down. This also undoes an earlier rename, so a later request must pass the
        // new name.
        m_fs.names[fo] = name;
        irp.fileObject = fo;
        m_fs.next = answer;
        ZRDPassThrough(m_volume, irp);
    }

    static Irp create(std::uint32_t disposition) {
        Irp irp;
        irp.major = IRP_MJ_CREATE;
        irp.createDisposition = disposition;
        return irp;
    }
    static Irp write(std::int64_t offset, std::uint32_t length) {
        Irp irp;
        irp.major = IRP_MJ_WRITE;
        irp.byteOffset = offset;
        irp.length = length;
        return irp;
    }
    // The caller fills in newSize or deleteFile where the information class needs them.
    static Irp setInfo(std::uint32_t infoClass) {
        Irp irp;
        irp.major = IRP_MJ_SET_INFORMATION;
        irp.infoClass = infoClass;
        return irp;
    }
    // For a create, the information is the result, not the disposition, and the two scales differ:
    // 3 is FILE_OPEN_IF as a disposition but FILE_OVERWRITTEN as a result.
    static IoStatusBlock done(std::uint64_t information) { return {STATUS_SUCCESS, information}; }

    // The log after a forced writing pass, without the STARTUP line.
    std::string logLines() {
        // Waits for the pass to finish, so every change recorded before this call is in the file
        // when it is read.
        ZRDForcedFlush();
        std::string bytes = testing_support::readWhole(m_log);
        const std::string startup =
            wide(std::to_string(kTime) + "|STARTUP|ZRD|00000000|00000000\n");
        // Removes STARTUP only where it is the first line; after a line queued earlier it stays in
        // the result.
        if (bytes.compare(0, startup.size(), startup) == 0)
            bytes.erase(0, startup.size());
        return bytes;
    }

    // Expected change lines, "PATH|OP|PARAMS" each, on volume "/vol" at the fixed time.
    static std::string lines(const std::vector<std::string>& changes) {
        std::string out;
        // "/x|CREATE|" becomes "133000000000000000|/vol|/x|CREATE|" with a newline, in UTF-16LE.
        // The final "|" is followed by empty parameters.
        for (const auto& change : changes)
            out += wide(std::to_string(kTime) + "|/vol|" + change + "\n");
        return out;
    }

    std::pair<std::uint32_t, std::uint32_t> status() {
        std::string output;
        EXPECT_EQ(STATUS_SUCCESS, ZRDDeviceControl(IOCTL_ZRD_GET_STATUS, "", 8, &output));
        EXPECT_EQ(output.size(), 8u);
        auto word = [&](int at) {
            std::uint32_t v = 0;
            // Builds a little-endian word from its highest byte down: 02 01 00 00 gives 0x102. The
            // cast keeps a byte such as FF from being sign-extended over the other bits.
            for (int i = 3; i >= 0; --i)
                v = v << 8 | static_cast<unsigned char>(output[at + i]);
            return v;
        };
        return {word(0), word(4)};
    }

    static constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\brellocfilter";
    testing_support::TempDir m_root;
    std::string m_log, m_include, m_exclude;
    ScriptedFileSystem m_fs;
    // Owned by the driver and invalid once it is unloaded. A test that does not use start() must
    // attach the volume itself before calling request().
    FilterDevice* m_volume = nullptr;
};

}  // namespace zrdfilter
