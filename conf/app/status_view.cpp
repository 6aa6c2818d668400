#include "conf/app/status_view.h"

#include <algorithm>

#include "conf/display/display_format.h"
#include "service/pipe/service_state.h"

namespace brelloc::conf {

namespace {

float Share(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0.0f;
    }
    return static_cast<float>(std::min(part, whole)) / static_cast<float>(whole) * kGaugeRange;
}

}  // namespace

StatusView DescribeState(const pipe::ServiceState& state, bool connected) {
    StatusView view;
    if (!connected) {
        view.text = "Not connected to the backup service";
        return view;
    }
    if (state.restoring) {
        view.busy = true;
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
        const std::uint64_t total = std::max(state.sendTotal, state.prepareTotal);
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

}  // namespace brelloc::conf
