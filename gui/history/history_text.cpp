/*
 * Turns the numbers kept for a job, its files and its messages into the words the lists show.
 * Nothing is kept between calls; the one thing shared is the loaded brand, whose texts are looked
 * up by number. An empty lookup means the brand or the error table has no words, and the result
 * and message functions then fall back to showing the bare number. HistoryMessagesText builds its
 * block by calling HistoryMessageText for each message.
 */
#include "gui/history/history_text.h"

#include "platform/errors.h"
#include "service/branding/branding.h"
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
            return "Archive purge";
        default:
            return "Job";
    }
}

// The two values excepted here are the ones HistoryResultText words before it asks for an error
// message, so the two functions must change together.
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

wxString HistoryFailureText(int result) {
    const wxString message = GetErrorMessage(static_cast<BrellocErrorCode>(result));
    // The cast prints a negative code as its 32-bit pattern: -5 reads as 0xfffffffb.
    return message.empty() ? wxString::Format("Error 0x%08x", static_cast<unsigned>(result))
                           : message;
}

wxString HistoryDuration(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    // Hours are not wrapped into days. For 3725 seconds: 3725 / 3600 is 1, 3725 / 60 is 62 and 62
    // % 60 is 2, 3725 % 60 is 5, which gives "1:02:05".
    return wxString::Format("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                            static_cast<long long>(seconds / 60 % 60),
                            static_cast<long long>(seconds % 60));
}

wxString HistoryStatusText(std::uint32_t flags, bool showDeletes, int retentionDays) {
    // In the order the parts are read; those of deletions only while deletions are shown.
    struct Part {
        std::uint32_t bit;
        std::uint32_t text;
        bool deletion;
    };
    // The order of the rows is the order of the words in the result, not that of the bits.
    static const Part kParts[] = {
        {0x40, 1125, false},     {0x100, 1126, false},    {0x800, 1128, false},
        {0x20, 1129, false},     {0x20000, 21076, false}, {0x200, 1130, false},
        {0x1000, 1131, false},   {0x80, 1132, false},     {0x400, 1133, false},
        {0x2000, 1750, false},   {0x4000, 1840, false},   {0x10000, 20294, false},
        {0x40000, 21167, true},  {0x80000, 20587, false}, {0x100000, 21602, true},
        {0x200000, 21603, true}, {0x400000, 21604, true}, {0x800000, 21611, false},
    };
    wxString text;
    const auto add = [&](const wxString& part) {
        if (!text.empty()) {
            // The separator is a brand text too, and goes in only between parts.
            text += Branding::GetText(1134);
        }
        text += part;
    };
    for (const Part& part : kParts) {
        // Bit 0x10 has no row of its own. It is looked at when the loop reaches the row of 0x800,
        // which gives it a fixed place, and 0x800 suppresses it so that the two never show
        // together.
        if (part.bit == 0x800 && (flags & 0x10) && !(flags & 0x800)) {
            add(Branding::GetText(1127));  // prepared, not sent as changes
        }
        if (!(flags & part.bit) || (part.deletion && !showDeletes)) {
            continue;
        }
        switch (part.text) {
            case 1129:
                add(Branding::FormatString(1129, {Branding::GetText(1002)}));
                break;
            case 1840:
                // Bit 0x8000 only chooses the wording of 0x4000; alone it adds nothing.
                add(Branding::GetText((flags & 0x8000) ? 1841 : 1840));
                break;
            case 21167:
                add(Branding::FormatString(21167, {wxString::Format("%d", retentionDays)}));
                break;
            default:
                add(Branding::GetText(part.text));
        }
    }
    // A deletion hidden by showDeletes counts as no part here, so such a row without 0x2 gets this
    // text as well.
    if (text.empty() && !(flags & 0x2)) {
        text = Branding::GetText(22029);
    }
    return text;
}

std::int64_t HistoryBitsPerSecond(std::int64_t bytes, std::int64_t milliseconds) {
    if (milliseconds <= 0 || bytes < 0) {
        return 0;
    }
    // Bytes times 8 bits times 1000 milliseconds. The product is taken in long double because
    // above roughly 1.15e15 bytes it would overflow 64 bits.
    return static_cast<std::int64_t>(static_cast<long double>(bytes) * 8000 / milliseconds);
}

wxString HistoryMessageText(const HistoryMessage& m) {
    const auto id = static_cast<std::uint32_t>(m.messageId);
    const wxString number = wxString::Format("%lld", static_cast<long long>(m.intParam));
    // Here both parameters matter: stringParam is the path and intParam the system's error code.
    if (m.messageId == kPathMessage) {
        wxString error = wxString::FromUTF8(
            platform::errorMessageText(static_cast<platform::DWORD>(m.intParam)));
        if (error.empty()) {
            error = "error " + number;
        }
        const wxString text = Branding::FormatString(id, {m.stringParam, error});
        return text.empty() ? m.stringParam + ": " + error : text;
    }
    // The brand's words for the message, its insert the path when it names one, else the
    // number it carries.
    const wxString text =
        Branding::FormatString(id, {m.stringParam.empty() ? number : m.stringParam});
    if (!text.empty()) {
        return text;
    }
    return m.stringParam.empty()
               ? wxString::Format("Message %lld (%lld)", static_cast<long long>(m.messageId),
                                  static_cast<long long>(m.intParam))
               : wxString::Format("Message %lld: %s", static_cast<long long>(m.messageId),
                                  m.stringParam);
}

wxString HistoryMessagesText(const std::vector<HistoryMessage>& messages) {
    wxString text;
    for (const HistoryMessage& m : messages) {
        // A message whose own text ends in a line break gets no second one, which would leave an
        // empty line.
        if (!text.empty() && !text.EndsWith("\n")) {
            text += "\n";
        }
        text += HistoryMessageText(m);
    }
    text.Trim(true);
    return text;
}

}  // namespace brelloc::gui
