/*
 * Sends control codes and open and close calls to a running driver and checks the status, the
 * output bytes, the service key and the files on disk. After a change of log or rule file, the
 * tests push create requests through the scripted file system to see which log and which rules are
 * in force. Log lines are written by a separate thread, so a test reads the log only after a
 * forced pass or a rotation, which makes one itself. The control codes are sent without a
 * ZRDCreate before them, so they do not depend on the open handle.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "zrdfilter/driver_test_support.h"

namespace zrdfilter {
namespace {

// Gives a file name as a control code carries it: UTF-16LE, ended by a two-byte NUL. "/a" becomes
// 2F 00 61 00 00 00, or just the first four bytes when terminated is false. The tests also compare
// output with it, so names the driver returns must be terminated.
std::string nameInput(const std::string& path, bool terminated = true) {
    return utf16leBytes(utf16FromUtf8(path)) + (terminated ? std::string(2, '\0') : "");
}

TEST_F(DriverTest, VersionAnswersBySize) {
    start();
    std::string out;
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_GET_VERSION, "", 8, &out), STATUS_SUCCESS);
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    EXPECT_EQ(out, std::string("\0\0\2\0\x14\0\2\0", 8));
    // A size between the two answers gets the shorter one: 5 bytes are offered, 4 come back.
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_GET_VERSION, "", 5, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, std::string("\1\0\5\0", 4));
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_GET_VERSION, "", 3, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZRDDeviceControl(0x12345, "", 8, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, "");
}

TEST_F(DriverTest, OneHandleAtATime) {
    start();
    EXPECT_EQ(ZRDCreate(), STATUS_SUCCESS);
    EXPECT_EQ(ZRDCreate(), STATUS_DEVICE_ALREADY_ATTACHED);
    ZRDClose();
    // The handle stays open at the end of the test. That does not disturb the next one, because
    // the open flag is part of the Driver that TearDown frees.
    EXPECT_EQ(ZRDCreate(), STATUS_SUCCESS);
}

TEST_F(DriverTest, RotationMovesPendingLinesToTheOldLogAndTellsWhatHappenedSince) {
    DriverLimits limits;
    // Keeps the periodic pass from running during the test, so the lines stay pending until the
    // rotation or a forced flush writes them.
    limits.writerPeriod = std::chrono::hours(1);
    start({"/"}, {"/excluded"}, limits);
    FileObject f, g;
    request(&f, "/before", create(FILE_CREATE), done(FILE_CREATED));
    const std::string next = (platform::serviceDataDir() / "filter.1.log").string();
    std::string out;
    // The name goes in without its NUL to show that the terminator is optional on input; the old
    // name still comes back with one.
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(next, false), 8192, &out),
              STATUS_SUCCESS);
    EXPECT_EQ(out, nameInput(m_log));
    const std::string t = std::to_string(kTime);
    // No flush is needed before this read: the rotation has written the pending lines to the old
    // log before switching to the new name.
    EXPECT_EQ(testing_support::readWhole(m_log),
              wide(t + "|STARTUP|ZRD|00000000|00000000\n") + lines({"/before|CREATE|"}));
    EXPECT_EQ(registryText("LogFile"), next);
    // Nothing happened since: 0 and the quiet word, then 0 and 0 once a change is pending.
    EXPECT_EQ(status(), std::make_pair(0u, kNothingSinceRotation));
    request(&g, "/after", create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(status(), std::make_pair(0u, 0u));
    ZRDForcedFlush();
    EXPECT_EQ(testing_support::readWhole(next), lines({"/after|CREATE|"}));

    // The same name again, a missing folder, a place outside the service's folders.
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(next), 8192, &out),
              STATUS_INVALID_PARAMETER);
    // The path lies in an accepted folder but its parent does not exist, so the caller gets an
    // invalid parameter, while the ERROR line checked below carries c0000034.
    const std::string missing = (platform::serviceDataDir() / "no" / "x.log").string();
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(missing), 8192, &out),
              STATUS_INVALID_PARAMETER);
    const std::string outside = (m_root.path() / "outside.log").string();
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(outside), 8192, &out),
              STATUS_ACCESS_DENIED);
    // The name begins with the data folder's path, so a plain prefix check would accept it; the
    // ".." component is what gets it refused.
    const std::string dotted = (platform::serviceDataDir() / ".." / "x.log").string();
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(dotted), 8192, &out),
              STATUS_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(outside));
    ZRDForcedFlush();
    // Four refusals leave three ERROR lines: naming the current log again adds none. The lines are
    // in the new log, so the failed rotations did not move the driver away from it.
    EXPECT_EQ(testing_support::readWhole(next),
              lines({"/after|CREATE|"}) +
                  wide(t + "|ERROR|ZRD|00000008|c0000034\n" + t + "|ERROR|ZRD|00000008|c0000022\n" +
                       t + "|ERROR|ZRD|00000008|c0000022\n"));
}

TEST_F(DriverTest, RotationThroughALinkIsRefused) {
    start();
    const auto link = platform::serviceDataDir() / "link.log";
    // The link's target does not exist yet, so opening the name and following the link would
    // create a file outside the data folder; the last check would catch that.
    std::filesystem::create_symlink(m_root.path() / "target.log", link);
    std::string out;
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(link.string()), 8192, &out),
              STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(m_root.path() / "target.log"));
}

TEST_F(DriverTest, ASmallBufferStillRotates) {
    start();
    const std::string next = (platform::serviceDataDir() / "filter.2.log").string();
    std::string out;
    // Two bytes cannot hold the old name, yet the rotation is complete when this status comes
    // back. A caller must not treat it as "nothing happened": repeating the request would name the
    // current log, which is refused.
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(next), 2, &out),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(registryText("LogFile"), next);
    FileObject f;
    request(&f, "/x", create(FILE_CREATE), done(FILE_CREATED));
    ZRDForcedFlush();
    EXPECT_EQ(testing_support::readWhole(next), lines({"/x|CREATE|"}));
}

TEST_F(DriverTest, RuleFilesAreSwappedOnlyWhenTheyLoad) {
    start({"/a"}, {"/excluded"});
    const std::string newer = (platform::serviceConfigDir() / "new.flt").string();
    writeRules(newer, {{"/vol", "/b"}});
    std::string out;
    // Unlike a rotation, a rule file change with too small a buffer is not carried out. The next
    // call shows it: it still returns m_include as the old name.
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(newer), 2, &out),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(newer), 8192, &out),
              STATUS_SUCCESS);
    EXPECT_EQ(out, nameInput(m_include));
    EXPECT_EQ(registryText("FilterFile"), newer);

    // A file that cannot be read, or that is corrupt, changes nothing at all.
    const std::string missing = (platform::serviceConfigDir() / "missing.flt").string();
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(missing), 8192, &out),
              STATUS_OBJECT_NAME_NOT_FOUND);
    const std::string corrupt = (platform::serviceConfigDir() / "corrupt.flt").string();
    testing_support::writeWhole(corrupt, wide("no colon here\n"));
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(corrupt), 8192, &out),
              STATUS_FILE_CORRUPT_ERROR);
    const std::string outside = (m_root.path() / "x.flt").string();
    // The rules themselves are valid, so only the file's place can be the reason for the refusal.
    writeRules(outside, {{"/vol", "/"}});
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(outside), 8192, &out),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(registryText("FilterFile"), newer);

    // Excluding what is now included.
    const std::string blk = (platform::serviceConfigDir() / "new.blk").string();
    // The excluded folder lies below the included "/b", so a path under "/b/skip" matches both
    // sides and the exclusion must win.
    writeRules(blk, {{"/vol", "/b/skip"}});
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_BLACKLIST_FILE, nameInput(blk), 8192, &out),
              STATUS_SUCCESS);
    EXPECT_EQ(out, nameInput(m_exclude));
    FileObject files[3];
    request(&files[0], "/a/x", create(FILE_CREATE), done(FILE_CREATED));
    request(&files[1], "/b/x", create(FILE_CREATE), done(FILE_CREATED));
    request(&files[2], "/b/skip/x", create(FILE_CREATE), done(FILE_CREATED));
    // "/a/x" is missing because the new include file replaced the old rules instead of adding to
    // them. The exact match also shows that the refused rule files left no ERROR lines, unlike
    // refused rotations.
    EXPECT_EQ(logLines(), lines({"/b/x|CREATE|"}));
}

// The service hands the same rule file over, rewritten, before every backup: its rules load
// again each time, and the registry is written only when it names another file.
TEST_F(DriverTest, TheSameRuleFileAgainReloadsWithoutWritingTheRegistry) {
    start({"/a"}, {"/excluded"});
    // Rewriting the file alone does not change the running driver; the control code below makes it
    // load the new rules.
    writeRules(m_include, {{"/vol", "/b"}});
    // Used as a tripwire: a registry write during the next control code would use up this fault.
    platform::injectFault("RegSetValueEx", platform::ERROR_ACCESS_DENIED);
    std::string out;
    EXPECT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(m_include), 8192, &out),
              STATUS_SUCCESS);
    // True means the fault was still waiting, so nothing wrote a value. Taking it also clears the
    // way for writeKey below.
    EXPECT_TRUE(platform::takeInjectedFault("RegSetValueEx")) << "the registry was written";
    FileObject files[2];
    request(&files[0], "/a/x", create(FILE_CREATE), done(FILE_CREATED));
    request(&files[1], "/b/x", create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(logLines(), lines({"/b/x|CREATE|"}));

    // Changes the registry behind the driver, which still uses m_include. The write that follows
    // shows that the name is compared with the registry's value, not with the driver's own copy.
    // The -1 leaves "Start" as it is.
    writeKey({{"FilterFile", "/elsewhere.flt"}}, -1);
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(m_include), 8192, &out),
              STATUS_SUCCESS);
    EXPECT_EQ(registryText("FilterFile"), m_include);
}

TEST_F(DriverTest, AStartWithoutRequiredValuesFails) {
    writeKey({{"OEM", ""}, {"FilterFile", m_include}, {"BlacklistFile", m_exclude}});
    EXPECT_EQ(DriverEntry(kKey), STATUS_DEVICE_CONFIGURATION_ERROR);
    // A failed start leaves no driver, which is why DriverEntry can be called again within the
    // same test.
    EXPECT_FALSE(ZRDIsLoaded());
    EXPECT_EQ(DriverEntry("SYSTEM\\CurrentControlSet\\Services\\absent"),
              STATUS_DEVICE_CONFIGURATION_ERROR);
    platform::HKEY key = nullptr;
    ASSERT_EQ(0,
              platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, platform::KEY_ALL_ACCESS, &key));
    platform::RegSetValueEx(key, "OEM", platform::REG_SZ, "brelloc");
    platform::RegDeleteValue(key, "BlacklistFile");
    platform::RegCloseKey(key);
    EXPECT_EQ(DriverEntry(kKey), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverTest, ABootStartLoadsNoRulesAndAMissingLogWaits) {
    writeRules(m_include, {{"/vol", "/"}});
    writeRules(m_exclude, {{"/vol", "/x"}});
    // start() is not used because it would write "LogFile" and a "Start" of 2. Here the log name
    // is left out and "Start" is 0, so the rule files named in the key are not loaded.
    writeKey({{"OEM", "brelloc"}, {"FilterFile", m_include}, {"BlacklistFile", m_exclude}}, 0);
    DriverLimits limits;
    // A periodic pass without a log name would add another ERROR line and break the exact
    // comparison at the end.
    limits.writerPeriod = std::chrono::hours(1);
    ASSERT_EQ(DriverEntry(kKey, limits), STATUS_SUCCESS);
    m_volume = ZRDAttachVolume("/vol", &m_fs);
    FileObject f, g;
    // No rules are loaded yet, so this change is not recorded and must not appear in the log
    // later.
    request(&f, "/a", create(FILE_CREATE), done(FILE_CREATED));
    std::string out;
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_FILTER_FILE, nameInput(m_include), 8192, &out),
              STATUS_SUCCESS);
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_SET_BLACKLIST_FILE, nameInput(m_exclude), 8192, &out),
              STATUS_SUCCESS);
    request(&g, "/b", create(FILE_CREATE), done(FILE_CREATED));
    // Without a log name the lines wait (an ERROR line joins them at each pass) until a
    // rotation names the log.
    ZRDForcedFlush();
    ASSERT_EQ(ZRDDeviceControl(IOCTL_ZRD_ROTATE_LOG, nameInput(m_log), 8192, &out), STATUS_SUCCESS);
    ZRDForcedFlush();
    const std::string t = std::to_string(kTime);
    // The first ERROR line stands before STARTUP, so it was queued while the driver started. The
    // two with code 00000009 come from the passes that found no log name: the forced flush and the
    // one the rotation makes before it sets the name.
    EXPECT_EQ(testing_support::readWhole(m_log),
              wide(t + "|ERROR|ZRD|00000004|c0000034\n" + t + "|STARTUP|ZRD|00000000|00000000\n" +
                   t + "|/vol|/b|CREATE|\n" + t + "|ERROR|ZRD|00000009|c000000d\n" + t +
                   "|ERROR|ZRD|00000009|c000000d\n"));
}

}  // namespace
}  // namespace zrdfilter
