// A scripted installer session for the actions' tests: properties set by the test, the log
// lines and questions the action wrote, a scripted answer, the actions it scheduled with the
// value their property held then; and a private location root with the product's code name.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "installer_tools/setup_actions.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "testing/support/testing.h"

namespace brelloc::setup {

class ScriptedSession : public platform::InstallerSession {
public:
    std::map<std::string, std::string> properties;
    std::vector<std::string> log;
    std::vector<std::string> questions;
    std::vector<std::pair<std::string, std::string>> scheduled;
    int answer = platform::IDNO;
    DWORD actionResult = 0;

    std::string property(const std::string& name) override {
        const auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second;
    }
    void setProperty(const std::string& name, const std::string& value) override {
        properties[name] = value;
    }
    DWORD doAction(const std::string& action) override {
        scheduled.emplace_back(action, property(action));
        return actionResult;
    }
    int processMessage(int type, const std::vector<std::string>& fields) override {
        if (type == platform::INSTALLMESSAGE_INFO) {
            log.push_back(fields.at(1));
            return 0;
        }
        questions.push_back(fields.at(0));
        return answer;
    }
    // Whether a log line starts with `text`.
    bool logged(const std::string& text) const {
        for (const auto& line : log) {
            if (line.compare(0, text.size(), text) == 0)
                return true;
        }
        return false;
    }
};

// Registry values as the tests plant and read them: "<type>:<data>", or "absent".
inline void plantValue(platform::HKEY root, const std::string& key, const std::string& name,
                       DWORD type, const std::string& data) {
    platform::HKEY opened = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(
        platform::RegCreateKeyEx(root, key, 0, 0, platform::KEY_ALL_ACCESS, &opened, &disposition),
        0);
    EXPECT_EQ(platform::RegSetValueEx(opened, name, type, data), 0);
    platform::RegCloseKey(opened);
}
inline std::string registryValue(platform::HKEY root, const std::string& key,
                                 const std::string& name) {
    platform::HKEY opened = nullptr;
    if (platform::RegOpenKeyEx(root, key, 0, platform::KEY_READ, &opened) != 0)
        return "absent";
    DWORD type = 0;
    std::string data;
    const auto result = platform::RegQueryValueEx(opened, name, &type, &data);
    platform::RegCloseKey(opened);
    return result != 0 ? "absent" : std::to_string(type) + ":" + data;
}

class SetupTest : public ::testing::Test {
protected:
    SetupTest() : code_("iq" + std::to_string(::getpid())) {
        ::setenv(platform::kLocationRootVariable, root_.path().c_str(), 1);
        platform::setProductCodeName(code_);
        handle_ = platform::openInstallerSession(&session_);
        closingLimits() = ClosingLimits{1000, 4000, 2000, 5000};
    }
    ~SetupTest() override {
        platform::MsiCloseHandle(handle_);
        platform::setProductCodeName("brelloc");
        ::unsetenv(platform::kLocationRootVariable);
        closingLimits() = ClosingLimits{};
    }
    DWORD run(CustomAction action) { return action(handle_); }

    testing_support::TempDir root_;
    std::string code_;  // unique: the closing actions end every process of its programs' names
    ScriptedSession session_;
    MSIHANDLE handle_ = 0;
};

}  // namespace brelloc::setup
