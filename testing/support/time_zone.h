// Tests of local times: the time zone of the process (TZ) for one test, the previous one put
// back after it. Tests that use it set no zone concurrently.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testing_support {

class ZoneFor {
public:
    explicit ZoneFor(const char* zone) {
        if (const char* saved = std::getenv("TZ")) {
            m_saved = saved;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneFor() {
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneFor(const ZoneFor&) = delete;
    ZoneFor& operator=(const ZoneFor&) = delete;

private:
    std::optional<std::string> m_saved;
};

}  // namespace testing_support
