#include "gui/widgets/stall_probe.h"

#include <algorithm>

StallProbe::StallProbe(std::chrono::milliseconds period) : m_timer(this), m_period(period) {
    Bind(wxEVT_TIMER, &StallProbe::OnTimer, this);
}

StallProbe::~StallProbe() {
    m_timer.Stop();
}

void StallProbe::Start() {
    Reset();
    m_due = Clock::now() + m_period;
    m_timer.Start(static_cast<int>(m_period.count()), wxTIMER_ONE_SHOT);
}

void StallProbe::Stop() {
    m_timer.Stop();
}

void StallProbe::Reset() {
    m_longest = std::chrono::milliseconds(0);
    m_samples = 0;
    // A tick already overdue counts only the delay from here: what came before belongs to the
    // caller's previous step.
    m_due = std::max(m_due, Clock::now());
}

void StallProbe::OnTimer(wxTimerEvent&) {
    const auto now = Clock::now();
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_due);
    if (late > m_longest) {
        m_longest = late;
    }
    ++m_samples;
    // One shot at a time: a stall shows as one late sample, not as a burst of queued ones.
    m_due = now + m_period;
    m_timer.Start(static_cast<int>(m_period.count()), wxTIMER_ONE_SHOT);
}
