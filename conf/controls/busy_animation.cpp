/*
 * Plays a strip of side-by-side frames on a timer, showing one frame at a time over the background
 * behind the window. TakeStrip sets the frame geometry and drops the composite; the next paint
 * rebuilds it with the frames already laid over their background, so that a timer step costs a
 * single blit. Throbber switches between the busy strip and the done image through SetAnimation,
 * and the status bar keeps one throbber at the corner of a field. Pictures come from the brand
 * when it has them and are computed pixel by pixel otherwise.
 */
#include "conf/controls/busy_animation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

#include "conf/controls/background_panel.h"
#include "conf/controls/skin_images.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

constexpr int kAnimationTimerId = 100;
constexpr std::uint32_t kBusyStripImage = 3028;
constexpr std::uint32_t kDoneImage = 3069;
constexpr std::uint32_t kBusyFrameCount = 6006;
constexpr std::uint32_t kBusyIntervalMs = 6007;
constexpr int kBuiltInFrames = 8;
constexpr int kBuiltInSide = 16;
constexpr int kBuiltInIntervalMs = 100;

wxBitmap BrandImage(std::uint32_t id) {
    const wxImage image = SkinImage(id);
    // The invalid bitmap is the signal for callers to fall back to the built-in picture.
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

// Pixels of `size` given by `shade` (red, green, blue, alpha), computed rather than drawn: a
// drawing context would blend the edges into whatever colour stood for "transparent".
template <class Shade>
wxBitmap Computed(wxSize size, Shade shade) {
    wxImage image(size, true);
    image.InitAlpha();
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            wxImage::RGBValue colour;
            // Alpha starts at zero, so a shade that leaves its arguments untouched gives a
            // transparent pixel.
            unsigned char alpha = 0;
            shade(x, y, colour, alpha);
            image.SetRGB(x, y, colour.red, colour.green, colour.blue);
            image.SetAlpha(x, y, alpha);
        }
    }
    return wxBitmap(image);
}

// Eight dots on a circle, the darkest moving round from frame to frame.
wxBitmap BuiltInStrip() {
    return Computed(wxSize(kBuiltInSide * kBuiltInFrames, kBuiltInSide),
                    [](int x, int y, wxImage::RGBValue& colour, unsigned char& alpha) {
                        // The whole strip is computed as one picture: the column tells which frame
                        // a pixel is in, and the remainder its place in that frame. The added half
                        // takes the pixel's centre.
                        const int frame = x / kBuiltInSide;
                        const double px = x % kBuiltInSide + 0.5;
                        const double py = y + 0.5;
                        for (int i = 0; i < kBuiltInFrames; ++i) {
                            const double angle = 2 * M_PI * i / kBuiltInFrames;
                            // Dot i lies clockwise from the top on a circle of radius 5.5 about
                            // the frame's centre (8, 8); the dots have a radius of 2.
                            const double dx = px - (8 + 5.5 * std::sin(angle));
                            const double dy = py - (8 - 5.5 * std::cos(angle));
                            if (dx * dx + dy * dy <= 4.0) {
                                // The dot whose index equals the frame is the darkest, and shades
                                // lighten clockwise from it. In frame 2, dot 2 gets 60, dot 3 gets
                                // 60 + 170 / 8 = 81 and dot 1 gets 60 + 1190 / 8 = 208. Adding the
                                // frame count keeps the remainder from going negative.
                                const auto shade = static_cast<unsigned char>(
                                    60 + 170 * ((i - frame + kBuiltInFrames) % kBuiltInFrames) /
                                             kBuiltInFrames);
                                colour = wxImage::RGBValue(shade, shade, shade);
                                alpha = 255;
                                return;
                            }
                        }
                    });
}

