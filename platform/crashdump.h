// The last-chance crash handler: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGSYS) write a dump file, note the outcome in the service log, and let the process die with
// the signal. This stands in for the unhandled-exception filter and minidumps.
//
// The dump is text: the signal, its code and fault address, the process and thread ids, the
// registers of the faulting context, the backtrace (addresses with the module and symbol where
// the dynamic symbol table knows them) and the process's memory map, so that addresses can be
// resolved later against the binaries. It is written to `folder`/`prefix``program`-YYYYMMDD-HHMMSS
// .dmp (local time of the crash), created owner-only, never through a symbolic link.
//
// The handler runs on an alternate signal stack where the thread has one (the installing
// thread gets one; other threads call prepareThreadForCrashDump, or a stack overflow there
// cannot be reported) and calls only async-signal-safe functions. The first crashing thread
// writes the dump; a thread that crashes while it does waits for the process to end. With a
// debugger attached (a tracer in /proc/self/status) nothing is written and the signal goes to
// the debugger.
//
// Thread safety: install once at start-up, before other threads run. Nothing throws.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

struct CrashDumpSettings {
    std::string folder;              // where dumps go
    std::string prefix;              // file-name prefix, the product code name
    std::string logPath;             // log file for the outcome line; empty for none
    std::string logLinePrefix;       // the log's text between the time stamp and the message
    std::string program = "backup";  // after the prefix: whose dump it is
};

// Installs the handler. FALSE with the last error when the alternate stack or a handler cannot
// be set, or a setting is too long (ERROR_INVALID_PARAMETER).
BOOL installCrashDumpHandler(const CrashDumpSettings& settings);

// Gives the calling thread an alternate signal stack (kept until the process ends).
BOOL prepareThreadForCrashDump();

}  // namespace platform
