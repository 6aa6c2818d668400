#include "conf/sets/set_input.h"

#include <limits>

namespace brelloc::conf {

wxString CheckSetName(const wxString& name, const wxString& guid,
                      const std::vector<std::pair<wxString, wxString>>& existing) {
    const wxString trimmed = wxString(name).Trim(true).Trim(false);
    if (trimmed.empty()) {
        return "Please give the set a name.";
    }
    if (trimmed.length() > 100) {
        return "The name is too long (100 characters at most).";
    }
    for (wxUniChar c : trimmed) {
        if (c < 0x20 || c == 0x7f) {
            return "The name holds a character that cannot be shown.";
        }
    }
    for (const auto& [otherGuid, otherName] : existing) {
        if (otherGuid != guid && otherName.CmpNoCase(trimmed) == 0) {
            return "Another set already has this name.";
        }
    }
    return wxString();
}

std::optional<std::int64_t> ParseKilobytes(const wxString& text) {
    const wxString trimmed = wxString(text).Trim(true).Trim(false);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    constexpr std::int64_t kMaxKilobytes = std::numeric_limits<std::int64_t>::max() / 1024;
    std::int64_t kilobytes = 0;
    for (wxUniChar c : trimmed) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = static_cast<int>(c.GetValue() - '0');
        if (kilobytes > (kMaxKilobytes - digit) / 10) {
            return std::nullopt;
        }
        kilobytes = kilobytes * 10 + digit;
    }
    return kilobytes * 1024;
}

std::vector<wxString> SplitRuleWords(const wxString& text, const char* separators) {
    const wxString separating = wxString::FromAscii(separators);
    std::vector<wxString> words;
    wxString word;
    bool quoted = false;
    const auto flush = [&] {
        if (!word.empty()) {
            words.push_back(word);
        }
        word.clear();
    };
    for (wxUniChar c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && separating.Find(c) != wxNOT_FOUND) {
            flush();
        } else {
            word += c;
        }
    }
    flush();
    return words;
}

wxString JoinRuleWords(const std::vector<wxString>& words) {
    wxString text;
    for (const wxString& word : words) {
        if (!text.empty()) {
            text += ' ';
        }
        const bool quote = word.empty() || word.find_first_of(",; \t\r\n") != wxString::npos;
        text += quote ? '"' + word + '"' : word;
    }
    return text;
}

wxString ExtensionWord(const wxString& word) {
    if (word.length() > 2 && word.StartsWith("*.")) {
        return word.Mid(2);
    }
    if (word.length() >= 2 && word.StartsWith(".")) {
        return word.Mid(1);
    }
    return word;
}

std::vector<std::int32_t> RuleGroups(const std::vector<bool>& joinedByOr) {
    std::vector<std::int32_t> groups;
    std::int32_t group = 0;
    for (std::size_t i = 0; i < joinedByOr.size(); ++i) {
        if (i > 0 && joinedByOr[i]) {
            ++group;
        }
        groups.push_back(group);
    }
    return groups;
}

}  // namespace brelloc::conf
