#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/service.h"
#include "platform/systemstate.h"
#include "platform/volumes.h"
#include "service/app/service_app.h"
#include "service/requests/vss_files.h"
#include "service/selection/volume_location.h"
#include "service/settings/settings_testing.h"
#include "veltan/thread.h"

namespace brelloc::app {
namespace {

// The control handler before start-up: events that need no thread of the service.
TEST(ControlHandler, PowerEventsMoveTheStandbyStateAndUnknownControlsAreRefused) {
    BrellocApp app;
    StandbyState& standby = GetProcessState().standby;
    const std::uint64_t before = platform::GetTickCount64();
    EXPECT_EQ(
        app.ControlHandler(platform::SERVICE_CONTROL_POWEREVENT, platform::PBT_APMSUSPEND, nullptr),
        0u);
    EXPECT_TRUE(standby.inStandby.load());
    EXPECT_GE(standby.standbyTick.load(), before);
    for (platform::DWORD resume : {platform::PBT_APMRESUMESUSPEND, platform::PBT_APMRESUMECRITICAL,
                                   platform::PBT_APMRESUMEAUTOMATIC}) {
        standby.inStandby = true;
        EXPECT_EQ(app.ControlHandler(platform::SERVICE_CONTROL_POWEREVENT, resume, nullptr), 0u);
        EXPECT_FALSE(standby.inStandby.load()) << resume;
        EXPECT_GE(standby.resumeTick.load(), standby.standbyTick.load());
    }
    EXPECT_EQ(app.ControlHandler(platform::SERVICE_CONTROL_INTERROGATE, 0, nullptr), 120u);
    // A device event of another device type (a port: 3) starts nothing and is answered.
    platform::DEV_BROADCAST_HDR port{sizeof(platform::DEV_BROADCAST_HDR), 3, 0};
    EXPECT_EQ(app.ControlHandler(platform::SERVICE_CONTROL_DEVICEEVENT, platform::DBT_DEVICEARRIVAL,
                                 &port),
              0u);
}

TEST(ControlHandler, ADeferredStartIgnoresPowerEvents) {
    BrellocApp app;
    ProcessState& process = GetProcessState();
    process.standby.inStandby = false;
    process.serviceStartDeferred = true;
    app.ControlHandler(platform::SERVICE_CONTROL_POWEREVENT, platform::PBT_APMSUSPEND, nullptr);
    EXPECT_FALSE(process.standby.inStandby.load());
    process.serviceStartDeferred = false;
}

// The handler hands slow work to a thread; a stop joins it, so none of it runs on past the stop.
TEST(ControlHandler, AStopWaitsForTheVolumeRebuildADeviceEventStarted) {
    // A rebuild from a made-up table holds the rebuild lock until released, so the handler's
    // rebuild is still waiting for it when the stop begins.
    std::mutex m;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    platform::MountEntry madeUp;
    madeUp.mountPoint = "/made-up-mount";
    madeUp.root = "/";
    madeUp.fsType = "ext4";
    Veltan::Thread holder(
        [&] {
            VolumeLocationHelper::UpdateVolumeMapsFrom({madeUp}, [&](const platform::MountEntry&) {
                std::unique_lock lock(m);
                entered = true;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
                return VolumeLocationHelper::MountFacts{
                    platform::DRIVE_FIXED, "made-up-identity", {}};
            });
        },
        "holder");
    {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return entered; });
    }
    BrellocApp app;
    platform::DEV_BROADCAST_HDR device{sizeof(platform::DEV_BROADCAST_HDR),
                                       platform::DBT_DEVTYP_DEVICEINTERFACE, 0};
    EXPECT_EQ(app.ControlHandler(platform::SERVICE_CONTROL_DEVICEEVENT, platform::DBT_DEVICEARRIVAL,
                                 &device),
              0u);
    {
        std::lock_guard lock(m);
        release = true;
        changed.notify_all();
    }
    holder.join();
    app.Shutdown();
    // The handler's rebuild from the real table has run whole: the made-up volume is gone.
    EXPECT_FALSE(VolumeLocationHelper::IsKnownDevice("made-up-identity"));
}

class VssFilesTest : public SettingsTestRoot {
protected:
    wxInitializer toolkit;
};

TEST_F(VssFilesTest, EachRequestAfterTheLastBuildBuildsAndAStopEndsTheRunningOne) {
    // The build waits on a condition, never on a lock the test holds across Start: Start takes
    // the list lock, which the build holds.
    std::mutex entered;
    std::condition_variable changed;
    int calls = 0;
    bool open = false;
    VssFilesBuilder builder([&](bool) {
        std::unique_lock lock(entered);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        return true;
    });
    auto waitForCall = [&](int n) {
        std::unique_lock lock(entered);
        changed.wait(lock, [&] { return calls >= n; });
    };
    builder.Start(true);
    waitForCall(1);
    EXPECT_EQ(StateSettings::GetVssScanning(), 1);
    {
        std::lock_guard lock(entered);
        open = true;
        changed.notify_all();
    }
    builder.Stop();
    EXPECT_EQ(builder.BuildCount(), 1);
    EXPECT_EQ(StateSettings::GetVssScanning(), 0);
    // A request made after that build ended builds again; its starter replaces the old thread.
    builder.Start(false);
    waitForCall(2);
    builder.Stop();
    EXPECT_EQ(builder.BuildCount(), 2);
}

TEST_F(VssFilesTest, AStartAndAStopAtOnceNeitherHangNorRunTheBodyTwice) {
    std::atomic<int> calls{0};
    VssFilesBuilder builder([&](bool) {
        ++calls;
        return true;
    });
    for (int i = 0; i < 20; ++i) {
        builder.Start(true);
        builder.Stop();
    }
    EXPECT_LE(calls.load(), 20);
    EXPECT_EQ(builder.BuildCount(), calls.load());
}

}  // namespace
}  // namespace brelloc::app
