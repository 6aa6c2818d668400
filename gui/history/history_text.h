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
// What went wrong, for a failed result's tip.
wxString HistoryFailureText(int result);
// Whether a result shows as failed (neither success nor cancelled).
bool HistoryResultFailed(int result);
// "h:mm:ss"; a negative span (a clock set back) reads as 0.
wxString HistoryDuration(std::int64_t seconds);
// The status of a backed-up file from its history flags, its parts joined in a fixed order
// (0x40 skipped, 0x100 failed to open, 0x10 prepared, 0x800 sent as changes, ...); the parts
// of deleted files only with `showDeletes`; "waiting" for a file with none that was not sent.
wxString HistoryStatusText(std::uint32_t flags, bool showDeletes, int retentionDays);
// The rate of `bytes` moved in `milliseconds`, in bits per second; 0 without a time.
std::int64_t HistoryBitsPerSecond(std::int64_t bytes, std::int64_t milliseconds);
// A job's message in the brand's words: 20003 a path and the system's text of its error,
// any other its own text with the path (or else the number) it carries as its insert.
wxString HistoryMessageText(const HistoryMessage& m);
// The job's messages, one per line.
wxString HistoryMessagesText(const std::vector<HistoryMessage>& messages);

}  // namespace brelloc::gui
