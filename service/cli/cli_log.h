// The command line's own log: a command prints its answer and its errors, nothing else, and
// never writes into the service's log. While a CommandLineLog lives it is the active log
// target of the process: error and warning records of the toolkit's log (the command's own
// and those of the code it calls) become one line each on `err` ("Error: ..." and
// "Warning: ..."); every other record is dropped.
//
// Threads: construct and destroy on the main thread; records may come from any thread.
#pragma once

#include <wx/log.h>

#include <mutex>
#include <ostream>

namespace brelloc::cli {

class CommandLineLog : public wxLog {
public:
    explicit CommandLineLog(std::ostream& err);
    ~CommandLineLog() override;
    CommandLineLog(const CommandLineLog&) = delete;
    CommandLineLog& operator=(const CommandLineLog&) = delete;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;

private:
    std::ostream& m_err;
    std::mutex m_mutex;
    wxLog* m_previous;
    wxLogLevel m_previousLevel;
};

}  // namespace brelloc::cli
