// What the main window's status bar shows for the service's state: a line of text, whether the
// busy animation runs, and the progress gauge's two segments (sent, and prepared but not yet
// sent) out of kGaugeRange.
#pragma once

#include <cstdint>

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

// What the selection's worker does, for the status bar while the Sets or Files tab shows:
// empty when idle (phase 0, or none known). While scanning (phase 4) the files found so far, or,
// before the first, a run of `dots` dots.
wxString WorkerPhaseText(int phase, std::int64_t scanCounter, int dots);
// The next length of that run: 2 up to 11, then from 1 again.
int NextDots(int dots);
// The state's view with the worker's phase in its place, when there is one: the phase's text,
// and the busy animation runs.
StatusView WithWorkerPhase(StatusView view, const wxString& phase);

}  // namespace brelloc::conf
