#include "service/changes/filter_handler.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/event.h"
#include "platform/handle.h"
#include "service/changes/change_monitor_fixture.h"
#include "service/changes/filter_log_result.h"
#include "service/db/file_states.h"
#include "service/db/set_contents.h"
#include "service/selection/scan_cache_merge.h"

namespace {

namespace fs = std::filesystem;

std::string Utf8Name(const std::vector<std::uint8_t>& input) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(input[i] | (input[i + 1] << 8));
        if (c == 0)
            break;
        text += c;
    }
    std::string out;
    Utf16ToUtf8(text, out);
    return out;
}

// The monitor as the service sees it through its control device: it appends lines to the log
// it was last told, and answers the control codes as the host does.
struct FakeMonitor {
    std::mutex lock;
    std::string current;
    bool present = true;
    bool loggedSinceRotation = false;
    std::uint32_t error = 0;
    std::set<std::string> refused;
    std::vector<std::string> rotations;

    void Log(const std::vector<std::string>& lines) {
        std::lock_guard guard(lock);
        ASSERT_FALSE(current.empty());
        ChangeMonitorTest::WriteLogFile(current, lines, true);
        loggedSinceRotation = true;
    }
};

class FakeDevice : public FilterDevice {
public:
    explicit FakeDevice(FakeMonitor& monitor) : m_monitor(monitor) {}
    bool Control(std::uint32_t code, const std::vector<std::uint8_t>& input, std::size_t,
                 std::vector<std::uint8_t>& output, platform::DWORD& error) override {
        std::lock_guard guard(m_monitor.lock);
        auto dword = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                output[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        switch (code) {
            case IOCTL_ZRD_GET_VERSION:
                dword(0, 0x00020000);
                dword(4, 0x00020014);
                return true;
            case IOCTL_ZRD_GET_STATUS:
                dword(0, m_monitor.error);
                dword(4, m_monitor.loggedSinceRotation ? 0 : kFilterStatusNothingLogged);
                m_monitor.error = 0;
                return true;
            case IOCTL_ZRD_ROTATE_LOG: {
                const std::string name = Utf8Name(input);
                if (name == m_monitor.current || m_monitor.refused.count(name) != 0) {
                    error = 87;  // ERROR_INVALID_PARAMETER
                    return false;
                }
                std::ofstream(name, std::ios::app);
                output.assign(m_monitor.current.begin(), m_monitor.current.end());
                std::vector<std::uint8_t> previous;
                for (char16_t c : Utf8ToUtf16(m_monitor.current)) {
                    previous.push_back(static_cast<std::uint8_t>(c & 0xFF));
                    previous.push_back(static_cast<std::uint8_t>(c >> 8));
                }
                previous.push_back(0);
                previous.push_back(0);
                output = previous;
                m_monitor.current = name;
                m_monitor.rotations.push_back(name);
                m_monitor.loggedSinceRotation = false;
                return true;
            }
            default:
                return true;
        }
    }

private:
    FakeMonitor& m_monitor;
};

class FilterHandlerTest : public ChangeMonitorTest {
protected:
    void SetUp() override {
        ChangeMonitorTest::SetUp();
        FilterHandler::ResetCountersForTesting();
        SetFilterDeviceOpener([this](platform::DWORD& error) -> std::unique_ptr<FilterDevice> {
            if (!monitor.present) {
                error = 2;
                return nullptr;
            }
            return std::make_unique<FakeDevice>(monitor);
        });
        StateSettings::SetSetScan(false);
        StateSettings::SetFsScan(false);
    }
    std::string Log(int n) const {
        const std::string base = DataFilePath("filter_raw.log").string();
        return n == 0 ? base : base + "." + std::to_string(n);
    }
    void StartLogging() {
        // The monitor's first log, as after a start without an old log.
        ASSERT_EQ(handler.Update(false, nullptr), 0);
        ASSERT_EQ(monitor.current, Log(0));
    }

