// The fixed-width RFC 1123 date that the storage service writes ("Sun, 06 Nov 1994 08:49:37
// GMT"), read without locale, time zone or allocation: listings hold one per version.
//
// Seconds are signed 64-bit and the year has all four digits, so dates before 1970 come out
// negative and dates after 2038 stay right. Every other form is refused.
//
// Throws std::invalid_argument (through VELTAN_THROW) with " Invalid string length ",
// " Unexpected time format ", " Invalid month: ..." or " bad date string format, encountered
// non numeric where number expected "; a day, hour, minute or second out of range gives
// " failed to convert struct tm to gmtime ". Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Cobrin {

// Seconds since 1970-01-01 00:00:00 UTC of the 29-character text `s` (length `n`).
std::int64_t parseRFC1123DateLW(const char* s, std::size_t n);
// Month 0-11 of a three-letter English abbreviation (only the letters that decide are read).
int getMonth(const char* p);
// Value of two decimal digits.
int getIntLength2(const char* p);

}  // namespace Cobrin
