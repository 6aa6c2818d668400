/*
 * Turns library log events and HTTP exchanges into lines of the toolkit log, and keeps the state
 * of the per-file scan trace. Events pass through the sink, which builds one line, hides secrets
 * in it and only then hands it on; HTTP heads are filtered by level before the base class writes
 * them. The trace functions share one mutex-guarded ScanTrace. UpdateFileTraceLogger has to fill
 * it before the first call that looks up the trace logger, because that lookup is kept.
 */
#include "service/log/logbridge.h"

#include <wx/log.h>
#include <wx/strconv.h>

#include <cstdio>
#include <mutex>

#include "platform/directory.h"
#include "service/log/servicelog.h"
#include "service/settings/optionssettings.h"
#include "veltan/http/client.h"

namespace {

constexpr const char* kTraceLoggerName = "libbrelloc.filetrace";

// The mutex guards all the other fields. `logger` is null until first needed, and `headerWritten`
// becomes true at the first query even when no path is set and no header is written.
struct ScanTrace {
    std::mutex mutex;
    bool pathSet = false;
    wxString path;
    wxString fileName;
    Veltan::Logger::ptr logger;
    bool headerWritten = false;
};

ScanTrace& scanTrace() {
    // Allocated once and not destroyed, so code that still runs while the process's statics are
    // torn down finds a live mutex.
    static ScanTrace* trace = new ScanTrace;
    return *trace;
}

const char* levelName(Veltan::Log::Level level) {
    // Indexed by the numeric level, so the order must follow the enumeration: 2 gives "ERROR". A
    // value outside 0 to 7 gives "UNKNOWN" instead of reading past the array.
    static const char* const names[] = {"NONE", "FATAL",   "ERROR", "WARN",
                                        "INFO", "VERBOSE", "DEBUG", "TRACE"};
    return level >= 0 && level <= 7 ? names[level] : "UNKNOWN";
}

void replaceAll(wxString& text, const wxString& what, const wxString& with) {
    text.Replace(what, with, true);
}

}  // namespace