    wxInitializer toolkit;
    FakeMonitor monitor;
    FilterHandler handler;
};

TEST_F(FilterHandlerTest, RotatesAndParsesOnlyWhenSomethingWasLogged) {
    monitor.loggedSinceRotation = true;  // the monitor started and logged into no file yet
    StartLogging();
    EXPECT_EQ(monitor.rotations.size(), 1u);
    // Nothing logged since: no rotation, no file touched.
    EXPECT_EQ(handler.Update(false, nullptr), 0);
    EXPECT_EQ(monitor.rotations.size(), 1u);

    monitor.Log({Change(10, "/a.txt", "CREATE"), Change(11, "/a.txt", "SECTION_SYNC", "0")});
    EXPECT_EQ(handler.Update(false, nullptr), 0);
    // filter_raw.log still existed: the next log is .1; the old one was parsed and deleted.
    EXPECT_EQ(monitor.current, Log(1));
    EXPECT_FALSE(fs::exists(Log(0)));
    EXPECT_EQ(Ops(), "disk-uuid|/a.txt|1|0|0\ndisk-uuid|/a.txt|6|0|0\n");
}

TEST_F(FilterHandlerTest, LeftoverLogsAreParsedAndDeleted) {
    monitor.loggedSinceRotation = true;
    StartLogging();
    monitor.Log({Change(2, "/current", "CREATE")});
    WriteLogFile(Log(1), {Change(1, "/leftover", "CREATE")});
    EXPECT_EQ(handler.Update(false, nullptr), 0);
    EXPECT_EQ(monitor.current, Log(2));
    EXPECT_FALSE(fs::exists(Log(0)));
    EXPECT_FALSE(fs::exists(Log(1)));
    EXPECT_EQ(Ops(), "disk-uuid|/current|1|0|0\ndisk-uuid|/leftover|1|0|0\n");
}

TEST_F(FilterHandlerTest, ARefusedNameIsFollowedByTheNextOne) {
    monitor.loggedSinceRotation = true;
    monitor.refused = {Log(0)};
    EXPECT_EQ(handler.Update(false, nullptr), 0);
    EXPECT_EQ(monitor.current, Log(1));
    monitor.refused = {Log(0), Log(1), Log(2)};
    monitor.Log({Change(1, "/a", "CREATE")});
    EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::RotateFailed);
    // Rotation failed: the log stays with the monitor; the update recovered at once.
    EXPECT_TRUE(fs::exists(Log(1)));
    EXPECT_TRUE(StateSettings::GetSetScan());
}

TEST_F(FilterHandlerTest, ABacklogTooLargeIsDroppedAndRecovered) {
    monitor.loggedSinceRotation = true;
    StartLogging();
    monitor.Log({Change(1, "/a", "CREATE")});
    fs::resize_file(Log(0), 100 << 20);
    WriteLogFile(Log(1), {});
    fs::resize_file(Log(1), 100 << 20);
    EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::LogsTooLarge);
    EXPECT_FALSE(fs::exists(Log(0)));
    EXPECT_FALSE(fs::exists(Log(1)));
    EXPECT_TRUE(fs::exists(Log(2)));
    EXPECT_TRUE(StateSettings::GetSetScan());
    EXPECT_TRUE(StateSettings::GetFsScan());
}

// A leftover log that cannot be read leaves its changes unrecorded: the update fails and
// recovers, and the log stays for the next pass.
TEST_F(FilterHandlerTest, ALeftoverThatCannotBeParsedFailsTheUpdate) {
    monitor.loggedSinceRotation = true;
    StartLogging();
    monitor.Log({Change(1, "/a", "CREATE")});
    fs::create_directories(Log(1));  // exists, but opens as no log
    EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::LogOpenFailed);
    EXPECT_EQ(monitor.current, Log(2));
    EXPECT_FALSE(fs::exists(Log(0)));
    EXPECT_TRUE(fs::exists(Log(1)));
    EXPECT_EQ(Ops(), "disk-uuid|/a|1|0|0\n");
    EXPECT_TRUE(StateSettings::GetSetScan());
    EXPECT_EQ(FilterHandler::FailureCountForTesting(), 1);
}

// A log whose changes the database did not take (its commit refused) stays for the next pass,
// which records them: the update fails instead of dropping them.
TEST_F(FilterHandlerTest, ALogWhoseChangesWereNotCommittedStaysForTheNextPass) {
    monitor.loggedSinceRotation = true;
    StartLogging();
    monitor.Log({Change(1, "/a", "CREATE")});
    ASSERT_EQ(handler.Update(false, nullptr), 0);
    monitor.Log({Change(2, "/b", "CREATE")});
    {
        LockingReader reader;
        EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::UpdaterFailed);
    }
    EXPECT_EQ(Ops(), "disk-uuid|/a|1|0|0\n");
    // Parsed as a leftover with the next rotation.
    monitor.Log({Change(3, "/c", "CREATE")});
    EXPECT_EQ(handler.Update(false, nullptr), 0);
    const std::string ops = Ops();
    EXPECT_NE(ops.find("disk-uuid|/b|1|0|0\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("disk-uuid|/c|1|0|0\n"), std::string::npos) << ops;
}

TEST_F(FilterHandlerTest, BlindnessInAnyLogRecoversFromTheEarliestTime) {
    monitor.loggedSinceRotation = true;
    StartLogging();
    // A file waiting for a patch upload with nothing to rebuild its ranges from: rebased.
    {
        FileStates states;
        ASSERT_TRUE(states.SetStates({PathString(P("patch.bin"))}, 1, false));
    }
    WriteFile(disk / "patch.bin", 10);
    monitor.Log({"50|STARTUP|ZRD|00000000|00000000"});
    WriteLogFile(Log(1), {"40|STARTUP|ZRD|00000000|00000000"});
    EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::Blind);
    EXPECT_TRUE(StateSettings::GetSetScan());
    EXPECT_FALSE(StateSettings::GetRecoverFileStates());
    FileStates states;
    EXPECT_EQ(states.GetState(PathString(P("patch.bin"))), 0);
}

