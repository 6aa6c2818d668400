/*
 * Checks the registry watch against a test settings root, first with direct Reload calls and then
 * with a live I/O manager and a second process. The fixture holds two configuration variables and
 * an open options key; tests write raw values through the key and read the result from the
 * variables.
 */
#include "service/app/registry_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/registry.h"
#include "service/app/configuration.h"
#include "service/pipe/async_io.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"
#include "testing/support/beside_program.h"

namespace brelloc::app {
namespace {

using namespace std::chrono_literals;

class RegistryWatchTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        RegisterServiceConfiguration();
        timeout = Veltan::Config::lookupByName("http.timeout");
        tempdir = Veltan::Config::lookupByName("veltan.tempdir");
        // The variables outlive a single test, so known values are set here and put back in
        // TearDown.
        timeout->fromString("900000000");
        tempdir->fromString("");
        options = std::make_unique<wxRegKey>(GetMachineRootKeyPath() + "\\options");
        ASSERT_TRUE(options->Create(true));
    }
    void TearDown() override {
        timeout->fromString("900000000");
        tempdir->fromString("");
        // The key is let go before the base class takes down the settings root it belongs to.
        options.reset();
        SettingsTestRoot::TearDown();
    }

    void SetRaw(const char* name, platform::DWORD type, const std::string& data) {
        ASSERT_EQ(platform::RegSetValueEx(options->GetHkey(), name, type, data), 0);
    }

    Veltan::ConfigVarBase::ptr timeout;
    Veltan::ConfigVarBase::ptr tempdir;
    std::unique_ptr<wxRegKey> options;
};

std::string bytes(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

TEST_F(RegistryWatchTest, ValuesBecomeTheirVariablesText) {
    const std::uint32_t all = 0xFFFFFFFF;
    SetRaw("http.timeout", 4, bytes(&all, 4));
    // The explicit length of 11 keeps the three trailing zero bytes after the eight characters;
    // the variable must come out without them.
    SetRaw("veltan.tempdir", 1, std::string("/var/tmp\0\0\0", 11));
    SetRaw("not.a.variable", 1, "ignored");
    RegistryWatch watch;
    // With no manager nothing reloads in the background, so each step below takes effect only at
    // its own Reload call.
    watch.Start(nullptr);
    EXPECT_EQ(timeout->toString(), "4294967295");  // unsigned, never -1
    EXPECT_EQ(tempdir->toString(), "/var/tmp");

    // Larger than 4294967295, so it fits only the eight-byte form.
    const std::uint64_t big = 5000000000ull;
    SetRaw("http.timeout", 11, bytes(&big, 8));
    watch.Reload();
    EXPECT_EQ(timeout->toString(), "5000000000");

    // A binary value is skipped. (Numbers of the wrong length never reach the hive: the
    // registry refuses to store them.)
    SetRaw("veltan.tempdir", 3, "/bin");
    watch.Reload();
    EXPECT_EQ(tempdir->toString(), "/var/tmp");

    // A deleted value leaves its variable as it was.
    options->DeleteValue("http.timeout");
    watch.Reload();
    EXPECT_EQ(timeout->toString(), "5000000000");
}

TEST_F(RegistryWatchTest, AChangeByAnotherProcessReachesTheVariable) {
    pipe::AsyncIOManager manager;
    std::thread loop([&] {
        manager.MarkReady(manager.CreatePort());
        manager.Run();
    });
    // The wait can be registered only once the loop's port is ready.
    ASSERT_TRUE(manager.WaitReady());
    std::mutex mutex;
    std::condition_variable changed;
    auto connection = timeout->onChange.connect([&] {
        // Taking the mutex keeps the signal from falling between the waiter's check of the value
        // and its sleep.
        std::lock_guard lock(mutex);
        changed.notify_all();
    });
    RegistryWatch watch;
    watch.Start(&manager);

    const std::string command = std::string(SETTINGS_PEER_PATH) + " options http.timeout 123";
    ASSERT_EQ(std::system(command.c_str()), 0);
    {
        std::unique_lock lock(mutex);
        // The value is checked before sleeping, so a change that arrived earlier still passes.
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return timeout->toString() == "123"; }));
    }
    // The notification is armed again after each reload.
    const std::string again = std::string(SETTINGS_PEER_PATH) + " options http.timeout 456";
    ASSERT_EQ(std::system(again.c_str()), 0);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return timeout->toString() == "456"; }));
    }
    // The handler uses the local mutex and condition, so it is disconnected before they go. The
    // manager stops while watch still exists, because the event it waits on belongs to the watch's
    // key.
    connection.disconnect();
    manager.Stop(30s);
    loop.join();
}

}  // namespace
}  // namespace brelloc::app
