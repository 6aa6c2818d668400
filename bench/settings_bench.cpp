// Cost of the registry settings: a cached read of a 32-bit and of a text value (against a
// lookup in a std::unordered_map under a mutex, the least any cache costs), a read that goes
// to the store each time, a write, and the time from a write in another process to the
// signalled change event here.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settingssection.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace {

// A private root for the whole run, removed at exit.
struct BenchRoot {
    BenchRoot() {
        char pattern[] = "/tmp/brelloc-settings-bench-XXXXXX";
        path = ::mkdtemp(pattern);
        ::setenv(platform::kLocationRootVariable, path.c_str(), 1);
    }
    ~BenchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

SettingsSection& section() {
    static BenchRoot root;
    static SettingsSection options("options", true);
    static bool filled = [] {
        options.SetInt("pipelinedepth", 250);
        options.SetString("proxy", "proxy.example:3128");
        return true;
    }();
    (void)filled;
    return options;
}

void BM_MapUnderMutex(benchmark::State& state) {
    std::mutex mutex;
    std::unordered_map<wxString, int> map{{"pipelinedepth", 250}, {"proxy", 1}};
    wxString name = "pipelinedepth";
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(map.find(name)->second);
    }
}
BENCHMARK(BM_MapUnderMutex);

void BM_CachedInt(benchmark::State& state) {
    SettingsSection& s = section();
    wxString name = "pipelinedepth";
    for (auto _ : state)
        benchmark::DoNotOptimize(s.GetInt(name, 500));
}
BENCHMARK(BM_CachedInt);

void BM_CachedText(benchmark::State& state) {
    SettingsSection& s = section();
    wxString name = "proxy";
    for (auto _ : state)
        benchmark::DoNotOptimize(s.GetString(name, wxString()));
}
BENCHMARK(BM_CachedText);

void BM_UncachedRead(benchmark::State& state) {
    section();
    platform::HKEY key = nullptr;
    platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\brelloc\\options", 0, platform::KEY_READ,
                           &key);
    std::string data;
    platform::DWORD type = 0;
    for (auto _ : state) {
        platform::RegQueryValueEx(key, "proxy", &type, &data);
        benchmark::DoNotOptimize(data.data());
    }
    platform::RegCloseKey(key);
}
BENCHMARK(BM_UncachedRead);

void BM_Write(benchmark::State& state) {
    SettingsSection& s = section();
    long i = 0;
    for (auto _ : state)
        s.SetInt("counter", static_cast<std::int32_t>(++i));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The writer is another process (the tests' peer) with its own connection; it writes when
// asked and reports when its write began and returned. The time measured runs from the start
// of the write (a durable commit included) to the wake here; "after_return_us" is the wake
// measured from the writer's return, negative when the wake came first.
void BM_CrossProcessNotification(benchmark::State& state) {
    section();
    int ask[2], told[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    testing_support::SpawnOptions options;
    options.input = testing_support::Redirection::descriptor(ask[0]);
    options.output = testing_support::Redirection::descriptor(told[1]);
    options.error = testing_support::Redirection::inherited();
    pid_t peer =
        testing_support::spawnProcess({SETTINGS_PEER_PATH, "--serve", "watched", "v"}, options);
    ::close(ask[0]);
    ::close(told[1]);
    wxRegKey key(GetMachineRootKeyPath() + "\\watched");
    key.Create();
    platform::HANDLE event = key.GetChangeEvent(false, platform::REG_NOTIFY_CHANGE_LAST_SET);
    double afterReturn = 0;
    for (auto _ : state) {
        // The wait consumed the last signal: arm afresh, as a registry watch does.
        key.NotifyChange(false, platform::REG_NOTIFY_CHANGE_LAST_SET, true);
        char c = 1;
        if (::write(ask[1], &c, 1) != 1)
            break;
        platform::WaitForSingleObject(event, platform::INFINITE);
        std::int64_t woke = nowNs();
        std::int64_t times[2] = {};
        if (::read(told[0], times, sizeof times) != sizeof times) {
            state.SkipWithError("peer gone");
            break;
        }
        state.SetIterationTime(static_cast<double>(woke - times[0]) / 1e9);
        afterReturn += static_cast<double>(woke - times[1]) / 1e3;
    }
    state.counters["after_return_us"] =
        benchmark::Counter(afterReturn, benchmark::Counter::kAvgIterations);
    ::close(ask[1]);
    ::close(told[0]);
    testing_support::terminateProcess(peer, SIGTERM);
}
BENCHMARK(BM_CrossProcessNotification)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