TEST_F(FilterHandlerTest, RepeatedFailuresScheduleTheRecoveryForTheNextSuccess) {
    monitor.present = false;
    EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::NoDevice);
    EXPECT_TRUE(StateSettings::GetRecoverFileStates());
    EXPECT_FALSE(StateSettings::GetSetScan());  // scheduled, not run
    StateSettings::SetRecoverFileStates(false);

    monitor.present = true;
    for (int i = 2; i <= 10; ++i) {  // the i-th failure in a row
        monitor.error = 7;           // lost changes
        EXPECT_EQ(handler.Update(false, nullptr), FilterLogResult::DriverError) << i;
        // The first nine recover at once; the tenth only schedules.
        EXPECT_EQ(StateSettings::GetRecoverFileStates(), i == 10) << i;
    }
    EXPECT_TRUE(StateSettings::GetSetScan());
    StateSettings::SetSetScan(false);
    EXPECT_EQ(handler.Update(false, nullptr), 0);
    EXPECT_FALSE(StateSettings::GetRecoverFileStates());
    EXPECT_TRUE(StateSettings::GetSetScan());
    EXPECT_EQ(FilterHandler::FailureCountForTesting(), 0);
}

TEST_F(FilterHandlerTest, TheThreadAnswersRequestsAndStopsWhileTheSemaphoreIsHeld) {
    monitor.loggedSinceRotation = true;
    FilterHandler::SetPollIntervalForTesting(3600000);
    ASSERT_EQ(handler.Run(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(FilterHandler::Instance(), &handler);
    bool answered = false;
    EXPECT_EQ(handler.RequestUpdate(nullptr, nullptr, &answered), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(monitor.current, Log(0));
    monitor.Log({Change(1, "/a", "CREATE")});
    EXPECT_EQ(handler.RequestUpdate(nullptr, nullptr, &answered), 0);
    EXPECT_EQ(Ops(), "disk-uuid|/a|1|0|0\n");
    EXPECT_FALSE(handler.Recovering());

    // A job holds the semaphore: a request waits; the requester's cancel ends its wait, and
    // stopping the service ends the thread's.
    ASSERT_TRUE(FilterUpdateSemaphore::TryAcquire());
    platform::HANDLE cancel = platform::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(handler.RequestUpdate(nullptr, cancel, &answered), 0);
    EXPECT_FALSE(answered);
    handler.Delete();
    FilterUpdateSemaphore::Release();
    platform::CloseHandle(cancel);
    FilterHandler::SetPollIntervalForTesting(10000);
}

// End to end: files change, the monitor logs them, the handler brings changes.dat up to date,
// and the scan cache's merge of the log sees exactly those files.
TEST_F(FilterHandlerTest, TheScanCacheMergeSeesExactlyTheChangedFiles) {
    monitor.loggedSinceRotation = true;
    StartLogging();
    WriteFile(disk / "docs/unchanged.txt", 1);
    WriteFile(disk / "docs/a.txt", 3);
    WriteFile(disk / "docs/b|c.txt", 4);
    WriteFile(disk / "docs/new.txt", 5);
    fs::rename(disk / "docs/a.txt", disk / "docs/moved.txt");
    monitor.Log({Change(1, "/docs/a.txt", "CREATE"), Change(2, "/docs/b|c.txt", "CREATE"),
                 Change(3, "/docs/new.txt", "CREATE"), Change(4, "/docs/a.txt", "RENAME"),
                 Change(5, "/docs/moved.txt", "CREATE"),
                 Change(6, "/docs/b|c.txt", "SECTION_SYNC", "0")});
    ASSERT_EQ(handler.Update(false, nullptr), 0);

    const std::string in = (disk / "docs").string() + "/";
    EXPECT_EQ(MergedPaths(P("docs")),
              (std::set<std::string>{in + "b|c.txt", in + "moved.txt", in + "new.txt"}));
}

}  // namespace
