// The configuration program writes sizes, counts and durations as the other desktop programs
// do (gui/format).
#pragma once

#include "gui/format/display_format.h"

namespace brelloc::conf {

using gui::FormatByteSize;
using gui::FormatCount;
using gui::FormatDuration;
using gui::FormatKilobytes;
using gui::FormatTimeSpanCoarse;
using gui::LocaleDateFormatToStrftime;
using gui::LocaleTimeFormatToStrftime;
using gui::ZoomScale;

}  // namespace brelloc::conf
