#include "service/cli/cli_log.h"

namespace brelloc::cli {

CommandLineLog::CommandLineLog(std::ostream& err)
    : m_err(err), m_previous(wxLog::SetActiveTarget(this)), m_previousLevel(wxLog::GetLogLevel()) {
    // What would be dropped anyway is not even formatted.
    wxLog::SetLogLevel(wxLOG_Warning);
}

CommandLineLog::~CommandLineLog() {
    // Records of other threads wait in the toolkit's buffer for the main thread's flush.
    Flush();
    wxLog::FlushActive();
    wxLog::SetLogLevel(m_previousLevel);
    if (wxLog::GetActiveTarget() == this) {
        wxLog::SetActiveTarget(m_previous);
    }
}

void CommandLineLog::DoLogRecord(wxLogLevel level, const wxString& message,
                                 const wxLogRecordInfo&) {
    const char* prefix = nullptr;
    if (level == wxLOG_FatalError || level == wxLOG_Error) {
        prefix = "Error: ";
    } else if (level == wxLOG_Warning) {
        prefix = "Warning: ";
    } else {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_err << prefix << message.utf8_string() << "\n";
    m_err.flush();
}

}  // namespace brelloc::cli
