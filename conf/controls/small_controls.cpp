/*
 * Holds several independent small pieces: a strict version parser, a picture with its own grey for
 * the disabled state, an animated spinner, a spin box that pulls typed text back into range, and a
 * vertical gradient. The spinner and the picture prepare their bitmaps at construction and later
 * only swap them. Parsing, greying and range checking are free functions that the controls call or
 * that stand alone.
 */
#include "conf/controls/small_controls.h"

#include <algorithm>
#include <limits>

#include <wx/dcclient.h>
#include <wx/tokenzr.h>

#include "conf/controls/background_panel.h"
#include "conf/controls/skin_images.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

constexpr int kSpinnerTimerId = 100;
constexpr std::uint32_t kSpinnerFirstFrame = 2200;
constexpr std::uint32_t kSpinnerStill = 2300;
constexpr std::uint32_t kSpinnerSecond = 2301;
constexpr std::uint32_t kSpinnerInterval = 6001;
constexpr int kSpinnerDefaultIntervalMs = 250;
constexpr int kSpinnerSide = 16;
constexpr std::size_t kLongestSpinText = 80;

wxBitmap SpinnerImage(std::uint32_t id) {
    wxImage image = SkinImage(id);
    // Frames of another size are scaled, so that changing frames never changes the control's size.
    if (image.IsOk() && (image.GetWidth() != kSpinnerSide || image.GetHeight() != kSpinnerSide)) {
        image.Rescale(kSpinnerSide, kSpinnerSide, wxIMAGE_QUALITY_HIGH);
    }
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

}  // namespace

std::optional<std::array<std::uint16_t, 4>> ParseDottedVersion(const wxString& text) {
    const wxArrayString parts = wxSplit(text, '.', '\0');
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::array<std::uint16_t, 4> version{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        unsigned long value = 0;
        // ToULong alone would also take a sign or leading blanks, so each character is checked
        // first.
        const bool digits =
            !parts[i].empty() && std::all_of(parts[i].begin(), parts[i].end(),
                                             [](wxUniChar c) { return c >= '0' && c <= '9'; });
        if (!digits || !parts[i].ToULong(&value, 10) ||
            value > std::numeric_limits<std::uint16_t>::max()) {
            return std::nullopt;
        }
        version[i] = static_cast<std::uint16_t>(value);
    }
    return version;
}

wxImage GreyedImage(const wxImage& image) {
    if (!image.IsOk()) {
        return image;
    }
    // A real copy is needed: wxImage objects share their pixels when assigned, and writing through
    // GetData would grey the caller's image too.
    wxImage greyed = image.Copy();
    const bool masked = image.HasMask();
    const unsigned char mr = masked ? image.GetMaskRed() : 0;
    const unsigned char mg = masked ? image.GetMaskGreen() : 0;
    const unsigned char mb = masked ? image.GetMaskBlue() : 0;
    unsigned char* data = greyed.GetData();
    const std::size_t pixels = static_cast<std::size_t>(image.GetWidth()) * image.GetHeight();
    for (std::size_t i = 0; i < pixels; ++i) {
        unsigned char* p = data + 3 * i;
        // Pixels in the mask colour are left as they are, because greying them would make them
        // visible.
        if (masked && p[0] == mr && p[1] == mg && p[2] == mb) {
            continue;
        }
        // In tenths, so that a half rounds up exactly.
        const int tenths = 3 * p[0] + 5 * p[1] + 2 * p[2];
        // The colour (5, 0, 0) gives 15 tenths, and (15 + 5) / 10 = 2. White gives 2555 / 10 =
        // 255, so the result fits a byte.
        const auto grey = static_cast<unsigned char>((tenths + 5) / 10);
        p[0] = p[1] = p[2] = grey;
    }
    return greyed;
}

TDSBitmap::TDSBitmap(wxWindow* parent, const wxImage& image, bool isIcon)
    : wxStaticBitmap(parent, wxID_ANY, image.IsOk() ? wxBitmap(image) : wxBitmap(),
                     wxDefaultPosition, wxDefaultSize, wxTRANSPARENT_WINDOW),
      m_isIcon(isIcon),
      m_image(image.IsOk() ? wxBitmap(image) : wxBitmap()),
      m_greyed(image.IsOk() ? wxBitmap(GreyedImage(image)) : wxBitmap()) {}

bool TDSBitmap::Enable(bool enable) {
    const bool changed = wxStaticBitmap::Enable(enable);
    // The toolkit's own greying of a disabled picture is not the skin's grey.
    SetBitmap(enable ? m_image : m_greyed);
    Refresh();
    return changed;
}

