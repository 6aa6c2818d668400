// How late the GUI thread's event loop serves a timer: a probe armed for every `period`
// records the longest delay past the time it was due. The programs run one through their
// display tests and benchmarks; the GUI thread must never wait on the pipe, a database or the
// disk, so the longest stall stays short.
#pragma once

#include <chrono>

#include <wx/timer.h>

class StallProbe : public wxEvtHandler {
public:
    explicit StallProbe(std::chrono::milliseconds period = std::chrono::milliseconds(10));
    ~StallProbe() override;

    void Start();
    void Stop();
    // The longest delay seen since Start (or Reset).
    std::chrono::milliseconds Longest() const { return m_longest; }
    long Samples() const { return m_samples; }
    void Reset();

private:
    void OnTimer(wxTimerEvent& event);

    using Clock = std::chrono::steady_clock;
    wxTimer m_timer;
    std::chrono::milliseconds m_period;
    Clock::time_point m_due;
    std::chrono::milliseconds m_longest{0};
    long m_samples = 0;
};
