// Texts handed to the test services and stand-ins as JSON.
#pragma once

#include <string>

namespace testing_support {

// `text` as a JSON string (quotes and backslashes escaped; test texts hold no control
// characters).
std::string jsonString(const std::string& text);

}  // namespace testing_support