void BrellocVeltanLogSink::log(const std::string& logger, boost::posix_time::ptime, std::uint64_t,
                               std::uint32_t thread, const void* fiber, Veltan::Log::Level level,
                               const std::string& text, const char* file, int line) {
    char fiberText[32];
    // At least eight hex digits, zero-padded, so a null fiber prints as "00000000". A 64-bit
    // pointer needs 16 digits and the terminator, well within the 32 bytes.
    std::snprintf(fiberText, sizeof fiberText, "%08llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(fiber)));
    std::string out = std::string(levelName(level)) + " " + std::to_string(thread) + " " +
                      fiberText + " " + logger + " " + (file ? file : "") + ":" +
                      std::to_string(line) + " " + text;
    // Done on the assembled line, before anything is passed to the toolkit, so the logger and file
    // names are covered as well as the text.
    out = Cobrin::hideSecrets(out);
    wxString message = wxString::FromUTF8(out.data(), out.size());
    // FromUTF8 returns an empty string for malformed UTF-8. ISO 8859-1 accepts every byte, so such
    // a line is still logged, if with odd characters, rather than lost.
    if (message.empty() && !out.empty()) {
        message = wxString(out.data(), wxConvISO8859_1, out.size());
    }
    AttachThreadToServiceLog();
    // The message is an argument, not the format, because its text may hold percent signs.
    wxLogMessage("%s", message);
}

namespace {

const Veltan::Logger::ptr& httpClientLog() {
    static const Veltan::Logger::ptr log = Veltan::lookupLogger("veltan:http:client");
    return log;
}

}  // namespace

void BrellocRequestLogger::logRequest(std::uint32_t connection, std::uint64_t request,
                                      const Veltan::HTTP::Request& head, bool) {
    // Below DEBUG nothing is written yet; logResponse makes up for it if the answer turns out to
    // be an error.
    if (httpClientLog()->enabled(Veltan::Log::DEBUG)) {
        AccountRequestLogger::logRequest(connection, request, head, true);
    }
}

void BrellocRequestLogger::logResponse(std::uint32_t connection, std::uint64_t request,
                                       const Veltan::HTTP::Request& requestHead,
                                       const Veltan::HTTP::Response& head) {
    if (httpClientLog()->enabled(Veltan::Log::DEBUG)) {
        AccountRequestLogger::logResponse(connection, request, requestHead, head);
    } else if (head.status.status >= 400) {
        // The request was not written when it went out: it goes now, beside its answer.
        AccountRequestLogger::logRequest(connection, request, requestHead, true);
        AccountRequestLogger::logResponse(connection, request, requestHead, head);
    }
}

void InstallServiceLogSinks() {
    Veltan::rootLogger()->addSink(std::make_shared<BrellocVeltanLogSink>());
    Veltan::HTTP::ClientRequest::setRequestLogger(std::make_shared<BrellocRequestLogger>());
}

// Touches neither the cached logger nor `headerWritten`: a path that changes after the first query
// is stored, but brings no second header and no new logger lookup.
void UpdateFileTraceLogger() {
    ScanTrace& trace = scanTrace();
    const wxString path = OptionsSettings::GetScanPathOfInterest();
    {
        // The lock covers only the copy into the shared state and is released before the options
        // are read or written again.
        std::lock_guard lock(trace.mutex);
        trace.pathSet = !path.empty();
        trace.path = path;
        trace.fileName = path.AfterLast('/');
    }
    const wxString mask = OptionsSettings::GetLogDebugMask();
    if (!path.empty()) {
        if (mask.empty()) {
            OptionsSettings::SetLogDebugMask(kTraceLoggerName);
        } else if (!mask.Contains(kTraceLoggerName)) {
            OptionsSettings::SetLogDebugMask(mask + "|" + kTraceLoggerName);
        }
    } else if (!mask.empty()) {
        wxString cleaned = mask;
        // The name goes with one neighbouring separator where it has one:
        // "a|libbrelloc.filetrace|b" becomes "a|b", and "libbrelloc.filetrace|b" becomes "b". The
        // bare name must come last, or the first example would leave "a||b".
        replaceAll(cleaned, wxString("|") + kTraceLoggerName, "");
        replaceAll(cleaned, wxString(kTraceLoggerName) + "|", "");
        replaceAll(cleaned, kTraceLoggerName, "");
        if (cleaned != mask) {
            OptionsSettings::SetLogDebugMask(cleaned);
        }
    }
}

bool IsScanLogPathOfInterestSet() {
    ScanTrace& trace = scanTrace();
    // Held through the whole first call, so a concurrent caller waits until the header is out. The
    // mutex is not recursive: nothing reached by the logging below may call back into the trace
    // functions.
    std::lock_guard lock(trace.mutex);
    if (trace.headerWritten) {
        return trace.pathSet;
    }
    trace.headerWritten = true;
    trace.logger = Veltan::lookupLogger(trace.pathSet ? kTraceLoggerName : "");
    if (!trace.pathSet) {
        return false;
    }
    const Veltan::Logger::ptr& log = trace.logger;
    VELTAN_LOG_WARN(log) << "Enable verbose log for file(" << trace.path.utf8_string() << ")";
    wxString folder = trace.path.BeforeLast('/');
    wxString attributes;
    // Climbs from the file's folder: "/data/watched/x.txt" asks for "/data/watched", then "/data",
    // and ends on the empty string. Each value is put in front, so the outermost folder comes
    // first and the list ends in ", ". A folder without attributes stops the climb and keeps what
    // was gathered.
    while (!folder.empty()) {
        const platform::DWORD value = platform::GetFileAttributesW(folder.wc_str());
        if (value == platform::INVALID_FILE_ATTRIBUTES) {
            break;
        }
        attributes = wxString::Format("0x%x, %s", static_cast<unsigned>(value), attributes);
        if (!folder.Contains("/")) {
            break;
        }
        folder = folder.BeforeLast('/');
    }
    VELTAN_LOG_WARN(log) << "folders' attributes are(" << attributes.utf8_string() << ")\n";
    return true;
}

wxString ScanLogFileNameOfInterest() {
    ScanTrace& trace = scanTrace();
    std::lock_guard lock(trace.mutex);
    return trace.pathSet ? trace.fileName : wxString();
}

Veltan::Logger::ptr ScanTraceLogger() {
    ScanTrace& trace = scanTrace();
    std::lock_guard lock(trace.mutex);
    // Looked up here if the header call has not done so already; whichever comes first decides the
    // logger for both.
    if (!trace.logger) {
        trace.logger = Veltan::lookupLogger(trace.pathSet ? kTraceLoggerName : "");
    }
    return trace.logger;
}

void ResetScanTraceForTesting() {
    ScanTrace& trace = scanTrace();
    std::lock_guard lock(trace.mutex);
    trace.pathSet = false;
    trace.path.clear();
    trace.fileName.clear();
    trace.logger.reset();
    trace.headerWritten = false;
}
