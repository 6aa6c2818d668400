/*
 * Carries column widths between a list and its cache setting, and sets the sort mark in the
 * header. Saving joins the list's current widths into one text; loading parses that text and
 * touches the list only if it has one valid width per column. Without a cache section both do
 * nothing.
 */
#include "gui/columns/list_columns.h"

#include <wx/listctrl.h>
#include <wx/tokenzr.h>

#include "service/settings/cachesettings.h"

namespace brelloc::gui {

namespace {

constexpr long kMaxWidth = 10000;

}  // namespace

std::vector<int> ParseColumnWidths(const wxString& text, std::size_t columns) {
    std::vector<int> widths;
    // Empty parts are returned too, even a trailing one, so "10,20," is refused for two columns.
    wxStringTokenizer parts(text, ",", wxTOKEN_RET_EMPTY_ALL);
    while (parts.HasMoreTokens()) {
        const wxString part = parts.GetNextToken();
        long width = -1;
        // IsNumber() refuses the blanks ToLong() would skip, but lets a sign through, hence the
        // test for negatives.
        if (part.empty() || !part.IsNumber() || !part.ToLong(&width) || width < 0 ||
            width > kMaxWidth) {
            return {};
        }
        widths.push_back(static_cast<int>(width));
    }
    if (widths.size() != columns) {
        return {};
    }
    return widths;
}

wxString FormatColumnWidths(const std::vector<int>& widths) {
    wxString text;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += wxString::Format("%d", widths[i]);
    }
    return text;
}

void LoadColumnWidths(wxListCtrl* list, const wxString& name) {
    SettingsSection* cache = CacheSettings::Section();
    if (cache == nullptr) {
        return;
    }
    const std::vector<int> widths = ParseColumnWidths(
        cache->GetString(name, wxString(), true), static_cast<std::size_t>(list->GetColumnCount()));
    // A refused text gives no widths, so the loop does not run and the list keeps its own.
    for (std::size_t i = 0; i < widths.size(); ++i) {
        list->SetColumnWidth(static_cast<int>(i), widths[i]);
    }
}

void SaveColumnWidths(wxListCtrl* list, const wxString& name) {
    SettingsSection* cache = CacheSettings::Section();
    if (cache == nullptr) {
        return;
    }
    std::vector<int> widths;
    for (int i = 0; i < list->GetColumnCount(); ++i) {
        widths.push_back(list->GetColumnWidth(i));
    }
    cache->WriteString(cache->UserKey(), name, FormatColumnWidths(widths));
}

void ShowSortMark(wxListCtrl* list, int column, bool ascending) {
    if (column < 0 || column >= list->GetColumnCount()) {
        list->RemoveSortIndicator();
    } else {
        list->ShowSortIndicator(column, ascending);
    }
}

}  // namespace brelloc::gui
