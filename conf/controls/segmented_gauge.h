// The storage-use bar: coloured segments side by side (one per kind of data) out of a range,
// the empty rest, and optionally a marker area at the right that the segments leave free.
// Painted entirely by the control. Owners learn of every segment change and every move or
// resize through wxEVT_SEGMENTED_GAUGE_CHANGED, to place their labels.
#pragma once

#include <vector>

#include <wx/colour.h>
#include <wx/control.h>

namespace brelloc::conf {

wxDECLARE_EVENT(wxEVT_SEGMENTED_GAUGE_CHANGED, wxCommandEvent);

class SegmentedGauge : public wxControl {
public:
    // The part of the width the segments get when the marker is shown (3 - sqrt 5).
    static constexpr double kMarkerShare = 0.7639320225002102;
    static constexpr int kBarHeight = 14;

    SegmentedGauge(wxWindow* parent, int width, wxWindowID id = wxID_ANY);

    void AddSegment(const wxColour& colour);
    // Ignored for an index out of range.
    void SetSegmentColour(std::size_t index, const wxColour& colour);
    // Ignored for an index out of range or an unchanged value.
    void SetSegmentValue(std::size_t index, float value);
    float GetSegmentValue(std::size_t index) const;
    void SetRange(int range);
    int GetRange() const { return m_range; }
    void ShowMarker(bool show);
    bool Enable(bool enable = true) override;
    // The pixel widths the segments are painted with, left to right (from x = 1), for a client
    // width `clientWidth`; a segment above 0 takes at least 2 pixels, and the last that passes
    // the right border is cut there.
    std::vector<int> SegmentWidths(int clientWidth) const;
    bool Full(int clientWidth) const;

protected:
    wxSize DoGetBestClientSize() const override;

private:
    struct Segment {
        float value;
        wxColour colour;
    };
    void OnPaint(wxPaintEvent& event);
    void Changed();

    std::vector<Segment> m_segments;
    int m_range = 1000;
    int m_width;
    bool m_marker = false;
};

}  // namespace brelloc::conf
