/*
 * Routes the toolkit's log records into one log file and keeps that file's size in bounds. A
 * record passes from the toolkit to the sink, which drops it or hands it to the file target, which
 * formats it and appends it through ServiceLogFile. All of them hang off one LogState, built on
 * first use. Set-up makes the file target before the sink, because the sink forwards to whatever
 * target was active when it was constructed; shutdown takes them down in the opposite order.
 */
#include "service/log/servicelog.h"

#include <wx/thread.h>

#include <chrono>
#include <thread>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/modulename.h"
#include "platform/wide.h"
#include "service/branding/branding.h"
#include "service/log/servicelogfile.h"
#include "service/settings/logsilence.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"

namespace {

constexpr std::uint32_t kBrandedLogLevel = 6013;
constexpr std::uint32_t kBrandedTraceMask = 22033;
constexpr int kDefaultLogLevel = wxLOG_Message;

// Never destroyed: threads may log while the process ends, and the toolkit deletes the active
// target itself when it is uninitialised.
struct LogState {
    ServiceLogFile file;
    wxLogWin32* target = nullptr;
    // The target that was active before ours, put back by ShutdownServiceLoggingForTesting.
    wxLog* beforeTarget = nullptr;
    wxLogNullThreadLogSink* sink = nullptr;
    std::string program;
};

LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

std::string programName() {
    wchar_t name[261];
    std::string out;
    if (platform::GetModuleBaseNameW(platform::GetCurrentProcess(), nullptr, name, 261) > 0) {
        platform::wideToUtf8(name, out);
    }
    return out;
}

// Takes the branded level and trace mask only where the user has none stored and the setting is
// neither forced nor read-only. The level is also returned through `level`, so that start-up
// begins with it and has no change to announce.
void applyBrandedDefaults(int& level) {
    if (!Branding::IsLoaded()) {
        return;
    }
    const std::int32_t branded = Branding::GetDword(kBrandedLogLevel);
    // The default -1 serves as the probe for "nothing stored", which is why a negative branded
    // level cannot be used.
    if (branded >= 0 && OptionsSettings::GetLogLevel(-1) == -1 &&
        !OptionsSettings::IsLogLevelForced() && !OptionsSettings::IsLogLevelReadOnly()) {
        OptionsSettings::SetLogLevel(branded);
        level = branded;
    }
    const wxString mask = Branding::GetText(kBrandedTraceMask);
    if (!mask.empty() && OptionsSettings::GetLogTraceMask().empty() &&
        !OptionsSettings::IsLogTraceMaskForced() && !OptionsSettings::IsLogTraceMaskReadOnly()) {
        OptionsSettings::SetLogTraceMask(mask);
    }
}

}  // namespace

wxLogWin32::wxLogWin32(ServiceLogFile& file) : m_file(file) {}

void wxLogWin32::DoLogRecord(wxLogLevel level, const wxString& message,
                             const wxLogRecordInfo& info) {
    if (level > wxLOG_Info) {
        return;
    }
    // The millisecond stamp is preferred and cut to whole seconds: 1796000000123 gives 1796000000.
    // A record with neither stamp gets the current time.
    std::time_t when =
        info.timestampMS != 0 ? static_cast<std::time_t>(info.timestampMS / 1000) : info.timestamp;
    if (when == 0) {
        when = std::time(nullptr);
    }
    std::string line = FormatLogTimeStamp(when) + state().program + ": ";
    switch (level) {
        case wxLOG_FatalError:
            line += "Fatal error: ";
            break;
        case wxLOG_Error:
            line += "Error: ";
            break;
        case wxLOG_Warning:
            line += "Warning: ";
            break;
        default:
            break;
    }
    line += message.utf8_string();
    bool full = m_file.WriteLine(line);
    if (level == wxLOG_FatalError) {
        // WriteLine stands on the left of ||, so the second line is written even when the first
        // one already asked for a rotation.
        full =
            m_file.WriteLine(FormatLogTimeStamp(when) + state().program + ": Program aborted.") ||
            full;
    }
    // The rotation comes after the record is written, so the line that crosses the limit is among
    // those the rotation looks at.
    if (full) {
        // Written straight to the file: logging it through the toolkit would re-enter here.
        const std::string failure = m_file.Rotate(std::time(nullptr));
        if (!failure.empty()) {
            m_file.WriteLine(FormatLogTimeStamp(std::time(nullptr)) + state().program +
                             ": Error: " + failure);
        }
    }
}

wxLogNullThreadLogSink::wxLogNullThreadLogSink() : m_previous(wxLog::SetActiveTarget(this)) {}

wxLogNullThreadLogSink::~wxLogNullThreadLogSink() {
    // If another target has been made active since, it is left in place.
    if (wxLog::GetActiveTarget() == this) {
        wxLog::SetActiveTarget(m_previous);
    }
}

void wxLogNullThreadLogSink::Flush() {
    // The base class may still hold a count of repeated messages; it is sent on first, so that the
    // flush of the previous target covers it.
    wxLog::Flush();
    if (m_previous != nullptr) {
        m_previous->Flush();
    }
}

void wxLogNullThreadLogSink::DoLogRecord(wxLogLevel level, const wxString& message,
                                         const wxLogRecordInfo& info) {
    if (m_previous != nullptr && !ScopedLogSilence::IsSilenced()) {
        m_previous->LogRecord(level, message, info);
    }
}

