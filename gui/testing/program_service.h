// The desktop programs' window tests against the real service: the account and storage test
// services with the demo account and the service in a private root (skipped, as the peers'
// rules say, when a peer's program is absent), and a tree to back up in the test's home. The
// service's log goes out with a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/sharedlibrary.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace brelloc::guitesting {

class ProgramWithService : public ::testing::Test {
protected:
    // `launcher`: the built service launcher (the test's BRELLOCSVC_PATH).
    explicit ProgramWithService(std::filesystem::path launcher) : m_launcher(std::move(launcher)) {}

    void SetUp() override {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        SKIP_WITHOUT_PEER(testing_support::StorageServer::available(), "python3 is missing");
        ASSERT_NE(0u, platform::effectiveUserId())
            << "run as a user other than root (the program refuses root)";
        services = std::make_unique<testing_support::DemoServices>(m_launcher);
        service = &services->service();
    }
    void TearDown() override {
        if (HasFailure() && service) {
            std::cerr << service->Log().substr(0, 100000);
        }
        service = nullptr;
        services.reset();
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
};

}  // namespace brelloc::guitesting
