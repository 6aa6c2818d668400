// The status bar's busy animation: a strip of frames played in a loop while the service or
// the worker is busy, painted over what its parent panel paints under it.
#pragma once

#include <wx/control.h>
#include <wx/timer.h>

namespace brelloc::conf {

class BusyAnimation : public wxControl {
public:
    // `frames` below 1 is refused (one frame is used): a frame's width divides by it.
    BusyAnimation(wxWindow* parent, int frames = 8, int frameMs = 100);

    void Start();
    void Stop();
    bool Running() const { return m_timer.IsRunning(); }
    int Frames() const { return m_frames; }
    int CurrentFrame() const { return m_frame; }
    // Moves to the next frame (the timer's step; tests step by hand).
    void Step();

protected:
    wxSize DoGetBestClientSize() const override { return wxSize(16, 16); }

private:
    void OnPaint(wxPaintEvent& event);

    int m_frames;
    int m_frameMs;
    int m_frame = 0;
    wxTimer m_timer;
};

}  // namespace brelloc::conf
