/*
 * Replaces the toolkit's standard button labels with texts from the branding. An object installs
 * itself as the translation fallback for its lifetime and then puts the earlier one back, so
 * nested objects must go in reverse order.
 */
#include "conf/stocklabels/stock_labels.h"

#include <cstdint>
#include <string_view>

#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

struct StockLabel {
    std::string_view label;
    std::uint32_t text;
};

constexpr StockLabel kStockLabels[] = {
    {"&OK", 1325},      {"&Cancel", 1326},  {"&Yes", 1123},     {"&No", 1124},
    {"< &Back", 20098}, {"&Next >", 20099}, {"&Finish", 20100},
};

}  // namespace

StockLabelTranslation::StockLabelTranslation() : m_previous(wxSetTranslationFallback(this)) {}

StockLabelTranslation::~StockLabelTranslation() {
    wxSetTranslationFallback(m_previous);
}

wxString StockLabelTranslation::Translate(const wxString& singular, const wxString& plural, int n) {
    // Only a count of exactly 1 picks the singular; 0 takes the plural.
    const wxString& text = n == 1 ? singular : plural;
    const std::string utf8 = text.utf8_string();
    for (const StockLabel& stock : kStockLabels) {
        // The whole label must match, ampersand included: "OK" without it passes through
        // unchanged.
        if (stock.label == utf8) {
            // A brand without the text keeps the label rather than a blank button.
            const wxString branded = Branding::GetText(stock.text);
            return branded.empty() ? text : branded;
        }
    }
    return text;
}

}  // namespace brelloc::conf
