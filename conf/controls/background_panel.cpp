/*
 * Paints a vertical gradient row by row and lets a child window borrow the background of one of
 * its ancestors. A gradient panel replaces its stops and colours together, and only after
 * SetGradient has checked them, because GradientColourAt indexes both lists without checks.
 * OnPaint and PaintParentBackground both go through PaintBackground, so a child gets the same
 * colour for a row as the panel itself.
 */
#include "conf/controls/background_panel.h"

#include <algorithm>

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

namespace brelloc::conf {

BackgroundPanel::BackgroundPanel(wxWindow* parent, const wxString& name)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, name) {
    // wxAutoBufferedPaintDC needs this style, which leaves the whole background to the paint
    // handler.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

GradientPanel::GradientPanel(wxWindow* parent, const wxString& name)
    : BackgroundPanel(parent, name),
      m_stops{0, 100},
      m_colours{GetBackgroundColour(), GetForegroundColour()} {
    Bind(wxEVT_PAINT, &GradientPanel::OnPaint, this);
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // A row's colour depends on the panel's height, so a resize makes the whole panel stale
        // and not just the uncovered strip.
        Refresh(false);
        event.Skip();
    });
}

bool GradientPanel::SetGradient(const std::vector<int>& stops,
                                const std::vector<wxColour>& colours) {
    if (stops.size() < 2 || stops.front() != 0 || stops.back() != 100 ||
        colours.size() != 2 * (stops.size() - 1)) {
        return false;
    }
    for (std::size_t i = 1; i < stops.size(); ++i) {
        // Equal neighbours pass: stops 0, 50, 50, 100 give a hard change of colour at the middle.
        if (stops[i] < stops[i - 1]) {
            return false;
        }
    }
    m_stops = stops;
    m_colours = colours;
    Refresh(false);
    return true;
}

wxColour GradientPanel::ColourAt(int y, int height) const {
    return GradientColourAt(m_stops, m_colours, y, height);
}

wxColour GradientColourAt(const std::vector<int>& stops, const std::vector<wxColour>& colours,
                          int y, int height) {
    if (height <= 0) {
        return colours.front();
    }
    const double percent = 100.0 * y / height;
    std::size_t segment = 0;
    // A row exactly on a stop belongs to the segment below it, and the size test keeps the last
    // segment for 100 percent and beyond. With stops 0, 60, 100 and a height of 200, row 150 is at
    // 75 percent: segment 1, t = 15 / 40 = 0.375.
    while (segment + 2 < stops.size() && percent >= stops[segment + 1]) {
        ++segment;
    }
    const double top = stops[segment];
    const double bottom = stops[segment + 1];
    const double t = bottom > top ? std::clamp((percent - top) / (bottom - top), 0.0, 1.0) : 0.0;
    const wxColour& a = colours[2 * segment];
    const wxColour& b = colours[2 * segment + 1];
    auto mix = [t](unsigned char from, unsigned char to) {
        return static_cast<unsigned char>(from + (to - from) * t + 0.5);
    };
    return wxColour(mix(a.Red(), b.Red()), mix(a.Green(), b.Green()), mix(a.Blue(), b.Blue()));
}

void GradientPanel::PaintBackground(wxDC& dc, const wxRect& area) {
    const int height = GetClientSize().y;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        dc.SetPen(wxPen(ColourAt(y, height)));
        // DrawLine leaves out its end point, hence the extra pixel.
        dc.DrawLine(area.GetLeft(), y, area.GetRight() + 1, y);
    }
}

void GradientPanel::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    PaintBackground(dc, wxRect(GetClientSize()));
}

GreyGradientPanel::GreyGradientPanel(wxWindow* parent, const wxString& name)
    : GradientPanel(parent, name) {
    SetGradient({0, 60, 100}, {wxColour(255, 255, 255), wxColour(242, 242, 242),
                               wxColour(242, 242, 242), wxColour(218, 218, 218)});
}

bool PaintParentBackground(wxWindow* child, wxDC& dc, const wxPoint& at) {
    wxPoint offset = child->GetPosition();
    for (wxWindow* parent = child->GetParent(); parent != nullptr; parent = parent->GetParent()) {
        if (auto* panel = dynamic_cast<BackgroundPanel*>(parent)) {
            // Shifts the origin so that the panel's point `offset` lands on `at`: for a child at
            // (50, 40) and `at` (16, 0) the origin is (-34, -40).
            dc.SetDeviceOrigin(at.x - offset.x, at.y - offset.y);
            panel->PaintBackground(dc, wxRect(offset, child->GetClientSize()));
            dc.SetDeviceOrigin(0, 0);
            return true;
        }
        // A top-level window's position is in screen co-ordinates, so adding it to the offset
        // would be wrong.
        if (parent->IsTopLevel()) {
            break;
        }
        offset += parent->GetPosition();
    }
    return false;
}

}  // namespace brelloc::conf
