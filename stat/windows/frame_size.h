// The stored size of the status program's resizable windows (the backed-up files and the
// history windows): applied when they open, stored when they close.
//
// Threads: the GUI thread.
#pragma once

#include <optional>

#include "stat/settings/stat_settings.h"

class wxFrame;

namespace brelloc::stat {

// `size` applied to `frame` when it is not the default (-1, -1), keeping its position unless
// it would then reach past the screen: on that axis it moves to the screen's left or top edge.
void ApplyStoredFrameSize(wxFrame* frame, WindowSize size);
// The size to store as `frame` closes: none while it is maximised or iconised.
std::optional<WindowSize> FrameSizeToStore(const wxFrame* frame);

}  // namespace brelloc::stat
