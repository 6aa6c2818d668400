// The desktop programs' window tests against the real service: the account and storage test
// services with the demo account and the service in a private root (skipped, as the peers'
// rules say, when a peer's program is absent), a tree to back up in the test's home, and the
// program's main window started and closed. The service's log goes out with a failure.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/window.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "gui/testing/display.h"
#include "platform/sharedlibrary.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace brelloc::guitesting {

class ProgramWithService : public ::testing::Test {
protected:
    // `launcher`: the built service launcher (the test's BRELLOCSVC_PATH); `params`, `account`:
    // more settings rows of the service and members of the account (DemoServices).
    explicit ProgramWithService(std::filesystem::path launcher, std::string params = {},
                                std::string account = {})
        : m_launcher(std::move(launcher)),
          m_params(std::move(params)),
          m_account(std::move(account)) {}

    // More members of the machine the sign-in registers, and of the account, for suites that
    // vary them.
    virtual std::string NewMachine() const { return {}; }
    virtual std::string Account() const { return m_account; }

    // A suite that sets up more checks IsSkipped() and HasFatalFailure() after this.
    void SetUp() override {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        SKIP_WITHOUT_PEER(testing_support::StorageServer::available(), "python3 is missing");
        ASSERT_NE(0u, platform::effectiveUserId())
            << "run as a user other than root (the program refuses root)";
        services = std::make_unique<testing_support::DemoServices>(m_launcher, m_params,
                                                                   NewMachine(), Account());
        service = &services->service();
    }
    void TearDown() override {
        if (HasFailure() && service) {
            std::cerr << service->Log().substr(0, 100000);
        }
        service = nullptr;
        services.reset();
    }

    // The service started and signed in with the demo account; false (a failure) otherwise.
    [[nodiscard]] bool StartSignedIn() {
        service->Start();
        const int signedIn = services->Activate();
        EXPECT_EQ(0, signedIn) << service->CliOutput();
        return signedIn == 0;
    }

    // The account made a directory one whose machine administrator user is `sid` with the
    // account name `name`, which others may be told ("displayuser" on), as the service's
    // directory sign-in records them: written with the service's seal while it is stopped, then
    // the service started again. The programs never get the seal: they ask the service.
    [[nodiscard]] bool RecordMachineAdministrator(const wxString& sid, const wxString& name) {
        EXPECT_NE(-1, service->Stop()) << "the service's stop";
        StoredValueCipher seal;
        SettingsSection::SetSecretCodec(&seal);
        OptionsSettings::Init();
        StateSettings::Init();
        EXPECT_TRUE(StateSettings::SetAuthType("ldap"));
        EXPECT_TRUE(StateSettings::SetMauId(sid));
        EXPECT_TRUE(StateSettings::SetMauName(name));
        EXPECT_TRUE(SettingsAccess::SetBool(OptionsSettings::Section(), "displayuser", true));
        SettingsSection::SetSecretCodec(nullptr);
        service->Start();
        return !HasFailure();
    }

    // `tree` selected for backup in a set of its own (`name`, `guid`), backed up at full speed;
    // false (a failure) when the service refused it.
    [[nodiscard]] bool SelectForBackup(const std::filesystem::path& tree, const std::string& name,
                                       const std::string& guid) {
        const std::filesystem::path set = service->root() / (name + ".set");
        testing_support::writeWhole(set, "SET\nname: " + name + "\nguid: " + guid +
                                             "\nselected: yes\n\nPATHS\ninclude: " + tree.string() +
                                             "\n");
        EXPECT_EQ(0, service->Cli({"/addbackupset", set.string()})) << service->CliOutput();
        EXPECT_EQ(0, service->Cli({"/performance", "100"})) << service->CliOutput();
        return !HasFailure();
    }

    // A tree of twelve files of a few MiB in the home folder the test is given (outside the
    // service's default exclusions), named `prefix` and a random part; empty when it cannot be
    // made.
    static std::filesystem::path MakeTree(const std::string& prefix) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            return {};
        }
        std::string pattern = (std::filesystem::path(home) / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return {};
        }
        const std::string data = testing_support::patterned(4 << 20);
        for (int i = 0; i < 12; ++i) {
            testing_support::writeWhole(
                std::filesystem::path(pattern) / ("file" + std::to_string(i)),
                data.substr(i * 977));
        }
        return pattern;
    }

    std::unique_ptr<testing_support::DemoServices> services;
    testing_support::ServiceRun* service = nullptr;

private:
    std::filesystem::path m_launcher;
    std::string m_params;
    std::string m_account;
};

// The program started (its OnInit run) until its main window is up and connected.
template <class App>
[[nodiscard]] bool MainWindowUp(App& app) {
    return app.OnInit() &&
           PumpUntil([&] { return app.Frame() != nullptr && app.Connected(); }, "the main window");
}

// Knows when the program's main window is gone; the test's own loop runs, so that window's end
// stops nothing.
class MainWindowEnd {
public:
    MainWindowEnd(wxApp& app, wxWindow* frame) : m_destroyed(std::make_shared<bool>(false)) {
        app.SetExitOnFrameDelete(false);
        frame->Bind(wxEVT_DESTROY, [destroyed = m_destroyed, frame](wxWindowDestroyEvent& event) {
            *destroyed = *destroyed || event.GetEventObject() == frame;
            event.Skip();
        });
    }
    bool Ended() const { return *m_destroyed; }

private:
    std::shared_ptr<bool> m_destroyed;
};

// The program's main window closed as its close button does, served until it is gone; false (a
// failure) when it stays.
template <class App>
[[nodiscard]] bool CloseMainWindow(App& app) {
    const MainWindowEnd end(app, app.Frame());
    app.Frame()->Close();
    return PumpUntil([&] { return end.Ended() && app.Frame() == nullptr; }, "the window's end");
}

// The users' files a CSV of the command line's "/backedupfiles" (`text`) names, by their
// absolute paths; the header and the service's own files (bare names) are left out.
inline std::set<std::string> BackedUpPaths(const std::string& text) {
    std::set<std::string> paths;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
            line = line.substr(1, line.size() - 2);
        }
        if (!line.empty() && line.front() == '/') {
            paths.insert(line);
        }
    }
    return paths;
}

}  // namespace brelloc::guitesting
