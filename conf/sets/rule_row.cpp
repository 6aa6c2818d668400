/*
 * Builds one editable row of controls for a backup rule and turns the row back into a rule.
 * ShowRule translates a stored rule into list positions and texts, passes them to Set, then
 * records the rule and the texts as they ended up. Rule returns that record, or has ChangedRule
 * read the controls once something was touched. List positions double as Kind values and as
 * indexes into kNameOperators, so the order in which entries are appended matters. Dates live in
 * the two text fields: the pickers only write into them, and ChangedRule never asks a picker.
 */
#include "conf/sets/rule_row.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "conf/sets/set_input.h"

namespace brelloc::conf {

namespace {

// An invalid date becomes an empty text, which ParseRuleDate turns back into no date.
wxString RuleDateText(const wxDateTime& date) {
    return date.IsValid() ? date.FormatISODate() : wxString();
}

// Takes an ISO date such as 2024-05-01 with blanks around it allowed; an empty or otherwise
// malformed text gives nullopt.
std::optional<wxDateTime> ParseRuleDate(const wxString& text) {
    wxDateTime date;
    if (!date.ParseISODate(wxString(text).Strip(wxString::both)) || !date.IsValid()) {
        return std::nullopt;
    }
    return date;
}

}  // namespace

RuleRow::RuleRow(wxWindow* parent, bool first, bool readOnly)
    : wxPanel(parent, wxID_ANY), m_readOnly(readOnly) {
    m_join = new wxChoice(this, wxID_ANY);
    m_join->Append("and");
    m_join->Append("or");
    m_join->SetSelection(0);
    m_include = new wxChoice(this, wxID_ANY);
    m_include->Append("include");
    m_include->Append("leave out");
    m_include->SetSelection(0);
    m_kind = new wxChoice(this, wxID_ANY);
    // The entries stand in the order of Kind, since the selection is used as a Kind directly.
    // "attributes" is left out so that a user cannot choose it; Set appends it when a stored rule
    // needs it.
    for (const char* kind : {"files of type", "size", "modified", "created", "name", "folder"}) {
        m_kind->Append(kind);
    }
    m_kind->SetSelection(kExtension);
    m_operator = new wxChoice(this, wxID_ANY);
    m_value = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(170, -1));
    m_value2 = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(100, -1));
    // Stays hidden for good: it only stores the second date, which the user sees in m_date2.
    m_value2->Hide();
    m_date =
        new wxDatePickerCtrl(this, wxID_ANY, wxDefaultDateTime, wxDefaultPosition, wxDefaultSize,
                             wxDP_DROPDOWN | wxDP_SHOWCENTURY, wxDefaultValidator, "datectrl");
    m_date2 =
        new wxDatePickerCtrl(this, wxID_ANY, wxDefaultDateTime, wxDefaultPosition, wxDefaultSize,
                             wxDP_DROPDOWN | wxDP_SHOWCENTURY, wxDefaultValidator, "datectrl");
    m_recursion = new wxChoice(this, wxID_ANY);
    m_recursion->Append("this folder");
    m_recursion->Append("and folders below");
    m_recursion->SetSelection(1);
    m_remove = new wxButton(this, wxID_ANY, "Remove", wxDefaultPosition, wxDefaultSize,
                            wxBU_EXACTFIT, wxDefaultValidator, "removerule");

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_join, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 4);
    // As wide as the joining list plus its 4 pixel border, so the first row's other controls line
    // up with those of the rows below.
    m_joinGap = sizer->Add(m_join->GetBestSize().x + 4, 0);
    for (wxWindow* control :
         std::vector<wxWindow*>{m_include, m_kind, m_operator, m_value, m_value2, m_date, m_date2,
                                m_recursion, m_remove}) {
        sizer->Add(control, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 4);
    }
    SetSizer(sizer);
    ShowJoin(!first);
    FillOperators();

    m_kind->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        Touched();
        FillOperators();
    });
    // The operator decides whether the second date picker shows, hence the refill; the list itself
    // is unchanged then and keeps its selection.
    m_operator->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        Touched();
        FillOperators();
    });
    for (wxChoice* choice : {m_join, m_include, m_recursion}) {
        choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { Touched(); });
    }
    for (wxTextCtrl* text : {m_value, m_value2}) {
        text->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Touched(); });
    }
    // SetValue, unlike ChangeValue, sends a text event, and the handler bound above then marks the
    // row as touched.
    m_date->Bind(wxEVT_DATE_CHANGED,
                 [this](wxDateEvent& event) { m_value->SetValue(RuleDateText(event.GetDate())); });
    m_date2->Bind(wxEVT_DATE_CHANGED, [this](wxDateEvent& event) {
        m_value2->SetValue(RuleDateText(event.GetDate()));
    });
    if (m_readOnly) {
        for (wxWindow* control : GetChildren()) {
            control->Disable();
        }
    }
}

