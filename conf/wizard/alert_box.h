// The programs' message box, shared with the status program (gui/widgets/alert_box.h).
#pragma once

#include "gui/widgets/alert_box.h"

namespace brelloc::conf {

using gui::AlertBox;
using gui::Ask;

}  // namespace brelloc::conf
