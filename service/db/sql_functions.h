// SQL functions and the collation that several stores register on their connections.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

// The 1-based character position of the last `C` in the text; 0 when none or NULL.
template <wxChar C>
class LastCharFunction : public wxSQLite3ScalarFunction {
public:
    void Execute(wxSQLite3FunctionContext& ctx) override {
        if (ctx.GetArgCount() < 1 || ctx.IsNull(0)) {
            ctx.SetResult(0);
            return;
        }
        size_t at = ctx.GetString(0).rfind(C);
        ctx.SetResult(at == wxString::npos ? 0 : static_cast<int>(at + 1));
    }
};

// "LOCALE": one deterministic case-insensitive order in every process, whatever its locale:
// letters folded by the toolkit's fixed case table, then compared by code point.
class LocaleCollation : public wxSQLite3Collation {
public:
    int Compare(const wxString& a, const wxString& b) override { return a.CmpNoCase(b); }
};
