// Files the tests name by their place relative to the running test program.
#pragma once

namespace testing_support {

// A build output or source file named by its path relative to the folder of the running test
// program (`brelloc_test_path` in cmake/TestSuites.cmake writes such paths into the tests'
// definitions): nothing absolute is compiled in, so the objects are the same in every checkout
// and a clone at another path hits the compiler cache. The text lives as long as the process.
const char* besideProgram(const char* relative);

}  // namespace testing_support
