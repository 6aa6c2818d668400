#include "gui/history/history_text.h"

#include "service/results/errorcodes.h"

namespace brelloc::gui {

wxString HistoryKindText(int kind) {
    switch (kind) {
        case 1:
        case 2:
        case 3:
        case 8:
        case 9:
            return "Backup";
        case 4:
            return "Restore";
        case 5:
        case 6:
        case 7:
            return "Local backup";
        case 16:
            return "Local restore";
        default:
            return "Job";
    }
}

bool HistoryResultFailed(int result) {
    return result != 0 && result != -9;
}

wxString HistoryResultText(int result, int kind) {
    if (result == 0) {
        return "Succeeded";
    }
    if (result == -9) {
        return kind == 4 ? "Restore cancelled" : "Cancelled";
    }
    const wxString message = GetErrorMessage(static_cast<BrellocErrorCode>(result));
    return message.empty() ? wxString::Format("Failed (error %d)", result) : message;
}

wxString HistoryDuration(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    return wxString::Format("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                            static_cast<long long>(seconds / 60 % 60),
                            static_cast<long long>(seconds % 60));
}

wxString HistoryMessagesText(const std::vector<HistoryMessage>& messages) {
    wxString text;
    for (const HistoryMessage& m : messages) {
        if (!text.empty()) {
            text += "\n";
        }
        if (m.messageId == kPathMessage) {
            text += wxString::Format("%s: error %lld", m.stringParam,
                                     static_cast<long long>(m.intParam));
        } else if (!m.stringParam.empty()) {
            text += wxString::Format("Message %lld: %s", static_cast<long long>(m.messageId),
                                     m.stringParam);
        } else {
            text += wxString::Format("Message %lld (%lld)", static_cast<long long>(m.messageId),
                                     static_cast<long long>(m.intParam));
        }
    }
    return text;
}

}  // namespace brelloc::gui
