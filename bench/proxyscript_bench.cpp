// One FindProxyForURL answer of a 10 KB proxy script through the confined helper, process start
// included, against the bare start of a process (posix_spawn of /bin/true and its wait), the
// floor of any helper process.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "platform/proxyscript.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace {

// A script of the usual shape: plain hosts and intranet domains directly, address ranges
// directly, some hosts through one proxy and the rest through another.
std::string TenKilobyteScript() {
    std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  if (isPlainHostName(host) || dnsDomainIs(host, '.intranet.example'))\n"
        "    return 'DIRECT';\n";
    for (int i = 0; script.size() < 10 * 1024 - 200; ++i) {
        const std::string n = std::to_string(i);
        script += "  if (shExpMatch(host, '*.site" + n +
                  ".example.com') ||\n"
                  "      isInNet(host, '10." +
                  std::to_string(i % 250) +
                  ".0.0', '255.255.0.0'))\n"
                  "    return 'PROXY proxy" +
                  std::to_string(i % 4) + ".example:3128; DIRECT';\n";
    }
    return script + "  return 'PROXY proxy.example:8080; DIRECT';\n}\n";
}

void BM_FindProxyForUrl10KB(benchmark::State& state) {
    platform::ProxyScriptRequest request;
    request.script = TenKilobyteScript();
    request.url = "https://www.example.org/index.html";
    request.host = "www.example.org";
    request.hostAddresses = {"93.184.215.14"};
    request.myAddress = "192.168.1.20";
    const std::string helper = PAC_HELPER_PATH;
    for (auto _ : state) {
        std::string answer, error;
        if (platform::runProxyScript(helper, request, {}, answer, error) !=
                platform::ERROR_SUCCESS ||
            answer != "PROXY proxy.example:8080; DIRECT") {
            state.SkipWithError(("no answer: " + error + answer).c_str());
            break;
        }
    }
    state.counters["script_bytes"] = static_cast<double>(request.script.size());
}
BENCHMARK(BM_FindProxyForUrl10KB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceSpawnTrue(benchmark::State& state) {
    char program[] = "/bin/true";
    char* const argv[] = {program, nullptr};
    char* const envp[] = {nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0 ||
            ::waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
    }
}
BENCHMARK(BM_ReferenceSpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
