// What the main window's status bar shows for the service's state: a line of text, whether the
// busy animation runs, and the progress gauge's two segments (sent, and prepared but not yet
// sent) out of kGaugeRange.
#pragma once

#include <wx/string.h>

namespace brelloc::pipe {
class ServiceState;
}

namespace brelloc::conf {

inline constexpr int kGaugeRange = 1000;

struct StatusView {
    wxString text;
    bool busy = false;
    float sent = 0.0f;
    float prepared = 0.0f;
};

StatusView DescribeState(const pipe::ServiceState& state, bool connected);

}  // namespace brelloc::conf
