/*
 * Translates between a rule's stored bits and flags and the choices and texts shown for it, and
 * keeps the edited rule list beside the stored one. The free functions work on a single rule and
 * hold no state. The editor builds on them: Editable decides whether a row may be changed, Remove
 * and Rename go through it, and IsModified compares the two lists.
 */
#include "conf/options/network_rules_editor.h"

#include <algorithm>
#include <tuple>

namespace brelloc::conf {

namespace {

constexpr std::uint32_t kSlowBearers = 1 | 2;  // GPRS, EDGE
constexpr std::uint32_t kFastBearers = 4 | 8;  // 3G, HSDPA

// Ties references to the rule's fields, so the result must not outlive the rule. A field missing
// from this list would be edited without IsModified noticing.
auto Fields(const NetworkRule& r) {
    return std::tie(r.names, r.guid, r.lockedPriority, r.carrier, r.bearer, r.allowAutoBackups,
                    r.allowManualBackups, r.warnManualBackups, r.disallowBackupsLargerThan,
                    r.allowRestores, r.warnRestores, r.disallowRestoresLargerThan);
}

}  // namespace

wxString RuleDisplayName(const NetworkRule& rule, const wxString& language) {
    // Without an underscore BeforeFirst returns the whole text, so "de" is merely looked up twice.
    const wxString shortLanguage = language.BeforeFirst('_');
    for (const wxString& key : {language, shortLanguage, wxString()}) {
        const auto it = rule.names.find(key);
        if (it != rule.names.end()) {
            return it->second;
        }
    }
    // The map is ordered, so this is the name with the smallest language key.
    return rule.names.empty() ? wxString() : rule.names.begin()->second;
}

Backups BackupsOf(const NetworkRule& rule) {
    if (rule.allowAutoBackups && rule.allowManualBackups) {
        return Backups::Both;
    }
    if (rule.allowManualBackups) {
        return Backups::ManualOnly;
    }
    return rule.allowAutoBackups ? Backups::AutomaticOnly : Backups::None;
}

void SetBackups(NetworkRule& rule, Backups backups) {
    rule.allowAutoBackups = backups == Backups::Both || backups == Backups::AutomaticOnly;
    rule.allowManualBackups = backups == Backups::Both || backups == Backups::ManualOnly;
}

Carrier CarrierOf(const NetworkRule& rule) {
    // Higher bits are ignored: 7 counts as 3, which is Any. So does 0, with neither bit set.
    switch (rule.carrier & 3) {
        case 1:
            return Carrier::Home;
        case 2:
            return Carrier::Roaming;
        default:
            return Carrier::Any;
    }
}

Bearer BearerOf(const NetworkRule& rule) {
    // Fast is tested first, which makes 0 Slow. A bearer of 5 has a bit of each kind and gives
    // Any; 4 gives Fast.
    if ((rule.bearer & kFastBearers) == 0) {
        return Bearer::Slow;  // no bearer at all included
    }
    return (rule.bearer & kSlowBearers) == 0 ? Bearer::Fast : Bearer::Any;
}

// Replaces both fields whole, so bits outside the masks are dropped. Slow stores 3, Fast 12 and
// Any 15.
void SetConnectionKind(NetworkRule& rule, Carrier carrier, Bearer bearer) {
    rule.carrier = carrier == Carrier::Home ? 1 : carrier == Carrier::Roaming ? 2 : 3;
    rule.bearer = bearer == Bearer::Slow   ? kSlowBearers
                  : bearer == Bearer::Fast ? kFastBearers
                                           : kSlowBearers | kFastBearers;
}

std::int64_t LimitMegabytes(std::int64_t bytes) {
    // -1 is passed through, as dividing it would give 0, a real limit. Other values round down:
    // 1048575 bytes give 0.
    return bytes == -1 ? -1 : bytes / 1024 / 1024;
}

wxString ConnectionText(const NetworkRule& rule) {
    std::vector<wxString> parts;
    if ((rule.carrier & 1) != 0) {
        parts.emplace_back("home");
    }
    if ((rule.carrier & 2) != 0) {
        parts.emplace_back("roaming");
    }
    if ((rule.bearer & kSlowBearers) != 0) {
        parts.emplace_back("slow");
    }
    if ((rule.bearer & kFastBearers) != 0) {
        parts.emplace_back("fast");
    }
    wxString text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The last part gets " and ", those between a comma: three parts give "home, roaming and
        // fast", and a single one stands alone.
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    }
    return text;
}

wxString BackupsText(Backups backups) {
    switch (backups) {
        case Backups::Both:
            return "Automatic and manual";
        case Backups::ManualOnly:
            return "Manual only";
        case Backups::AutomaticOnly:
            return "Automatic only";
        case Backups::None:
            break;
    }
    return "None";
}

wxString RestoresText(const NetworkRule& rule) {
    return rule.allowRestores ? "Allowed" : "Not allowed";
}

NetworkRulesEditor::NetworkRulesEditor(wxString language) : m_language(std::move(language)) {}

void NetworkRulesEditor::Reset(std::vector<NetworkRule> stored) {
    // Copied first and moved second; the other order would copy an emptied list.
    m_rules = stored;
    m_stored = std::move(stored);
}

bool NetworkRulesEditor::IsModified() const {
    // With both ends given, lists of different length compare unequal, so added and removed rules
    // count as changes.
    return !std::equal(
        m_rules.begin(), m_rules.end(), m_stored.begin(), m_stored.end(),
        [](const NetworkRule& a, const NetworkRule& b) { return Fields(a) == Fields(b); });
}

// A row past the end gives null as well. The pointer is invalid once the list grows, shrinks or is
// replaced.
NetworkRule* NetworkRulesEditor::Editable(std::size_t row) {
    return row < m_rules.size() && m_rules[row].lockedPriority == 0 ? &m_rules[row] : nullptr;
}

std::size_t NetworkRulesEditor::Add() {
    NetworkRule rule;
    for (int n = 1;; ++n) {
        const wxString candidate = wxString::Format("Rule %d", n);
        // Compares the names as displayed in the user's language. The loop ends because a finite
        // list can take only finitely many numbers.
        const bool taken = std::any_of(m_rules.begin(), m_rules.end(), [&](const NetworkRule& r) {
            return RuleDisplayName(r, m_language) == candidate;
        });
        if (!taken) {
            rule.names[wxString()] = candidate;
            break;
        }
    }
    // The first rule whose priority is not -1, or the end if there is none. Priorities -1, -1, 0,
    // 1 give row 2.
    const auto index = std::find_if(m_rules.begin(), m_rules.end(),
                                    [](const NetworkRule& r) { return r.lockedPriority != -1; }) -
                       m_rules.begin();
    m_rules.insert(m_rules.begin() + index, std::move(rule));
    return static_cast<std::size_t>(index);
}

bool NetworkRulesEditor::Remove(std::size_t row) {
    if (Editable(row) == nullptr) {
        return false;
    }
    m_rules.erase(m_rules.begin() + static_cast<std::ptrdiff_t>(row));
    return true;
}

bool NetworkRulesEditor::Rename(std::size_t row, const wxString& name) {
    NetworkRule* rule = Editable(row);
    // Compared with the displayed name, so setting the shown text back does not discard the other
    // languages.
    if (rule == nullptr || RuleDisplayName(*rule, m_language) == name) {
        return false;
    }
    rule->names.clear();
    rule->names[wxString()] = name;
    return true;
}

}  // namespace brelloc::conf
