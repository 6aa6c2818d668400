// Collects the toolkit's (wxWidgets) log messages for tests of code that reports through
// wxLogError and its kin.
//
// While a WxLogCapture lives it is the toolkit's active log target; the previous target comes
// back when it is destroyed. Messages logged on worker threads are handed over by the toolkit
// only when the main thread flushes: call `flush()` before looking at them.
//
// Header-only; only test binaries that link the toolkit include it. Create and destroy it on
// the main thread.
#pragma once

#include <wx/log.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class WxLogCapture : public wxLog {
public:
    WxLogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~WxLogCapture() override { wxLog::SetActiveTarget(m_previous); }

    WxLogCapture(const WxLogCapture&) = delete;
    WxLogCapture& operator=(const WxLogCapture&) = delete;

    void flush() { wxLog::FlushActive(); }

    // (level, message) pairs in the order logged.
    std::vector<std::pair<wxLogLevel, std::string>> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
        std::lock_guard lock(m_mutex);
        m_messages.emplace_back(level, message.utf8_string());
    }

private:
    wxLog* m_previous;
    std::mutex m_mutex;
    std::vector<std::pair<wxLogLevel, std::string>> m_messages;
};

}  // namespace testing_support
