#include "conf/sets/rule_row.h"

#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "conf/sets/set_input.h"

namespace brelloc::conf {

namespace {

const std::int32_t kTextOperators[] = {BackupSetRule::kEquals, BackupSetRule::kBeginsWith,
                                       BackupSetRule::kEndsWith, BackupSetRule::kContains};

}  // namespace

RuleRow::RuleRow(wxWindow* parent, bool first) : wxPanel(parent, wxID_ANY) {
    m_join = new wxChoice(this, wxID_ANY);
    m_join->Append("and");
    m_join->Append("or");
    m_join->SetSelection(0);
    m_join->Show(!first);
    m_include = new wxChoice(this, wxID_ANY);
    m_include->Append("include");
    m_include->Append("leave out");
    m_include->SetSelection(0);
    m_kind = new wxChoice(this, wxID_ANY);
    for (const char* kind : {"files of type", "size", "modified", "created", "name", "folder"}) {
        m_kind->Append(kind);
    }
    m_kind->SetSelection(kExtension);
    m_operator = new wxChoice(this, wxID_ANY);
    m_value = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(170, -1));
    FillOperators();
    m_kind->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { FillOperators(); });

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_join, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 4);
    if (first) {
        sizer->AddSpacer(m_join->GetBestSize().x + 4);
    }
    for (wxWindow* control : std::vector<wxWindow*>{m_include, m_kind, m_operator, m_value}) {
        sizer->Add(control, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 4);
    }
    SetSizer(sizer);
}

void RuleRow::FillOperators() {
    m_operator->Clear();
    switch (m_kind->GetSelection()) {
        case kExtension:
            m_operator->Append("is one of");
            break;
        case kSize:
            m_operator->Append("less than (KB)");
            m_operator->Append("more than (KB)");
            break;
        case kModified:
        case kCreated:
            m_operator->Append("before (yyyy-mm-dd)");
            m_operator->Append("after (yyyy-mm-dd)");
            break;
        default:
            for (const char* op : {"is", "begins with", "ends with", "contains"}) {
                m_operator->Append(op);
            }
    }
    m_operator->SetSelection(0);
    InvalidateBestSize();
    if (GetSizer() != nullptr) {
        Layout();
    }
}

bool RuleRow::JoinedByOr() const {
    return m_join->GetSelection() == 1;
}

void RuleRow::Set(bool joinedByOr, bool include, Kind kind, int op, const wxString& value) {
    m_join->SetSelection(joinedByOr ? 1 : 0);
    m_include->SetSelection(include ? 0 : 1);
    m_kind->SetSelection(kind);
    FillOperators();
    m_operator->SetSelection(op);
    m_value->ChangeValue(value);
}

void RuleRow::ShowRule(const BackupSetRule& rule, bool joinedByOr) {
    Kind kind = kExtension;
    int op = 0;
    wxString value;
    wxString joined;
    for (const wxString& text : rule.texts) {
        joined += (joined.empty() ? "" : ", ") + text;
    }
    switch (rule.kind) {
        case BackupSetRule::kSize:
            kind = kSize;
            op = rule.op == BackupSetRule::kGreater ? 1 : 0;
            value << rule.value / 1024;
            break;
        case BackupSetRule::kModified:
        case BackupSetRule::kCreated:
            kind = rule.kind == BackupSetRule::kModified ? kModified : kCreated;
            op = rule.op == BackupSetRule::kAfter ? 1 : 0;
            value = rule.firstDate.IsValid() ? rule.firstDate.FormatISODate() : wxString();
            break;
        case BackupSetRule::kFilename:
        case BackupSetRule::kDirectory: {
            kind = rule.kind == BackupSetRule::kFilename ? kName : kFolder;
            const auto bare = static_cast<std::int32_t>(rule.op & ~BackupSetRule::kRecursiveBit);
            for (int i = 0; i < 4; ++i) {
                op = kTextOperators[i] == bare ? i : op;
            }
            value = joined;
            break;
        }
        default:
            value = joined;
    }
    Set(joinedByOr, rule.include, kind, op, value);
}

std::optional<BackupSetRule> RuleRow::Rule(std::int32_t group, wxString& error) const {
    const bool include = m_include->GetSelection() == 0;
    const int op = m_operator->GetSelection();
    const wxString value = m_value->GetValue();
    switch (m_kind->GetSelection()) {
        case kExtension: {
            std::vector<wxString> words = SplitRuleWords(value);
            for (wxString& word : words) {
                if (word.StartsWith(".")) {
                    word.erase(0, 1);
                }
                word.MakeLower();
            }
            if (words.empty()) {
                error = "Type the file types, such as \"doc, txt\".";
                return std::nullopt;
            }
            return BackupSetRule::Extension(std::move(words), group, include);
        }
        case kSize: {
            const std::optional<std::int64_t> bytes = ParseKilobytes(value);
            if (!bytes) {
                error = "Type the size as a whole number of kilobytes.";
                return std::nullopt;
            }
            return BackupSetRule::Size(op == 1 ? BackupSetRule::kGreater : BackupSetRule::kLess,
                                       group, include, *bytes);
        }
        case kModified:
        case kCreated: {
            wxDateTime date;
            if (!date.ParseISODate(value.Strip(wxString::both)) || !date.IsValid()) {
                error = "Type the date as yyyy-mm-dd.";
                return std::nullopt;
            }
            return BackupSetRule::Date(
                m_kind->GetSelection() == kModified ? BackupSetRule::kModified
                                                    : BackupSetRule::kCreated,
                op == 1 ? BackupSetRule::kAfter : BackupSetRule::kBefore, group, include, date);
        }
        default: {
            std::vector<wxString> words = SplitRuleWords(value);
            if (words.empty() || op < 0 || op > 3) {
                error = "Type the names to look for.";
                return std::nullopt;
            }
            const bool folder = m_kind->GetSelection() == kFolder;
            std::uint32_t ruleOp = static_cast<std::uint32_t>(kTextOperators[op]);
            if (folder) {
                ruleOp |= BackupSetRule::kRecursiveBit;
            }
            return BackupSetRule::Name(
                folder ? BackupSetRule::kDirectory : BackupSetRule::kFilename, ruleOp, group,
                include, std::move(words));
        }
    }
}

}  // namespace brelloc::conf
