// Shared by the log's tests: the toolkit initialised once for the test program, so that it
// knows its main thread and holds back records of other threads as it does in the service;
// and reading a whole file.
#pragma once

#include <gtest/gtest.h>
#include <wx/init.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace log_testing {

class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_init = std::make_unique<wxInitializer>(); }
    void TearDown() override { m_init.reset(); }

private:
    std::unique_ptr<wxInitializer> m_init;
};

inline ::testing::Environment* const g_toolkit =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace log_testing
