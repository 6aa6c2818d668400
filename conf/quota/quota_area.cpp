/*
 * Draws an account's storage figures as a gauge with labels above it and a row of values below.
 * The constructor builds the windows once, and ShowFigures then copies a QuotaFigures in, updates
 * texts, colours and segment values, and ends by placing the labels. PlaceLabels takes its
 * positions from the gauge's current geometry, so it also runs when the gauge reports a change and
 * after a resize. The held figures serve as the previous state, against which the next call
 * decides whether colours and marks need renewing.
 */
#include "conf/quota/quota_area.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "conf/controls/segmented_gauge.h"
#include "gui/widgets/skinfonts.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

constexpr int kMarkSize = 12;
const wxColour kUsedColour(120, 120, 120);

wxString Text(std::uint32_t id, const char* fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? wxString(fallback) : text;
}

// OverQuota leaves the switch for the dark red at the end, which is also the answer for a value
// outside the enumeration.
wxColour SelectionColour(GaugeStyle style) {
    switch (style) {
        case GaugeStyle::Normal:
            return wxColour(31, 95, 168);
        case GaugeStyle::Warning:
            return wxColour(222, 137, 22);
        case GaugeStyle::Full:
            return wxColour(196, 43, 43);
        case GaugeStyle::OverQuota:
            break;
    }
    return wxColour(140, 16, 16);
}

wxColour StateColour(int image) {
    switch (image) {
        case 3081:
            return wxColour(46, 160, 67);
        case 3082:
            return wxColour(222, 137, 22);
        case 3083:
            return wxColour(196, 43, 43);
        default:
            return wxColour(140, 16, 16);  // 3078, over quota
    }
}

// The brand ships no pictures for these marks: a disc or a swatch in the role's colour, painted
// into a bitmap of our own.
wxBitmap Mark(const wxColour& colour, bool disc) {
    wxBitmap bitmap(kMarkSize, kMarkSize);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetBrush(wxBrush(colour));
    dc.SetPen(wxPen(colour.ChangeLightness(70)));
    if (disc) {
        dc.DrawEllipse(0, 0, kMarkSize, kMarkSize);
    } else {
        dc.DrawRectangle(1, 1, kMarkSize - 2, kMarkSize - 2);
    }
    // The bitmap has to be released from the DC before it is returned, because a bitmap still
    // selected into a DC must not be used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

wxStaticText* Caption(wxWindow* parent, std::uint32_t id, const char* fallback) {
    auto* caption = new wxStaticText(parent, wxID_ANY, Text(id, fallback));
    caption->SetFont(GetSkinFont(4));
    return caption;
}

wxStaticText* Value(wxWindow* parent) {
    auto* value = new wxStaticText(parent, wxID_ANY, wxEmptyString);
    value->SetFont(GetSkinFont(3));
    return value;
}

}  // namespace

QuotaArea::QuotaArea(wxWindow* parent, bool usedKnown)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "quotaarea"),
      m_usedKnown(usedKnown) {
    // Comes before the first Caption or Value, since both ask for a skin font.
    InitSkinFonts();
    SetBackgroundColour(*wxWHITE);
    // The four labels in this strip belong to no sizer: PlaceLabels moves them by hand. The strip
    // therefore gets its height explicitly below, from the caption's best height plus one pixel.
    m_labelStrip = new wxPanel(this, wxID_ANY);
    m_caption = Caption(m_labelStrip, 22009, "Online storage");
    m_sum = Value(m_labelStrip);
    m_scale = Value(m_labelStrip);
    m_quota = Value(m_labelStrip);
    m_labelStrip->SetMinSize(wxSize(-1, m_caption->GetBestSize().y + 1));

    m_gauge = new SegmentedGauge(this, 400, 107);
    // The shares in QuotaFigures are thousandths of the scale, so this range and the factor 1000
    // in ComputeQuotaFigures must change together.
    m_gauge->SetRange(1000);
    // The order of adding fixes the segment indexes: with a known used space it is 0 and the
    // selection 1, otherwise the selection is 0. ShowFigures relies on the same numbering.
    if (m_usedKnown) {
        m_gauge->AddSegment(kUsedColour);
    }
    m_gauge->AddSegment(SelectionColour(GaugeStyle::Normal));
    m_gauge->Bind(wxEVT_SEGMENTED_GAUGE_CHANGED, [this](wxCommandEvent& event) {
        PlaceLabels();
        event.Skip();
    });

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    const auto addFigure = [&](wxStaticBitmap* mark, wxStaticText* caption, wxStaticText* value) {
        row->Add(mark, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
        row->Add(caption, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
        row->Add(value, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 18);
    };
    if (m_usedKnown) {
        m_usedValue = Value(this);
        addFigure(new wxStaticBitmap(this, wxID_ANY, Mark(kUsedColour, false)),
                  Caption(this, 22012, "Already stored:"), m_usedValue);
    }
    m_selectedValue = Value(this);
    m_selectedMark =
        new wxStaticBitmap(this, wxID_ANY, Mark(SelectionColour(GaugeStyle::Normal), false));
    addFigure(m_selectedMark, Caption(this, 22011, "Selected:"), m_selectedValue);
    // ShowFigures repaints this mark and the selection's colour only on a difference from the
    // figures held, so what is drawn here has to match a default QuotaFigures.
    m_state = new wxStaticBitmap(this, wxID_ANY, Mark(StateColour(3081), true));
    m_remainingCaption = Caption(this, 22013, "Remaining:");
    m_remainingValue = Value(this);
    addFigure(m_state, m_remainingCaption, m_remainingValue);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_labelStrip, 0, wxEXPAND);
    sizer->Add(m_gauge, 0, wxEXPAND | wxBOTTOM, 8);
    sizer->Add(row, 0, wxEXPAND | wxBOTTOM, 3);
    SetSizer(sizer);
    // Skip lets the sizer handle the resize after this handler returns. The labels wait for
    // CallAfter because the gauge still has its old width at this point.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { PlaceLabels(); });
    });
}

