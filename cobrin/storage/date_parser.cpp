/*
 * Turns a fixed-width date text into seconds since 1970 by reading the fields at fixed offsets,
 * checking their ranges, then adding up days and time of day. The two exported field readers do no
 * length check of their own, so parseRFC1123DateLW tests the length before it lets them index into
 * the text.
 */
#include "cobrin/storage/date_parser.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "veltan/exception.h"

namespace Cobrin {

namespace {

bool isLeap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int monthLength(int month, std::int64_t year) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeap(year) ? 29 : lengths[month];
}

// Days from 1970-01-01 to the first of January of `year` (negative before 1970): the civil
// calendar's day count, so that no loop over years is needed.
std::int64_t daysBeforeYear(std::int64_t year) {
    // Counts the years 1 to year - 1 with their leap days. For 1971, y is 1970: one 365-day year
    // more than 1969 and as many leap days, so the result is 365.
    const std::int64_t y = year - 1;
    const std::int64_t fromYearOne = y * 365 + y / 4 - y / 100 + y / 400;
    const std::int64_t to1970 = 1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400;
    return fromYearOne - to1970;
}

}  // namespace

int getIntLength2(const char* p) {
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
        VELTAN_THROW(std::invalid_argument(
            " bad date string format, encountered non numeric where number expected "));
    }
    return (p[0] - '0') * 10 + (p[1] - '0');
}

int getMonth(const char* p) {
    switch (p[0]) {
        case 'A':
            return p[1] == 'p' ? 3 : 7;
        case 'D':
            return 11;
        case 'F':
            return 1;
        case 'N':
            return 10;
        case 'O':
            return 9;
        case 'S':
            return 8;
        case 'J':
            if (p[1] == 'a') {
                return 0;
            }
            return p[2] == 'n' ? 5 : 6;
        case 'M':
            return p[2] == 'r' ? 2 : 4;
        default:
            // The message takes the text from p to its end, so p must point into a NUL-terminated
            // string.
            VELTAN_THROW(std::invalid_argument(std::string(" Invalid month: ") + p));
    }
}

std::int64_t parseRFC1123DateLW(const char* s, std::size_t n) {
    if (n != 29) {
        VELTAN_THROW(std::invalid_argument(" Invalid string length "));
    }
    if (std::memcmp(s + 26, "GMT", 3) != 0) {
        VELTAN_THROW(std::invalid_argument(" Unexpected time format "));
    }
    const int day = getIntLength2(s + 5);
    const int month = getMonth(s + 8);
    const std::int64_t year = getIntLength2(s + 12) * 100 + getIntLength2(s + 14);
    const int hour = getIntLength2(s + 17);
    const int minute = getIntLength2(s + 20);
    const int second = getIntLength2(s + 23);
    if (day < 1 || day > monthLength(month, year) || hour > 23 || minute > 59 || second > 59) {
        VELTAN_THROW(std::invalid_argument(" failed to convert struct tm to gmtime "));
    }
    std::int64_t days = daysBeforeYear(year) + day - 1;
    // For 06 Nov 1994 the ten months before November add 304 days, and day - 1 adds 5.
    for (int m = 0; m < month; ++m) {
        days += monthLength(m, year);
    }
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

}  // namespace Cobrin