// The operator list of the kind chosen, keeping the operator chosen when the kind stays, and
// the controls the kind and operator need.
void RuleRow::ShowJoin(bool shown) {
    m_join->Show(shown);
    m_joinGap->Show(!shown);
    if (!shown) {
        // A hidden "or" would still be reported by JoinedByOr, so a row that becomes the first
        // goes back to "and".
        m_join->SetSelection(0);
    }
    Layout();
}

// Reads the kind from its list and adapts the other controls to it. It does not mark the row as
// touched; the event handlers and Set do that themselves.
void RuleRow::FillOperators() {
    const int kind = m_kind->GetSelection();
    const wxArrayString shown = m_operator->GetStrings();
    wxArrayString wanted;
    switch (kind) {
        case kExtension:
            wanted.Add("is one of");
            break;
        case kSize:
            wanted.Add("less than (KB)");
            wanted.Add("more than (KB)");
            break;
        case kModified:
        case kCreated:
            wanted.Add("before");
            wanted.Add("after");
            wanted.Add("between");
            break;
        case kAttributes:
            wanted.Add("as stored");
            break;
        default:
            for (const char* op :
                 {"is", "is not", "begins with", "does not begin with", "ends with",
                  "does not end with", "contains", "does not contain"}) {
                wanted.Add(op);
            }
    }
    const bool dates = kind == kModified || kind == kCreated;
    // Kinds with equal lists keep the chosen operator: "between" stays when modified becomes
    // created, as does "contains" from name to folder. A different list starts again at its first
    // entry, because an old position would mean something else there.
    if (shown != wanted) {
        m_operator->Set(wanted);
        m_operator->SetSelection(0);
    }
    if (dates) {
        ShowDates();
    }
    m_value->Show(!dates);
    m_date->Show(dates);
    // Position 2 is "between", the one date operator that needs a second date.
    m_date2->Show(dates && m_operator->GetSelection() == 2);
    m_recursion->Show(kind == kFolder);
    // ShowRule reaches this line after the constructor disabled the controls, so without the
    // m_readOnly test a read-only row would get an editable value.
    m_value->Enable(!m_readOnly && kind != kAttributes);
    InvalidateBestSize();
    if (GetSizer() != nullptr) {
        Layout();
        // The dialog grows to show a row that became wider.
        if (wxWindow* top = wxGetTopLevelParent(this);
            top != nullptr && top->GetSizer() != nullptr) {
            top->Layout();
            wxSize size = top->GetSize();
            // IncTo takes the larger width and the larger height, so a row that became narrower
            // never shrinks the window.
            size.IncTo(top->GetBestSize());
            if (size != top->GetSize()) {
                top->SetSize(size);
            }
        }
    }
}

bool RuleRow::JoinedByOr() const {
    return m_join->GetSelection() == 1;
}

wxString RuleRow::OperatorText() const {
    return m_operator->GetStringSelection();
}

wxString RuleRow::ValueText() const {
    return m_value->GetValue();
}

// The position `op` must exist in the operator list of `kind`. The row counts as touched
// afterwards, even when the values equal those already shown.
void RuleRow::Set(bool joinedByOr, bool include, Kind kind, int op, const wxString& value,
                  const wxString& value2, bool recursive) {
    m_join->SetSelection(joinedByOr ? 1 : 0);
    m_include->SetSelection(include ? 0 : 1);
    // The list starts with six entries, 0 to 5, so a count of 6 means "attributes" is not there
    // yet and will land at position 6, its Kind value. Later calls find seven entries and add
    // nothing.
    if (kind == kAttributes && m_kind->GetCount() == kAttributes) {
        m_kind->Append("attributes");
    }
    m_kind->SetSelection(kind);
    FillOperators();
    m_operator->SetSelection(op);
    // The first call fills the list so that `op` can be selected; this second one shows or hides
    // the second picker for the operator now chosen.
    FillOperators();
    m_value->ChangeValue(value);
    m_value2->ChangeValue(value2);
    m_recursion->SetSelection(recursive ? 1 : 0);
    // FillOperators ran while the fields still held their former texts, so the pickers have to be
    // set again from the new ones.
    if (kind == kModified || kind == kCreated) {
        ShowDates();
    }
    Touched();
}

