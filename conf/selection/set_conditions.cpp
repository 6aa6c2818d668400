/*
 * Turns a backup set into one SQL condition on the scan cache's files: text with ? placeholders,
 * plus the values to bind to them. SetCondition joins the folder test with RulesCondition, which
 * asks RuleCondition for each rule and combines the answers by group. RuleCondition chooses a
 * builder by the rule's kind and applies the include flag last, so the builders ignore that flag.
 * Placeholders are matched by position, so values must be appended in the order their placeholders
 * appear in the text.
 */
#include "conf/selection/set_conditions.h"

#include "platform/findfile.h"
#include "service/db/database.h"

namespace brelloc::conf {

namespace {

// The parentheses keep an OR inside one side from being regrouped by an outer AND. The values of a
// go first because its placeholders do.
SqlCondition Joined(const SqlCondition& a, const char* op, const SqlCondition& b) {
    SqlCondition joined{"(" + a.text + ") " + op + " (" + b.text + ")", a.values};
    joined.values.insert(joined.values.end(), b.values.begin(), b.values.end());
    return joined;
}

SqlCondition Never() {
    return SqlCondition{"0", {}};
}

// A rule's wildcard text ("*" any run, "?" one character) as a GLOB pattern.
wxString WildcardGlob(const wxString& text) {
    wxString glob;
    for (wxUniChar c : text) {
        if (c == '*' || c == '?') {
            glob += c;
        } else {
            // Escaped one whole character at a time, so that a character such as [ stands for
            // itself in GLOB while the two wildcards keep their meaning.
            glob += wxString::FromUTF8(EscapeGlob(wxString(c).utf8_string()));
        }
    }
    return glob;
}

// The rule's texts as one alternative of literals, each placed as `op` places a text within a
// name: whole, at its start, at its end, anywhere. `any` is what "any character" means there.
wxString TextAlternative(std::int32_t op, const std::vector<wxString>& texts, const wxString& any) {
    wxString alternative;
    for (const wxString& text : texts) {
        if (!alternative.empty()) {
            alternative += "|";
        }
        alternative += EscapeRegex(text);
    }
    // The group confines the |: texts a and b under kBeginsWith give (?:a|b).*, where a|b.* would
    // tie the .* to b alone. No anchors are added, so kEquals relies on REGEXP matching the entire
    // text. Negated operators get the pattern of their positive form, and the callers do the
    // negating.
    alternative = "(?:" + alternative + ")";
    switch (op) {
        case BackupSetRule::kBeginsWith:
        case BackupSetRule::kNotBeginsWith:
            return alternative + any;
        case BackupSetRule::kEndsWith:
        case BackupSetRule::kNotEndsWith:
            return any + alternative;
        case BackupSetRule::kContains:
        case BackupSetRule::kNotContains:
            return any + alternative + any;
        default:
            return alternative;
    }
}

bool IsNegated(std::int32_t op) {
    return op == BackupSetRule::kNotEquals || op == BackupSetRule::kNotBeginsWith ||
           op == BackupSetRule::kNotEndsWith || op == BackupSetRule::kNotContains;
}

// Checked before TextAlternative is called, since its default branch would treat an unknown
// operator as equality.
bool IsTextOperator(std::int32_t op) {
    return op == BackupSetRule::kEquals || IsNegated(op) || op == BackupSetRule::kBeginsWith ||
           op == BackupSetRule::kEndsWith || op == BackupSetRule::kContains;
}

std::int64_t FileTimeOfMs(std::int64_t ms) {
    return ms * 10000 + static_cast<std::int64_t>(platform::kFileTimeOf1970);
}

SqlCondition DateCondition(const BackupSetRule& rule) {
    const char* column = rule.kind == BackupSetRule::kModified ? "mtime" : "ctime";
    if (!rule.firstDate.IsValid()) {
        return Never();
    }
    // The service compares whole milliseconds since 1970: a file time t is before M when
    // t < M·10⁴, after M when t ≥ (M+1)·10⁴.
    const std::int64_t first = rule.firstDate.GetValue().GetValue();
    // A stored time of 0 counts as unknown; without this test it would pass kBefore as a very
    // early time.
    const wxString known = wxString(column) + "<>0 AND ";
    switch (rule.op) {
        case BackupSetRule::kBefore:
            return {known + column + " < ?", {FileTimeOfMs(first)}};
        case BackupSetRule::kAfter:
            return {known + column + " >= ?", {FileTimeOfMs(first + 1)}};
        case BackupSetRule::kBetween: {
            if (!rule.secondDate.IsValid()) {
                return Never();
            }
            const std::int64_t second = rule.secondDate.GetValue().GetValue();
            // Both end milliseconds are included: 5 to 7 gives file times from 50000 up to but not
            // including 80000, each plus the 1970 offset.
            return {known + column + " >= ? AND " + column + " < ?",
                    {FileTimeOfMs(first), FileTimeOfMs(second + 1)}};
        }
        default:
            return Never();
    }
}

SqlCondition NameCondition(const BackupSetRule& rule) {
    const auto op = static_cast<std::int32_t>(rule.op);
    if (!IsTextOperator(op)) {
        return Never();
    }
    if (rule.texts.empty()) {
        // With no texts nothing can be equal or contained, so the positive operators match no file
        // and the negated ones match every file.
        return {IsNegated(op) ? "1" : "0", {}};
    }
    // (?s) lets the dot match a line break too, which a file name may contain.
    const wxString pattern = "(?s)" + TextAlternative(op, rule.texts, ".*");
    return {wxString(IsNegated(op) ? "NOT " : "") + "filename REGEXP ?", {pattern}};
}

// Folder components of the file's folder path ("/a/b/" holds a and b), innermost first, the
// recursive form asking of every one.
SqlCondition DirectoryCondition(const BackupSetRule& rule) {
    const bool recursive = (rule.op & BackupSetRule::kRecursiveBit) != 0;
    const auto op = static_cast<std::int32_t>(rule.op & ~BackupSetRule::kRecursiveBit);
    if (!IsTextOperator(op)) {
        return Never();
    }
    // (?!) can never match, so without texts the positive form finds no folder, while the negated
    // form accepts any component. [^/]* keeps a match within one component.
    const wxString component =
        rule.texts.empty() ? wxString("(?!)") : TextAlternative(op, rule.texts, "[^/]*");
    // A component that matches is the positive form; one that does not, the negated form.
    const wxString one = IsNegated(op) ? "(?!" + component + "/)[^/]*/" : component + "/";
    // Without the trailing .* the tested component must be the last one. For /a/b/, "equals a"
    // fails in the plain form and holds in the recursive one; "not equals a" holds recursively as
    // soon as one component differs, here b.
    const wxString pattern = recursive ? "(?s).*/" + one + ".*" : "(?s).*/" + one;
    return {"parentId IN (SELECT id FROM paths WHERE path REGEXP ?)", {pattern}};
}

}  // namespace

SqlCondition AndConditions(const SqlCondition& a, const SqlCondition& b) {
    return Joined(a, "AND", b);
}

SqlCondition OrConditions(const SqlCondition& a, const SqlCondition& b) {
    return Joined(a, "OR", b);
}

SqlCondition RuleCondition(const BackupSetRule& rule) {
    SqlCondition condition;
    switch (rule.kind) {
        case BackupSetRule::kExtension: {
            if (rule.texts.empty()) {
                condition = {"extension=''", {}};
                break;
            }
            // The first test is needed because a pattern such as * would also match an empty
            // extension. The parentheses hold the OR list together, as AND binds tighter.
            condition.text = "extension<>'' AND (";
            for (std::size_t i = 0; i < rule.texts.size(); ++i) {
                condition.text += i == 0 ? "extension GLOB ?" : " OR extension GLOB ?";
                condition.values.emplace_back(WildcardGlob(rule.texts[i]));
            }
            condition.text += ")";
            break;
        }
        case BackupSetRule::kSize:
            if (rule.op == BackupSetRule::kLess) {
                condition = {"fileSize < ?", {rule.value}};
            } else if (rule.op == BackupSetRule::kGreater) {
                condition = {"fileSize > ?", {rule.value}};
            } else {
                condition = Never();
            }
            break;
        case BackupSetRule::kModified:
        case BackupSetRule::kCreated:
            condition = DateCondition(rule);
            break;
        case BackupSetRule::kFilename:
            condition = NameCondition(rule);
            break;
        case BackupSetRule::kDirectory:
            condition = DirectoryCondition(rule);
            break;
        case BackupSetRule::kAttributes:
            // One shared bit is enough for kHas: attributes 2 against a value of 6 give 2, which
            // is not 0. kNotHas needs all the bits of the value to be clear.
            if (rule.op == BackupSetRule::kHas) {
                condition = {"(fileAttributes & ?) <> 0", {rule.value}};
            } else if (rule.op == BackupSetRule::kNotHas) {
                condition = {"(fileAttributes & ?) = 0", {rule.value}};
            } else {
                condition = Never();
            }
            break;
        default:
            condition = Never();
    }
    if (!rule.include) {
        // Negates the finished condition as a whole, so an excluding rule built on Never() becomes
        // NOT (0) and holds for every file.
        condition.text = "NOT (" + condition.text + ")";
    }
    return condition;
}

SqlCondition RulesCondition(const std::vector<BackupSetRule>& rules) {
    if (rules.empty()) {
        return {"1", {}};
    }
    std::optional<SqlCondition> any;
    std::optional<SqlCondition> group;
    std::int32_t current = rules.front().group;
    for (const BackupSetRule& rule : rules) {
        // A group is a run of neighbouring rules with the same number: groups 1, 1, 2 give (r1 AND
        // r2) OR r3. Rules of one group must therefore stand together, as 1, 2, 1 would make three
        // alternatives.
        if (rule.group != current && group) {
            any = any ? OrConditions(*any, *group) : *group;
            group.reset();
            current = rule.group;
        }
        const SqlCondition one = RuleCondition(rule);
        group = group ? AndConditions(*group, one) : one;
    }
    // The loop closes a group only when the next one starts, so the last is still open here; it is
    // set because the list is not empty.
    any = any ? OrConditions(*any, *group) : *group;
    return *any;
}

SqlCondition SetCondition(const BackupSet& set) {
    // The guid is bound first, ahead of the rules' values, because INSET holds the first
    // placeholder.
    return AndConditions({"fileType=0 AND INSET(?, parentId, filename)", {set.guid}},
                         RulesCondition(set.rules));
}

}  // namespace brelloc::conf
