// Busy indicators: an animation whose frames stand side by side in one bitmap strip, played on a
// timer over what lies behind it, and the throbber made of the brand's busy strip, which can
// turn into a still image that shows the work done. The main window's status bar carries one.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/statusbr.h>
#include <wx/timer.h>

namespace brelloc::conf {

class AnimatedBitmap : public wxControl {
public:
    // `frames` that do not divide the strip's width are taken as square frames (width / height,
    // at least 1). An `intervalMs` of 0 or less never plays.
    AnimatedBitmap(wxWindow* parent, const wxBitmap& strip, int frames, int intervalMs);

    void SetAnimation(const wxBitmap& strip, int frames);
    void Play();
    void Stop();
    bool Playing() const { return m_timer.IsRunning(); }
    int Frames() const { return m_frames; }
    wxSize FrameSize() const { return wxSize(m_frameWidth, m_frameHeight); }
    int CurrentFrame() const { return m_frame; }
    // Whether the next paint builds the background-and-strip picture anew.
    bool CompositeStale() const { return !m_composite.IsOk(); }
    // The timer's step (tests step by hand).
    void Step();

protected:
    wxSize DoGetBestClientSize() const override;

private:
    void TakeStrip(const wxBitmap& strip, int frames);
    void BuildComposite(wxDC& dc);
    void OnPaint(wxPaintEvent& event);

    wxBitmap m_strip;
    wxBitmap m_composite;  // every frame over its background, side by side
    int m_frames = 1;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    int m_intervalMs;
    int m_frame = 0;
    wxTimer m_timer;
};

class Throbber : public AnimatedBitmap {
public:
    explicit Throbber(wxWindow* parent);

    // Shows it and plays the busy strip, from its first frame after ShowDone.
    void Start();
    // Hides it.
    void Stop();
    // The still image of work done, shown or hidden as the throbber was.
    void ShowDone();
    bool Done() const { return m_done; }

private:
    bool m_done = false;
};

// The brand's busy strip, built in when the brand has none (its frame count and pace too).
wxBitmap BusyStrip();
int BusyStripFrames();
int BusyStripIntervalMs();

class CustomStatusBar : public wxStatusBar {
public:
    CustomStatusBar(wxWindow* parent, int fields);

    void StartBusy();
    void StopBusy();
    Throbber& Busy() { return *m_throbber; }
    // The field whose top-left corner the throbber keeps (0 unless the window says otherwise).
    void SetBusyField(int field);
    void PlaceBusy();

private:
    Throbber* m_throbber;
    int m_busyField = 0;
};

}  // namespace brelloc::conf
