// Running a program to read what it prints, in place of CreateProcessW with redirected pipes:
// the program is started from an argument vector (posix_spawnp, no shell, so no argument is
// ever read as shell syntax), its standard input is /dev/null, its standard error is dropped,
// and its standard output is collected until it ends.
//
// Thread safety: any thread. Nothing throws (std::bad_alloc aside).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

// "CreateProcessW": runs argv[0] (looked up in PATH when it has no "/") and appends its output
// to `output`. A program still running at `limit` is killed, and what it wrote so far is kept.
// TRUE when the program ran and ended by itself (whatever its exit status); FALSE with
// ERROR_FILE_NOT_FOUND when it could not be started, ERROR_TIMEOUT when it was killed.
// `exitCode`, when given, gets the program's exit status (-1 when a signal ended it).
BOOL runAndCaptureOutput(const std::vector<std::string>& argv, std::string* output,
                         std::chrono::milliseconds limit, int* exitCode = nullptr);

}  // namespace platform