// A green tick.
wxBitmap BuiltInDone() {
    const auto near = [](double px, double py, double x0, double y0, double x1, double y1) {
        // Projects the pixel onto the line and clamps to its two ends, so the distance measured is
        // to the nearest point of the stroke. The limit of 1.4 is half the stroke's width and
        // rounds its ends.
        const double t = std::clamp(((px - x0) * (x1 - x0) + (py - y0) * (y1 - y0)) /
                                        ((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)),
                                    0.0, 1.0);
        return std::hypot(px - (x0 + t * (x1 - x0)), py - (y0 + t * (y1 - y0))) <= 1.4;
    };
    return Computed(wxSize(kBuiltInSide, kBuiltInSide),
                    [&](int x, int y, wxImage::RGBValue& colour, unsigned char& alpha) {
                        const double px = x + 0.5, py = y + 0.5;
                        // The two strokes share the point (6.5, 12), which joins them into one
                        // tick.
                        if (near(px, py, 3, 8.5, 6.5, 12) || near(px, py, 6.5, 12, 13, 4)) {
                            colour = wxImage::RGBValue(40, 150, 60);
                            alpha = 255;
                        }
                    });
}

wxBitmap DoneImage() {
    const wxBitmap brand = BrandImage(kDoneImage);
    return brand.IsOk() ? brand : BuiltInDone();
}

}  // namespace

wxBitmap BusyStrip() {
    const wxBitmap brand = BrandImage(kBusyStripImage);
    return brand.IsOk() ? brand : BuiltInStrip();
}

int BusyStripFrames() {
    // The count and the interval hang on the same test as the strip itself, so brand numbers are
    // not paired with the built-in picture.
    return BrandImage(kBusyStripImage).IsOk() ? Branding::GetDword(kBusyFrameCount)
                                              : kBuiltInFrames;
}

int BusyStripIntervalMs() {
    return BrandImage(kBusyStripImage).IsOk() ? Branding::GetDword(kBusyIntervalMs)
                                              : kBuiltInIntervalMs;
}

AnimatedBitmap::AnimatedBitmap(wxWindow* parent, const wxBitmap& strip, int frames, int intervalMs)
    : m_intervalMs(intervalMs), m_timer(this, kAnimationTimerId) {
    // Must come before Create, which takes the window's size from the frame size computed here.
    TakeStrip(strip, frames);
    Create(parent, wxID_ANY, wxDefaultPosition, wxSize(m_frameWidth, m_frameHeight), wxBORDER_NONE);
    SetExtraStyle(GetExtraStyle() | wxWS_EX_TRANSIENT);
    SetWindowStyleFlag(GetWindowStyleFlag() | wxTRANSPARENT_WINDOW);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &AnimatedBitmap::OnPaint, this);
    // Erasing first would only add flicker, since OnPaint copies a complete frame with its
    // background.
    Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { Step(); }, kAnimationTimerId);
}

void AnimatedBitmap::TakeStrip(const wxBitmap& strip, int frames) {
    m_strip = strip;
    const int width = strip.IsOk() ? strip.GetWidth() : 0;
    const int height = strip.IsOk() ? strip.GetHeight() : 0;
    // A count the brand lacks (-1) or that does not divide the strip: square frames.
    if (frames < 1 || width % frames != 0) {
        // A strip of 128 by 16 given with 5 frames becomes 128 / 16 = 8. A strip taller than it is
        // wide gives 0, which the next statement raises to 1. An invalid strip ends with a frame
        // width of 0, and OnPaint then draws nothing.
        frames = height > 0 ? width / height : 1;
    }
    m_frames = frames < 1 ? 1 : frames;
    m_frameWidth = width / m_frames;
    m_frameHeight = height;
    m_frame = 0;
    // The old composite has the old strip and geometry; an invalid bitmap makes the next paint
    // build a new one.
    m_composite = wxBitmap();
}

wxSize AnimatedBitmap::DoGetBestClientSize() const {
    return wxSize(m_frameWidth, m_frameHeight);
}

void AnimatedBitmap::SetAnimation(const wxBitmap& strip, int frames) {
    TakeStrip(strip, frames);
    SetSize(GetPosition().x, GetPosition().y, m_frameWidth, m_frameHeight);
    InvalidateBestSize();
    Refresh(true);
}

