// Panels that paint their own background, so that a transparent child (the busy animation)
// can ask its parent for what lies under it instead of reading screen pixels, which GTK 3
// does not allow.
//
// A gradient runs from top to bottom: stops in percent of the height (the first 0, the last
// 100) and two colours per segment between neighbouring stops (its top and its bottom).
#pragma once

#include <vector>

#include <wx/colour.h>
#include <wx/panel.h>

class wxDC;

namespace brelloc::conf {

class BackgroundPanel : public wxPanel {
public:
    BackgroundPanel(wxWindow* parent, const wxString& name);
    // Paints the background of `area` (client co-ordinates) into `dc`.
    virtual void PaintBackground(wxDC& dc, const wxRect& area) = 0;
};

class GradientPanel : public BackgroundPanel {
public:
    GradientPanel(wxWindow* parent, const wxString& name = "gradient");
    // False, and the gradient unchanged, unless the stops run 0 ... 100 in order and there are
    // two colours for each segment.
    bool SetGradient(const std::vector<int>& stops, const std::vector<wxColour>& colours);
    void PaintBackground(wxDC& dc, const wxRect& area) override;
    // The colour at row `y` of a panel `height` pixels high.
    wxColour ColourAt(int y, int height) const;

private:
    void OnPaint(wxPaintEvent& event);
    std::vector<int> m_stops;
    std::vector<wxColour> m_colours;
};

// The program's grey gradient.
class GreyGradientPanel : public GradientPanel {
public:
    explicit GreyGradientPanel(wxWindow* parent, const wxString& name = "gradient");
};

// The colour at row `y` of a gradient `height` pixels high (stops and colours as above).
wxColour GradientColourAt(const std::vector<int>& stops, const std::vector<wxColour>& colours,
                          int y, int height);

// Paints what lies under `child` from the nearest BackgroundPanel among its parents, with the
// child's top-left corner at `at` of `dc`; false when there is none (the caller clears with its
// own colour).
bool PaintParentBackground(wxWindow* child, wxDC& dc, const wxPoint& at = wxPoint());

}  // namespace brelloc::conf