// Neither the picker's SetValue nor ChangeValue sends an event, so showing dates does not mark the
// row as touched.
void RuleRow::ShowDates() {
    for (auto [text, picker] : {std::pair{m_value, m_date}, std::pair{m_value2, m_date2}}) {
        const std::optional<wxDateTime> date = ParseRuleDate(text->GetValue());
        const wxDateTime shown = date ? *date : wxDateTime::Today();
        picker->SetValue(shown);
        text->ChangeValue(RuleDateText(shown));
    }
}

void RuleRow::ShowRule(const BackupSetRule& rule, bool joinedByOr) {
    Kind kind = kExtension;
    int op = 0;
    wxString value, value2;
    const wxString joined = JoinRuleWords(rule.texts);
    switch (rule.kind) {
        case BackupSetRule::kSize:
            kind = kSize;
            op = rule.op == BackupSetRule::kGreater ? 1 : 0;
            // Whole kilobytes, rounded up; the bytes stay as stored unless the text changes.
            if (rule.value >= 0) {
                // 3000 bytes give 2 whole kilobytes and a remainder of 952, shown as 3; 2048 bytes
                // show as 2. A negative size leaves the text empty.
                value << (rule.value / 1024 + (rule.value % 1024 != 0 ? 1 : 0));
            }
            break;
        case BackupSetRule::kModified:
        case BackupSetRule::kCreated:
            kind = rule.kind == BackupSetRule::kModified ? kModified : kCreated;
            op = rule.op == BackupSetRule::kAfter ? 1 : rule.op == BackupSetRule::kBetween ? 2 : 0;
            value = RuleDateText(rule.firstDate);
            value2 = RuleDateText(rule.secondDate);
            break;
        case BackupSetRule::kFilename:
        case BackupSetRule::kDirectory: {
            kind = rule.kind == BackupSetRule::kFilename ? kName : kFolder;
            // The recursion flag shares the number with the operator and must be masked off before
            // the lookup, or a recursive folder rule would match no entry. "contains" with the
            // flag set is found at position 6.
            const auto bare = static_cast<std::int32_t>(rule.op & ~BackupSetRule::kRecursiveBit);
            for (int i = 0; i < static_cast<int>(std::size(kNameOperators)); ++i) {
                op = kNameOperators[i] == bare ? i : op;
            }
            value = joined;
            break;
        }
        case BackupSetRule::kAttributes:
            kind = kAttributes;
            value = wxString::Format("%lld", static_cast<long long>(rule.value));
            break;
        default:
            value = joined;
    }
    Set(joinedByOr, rule.include, kind, op, value, value2,
        (rule.op & BackupSetRule::kRecursiveBit) != 0);
    // This has to follow Set, which marks the row as touched. The texts are read back from the
    // controls because ShowDates may have replaced a missing date with today's.
    m_original = rule;
    m_shownValue = m_value->GetValue();
    m_shownValue2 = m_value2->GetValue();
    m_touched = false;
    if (kind == kAttributes) {
        // Kept as stored: only its joining word may change.
        for (wxWindow* control : {static_cast<wxWindow*>(m_include), static_cast<wxWindow*>(m_kind),
                                  static_cast<wxWindow*>(m_operator)}) {
            control->Disable();
        }
    }
}

// The caller's group replaces the stored one even in an untouched rule. `error` is written only
// when nullopt is returned.
std::optional<BackupSetRule> RuleRow::Rule(std::int32_t group, wxString& error) const {
    if (Untouched()) {
        BackupSetRule rule = *m_original;
        rule.group = group;
        return rule;
    }
    std::optional<BackupSetRule> rule = ChangedRule(group, error);
    // Dates a rule of another type carries stay as they were (none stays none).
    if (rule && m_original && rule->kind != BackupSetRule::kModified &&
        rule->kind != BackupSetRule::kCreated) {
        rule->firstDate = m_original->firstDate;
        rule->secondDate = m_original->secondDate;
    }
    return rule;
}

