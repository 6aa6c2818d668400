// The mobile network rules as the options tab edits them: a copy of the configuration store's
// list with the list as last stored beside it, so that a change shows as unsaved until the store
// took it and Undo brings the stored list back. Rules from the server configuration (a non-zero
// locked priority) are shown, never changed or removed here.
//
// Threads: any, one at a time (the GUI thread in the program).
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <vector>

#include "service/helpers/networkrules.h"

namespace brelloc::conf {

// The rule's name in the user's language ("de_DE", then "de"), else the language-neutral one,
// else any it has.
wxString RuleDisplayName(const NetworkRule& rule, const wxString& language);

// The choices of the rule's controls, by index.
enum class Backups { Both = 0, ManualOnly = 1, AutomaticOnly = 2, None = 3 };
enum class Carrier { Home = 0, Roaming = 1, Any = 2 };
enum class Bearer { Slow = 0, Fast = 1, Any = 2 };

Backups BackupsOf(const NetworkRule& rule);
void SetBackups(NetworkRule& rule, Backups backups);
Carrier CarrierOf(const NetworkRule& rule);
Bearer BearerOf(const NetworkRule& rule);
void SetConnectionKind(NetworkRule& rule, Carrier carrier, Bearer bearer);
// A limit in whole mebibytes as the spin control shows it; -1 without a limit.
std::int64_t LimitMegabytes(std::int64_t bytes);

// The list's columns: the connections the rule applies to, its backups, its restores.
wxString ConnectionText(const NetworkRule& rule);
wxString BackupsText(Backups backups);
wxString RestoresText(const NetworkRule& rule);

class NetworkRulesEditor {
public:
    explicit NetworkRulesEditor(wxString language = wxString());

    // The list as the store holds it now: shown, and the base of IsModified.
    void Reset(std::vector<NetworkRule> stored);
    // The store took `stored` (what was shown when it was sent): edits made since stay unsaved.
    void MarkStored(std::vector<NetworkRule> stored) { m_stored = std::move(stored); }
    void Revert() { m_rules = m_stored; }
    // Compares values, not history: edits undone by hand leave nothing unsaved.
    bool IsModified() const;

    const std::vector<NetworkRule>& Rules() const { return m_rules; }
    std::size_t Size() const { return m_rules.size(); }
    const NetworkRule& At(std::size_t row) const { return m_rules.at(row); }
    // The rule at `row` when the user may change it (a user rule), else null.
    NetworkRule* Editable(std::size_t row);
    wxString DisplayName(std::size_t row) const { return RuleDisplayName(At(row), m_language); }

    // A new rule with the defaults and the first free name "Rule n", placed after the server's
    // rules that come first; its row.
    std::size_t Add();
    // False when the rule is not the user's.
    bool Remove(std::size_t row);
    // A new name drops the names of every language; false when nothing changed.
    bool Rename(std::size_t row, const wxString& name);

private:
    wxString m_language;
    std::vector<NetworkRule> m_rules;
    std::vector<NetworkRule> m_stored;
};

}  // namespace brelloc::conf
