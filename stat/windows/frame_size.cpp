/*
 * Works on the frame's outer size in both directions, so what FrameSizeToStore returns can go back
 * through ApplyStoredFrameSize unchanged.
 */
#include "stat/windows/frame_size.h"

#include <wx/display.h>
#include <wx/frame.h>

namespace brelloc::stat {

void ApplyStoredFrameSize(wxFrame* frame, WindowSize size) {
    if (size == WindowSize{-1, -1}) {
        return;
    }
    frame->SetSize(size.first, size.second);
    const wxRect screen = wxDisplay(0u).GetGeometry();
    wxRect rect = frame->GetRect();
    // GetRight is the last column inside a rectangle, so a frame ending exactly on the screen's
    // edge stays put.
    if (rect.GetRight() >= screen.GetRight() + 1) {
        rect.x = 0;
    }
    if (rect.GetBottom() >= screen.GetBottom() + 1) {
        rect.y = 0;
    }
    frame->Move(rect.GetPosition());
}

std::optional<WindowSize> FrameSizeToStore(const wxFrame* frame) {
    if (frame->IsMaximized() || frame->IsIconized()) {
        return std::nullopt;
    }
    const wxSize size = frame->GetSize();
    return WindowSize{size.GetWidth(), size.GetHeight()};
}

}  // namespace brelloc::stat
