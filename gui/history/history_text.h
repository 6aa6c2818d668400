// How the history tab words what state.dat holds: kinds, results, durations and messages.
// Plain functions of values; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "service/db/history.h"

namespace brelloc::gui {

wxString HistoryKindText(int kind);
// 0 succeeded, -9 cancelled (a restore's own words), anything else the code's message.
wxString HistoryResultText(int result, int kind);
// Whether a result shows as failed (neither success nor cancelled).
bool HistoryResultFailed(int result);
// "h:mm:ss"; a negative span (a clock set back) reads as 0.
wxString HistoryDuration(std::int64_t seconds);
// The job's messages, one per line.
wxString HistoryMessagesText(const std::vector<HistoryMessage>& messages);

}  // namespace brelloc::gui
