#include "conf/controls/busy_animation.h"

#include <cmath>

#include <wx/dcbuffer.h>

#include "conf/controls/background_panel.h"

namespace brelloc::conf {

BusyAnimation::BusyAnimation(wxWindow* parent, int frames, int frameMs)
    : wxControl(parent, wxID_ANY, wxDefaultPosition, wxSize(16, 16), wxBORDER_NONE),
      m_frames(frames < 1 ? 1 : frames),
      m_frameMs(frameMs < 1 ? 1 : frameMs),
      m_timer(this) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &BusyAnimation::OnPaint, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Step(); });
}

void BusyAnimation::Start() {
    if (!m_timer.IsRunning()) {
        m_timer.Start(m_frameMs);
    }
    Show();
}

void BusyAnimation::Stop() {
    m_timer.Stop();
    m_frame = 0;
    Refresh(false);
}

void BusyAnimation::Step() {
    m_frame = (m_frame + 1) % m_frames;
    Refresh(false);
}

void BusyAnimation::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    if (!PaintParentBackground(this, dc)) {
        dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
        dc.Clear();
    }
    if (!Running()) {
        return;
    }
    const wxSize size = GetClientSize();
    const double cx = size.x / 2.0;
    const double cy = size.y / 2.0;
    const double radius = std::min(size.x, size.y) / 2.0 - 2.5;
    dc.SetPen(*wxTRANSPARENT_PEN);
    for (int i = 0; i < m_frames; ++i) {
        const double angle = 2 * M_PI * i / m_frames;
        const int shade = 80 + 160 * ((i - m_frame + m_frames) % m_frames) / m_frames;
        dc.SetBrush(wxBrush(wxColour(shade, shade, shade)));
        dc.DrawCircle(static_cast<int>(cx + radius * std::sin(angle)),
                      static_cast<int>(cy - radius * std::cos(angle)), 2);
    }
}

}  // namespace brelloc::conf
