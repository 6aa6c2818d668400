/*
 * Turns the service's state and the selection worker's phase into what the status bar shows.
 * DescribeState builds the base view by testing conditions in order of precedence and returning at
 * the first that holds. WorkerPhaseText makes a separate text from the phase number, and
 * WithWorkerPhase lays it over the base view when it is not empty. Nothing is remembered between
 * calls: the caller keeps the dot count and advances it with NextDots.
 */
#include "conf/app/status_view.h"

#include <algorithm>

#include "conf/display/display_format.h"
#include "service/branding/branding.h"
#include "service/pipe/service_state.h"

namespace brelloc::conf {

namespace {

// Scales a part to the gauge's range. A total of 0 gives 0 instead of a division by zero, and a
// part above the total is cut to it: 20 of 10 gives 1000, not 2000.
float Share(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0.0f;
    }
    return static_cast<float>(std::min(part, whole)) / static_cast<float>(whole) * kGaugeRange;
}

}  // namespace

StatusView DescribeState(const pipe::ServiceState& state, bool connected) {
    StatusView view;
    // Comes first so that a state left from an earlier connection is not shown as current, even if
    // it says a backup is running.
    if (!connected) {
        view.text = "Not connected to the backup service";
        return view;
    }
    if (state.restoring) {
        view.busy = true;
        // Until the total is known the text carries no figures, and Share leaves the gauge at 0
        // for the same reason.
        view.text =
            state.restoreTotal > 0
                ? wxString::Format("Restoring: %s of %s",
                                   FormatByteSize(static_cast<std::int64_t>(state.restoredBytes)),
                                   FormatByteSize(static_cast<std::int64_t>(state.restoreTotal)))
                : wxString("Restoring");
        view.sent = Share(state.restoredBytes, state.restoreTotal);
        return view;
    }
    if (state.backingUp) {
        view.busy = true;
        // Both gauge segments are measured against this one total, the larger of the two, so they
        // can be set side by side.
        const std::uint64_t total = std::max(state.sendTotal, state.prepareTotal);
        // The early stages win over the byte counts even when a total is already there. The gauge
        // is filled in after this choice, whichever text was taken.
        if (state.scanning || state.calculatingSize) {
            view.text = "Backing up: looking for changed files";
        } else if (state.connectingServer) {
            view.text = "Backing up: connecting to the server";
        } else if (total > 0) {
            view.text = wxString::Format("Backing up: %s of %s sent",
                                         FormatByteSize(static_cast<std::int64_t>(state.sentBytes)),
                                         FormatByteSize(static_cast<std::int64_t>(total)));
        } else {
            view.text = "Backing up";
        }
        view.sent = Share(state.sentBytes, total);
        // Prepared bytes include those already sent, so only the surplus is shown: with 1000 sent
        // and 3000 prepared of 4000, sent is 250 and prepared 750 - 250 = 500. The limit at 0
        // covers fewer prepared than sent, and the two segments together stay within the range.
        view.prepared = std::max(0.0f, Share(state.preparedBytes, total) - view.sent);
        return view;
    }
    if (state.scanning) {
        view.busy = true;
        view.text = "Looking for changed files";
        return view;
    }
    view.text = "Idle";
    return view;
}

namespace {

constexpr int kPhaseScanning = 4;
constexpr int kPhaseManualSelection = 12;
constexpr int kFewestDots = 2;
constexpr int kMostDots = 11;

// The brand's text of each phase, 1 to 11.
constexpr std::uint32_t kPhaseTexts[] = {20573, 20573, 20574, 20575, 20576, 20579,
                                         20577, 20578, 20582, 20581, 20580};
// In the same order as kPhaseTexts and with as many entries, since PhaseName reads both at one
// index.
const char* const kPhaseFallbacks[] = {"Clearing the list",
                                       "Clearing the list",
                                       "Clearing the selection",
                                       "Scanning",
                                       "Indexing",
                                       "Selecting",
                                       "Counting",
                                       "Checking the selection",
                                       "Calculating quota",
                                       "Refreshing",
                                       "Sorting"};

wxString PhaseName(int phase) {
    // Phases count from 1 and the arrays from 0: phase 4 reads entry 3, "Scanning". There is no
    // range check here, so the caller must pass 1 to 11; WorkerPhaseText deals with all other
    // values first.
    const auto at = static_cast<std::size_t>(phase - 1);
    const wxString text = Branding::GetText(kPhaseTexts[at]);
    return text.empty() ? wxString(kPhaseFallbacks[at]) : text;
}

}  // namespace

wxString WorkerPhaseText(int phase, std::int64_t scanCounter, int dots) {
    if (phase <= 0 || phase > kPhaseManualSelection) {
        return wxString();
    }
    if (phase == kPhaseManualSelection) {
        return "Updating manual file selection...";
    }
    if (phase == kPhaseScanning) {
        // A count of 1234 gives "Scanning 1234 "; a count of 0 with three dots gives "Scanning ...
        // ". `dots` becomes an unsigned repeat count, so it must not be negative; NextDots returns
        // 1 to 11.
        return scanCounter != 0
                   ? wxString::Format("%s %lld ", PhaseName(phase),
                                      static_cast<long long>(scanCounter))
                   : PhaseName(phase) + " " + wxString('.', static_cast<std::size_t>(dots)) + " ";
    }
    return PhaseName(phase);
}

int NextDots(int dots) {
    // The lower limit makes 0 or a negative start give 2, so 1 appears only after the run has
    // reached 11.
    return dots >= kMostDots ? 1 : std::max(dots + 1, kFewestDots);
}

// The view is taken by value, so the caller's own stays as it was; the gauge segments pass through
// untouched.
StatusView WithWorkerPhase(StatusView view, const wxString& phase) {
    if (!phase.empty()) {
        view.text = phase;
        view.busy = true;
    }
    return view;
}

}  // namespace brelloc::conf
