// What the programs' report lists share: the column widths kept between runs, in the user's
// layer of the "cache" settings as decimal widths in column order joined by ","; and the sort
// order a click on a column header makes, the clicked key first with the earlier keys after it
// as tie-breakers.
//
// The widths' text is outside input: one that does not give a plain number for every column
// leaves the list as it is. GUI thread for the list functions; the others any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <wx/string.h>

class wxListCtrl;

namespace brelloc::gui {

// The widths `text` gives for a list of `columns` columns; empty when it does not give exactly
// that many whole numbers from 0 to 10000.
std::vector<int> ParseColumnWidths(const wxString& text, std::size_t columns);
wxString FormatColumnWidths(const std::vector<int>& widths);

// The list's widths from the "cache" setting `name`, when it fits the list.
void LoadColumnWidths(wxListCtrl* list, const wxString& name);
// The list's widths into the user's layer of the "cache" setting `name`.
void SaveColumnWidths(wxListCtrl* list, const wxString& name);

// A header click on `key`: descending when the key was in the order ascending, else ascending;
// it moves to the front. Returns the new direction.
template <class Key>
bool SortByClick(std::vector<std::pair<Key, bool>>& order, const Key& key) {
    const auto at = std::find_if(order.begin(), order.end(),
                                 [&](const std::pair<Key, bool>& k) { return k.first == key; });
    const bool ascending = !(at != order.end() && at->second);
    if (at != order.end()) {
        order.erase(at);
    }
    order.insert(order.begin(), {key, ascending});
    return ascending;
}

// The header's sort mark on `column` in its direction, none on the others; a column < 0 marks
// none.
void ShowSortMark(wxListCtrl* list, int column, bool ascending);

}  // namespace brelloc::gui
