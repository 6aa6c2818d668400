// The reseller's logo, downloaded by the account operations and kept in the configuration
// folder as "sublogo.<time>.png", where <time> is the logo's modification time that options
// "reseller_branding_modified_time" records. Any thread; nothing throws (std::bad_alloc aside).
#pragma once

#include <wx/string.h>

#include <cstdint>

// The logo file of `time`; empty when the configuration folder cannot be had.
wxString SubLogoPath(std::uint64_t time);

// Moves the downloaded logo to SubLogoPath(time) (renamed, or copied and deleted when it lies
// on another file system), lets it take the permissions its folder hands down, records `time`,
// and deletes the logo of the previously recorded time (unless that was 0 or the same). When
// the new logo cannot be put in place the previous time and logo stay, so the programs keep
// showing a logo; returns whether the new one was committed.
bool CommitSubLogo(std::uint64_t time, const wxString& downloaded);
