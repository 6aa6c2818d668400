// What follows a saved change of the backup selection when the main window closes: the service
// is asked to read the selection again at its next backup, and, when the first upload of the
// selection would take longer than the brand allows, the user is offered seeding by shipped
// disk (the dialog is the seeding folder's, installed through SetSeedingSuggestion).
//
// Threads: RequestRescan and ReadSeedingFigures read and write settings and state.dat: a worker
// (or the last moments of the program). The suggestion is shown on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

class wxDateTime;
class wxWindow;

namespace brelloc::conf {

// The next backup scans the file system and the sets again and rebuilds the scan cache;
// "configmtime" becomes `now`. False when a write failed (a user outside the admin group, who
// cannot have saved the selection either).
bool RequestRescan(const wxDateTime& now);

struct SeedingFigures {
    std::int32_t thresholdGiB = 0;  // brand value 6023: suggestions only when above 9
    std::int32_t days = 0;          // brand value 6024: an upload longer than this
    std::int32_t seedMode = 0;      // state "dataseedmode": 0 when no seeding is on
    std::int64_t sentBytes = 0;     // the size of the last successful backup in the history
    std::int64_t bandwidth = 0;     // cache "bandwidth", bits per second
    std::int64_t speedCap = -1;     // option "speedcap", bits per second; -1 none
};

// The seconds the upload of `selectedBytes` (less what was sent before) would take, when the
// suggestion is due; none otherwise.
std::optional<std::int64_t> SeedingSuggestionSeconds(std::int64_t selectedBytes,
                                                     const SeedingFigures& figures);

// From the brand, the settings and the history in state.dat.
SeedingFigures ReadSeedingFigures();

// Shows the suggestion for `bytes` taking `seconds`, modal over `parent`.
using SeedingSuggestion =
    std::function<void(wxWindow* parent, std::int64_t bytes, std::int64_t seconds)>;
// Installed once by the program; without one the suggestion is only logged.
void SetSeedingSuggestion(SeedingSuggestion show);
void SuggestSeeding(wxWindow* parent, std::int64_t bytes, std::int64_t seconds);

}  // namespace brelloc::conf
