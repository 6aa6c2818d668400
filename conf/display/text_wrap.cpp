#include "conf/display/text_wrap.h"

#include <algorithm>

#include <wx/string.h>

namespace brelloc::conf {

namespace {

bool IsSpace(wxUniChar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A line may break before `at`: after white space or a hyphen.
bool SoftBreakBefore(const wxString& text, std::size_t at) {
    if (at == 0 || at >= text.length()) {
        return false;
    }
    const wxUniChar before = text[at - 1];
    return IsSpace(before) || before == '-';
}

bool Breakable(const wxString& text, std::size_t at) {
    return at >= text.length() || IsSpace(text[at]) || SoftBreakBefore(text, at);
}

}  // namespace

wxString WrapText(const wxString& text, int width, const MeasureText& measure) {
    wxString out;
    const std::size_t length = text.length();
    std::size_t c = 0;
    int budget = width;
    while (c < length) {
        const std::size_t feed = text.find('\n', c);
        const std::size_t end = feed == wxString::npos ? length : feed + 1;
        const wxString segment = text.substr(c, end - c);
        const Fit fit = measure(segment, budget);
        if (fit.extent < budget) {
            out += segment;
            c = end;
            budget = width;
            continue;
        }
        const std::size_t n = std::min(fit.count, segment.length());
        std::size_t e = n;
        while (e > 0 && !Breakable(text, c + e)) {
            --e;
        }
        if (e == 0) {
            // Nothing breaks inside what fits (a long word): the line runs to its next break.
            e = n == 0 ? 1 : n;
            while (c + e < length && !Breakable(text, c + e)) {
                ++e;
            }
        }
        // The white space at an inserted break is dropped, before it and after it.
        std::size_t taken = e;
        while (taken > 0 && IsSpace(text[c + taken - 1]) && text[c + taken - 1] != '\n') {
            --taken;
        }
        out += text.substr(c, taken);
        // A line that fills the width up to its own line feed is ended by that feed already.
        const bool endedByFeed = taken > 0 && text[c + taken - 1] == '\n';
        std::size_t i = e;
        while (c + i < length && IsSpace(text[c + i]) && text[c + i] != '\n') {
            ++i;
        }
        // A line feed of the text ends this line itself.
        if (!endedByFeed && c + i < length && text[c + i] == '\n') {
            ++i;
        }
        c += i;
        if (c < length && !endedByFeed) {
            out += '\n';
        }
        budget = width;
    }
    return out;
}

}  // namespace brelloc::conf
