/*
 * Paints a bar of stacked segments and tells its owner when the layout may have moved.
 * SegmentWidths turns the values into pixels, and both painting and Full use its result, so what
 * is reported and what is drawn agree. The setters store a value and ask for a repaint; a changed
 * segment value, a move and a resize also send the changed event synchronously through Changed.
 */
#include "conf/controls/segmented_gauge.h"

#include <wx/dcbuffer.h>

namespace brelloc::conf {

wxDEFINE_EVENT(wxEVT_SEGMENTED_GAUGE_CHANGED, wxCommandEvent);

namespace {
const wxColour kEmpty(236, 236, 236);
const wxColour kBorder(150, 150, 150);
const wxColour kDisabled(200, 200, 200);
}  // namespace

SegmentedGauge::SegmentedGauge(wxWindow* parent, int width, wxWindowID id)
    : wxControl(parent, id, wxDefaultPosition, wxSize(width, kBarHeight + 2), wxBORDER_NONE,
                wxDefaultValidator, "gauge"),
      m_width(width) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &SegmentedGauge::OnPaint, this);
    // Skipping the event leaves the default size handling in place; the move handler below does
    // the same.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        Refresh(false);
        Changed();
        event.Skip();
    });
    Bind(wxEVT_MOVE, [this](wxMoveEvent& event) {
        Changed();
        event.Skip();
    });
}

wxSize SegmentedGauge::DoGetBestClientSize() const {
    return wxSize(m_width, kBarHeight + 2);
}

void SegmentedGauge::AddSegment(const wxColour& colour) {
    m_segments.push_back({0.0f, colour});
}

void SegmentedGauge::SetSegmentColour(std::size_t index, const wxColour& colour) {
    if (index < m_segments.size() && m_segments[index].colour != colour) {
        m_segments[index].colour = colour;
        Refresh(false);
    }
}

void SegmentedGauge::SetSegmentValue(std::size_t index, float value) {
    if (index >= m_segments.size() || m_segments[index].value == value) {
        return;
    }
    m_segments[index].value = value;
    Refresh(false);
    Changed();
}

float SegmentedGauge::GetSegmentValue(std::size_t index) const {
    return index < m_segments.size() ? m_segments[index].value : 0.0f;
}

void SegmentedGauge::SetRange(int range) {
    if (range > 0 && range != m_range) {
        m_range = range;
        Refresh(false);
    }
}

void SegmentedGauge::ShowMarker(bool show) {
    if (show != m_marker) {
        m_marker = show;
        Refresh(false);
    }
}

// Refresh only marks the area for painting, so the paint that follows already sees the state set
// by the base class.
bool SegmentedGauge::Enable(bool enable) {
    if (enable != IsThisEnabled()) {
        Refresh(false);
    }
    return wxControl::Enable(enable);
}

// The result has one entry per segment, zeros included, so that OnPaint can use the same index for
// the colours. For a width of 102, no marker, a range of 1000 and values 500 and 600: the first
// gets 51 and ends at x = 52, the second would get 61 but is cut to 101 - 52 = 49.
std::vector<int> SegmentedGauge::SegmentWidths(int clientWidth) const {
    const double barWidth = m_marker ? clientWidth * kMarkerShare : clientWidth;
    std::vector<int> widths;
    int x = 1;
    for (const Segment& segment : m_segments) {
        if (segment.value <= 0.0f) {
            widths.push_back(0);
            continue;
        }
        // The value is a float, so the division keeps its fraction; the cast then drops part
        // pixels, and the minimum of 2 keeps a tiny share visible.
        int w = std::max(2, static_cast<int>(segment.value / m_range * barWidth));
        if (x + w > clientWidth - 1) {
            w = std::max(0, clientWidth - 1 - x);
        }
        widths.push_back(w);
        x += w;
    }
    return widths;
}

// Adds the widths up from the same x = 1 as the painting. In the example of 51 and 49 pixels at
// width 102, x ends at 101, which is the right border, so the bar is full.
bool SegmentedGauge::Full(int clientWidth) const {
    int x = 1;
    for (int w : SegmentWidths(clientWidth)) {
        x += w;
    }
    return x >= clientWidth - 1;
}

void SegmentedGauge::Changed() {
    wxCommandEvent event(wxEVT_SEGMENTED_GAUGE_CHANGED, GetId());
    event.SetEventObject(this);
    GetEventHandler()->ProcessEvent(event);
}

void SegmentedGauge::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const int height = std::max(0, client.y - 2);
    const std::vector<int> widths = SegmentWidths(client.x);
    int x = 1;
    dc.SetPen(*wxTRANSPARENT_PEN);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (widths[i] == 0) {
            continue;
        }
        const wxColour colour = IsEnabled() ? m_segments[i].colour : kDisabled;
        dc.GradientFillLinear(wxRect(x, 1, widths[i], height), colour.ChangeLightness(125), colour,
                              wxDOWN);
        x += widths[i];
    }
    if (x < client.x - 1) {
        dc.SetBrush(wxBrush(kEmpty));
        dc.DrawRectangle(x, 1, client.x - x - 1, height);
    }
    // The border comes after the fills, with a transparent brush, so that it outlines them without
    // covering them.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(kBorder));
    dc.DrawRectangle(0, 0, client.x, client.y);
    if (m_marker) {
        const int barWidth = static_cast<int>(client.x * kMarkerShare);
        dc.SetPen(wxPen(wxColour(182, 181, 181)));
        dc.DrawLine(barWidth, 1, barWidth, client.y - 1);
        // The dot sits in the middle of the marker area: for a width of 100 the line is at 76 and
        // the centre at 76 + 24 / 2 = 88.
        const int centre = barWidth + (client.x - barWidth) / 2;
        dc.SetBrush(wxBrush(wxColour(90, 90, 90)));
        dc.DrawCircle(centre, client.y / 2, std::max(2, height / 3));
    }
}

}  // namespace brelloc::conf
