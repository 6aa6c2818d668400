// Conversions between FILETIME (100-ns units since 1601-01-01 UTC), the toolkit's date-time
// and milliseconds since 1970. All are exact integer arithmetic; any thread may call them.
#pragma once

#include <wx/datetime.h>

#include <cstdint>

inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Milliseconds since 1970 of a FILETIME; a FILETIME before 1970 wraps, as callers expect of the
// unsigned result.
std::uint64_t FileTimeToUnixMs(std::uint64_t fileTime);
// Whole seconds of the date-time as a FILETIME; an invalid date-time gives one second before
// 1970 so that it sorts before every real time.
std::int64_t DateTimeToFileTime(const wxDateTime& dateTime);
// Whole seconds since 1970 as a FILETIME.
std::uint64_t UnixSecondsToFileTime(std::int64_t seconds);
std::int64_t GetSystemFileTime();
std::int64_t GetUnixTimeMs();
