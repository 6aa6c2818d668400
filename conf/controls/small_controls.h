// Small controls of the pages: a picture that greys itself while disabled, a "working" icon, a
// number box that keeps its value in range, a gradient strip, and the reading of a dotted
// version.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/image.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/timer.h>

namespace brelloc::conf {

// "a.b.c.d", each part a decimal number that fits 16 bits; none for anything else.
std::optional<std::array<std::uint16_t, 4>> ParseDottedVersion(const wxString& text);

// Every pixel grey by its weight (0.3 red, 0.5 green, 0.2 blue, halves up), the mask colour's
// pixels kept; alpha unchanged.
wxImage GreyedImage(const wxImage& image);

class TDSBitmap : public wxStaticBitmap {
public:
    TDSBitmap(wxWindow* parent, const wxImage& image, bool isIcon = false);
    bool Enable(bool enable = true) override;
    const wxBitmap& Greyed() const { return m_greyed; }

private:
    bool m_isIcon;
    wxBitmap m_image;
    wxBitmap m_greyed;
};

// The brand's spinner frames (icons 2200, 2201, ... up to the first missing one), and its still
// picture (2300) while stopped.
class ProgressSpinner : public wxStaticBitmap {
public:
    explicit ProgressSpinner(wxWindow* parent);
    void Start();
    void Stop();
    bool Running() const { return m_timer.IsRunning(); }
    std::size_t Frames() const { return m_frames.size(); }
    int Counter() const { return m_counter; }
    // The timer's step (tests step by hand).
    void Step();

private:
    wxBitmap m_still;
    wxBitmap m_second;  // the brand's other still picture, kept with it
    std::vector<wxBitmap> m_frames;
    int m_counter = 0;
    int m_intervalMs;
    wxTimer m_timer;
};

// `text` read as a decimal number (at most 80 characters), kept within minimum and maximum;
// none when it is no number.
std::optional<int> SpinValueInRange(const wxString& text, int minimum, int maximum);

class VSpinCtrl : public wxSpinCtrl {
public:
    VSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& text, long style, int minimum,
              int maximum, int initial);
    // What leaving the box does: a typed value out of range becomes the nearest end.
    void KeepInRange();

private:
    int m_minimum;
    int m_maximum;
};

// A strip painted with a top-to-bottom gradient; without stops, the background colour into the
// foreground colour.
class wxStaticGradient : public wxControl {
public:
    explicit wxStaticGradient(wxWindow* parent, const wxString& name = "staticGradient");
    // Stops at 0 to 100 percent of the height, in order.
    void SetStops(std::vector<std::pair<int, wxColour>> stops);
    // The colour at row `y` of a strip `height` high.
    wxColour ColourAt(int y, int height) const;

private:
    void OnPaint(wxPaintEvent& event);
    std::vector<std::pair<int, wxColour>> m_stops;
};

}  // namespace brelloc::conf