// Builds the rule from the controls, taking a value from m_original where its text still reads as
// it was shown.
std::optional<BackupSetRule> RuleRow::ChangedRule(std::int32_t group, wxString& error) const {
    const int kind = m_kind->GetSelection();
    // The original's value stands for a text left as shown.
    const bool sameKind = m_original && m_original->kind == kind;
    // Compares texts, so a value typed over and then restored counts as kept. If only "include"
    // changes on a rule of 3000 bytes shown as 3, the size stays 3000. After a change of kind the
    // same text is parsed anew.
    const bool valueKept = sameKind && m_value->GetValue() == m_shownValue;
    const bool value2Kept = sameKind && m_value2->GetValue() == m_shownValue2;
    const bool include = m_include->GetSelection() == 0;
    const int op = m_operator->GetSelection();
    const wxString value = m_value->GetValue();
    switch (kind) {
        case kExtension: {
            std::vector<wxString> words;
            if (valueKept) {
                words = m_original->texts;
            } else {
                for (const wxString& word : SplitRuleWords(value, kExtensionSeparators)) {
                    words.push_back(ExtensionWord(word));
                }
            }
            if (words.empty()) {
                error = "Type the file types, such as \"doc txt\".";
                return std::nullopt;
            }
            return BackupSetRule::Extension(std::move(words), group, include);
        }
        case kSize: {
            const std::optional<std::int64_t> bytes =
                valueKept ? std::optional<std::int64_t>(m_original->value) : ParseKilobytes(value);
            if (!bytes) {
                error = "Type the size as a whole number of kilobytes.";
                return std::nullopt;
            }
            return BackupSetRule::Size(op == 1 ? BackupSetRule::kGreater : BackupSetRule::kLess,
                                       group, include, *bytes);
        }
        case kModified:
        case kCreated: {
            const std::int32_t ruleKind =
                kind == kModified ? BackupSetRule::kModified : BackupSetRule::kCreated;
            // A stored rule without a valid date was shown with today's, so its text can match
            // although there is no date to keep; the text is parsed then.
            std::optional<wxDateTime> first = valueKept && m_original->firstDate.IsValid()
                                                  ? m_original->firstDate
                                                  : ParseRuleDate(value);
            if (!first) {
                error = "Pick a date.";
                return std::nullopt;
            }
            if (op != 2) {
                return BackupSetRule::Date(ruleKind,
                                           op == 1 ? BackupSetRule::kAfter : BackupSetRule::kBefore,
                                           group, include, *first);
            }
            std::optional<wxDateTime> second = value2Kept && m_original->secondDate.IsValid()
                                                   ? m_original->secondDate
                                                   : ParseRuleDate(m_value2->GetValue());
            if (!second) {
                error = "Pick the second date.";
                return std::nullopt;
            }
            // The dates may be picked in either order: 2024-05-10 and 2024-05-01 are stored as
            // 05-01 to 05-10.
            if (second->IsEarlierThan(*first)) {
                std::swap(*first, *second);
            }
            return BackupSetRule::DateBetween(ruleKind, *first, *second, group, include);
        }
        case kAttributes: {
            if (!m_original) {
                error = "An attribute rule cannot be made here.";
                return std::nullopt;
            }
            // Reached when the joining word was changed; all but the group is copied from the
            // stored rule.
            BackupSetRule rule = *m_original;
            rule.group = group;
            return rule;
        }
        default: {
            std::vector<wxString> words =
                valueKept ? m_original->texts : SplitRuleWords(value, kNameSeparators);
            // The position is checked before it indexes kNameOperators, since a list with nothing
            // selected reports a negative one.
            if (words.empty() || op < 0 || op >= static_cast<int>(std::size(kNameOperators))) {
                error = "Type the names to look for.";
                return std::nullopt;
            }
            const bool folder = kind == kFolder;
            std::uint32_t ruleOp = static_cast<std::uint32_t>(kNameOperators[op]);
            // Only a folder rule gets the flag; the recursion list keeps its selection while
            // hidden, so a name rule must not read it.
            if (folder && m_recursion->GetSelection() == 1) {
                ruleOp |= BackupSetRule::kRecursiveBit;
            }
            return BackupSetRule::Name(
                folder ? BackupSetRule::kDirectory : BackupSetRule::kFilename, ruleOp, group,
                include, std::move(words));
        }
    }
}

}  // namespace brelloc::conf
