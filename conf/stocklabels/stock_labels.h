// The brand's texts for the stock button labels ("&OK", "&Cancel", "&Yes", "&No", "< &Back",
// "&Next >", "&Finish") where the program's labels go through `_()` and no translations are
// installed; any other text, and a stock label the brand has no text for, stays as it is.
//
// Making one installs it as the translation fallback (service/settings/translation.h) and keeps
// the one installed before, which its destruction puts back. Threads: made on the GUI thread
// before the first window and destroyed after the last; read by any thread that translates.
#pragma once

#include "service/settings/translation.h"

namespace brelloc::conf {

class StockLabelTranslation : public wxTranslationFallback {
public:
    StockLabelTranslation();
    ~StockLabelTranslation() override;
    StockLabelTranslation(const StockLabelTranslation&) = delete;
    StockLabelTranslation& operator=(const StockLabelTranslation&) = delete;

    // `singular` when n is 1, else `plural`: its brand text when it is a stock label.
    wxString Translate(const wxString& singular, const wxString& plural, int n) override;

private:
    wxTranslationFallback* m_previous;
};

}  // namespace brelloc::conf
