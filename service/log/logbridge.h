// Bridges into the service log (servicelog.h): the library's log events, the HTTP client's
// request log, and the per-file scan trace.
//
// BrellocVeltanLogSink hands every event of the library's loggers to the toolkit log as one
// message line: level name, thread id, fiber, logger name, "file:line", text. Secret values in
// the text (tokens, codes, passwords, keys: Cobrin::hideSecrets) are written as "<hidden>".
// BrellocRequestLogger writes request heads with every Authorization and Proxy-Authorization
// credential, cookie, "X-Encryption-Key" header and secret query value hidden, whatever
// "censor_log" holds: censoring cannot be turned off. Below DEBUG it writes only exchanges
// answered with an error status (400 and above): a first backup makes one request a file, and
// a line for each would swamp the log (which is itself uploaded) and cost the job its CPU.
//
// Scan trace: when the options value "scan.pathofinterest" names a file, the library's debug
// mask ("log.debugmask") includes the logger "libbrelloc.filetrace", and the scan code writes
// its per-file lines through ScanTraceLogger for that file.
//
// Thread safety: the sink and the request logger have no state and may be called from any
// thread or fiber. InstallServiceLogSinks and UpdateFileTraceLogger belong to start-up; the
// first call of IsScanLogPathOfInterestSet writes the trace header once (guarded), later calls
// only read. Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include "cobrin/account/answer.h"
#include "veltan/log.h"

class BrellocVeltanLogSink : public Veltan::LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime now, std::uint64_t elapsed,
             std::uint32_t thread, const void* fiber, Veltan::Log::Level level,
             const std::string& text, const char* file, int line) override;
};

class BrellocRequestLogger : public Cobrin::AccountRequestLogger {
public:
    // `hideCredentials` is not used: credentials are always hidden.
    void logRequest(std::uint32_t connection, std::uint64_t request,
                    const Veltan::HTTP::Request& head, bool hideCredentials) override;
    void logResponse(std::uint32_t connection, std::uint64_t request,
                     const Veltan::HTTP::Request& requestHead,
                     const Veltan::HTTP::Response& head) override;
};

// Adds a BrellocVeltanLogSink to the library's root logger and installs a BrellocRequestLogger
// as the HTTP client's request logger.
void InstallServiceLogSinks();

// Brings "log.debugmask" in line with "scan.pathofinterest" (adds or removes
// "libbrelloc.filetrace") and fixes the scan-trace state for the life of the process.
void UpdateFileTraceLogger();

// Whether a path of interest is set. The first call looks the trace logger up and writes, at
// WARN, "Enable verbose log for file(<path>)" and the attributes of the folders above it.
bool IsScanLogPathOfInterestSet();
// The file name of interest (the path after its last "/"); empty when none is set.
wxString ScanLogFileNameOfInterest();
// The trace logger: "libbrelloc.filetrace" when a path is set, else the root logger.
Veltan::Logger::ptr ScanTraceLogger();

// Tests only: forgets the scan-trace state so that UpdateFileTraceLogger and the first call run
// again.
void ResetScanTraceForTesting();
