// The fixture of tests that reach the storage service through a VeltanConnector: the account
// wrapper's fixture (settings root, branding, the account test service) plus the storage test
// service over https, both authorities trusted by the shared TLS context, "thost" pointing at
// the storage service, the database layer's settings over the real state settings, and job
// bodies run on a CancellableThread with an IOManager of its own, as the service runs them.
#pragma once

#include <wx/init.h>
#include <wx/thread.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "service/connect/connect_test_fixture.h"
#include "service/connect/veltan_connector.h"
#include "service/db/settings_access.h"
#include "service/pipe/job_controls.h"
#include "service/settings/cancellablethread.h"
#include "service/settings/statesettings.h"
#include "testing/support/storage_server.h"
#include "veltan/iomanager_iocp.h"

namespace connect_testing {

// The database layer's settings as the service installs them: the manifest number is the
// state setting, cancellation is the calling toolkit thread's.
class StateDatabaseSettings : public MemoryDatabaseSettings {
public:
    int GetManifestNumber() override {
        return static_cast<int>(StateSettings::GetManifestNumber());
    }
    bool CurrentThreadAskedToEnd() override { return ThreadStopRequested(); }
};

// A job thread: runs `body` on a fiber of its own IOManager.
class JobThread : public CancellableThread {
public:
    explicit JobThread(std::function<void(JobThread&, Veltan::IOManager&)> body)
        : m_body(std::move(body)) {}

protected:
    ExitCode Body() override {
        Veltan::IOManager iom;
        iom.schedule([&] { m_body(*this, iom); });
        iom.stop();
        return nullptr;
    }

private:
    std::function<void(JobThread&, Veltan::IOManager&)> m_body;
};

// A job of the service's job controls (a thread that is not a toolkit thread): runs `body` on a
// fiber of its own IOManager. The test starts it with Start and waits with Wait.
class OwnThreadJob : public brelloc::pipe::JobThread {
public:
    explicit OwnThreadJob(std::function<void(OwnThreadJob&, Veltan::IOManager&)> body)
        : JobThread("own thread job", m_token), m_body(std::move(body)) {}
    ~OwnThreadJob() override { Wait(); }
    void Start() {
        m_token.TryTake();
        Run();
    }

protected:
    void Body() override {
        Veltan::IOManager iom;
        iom.schedule([&] { m_body(*this, iom); });
        iom.stop();
    }

private:
    brelloc::pipe::JobToken m_token;
    std::function<void(OwnThreadJob&, Veltan::IOManager&)> m_body;
};

class ConnectorTest : public ConnectTest {
protected:
    void SetUp() override {
        ConnectTest::SetUp();
        SetDatabaseSettings(&databaseSettings);
    }
    void TearDown() override {
        SetDatabaseSettings(nullptr);
        storage.reset();
        ConnectTest::TearDown();
    }

    // Starts both services (the account service with `accountState`, JSON members) and trusts
    // both authorities; skips the test when their interpreter is missing (check IsSkipped()).
    void startServices(const std::string& accountState = std::string()) {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        if (!testing_support::StorageServer::available())
            GTEST_SKIP() << "python3 is not installed";
        start(accountState);
        storage = std::make_unique<testing_support::StorageServer>();
        const std::filesystem::path bundle = m_root.path() / "authorities.pem";
        {
            std::ofstream out(bundle, std::ios::binary);
            for (const auto& authority : {service->authority(), storage->authority()}) {
                std::ifstream in(authority, std::ios::binary);
                out << in.rdbuf() << "\n";
            }
        }
        ShutdownSsl();
        ASSERT_TRUE(InitSslContextFrom(bundle, m_root.path() / "no-system-certs"));
        OptionsSettings::Section()->SetString("thost", wxString::FromUTF8(storage->httpsUri()));
        StateSettings::SetContainer(kContainer);
    }

    // body(thread, iom) on a job thread; returns when the thread has ended. `whileRunning`
    // runs on the test's thread meanwhile (to cancel the job, for instance).
    void onJobThread(std::function<void(JobThread&, Veltan::IOManager&)> body,
                     const std::function<void(JobThread&)>& whileRunning = {}) {
        JobThread thread(std::move(body));
        ASSERT_EQ(thread.Run(), wxTHREAD_NO_ERROR);
        if (whileRunning)
            whileRunning(thread);
        thread.Wait();
    }

    static constexpr std::int64_t kContainer = 42;
    wxInitializer toolkit;
    StateDatabaseSettings databaseSettings;
    std::unique_ptr<testing_support::StorageServer> storage;
};

}  // namespace connect_testing
