// Makes an optional entry point of the runtime take its fallback while an object lives, for
// tests of both paths. Header-only (the shared test-support library does not depend on the
// runtime). Construct and destroy on the test's thread while nothing else resolves the name.
#pragma once

#include "platform/modules.h"
#include "veltan/entrypoints.h"

namespace testing_support {

class AbsentEntryPoint {
public:
    // With `absent` false nothing changes, so that one test body can run both ways.
    AbsentEntryPoint(const char* name, bool absent) : m_name(name), m_absent(absent) {
        if (m_absent) {
            platform::setEntryPointAbsent(m_name, true);
            Veltan::resetEntryPointForTesting(m_name);
        }
    }
    ~AbsentEntryPoint() {
        if (m_absent) {
            platform::setEntryPointAbsent(m_name, false);
            Veltan::resetEntryPointForTesting(m_name);
        }
    }
    AbsentEntryPoint(const AbsentEntryPoint&) = delete;
    AbsentEntryPoint& operator=(const AbsentEntryPoint&) = delete;

private:
    const char* m_name;
    bool m_absent;
};

}  // namespace testing_support
