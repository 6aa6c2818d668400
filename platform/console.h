// Reading a secret from a descriptor, with the terminal's echo off when the descriptor is one,
// and the caller's administrator test for messages of the command line (the service decides).
#pragma once

#include <string>

namespace platform {

// One line from `fd` without its line end. At a terminal, `prompt` goes to the terminal (the
// standard error) and the typed text is not echoed. False at the end of input before any byte
// or on a read error.
bool readSecretLine(int fd, const char* prompt, std::string& line);

// True when `fd` is a terminal.
bool isTerminal(int fd);

// The calling user is root or a member of `adminGroup` (by default the administrators' group,
// platform/admingroup.h).
bool callerIsAdministrator(const char* adminGroup);
bool callerIsAdministrator();

}  // namespace platform
