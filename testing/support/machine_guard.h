// The test programs keep off the machine's own folders: those an installed system keeps its
// files in (/etc/<code>, /var/lib/<code> and its pending deletions beside it, /run/<code>).
// Tests move every location with BRELLOC_ROOT; one that forgot, or cleared it, would write the
// machine's settings as root. The guard gives the program a private root when none is set and
// fails each test that created, changed or removed anything in those folders, naming the path.
//
// It looks through the folders' parents as they were when the program started, so a mount a
// test makes in a namespace of its own over /etc, /var/lib or /run does not count; what a
// program started inside such a mount writes is that program's guard's to judge.
// A machine where the installed service runs changes these folders by itself: run the tests
// where none does.
#pragma once

#include <filesystem>
#include <vector>

namespace testing_support {

// The guarded folders, as the machine names them.
std::vector<std::filesystem::path> machineLocations();

// Called by a test program's main after InitGoogleTest: sets BRELLOC_ROOT to a fresh private
// folder when it is not set (and again before each test that finds it cleared by the one
// before), and installs the listener that checks each test.
void startMachineGuard();
// Called after RUN_ALL_TESTS: removes the private folder; false, having said what on standard
// error, when something changed in the guarded folders after the last test.
bool finishMachineGuard();

}  // namespace testing_support
