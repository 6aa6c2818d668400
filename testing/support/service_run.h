// The service as tests meet it: the launcher in console mode with its data in a private root,
// pointed at the storage and account test services, and the command line beside it. Every wait ends
// in a failure within kWaitBound, never a hang.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/account_service.h"
#include "testing/support/announcing_child.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"

namespace testing_support {

// Waits for the child `pid` to end (true, its status in `status`) or kWaitBound (a failure
// naming `what`; the child is then killed and reaped).
[[nodiscard]] bool waitForExit(pid_t pid, int& status, const char* what);

class ServiceRun {
public:
    // `service` is the built launcher (a copy runs, beside its own oem.dat and certificates).
    ServiceRun(const std::filesystem::path& service, const StorageServer& storage,
               const AccountService& account);
    ~ServiceRun();
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path dataFolder() const { return root() / "var/lib/brelloc"; }
    std::filesystem::path pipePath() const { return root() / "run/brelloc/brellocbackup"; }

    // Starts the service and returns once it listens (its banner); a failure otherwise.
    void Start();
    // Sends `signal` and waits for the service's end: its wait status, or -1 when it was not
    // running or did not end in time (a failure; it is then killed).
    int Stop(int signal = SIGTERM);

    // The command line with `args` and `input` on its standard input; its exit code (-1 when it
    // did not end in time). Its output: CliOutput().
    int Cli(const std::vector<std::string>& args, const std::string& input = std::string());
    std::string CliOutput() const;

    // The service's log and standard error.
    std::string Log() const;

    // Starts `program` (default: the launcher) with `args`, as the service's user, with the
    // service's root as its location root.
    pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& options,
                const std::filesystem::path& program = {});

private:
    TempDir m_root;
    TempDir m_scratch;
    std::filesystem::path m_bin = m_root.path() / "bin";
    pid_t m_pid = -1;
};

// Into `folder`: the branding `oem` with the addresses of the test services in place of the
// product's, as oem.dat, and their authorities as cacerts.pem, for a launcher beside them.
void writeTestBranding(const std::filesystem::path& oem, const std::filesystem::path& folder,
                       const StorageServer& storage, const AccountService& account);

// The storage and account test services with the demo account ("demo@example.com", "demo"),
// keys of the user's own choosing and no cap on uploads.
class DemoPeers {
public:
    // `params`: more rows of the account's configuration, as SQL values
    // ("('name', 'value', 0), ..."; a row of a name given here replaces its default); `newMachine`:
    // more JSON members of the machine a sign-in registers ("\"key_hash\": \"...\""); `account`:
    // more members of the account service's state ("\"machines\": [...]").
    explicit DemoPeers(const std::string& params = {}, const std::string& newMachine = {},
                       const std::string& account = {});
    ~DemoPeers();

    StorageServer& storage() { return *m_storage; }
    AccountService& account() { return *m_account; }

private:
    TempDir m_scratch;
    std::unique_ptr<StorageServer> m_storage;
    std::unique_ptr<AccountService> m_account;
};

// The demo peers and the service pointed at them. The process's location root is the
// service's (its pipe, conf.dat and the programs' sockets).
class DemoServices {
public:
    // The arguments after `service` are the peers' (DemoPeers).
    explicit DemoServices(const std::filesystem::path& service, const std::string& params = {},
                          const std::string& newMachine = {}, const std::string& account = {});
    ~DemoServices();

    StorageServer& storage() { return m_peers.storage(); }
    AccountService& account() { return m_peers.account(); }
    ServiceRun& service() { return *m_service; }

    // Signs the machine in with the demo account and `key` as its key text.
    int Activate(const std::string& key = "correct horse battery staple");

private:
    DemoPeers m_peers;
    std::unique_ptr<ServiceRun> m_service;
};

}  // namespace testing_support
