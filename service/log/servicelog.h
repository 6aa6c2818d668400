// The service's log: the toolkit's log messages (wxLogError, wxLogWarning, wxLogMessage,
// wxLogVerbose and their kin) written to the service log file (servicelogfile.h) in the data
// folder, "logs/<code>.log".
//
// Targets: `wxLogWin32` writes each record as one line: time stamp, program name, ": ", "Error: "
// or "Warning: " for those levels, the text. Debug and trace records (levels 6 and 7) are never
// written. `wxLogNullThreadLogSink` sits in front of it and drops the records of threads whose
// silence count is raised (ScopedLogSilence, service/settings/logsilence.h).
//
// The toolkit hands records of threads other than the main one to the targets only when the
// main thread flushes, unless the thread has a target of its own: every long-lived thread calls
// AttachThreadToServiceLog once at its start (the bridges of logbridge.h do it for the threads
// they log on).
//
// Start-up: InitializeServiceLogging may run before the settings sections exist (every setting
// then reads as its default) and before the branding bundle is loaded. The targets and the file
// live to the end of the process; a rotation keeps them and swaps the file underneath, so
// pointers that threads hold to the targets stay valid.
//
// Thread safety: InitializeServiceLogging and ShutdownServiceLoggingForTesting on the main
// thread at start-up and end; the rest on any thread. Nothing throws.
#pragma once

#include <wx/log.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class ServiceLogFile;

class wxLogWin32 : public wxLog {
public:
    // Writes to `file`, which outlives the target.
    explicit wxLogWin32(ServiceLogFile& file);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;

private:
    ServiceLogFile& m_file;
};

class wxLogNullThreadLogSink : public wxLog {
public:
    // Becomes the active target; the destructor makes the previous one active again.
    wxLogNullThreadLogSink();
    ~wxLogNullThreadLogSink() override;
    void Flush() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;

private:
    wxLog* m_previous;
};

// Sets the log up as the class comment says. False when no data folder could be had after
// `attempts` tries one `retryWait` apart (the service then ends); true otherwise, also when the
// file could not be opened ("Unable to open logfile %s: %d" goes to the previous target).
bool InitializeServiceLogging();
bool InitializeServiceLogging(int attempts, const std::function<void()>& retryWait);

// Trims the log to its last 25 MiB and 14 days (a backup calls it when it ends). Failures are
// logged at error level; the log goes on in the old file. Nothing without an open service log.
void RotateServiceLog();
void RotateServiceLogAt(std::time_t now);

// Reads "loglevel" with the current level as the default and applies a different value,
// writing "Changing log level to %d" (a backup calls it when it starts).
void ApplyServiceLogLevel();

// Makes the calling thread's records reach the service log at once (see the class comment).
// Does nothing before InitializeServiceLogging or when the thread has its own target.
void AttachThreadToServiceLog();

// The service log file's path, empty before InitializeServiceLogging opened it.
std::string ServiceLogPath();
// The program's name as every line carries it after the time stamp.
std::string ServiceLogProgramName();

// Tests only: removes the targets, closes the file and puts the previous target back.
void ShutdownServiceLoggingForTesting();
