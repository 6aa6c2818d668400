/*
 * Turns version text into four numbers, prints a packed version as text, and judges what a change
 * of version calls for; a separate check places a date in the days before an expiration.
 * CheckClientVersion compares the two texts first and parses only the stored one, so the program's
 * own version is never parsed.
 */
#include "stat/panel/version_check.h"

namespace brelloc::stat {

namespace {

// The oldest version whose file states need no recovery.
constexpr VersionParts kRecoveredSince = {2, 14, 1, 193};

}  // namespace

std::optional<VersionParts> ParseVersion(const wxString& text, wxString* error) {
    const auto fail = [error](const wxString& why) -> std::optional<VersionParts> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    VersionParts parts{};
    std::size_t part = 0;
    std::size_t digits = 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i <= text.length(); ++i) {
        const wxUniChar c = i < text.length() ? text[i] : wxUniChar('.');
        if (c == '.') {
            if (digits == 0) {
                return fail(wxString::Format("part %zu of \"%s\" is empty", part + 1, text));
            }
            // Tested before the store, as parts[4] would lie outside the array.
            if (part == 4) {
                return fail(wxString::Format("\"%s\" has more than four parts", text));
            }
            parts[part++] = static_cast<std::uint16_t>(value);
            digits = 0;
            value = 0;
            continue;
        }
        if (c < '0' || c > '9') {
            return fail(wxString::Format("part %zu of \"%s\" is not a number", part + 1, text));
        }
        value = value * 10 + static_cast<std::uint32_t>(c.GetValue() - '0');
        // Six digits fail even when the value is small, as in "000001", while "00014" gives 14.
        // Stopping here also keeps value from overflowing, since it is at most 65535 before the
        // next digit is added.
        if (++digits > 5 || value > 65535) {
            return fail(wxString::Format("part %zu of \"%s\" is above 65535", part + 1, text));
        }
    }
    if (part != 4) {
        return fail(wxString::Format("\"%s\" has %zu parts, not four", text, part));
    }
    return parts;
}

wxString FormatVersion(std::uint64_t version) {
    return wxString::Format("%u.%u.%u.%u", static_cast<unsigned>((version >> 48) & 0xFFFF),
                            static_cast<unsigned>((version >> 32) & 0xFFFF),
                            static_cast<unsigned>((version >> 16) & 0xFFFF),
                            static_cast<unsigned>(version & 0xFFFF));
}

VersionCheck CheckClientVersion(const wxString& own, const wxString& stored, bool backedUpBefore) {
    VersionCheck check;
    if (own == stored) {
        check.unchanged = true;
        return check;
    }
    const auto previous = ParseVersion(stored);
    check.recoverFileStates = !previous || *previous < kRecoveredSince;
    check.notice = backedUpBefore;
    return check;
}

bool IsWithinRenewalWindow(const wxDateTime& changeAfter, const wxDateTime& expiration,
                           std::int64_t days, const wxDateTime& today) {
    if (!changeAfter.IsValid() || !expiration.IsValid() || expiration < changeAfter) {
        return false;
    }
    // Times of day are dropped so that whole days count: with days = 10, an expiration on 31
    // January at 15:30 gives a window from 21 to 31 January.
    const wxDateTime day = today.GetDateOnly();
    const wxDateTime last = expiration.GetDateOnly();
    const wxDateTime first = last - wxDateSpan::Days(static_cast<int>(days));
    return day >= first && day <= last;
}

}  // namespace brelloc::stat
