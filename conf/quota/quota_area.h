// The quota area of the main window, below the tabs: a caption and the figures' labels above a
// gauge of the account's storage (what is used already, then the selection, on the quota's
// scale or, zoomed, on a smaller one), and a row of the figures (used, selected, remaining) with
// the state's mark. It only draws what ComputeQuotaFigures gives it.
//
// Threads: GUI thread only, like every window.
#pragma once

#include <wx/panel.h>

#include "conf/quota/quota_display.h"

class wxStaticBitmap;
class wxStaticText;

namespace brelloc::conf {

class SegmentedGauge;

class QuotaArea : public wxPanel {
public:
    // `usedKnown`: the used space gets its own segment and its figure in the row.
    QuotaArea(wxWindow* parent, bool usedKnown);

    void ShowFigures(const QuotaFigures& figures);
    const QuotaFigures& Shown() const { return m_figures; }
    SegmentedGauge& Gauge() { return *m_gauge; }
    // The labels above the gauge, as placed last (caption, sum, scale, quota).
    GaugeLabels Labels() const { return m_labels; }

private:
    void PlaceLabels();

    bool m_usedKnown;
    QuotaFigures m_figures;
    GaugeLabels m_labels;
    wxPanel* m_labelStrip;
    wxStaticText* m_caption;
    wxStaticText* m_sum;
    wxStaticText* m_scale;
    wxStaticText* m_quota;
    SegmentedGauge* m_gauge;
    wxStaticText* m_usedValue = nullptr;
    wxStaticBitmap* m_selectedMark;  // in the selection's colour on the gauge
    wxStaticText* m_selectedValue;
    wxStaticBitmap* m_state;
    wxStaticText* m_remainingCaption;
    wxStaticText* m_remainingValue;
};

}  // namespace brelloc::conf