bool InitializeServiceLogging() {
    // 31 tries have 30 waits between them, so the service waits about half a minute for its data
    // folder.
    return InitializeServiceLogging(31,
                                    [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

bool InitializeServiceLogging(int attempts, const std::function<void()>& retryWait) {
    LogState& s = state();
    int level = kDefaultLogLevel;
    applyBrandedDefaults(level);

    // Messages logged while the folder is looked up and the file is opened are discarded; both
    // ways out below restore the earlier state.
    const bool wasEnabled = wxLog::EnableLogging(false);
    wxString folder = GetDataFilePath(DATA_FILE_FOLDER);
    for (int attempt = 1; folder.empty(); ++attempt) {
        // Checked before waiting, so the last try is not followed by a wait: with 3 attempts
        // retryWait runs twice, with 1 not at all.
        if (attempt >= attempts) {
            wxLog::EnableLogging(wasEnabled);
            return false;
        }
        retryWait();
        folder = GetDataFilePath(DATA_FILE_FOLDER);
    }
    const std::string path = GetDataFilePath(DATA_FILE_LOG).utf8_string();
    std::wstring logFolder;
    platform::utf8ToWide(path.substr(0, path.rfind('/')).c_str(), logFolder);
    // The result is ignored because the folder usually exists already; whether the log can be used
    // shows in Open.
    platform::CreateDirectoryW(logFolder.c_str(), nullptr);
    s.file.RotateWhenLargerThan(kRotateLogFileBytes);
    const bool opened = s.file.Open(path);
    // Read at once, before later calls can change the last error.
    const platform::DWORD error = opened ? 0 : platform::GetLastError();
    wxLog::EnableLogging(wasEnabled);
    s.program = ServiceLogProgramName();
    // A repeated call keeps the existing target: it refers to s.file, which Open has just pointed
    // at the new handle.
    if (opened && s.target == nullptr) {
        s.target = new wxLogWin32(s.file);
        s.beforeTarget = wxLog::SetActiveTarget(s.target);
    } else if (!opened) {
        wxLogError("Unable to open logfile %s: %d", path, static_cast<int>(error));
    }
    if (s.sink == nullptr) {
        s.sink = new wxLogNullThreadLogSink;
    }
    AttachThreadToServiceLog();

    wxLog::SetLogLevel(level);
    const std::int32_t stored = OptionsSettings::GetLogLevel(level);
    if (stored != level) {
        // Logged under the starting level, before the stored one applies; a stored level of 1
        // would otherwise suppress its own announcement.
        wxLogMessage("Changing log level to %d", stored);
        wxLog::SetLogLevel(stored);
    }
    // wxLogVerbose needs this switch as well as a high enough level; with it on, the level alone
    // decides.
    wxLog::SetVerbose(true);
    return true;
}

void RotateServiceLog() {
    RotateServiceLogAt(std::time(nullptr));
}

void RotateServiceLogAt(std::time_t now) {
    // A process without the service log (a test of a job, the command line) has none to trim.
    if (ServiceLogPath().empty()) {
        return;
    }
    const std::string failure = state().file.Rotate(now);
    if (!failure.empty()) {
        // Going through the toolkit is possible here, unlike in DoLogRecord: no record is being
        // written, and Rotate has released the file's lock.
        wxLogError("%s", failure);
    }
}

void ApplyServiceLogLevel() {
    const int current = static_cast<int>(wxLog::GetLogLevel());
    const std::int32_t stored = OptionsSettings::GetLogLevel(current);
    if (stored != current) {
        // The order matters when the level goes down: from 3 to 1, the message passes only while 3
        // is still in force.
        wxLogMessage("Changing log level to %d", stored);
        wxLog::SetLogLevel(stored);
    }
}

void AttachThreadToServiceLog() {
    // The bridge calls this for every event: after the first call it is one comparison.
    thread_local wxLog* attached = nullptr;
    wxLog* sink = state().sink;
    if (sink == nullptr || sink == attached || wxThread::IsMain()) {
        return;
    }
    // Remembered also for a thread that turns out to have its own target, so its later calls stop
    // at the comparison. A new sink after a restart of the log differs from it and is attached
    // afresh.
    attached = sink;
    wxLog* previous = wxLog::SetThreadActiveTarget(sink);
    if (previous != nullptr && previous != sink) {
        // The toolkit offers the previous target only in exchange for a new one, so the sink is
        // set first and a target of the thread's own is put back.
        wxLog::SetThreadActiveTarget(previous);
    }
}

std::string ServiceLogProgramName() {
    static const std::string name = programName();
    return name;
}

std::string ServiceLogPath() {
    // ServiceLogFile remembers its path after Close, so the open state has to be asked as well.
    return state().file.IsOpen() ? state().file.Path() : std::string();
}

void ShutdownServiceLoggingForTesting() {
    LogState& s = state();
    // Pending records are flushed while both targets and the file still exist. The sink goes next,
    // since it points at the file target and its destructor makes that one active again, which the
    // check below then finds.
    wxLog::FlushActive();
    delete s.sink;
    s.sink = nullptr;
    if (s.target != nullptr) {
        if (wxLog::GetActiveTarget() == s.target) {
            wxLog::SetActiveTarget(s.beforeTarget);
        }
        delete s.target;
        s.target = nullptr;
    }
    s.file.Close();
}