ProgressSpinner::ProgressSpinner(wxWindow* parent)
    : m_still(SpinnerImage(kSpinnerStill)),
      m_second(SpinnerImage(kSpinnerSecond)),
      m_timer(this, kSpinnerTimerId) {
    // Frames have consecutive ids, and the first one that cannot be loaded ends the list, so a gap
    // hides the frames after it.
    for (std::uint32_t id = kSpinnerFirstFrame;; ++id) {
        wxBitmap frame = SpinnerImage(id);
        if (!frame.IsOk()) {
            break;
        }
        m_frames.push_back(frame);
    }
    const std::int32_t interval = Branding::GetDword(kSpinnerInterval);
    m_intervalMs = interval > 0 ? interval : kSpinnerDefaultIntervalMs;
    // The window is created only here, in the second step, because it needs the still image loaded
    // by the initialisers.
    Create(parent, wxID_ANY, m_still, wxDefaultPosition, wxSize(kSpinnerSide, kSpinnerSide), 0,
           "staticBitmap");
    SetMinSize(wxSize(kSpinnerSide, kSpinnerSide));
    SetMaxSize(wxSize(kSpinnerSide, kSpinnerSide));
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { Step(); }, kSpinnerTimerId);
}

void ProgressSpinner::Start() {
    // A second Start leaves a running animation where it is instead of jumping back.
    if (m_timer.IsRunning()) {
        return;
    }
    m_counter = 0;
    m_timer.Start(m_intervalMs);
}

void ProgressSpinner::Stop() {
    if (m_timer.IsRunning()) {
        m_timer.Stop();
    }
    SetBitmap(m_still);
}

void ProgressSpinner::Step() {
    // With no frames the still image stays, and the modulo below never divides by zero.
    if (m_frames.empty()) {
        return;
    }
    // Counted up before use: with three frames the ticks show 1, 2, 0, 1, and the still image
    // stands until the first tick.
    ++m_counter;
    SetBitmap(m_frames[static_cast<std::size_t>(m_counter) % m_frames.size()]);
}

// For a range of 0 to 100, " 12 " gives 12, "500" gives 100 and "-3" gives 0. Text that is no
// number, or too large for a long, gives no value instead of a limit.
std::optional<int> SpinValueInRange(const wxString& text, int minimum, int maximum) {
    const wxString shown = text.Left(kLongestSpinText).Strip(wxString::both);
    long value = 0;
    if (shown.empty() || !shown.ToLong(&value, 10)) {
        return std::nullopt;
    }
    if (value < minimum) {
        return minimum;
    }
    return value > maximum ? maximum : static_cast<int>(value);
}

VSpinCtrl::VSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& text, long style, int minimum,
                     int maximum, int initial)
    : wxSpinCtrl(parent, id, text, wxDefaultPosition, wxDefaultSize, style | wxSP_ARROW_KEYS,
                 minimum, maximum, initial),
      m_minimum(minimum),
      m_maximum(maximum) {
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
        KeepInRange();
        event.Skip();
    });
}

void VSpinCtrl::KeepInRange() {
    // Text without a usable number is left alone, as there is no value to set.
    if (const auto value = SpinValueInRange(GetTextValue(), m_minimum, m_maximum)) {
        SetValue(*value);
    }
}

wxStaticGradient::wxStaticGradient(wxWindow* parent, const wxString& name)
    : wxControl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE, wxDefaultValidator, name) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &wxStaticGradient::OnPaint, this);
}

void wxStaticGradient::SetStops(std::vector<std::pair<int, wxColour>> stops) {
    m_stops = std::move(stops);
    Refresh(false);
}

// With fewer than two stops it runs from the background colour at 0 to the foreground colour at
// 100.
wxColour wxStaticGradient::ColourAt(int y, int height) const {
    std::vector<std::pair<int, wxColour>> stops = m_stops;
    if (stops.size() < 2) {
        stops = {{0, GetBackgroundColour()}, {100, GetForegroundColour()}};
    }
    std::vector<int> at;
    std::vector<wxColour> colours;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        at.push_back(stops[i].first);
        // Each band between neighbouring stops gets its own start and end colour: stops A, B, C
        // give three positions and the colours A, B, B, C.
        if (i + 1 < stops.size()) {
            colours.push_back(stops[i].second);
            colours.push_back(stops[i + 1].second);
        }
    }
    return GradientColourAt(at, colours, y, height);
}

void wxStaticGradient::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    const wxSize size = GetClientSize();
    // One line per row covers the whole client area, so nothing is cleared first.
    for (int y = 0; y < size.y; ++y) {
        dc.SetPen(wxPen(ColourAt(y, size.y)));
        dc.DrawLine(0, y, size.x, y);
    }
}

}  // namespace brelloc::conf
