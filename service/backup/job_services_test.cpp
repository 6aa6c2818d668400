/*
 * Checks the driver probe against a scripted device opener that fails a set number of times and
 * then hands out a device with a chosen version. Counting the opens shows how many tries were
 * made, and counting the polls of the stop shows whether the probe slept between them. One test
 * puts the service's own opener back to cover a root without a monitor socket, and the last one
 * stops the probe in its first wait.
 */
#include "service/backup/job_services.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "service/changes/filter_driver_client.h"
#include "service/results/errorcodes.h"
#include "service/settings/settings_testing.h"

namespace {

// A monitor that answers GET_VERSION with a version given as four 16-bit parts.
class VersionDevice : public FilterDevice {
public:
    explicit VersionDevice(std::uint64_t version) : m_version(version) {}
    bool Control(std::uint32_t code, const std::vector<std::uint8_t>&, std::size_t,
                 std::vector<std::uint8_t>& output, platform::DWORD& error) override {
        if (code != IOCTL_ZRD_GET_VERSION || output.size() < 8) {
            error = platform::ERROR_INVALID_FUNCTION;
            return false;
        }
        // Lowest byte first: for version 0x0001000800060009 bytes 0, 2, 4 and 6 are 9, 6, 8 and 1,
        // and the others are 0.
        for (int i = 0; i < 8; ++i) {
            output[i] = static_cast<std::uint8_t>(m_version >> (8 * i));
        }
        return true;
    }

private:
    std::uint64_t m_version;
};

class DriverCheckTest : public SettingsTestRoot {
protected:
    void TearDown() override {
        // The opener set by Check captures the fixture, so it has to be replaced before the
        // fixture goes away.
        SetFilterDeviceOpener({});
        SettingsTestRoot::TearDown();
    }

    // The check with opens failing with `failures` in turn and then answering `version`
    // (0: failing with the last failure for good); counts opens and the stop's polls, which
    // only its waits between tries make.
    int Check(const std::vector<platform::DWORD>& failures, std::uint64_t version, bool& present) {
        SetFilterDeviceOpener([this, failures, version](platform::DWORD& error) {
            // The open's number picks its outcome: with two failures and a version, opens 0 and 1
            // fail and open 2 answers, which makes three. With version 0 the index stays on the
            // last failure, so the list must then hold at least one.
            const std::size_t at = opens++;
            if (at < failures.size() || version == 0) {
                error = failures[std::min(at, failures.size() - 1)];
                return std::unique_ptr<FilterDevice>();
            }
            return std::unique_ptr<FilterDevice>(new VersionDevice(version));
        });
        JobStop stop;
        stop.requested = [this] {
            ++polls;
            return false;
        };
        return CheckFilterDriver(stop, present);
    }

    int opens = 0;
    int polls = 0;
};

TEST_F(DriverCheckTest, NothingListeningAnswersAtOnceABusyMonitorIsWaitedFor) {
    constexpr std::uint64_t v1869 = 0x0001000800060009ull;
    constexpr platform::DWORD kAbsent = platform::ERROR_FILE_NOT_FOUND;
    constexpr platform::DWORD kBusy = platform::ERROR_BUSY;
    struct Case {
        const char* what;
        std::vector<platform::DWORD> failures;
        std::uint64_t version;
        int result;
        bool present;
        int opens;
        bool waited;
    } cases[] = {
        {"nobody listens", {kAbsent}, 0, 0, false, 1, false},
        {"busy twice, then answers", {kBusy, kBusy}, v1869, 0, true, 3, true},
        {"answers at once", {}, v1869, 0, true, 1, false},
        {"answers at once, too old",
         {},
         0x0001000800060008ull,
         EC_FILTER_DRIVER_TOO_OLD,
         true,
         1,
         false},
        {"busy, then gone", {kBusy, kAbsent}, 0, 0, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opens = polls = 0;
        // Starts as the opposite of what is expected, so a probe that left it untouched would fail
        // the case.
        bool present = !c.present;
        EXPECT_EQ(Check(c.failures, c.version, present), c.result);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(opens, c.opens);
        // Only whether it waited is compared, since the number of polls depends on how Sleep
        // divides its second.
        EXPECT_EQ(polls > 0, c.waited);
    }
}

TEST_F(DriverCheckTest, NoMonitorSocketIsNoMonitorWithoutWaiting) {
    // The service's own opener, in a private root where no monitor made its socket.
    SetFilterDeviceOpener({});
    JobStop stop;
    int polls = 0;
    stop.requested = [&] {
        ++polls;
        return false;
    };
    bool present = true;
    EXPECT_EQ(CheckFilterDriver(stop, present), 0);
    EXPECT_FALSE(present);
    EXPECT_EQ(polls, 0);
}

TEST_F(DriverCheckTest, AStopDuringTheWaitEndsTheCheck) {
    // Busy is the error that leads to a wait; an absent socket would end the loop after the first
    // open with 0, before the stop was ever asked.
    SetFilterDeviceOpener([](platform::DWORD& error) {
        error = platform::ERROR_BUSY;
        return std::unique_ptr<FilterDevice>();
    });
    JobStop stop;
    stop.requested = [] { return true; };
    bool present = true;
    EXPECT_EQ(CheckFilterDriver(stop, present), EC_CANCELLED);
    EXPECT_FALSE(present);
}

}  // namespace
