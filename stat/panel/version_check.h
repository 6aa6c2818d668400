// What the status program checks of versions: whether the client was updated since the last
// run (and from one old enough that the file states must be recovered), the version the service
// offers as text, and the renewal reminder's window of days.
//
// Versions are four 16-bit parts, the most significant first ("2.14.1.193"); as one number the
// first part takes bits 48 to 63 and the fourth bits 0 to 15.
//
// Threads: any; pure functions. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <array>
#include <cstdint>
#include <optional>

namespace brelloc::stat {

using VersionParts = std::array<std::uint16_t, 4>;

// Exactly four decimal parts of at most 65535 joined by "."; anything else gives none and, in
// `error`, what is wrong with it.
std::optional<VersionParts> ParseVersion(const wxString& text, wxString* error = nullptr);
// "2.14.1.193" of a version number.
wxString FormatVersion(std::uint64_t version);

struct VersionCheck {
    bool unchanged = false;          // the same version as at the last run: nothing to do
    bool recoverFileStates = false;  // the last run's version was old, unknown or unreadable
    bool notice = false;             // say the client was updated (it has backed up before)
};
// The check at each connection: `own` is this program's version, `stored` the one of the last
// run ("AppVersion"); the caller stores `own` unless unchanged.
VersionCheck CheckClientVersion(const wxString& own, const wxString& stored, bool backedUpBefore);

// Whether `today` (a local date) lies in the `days` calendar days before `expiration`, the
// expiration day included; never when either time is invalid or the expiration comes before
// `changeAfter`.
bool IsWithinRenewalWindow(const wxDateTime& changeAfter, const wxDateTime& expiration,
                           std::int64_t days, const wxDateTime& today);

}  // namespace brelloc::stat