void QuotaArea::ShowFigures(const QuotaFigures& figures) {
    // Both comparisons need the previous figures, so they precede the assignment.
    const bool styleChanged = figures.style != m_figures.style;
    const bool stateChanged = figures.stateImage != m_figures.stateImage;
    m_figures = figures;
    m_sum->SetLabel(figures.sumLabel);
    m_scale->SetLabel(figures.scaleLabel);
    m_quota->SetLabel(figures.quotaLabel);
    if (m_usedValue != nullptr) {
        m_usedValue->SetLabel(figures.used);
    }
    m_selectedValue->SetLabel(figures.selected);
    m_remainingCaption->SetLabel(figures.remainingIsText ? Text(22015, "Over the quota:")
                                                         : Text(22013, "Remaining:"));
    // A word in place of a size is set in the captions' font rather than the values' font.
    m_remainingValue->SetFont(GetSkinFont(figures.remainingIsText ? 4 : 3));
    m_remainingValue->SetLabel(figures.remaining);
    if (stateChanged) {
        m_state->SetBitmap(Mark(StateColour(figures.stateImage), true));
    }
    const std::size_t selected = m_usedKnown ? 1 : 0;
    if (styleChanged) {
        m_gauge->SetSegmentColour(selected, SelectionColour(figures.style));
        m_selectedMark->SetBitmap(Mark(SelectionColour(figures.style), false));
    }
    m_gauge->ShowMarker(figures.zoomed);
    if (m_usedKnown) {
        m_gauge->SetSegmentValue(0, figures.usedShare);
    }
    m_gauge->SetSegmentValue(selected, figures.selectedShare);
    // The new texts change the sizes in the row, so the sizers run first and the labels are then
    // placed on the settled gauge.
    Layout();
    PlaceLabels();
}

// Adds up the segment widths to find where the filled part ends: a gauge at x 0 with segments of
// 40 and 60 pixels gives 100. The positions are in this panel's coordinates but are applied inside
// the strip, which works because strip and gauge start at the same left edge in the sizer.
void QuotaArea::PlaceLabels() {
    const int width = m_gauge->GetClientSize().x;
    int filledEnd = m_gauge->GetPosition().x;
    for (int segment : m_gauge->SegmentWidths(width)) {
        filledEnd += segment;
    }
    GaugeLabelWidths widths;
    widths.caption = m_caption->GetBestSize().x;
    widths.sum = m_sum->GetBestSize().x;
    widths.scale = m_scale->GetBestSize().x;
    widths.quota = m_quota->GetBestSize().x;
    m_labels =
        PlaceGaugeLabels(m_gauge->GetPosition().x, width, filledEnd, m_figures.zoomed, widths);
    const auto place = [](wxStaticText* label, const GaugeLabelPlace& at) {
        label->Move(at.x, 0);
        // A label without text stays hidden even if it has room, as for an account without a
        // limit, whose labels are not filled in.
        label->Show(at.shown && !label->GetLabel().empty());
    };
    place(m_caption, m_labels.caption);
    place(m_sum, m_labels.sum);
    place(m_scale, m_labels.scale);
    place(m_quota, m_labels.quota);
}

}  // namespace brelloc::conf