void AnimatedBitmap::Play() {
    // A second Play while the timer runs changes nothing, so the animation doesn't jump back to
    // its first frame.
    if (m_timer.IsRunning() || m_intervalMs <= 0) {
        return;
    }
    m_frame = 0;
    m_timer.Start(m_intervalMs);
    Refresh(true);
    Update();
}

void AnimatedBitmap::Stop() {
    if (!m_timer.IsRunning()) {
        return;
    }
    m_timer.Stop();
    m_frame = 0;
    Refresh(true);
    Update();
}

void AnimatedBitmap::Step() {
    m_frame = (m_frame + 1) % m_frames;
    Refresh(false);
    Update();
}

void AnimatedBitmap::BuildComposite(wxDC& dc) {
    m_composite = wxBitmap(m_frameWidth * m_frames, m_frameHeight);
    wxMemoryDC cells(m_composite);
    for (int i = 0; i < m_frames; ++i) {
        // Each cell gets its own copy of the same background, because a paint copies just one
        // cell. Without a BackgroundPanel above, what the paint context already holds stands in
        // for it.
        if (!PaintParentBackground(this, cells, wxPoint(i * m_frameWidth, 0))) {
            cells.Blit(i * m_frameWidth, 0, m_frameWidth, m_frameHeight, &dc, 0, 0);
        }
    }
    if (m_strip.IsOk()) {
        cells.DrawBitmap(m_strip, 0, 0, true);
    }
    // A bitmap can be selected into one memory context at a time, and OnPaint selects this one
    // right afterwards.
    cells.SelectObject(wxNullBitmap);
}

void AnimatedBitmap::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    if (m_frameWidth <= 0 || m_frameHeight <= 0) {
        return;
    }
    if (!m_composite.IsOk()) {
        BuildComposite(dc);
    }
    wxMemoryDC cells(m_composite);
    dc.Blit(0, 0, m_frameWidth, m_frameHeight, &cells, m_frame * m_frameWidth, 0);
}

Throbber::Throbber(wxWindow* parent)
    : AnimatedBitmap(parent, BusyStrip(), BusyStripFrames(), BusyStripIntervalMs()) {}

void Throbber::Start() {
    if (m_done) {
        // Restoring the strip goes through TakeStrip, which also returns to frame 0. Without a
        // preceding ShowDone, a throbber that is already running simply plays on.
        m_done = false;
        SetAnimation(BusyStrip(), BusyStripFrames());
    }
    if (!IsShown()) {
        Show();
    }
    Play();
}

void Throbber::Stop() {
    // Hidden before the timer stops, so the jump back to the first frame isn't seen. The done flag
    // is left alone: a finished throbber keeps its still image until Start.
    if (IsShown()) {
        Hide();
    }
    AnimatedBitmap::Stop();
}

void Throbber::ShowDone() {
    if (m_done) {
        return;
    }
    m_done = true;
    // The base version is named because Throbber::Stop would also hide the window, whereas the
    // done image must leave visibility as it was.
    AnimatedBitmap::Stop();
    SetAnimation(DoneImage(), 1);
}

CustomStatusBar::CustomStatusBar(wxWindow* parent, int fields)
    : wxStatusBar(parent, 0, wxSTB_SIZEGRIP, wxString()) {
    SetFieldsCount(fields);
    // The status bar is the parent window and so destroys the throbber; the pointer needs no
    // delete.
    m_throbber = new Throbber(this);
    m_throbber->Hide();
    m_throbber->Stop();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        PlaceBusy();
        event.Skip();
    });
}

void CustomStatusBar::StartBusy() {
    m_throbber->Start();
}

void CustomStatusBar::StopBusy() {
    m_throbber->Stop();
}

void CustomStatusBar::SetBusyField(int field) {
    m_busyField = field;
    PlaceBusy();
}

void CustomStatusBar::PlaceBusy() {
    wxRect field;
    // When the field has no rectangle the throbber stays where it was.
    if (GetFieldRect(m_busyField, field)) {
        m_throbber->Move(field.GetTopLeft());
    }
}

}  // namespace brelloc::conf
