/*
 * Checks the date parser against a table of known instants and a table of refused texts. The
 * helper failure turns the outcome into a string, so that both tables compare plain values and
 * print the input on a mismatch.
 */
#include "cobrin/storage/date_parser.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

std::int64_t parse(const std::string& text) {
    return Cobrin::parseRFC1123DateLW(text.c_str(), text.size());
}

// Only std::invalid_argument is caught, so another exception type fails the test. The marker for
// an accepted text equals none of the expected messages.
std::string failure(const std::string& text) {
    try {
        parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

// The rows sit on edges: the second before 1970, the first second beyond signed 32 bits, the leap
// day of 2000, and months that share a first letter, such as Jun and Jul.
TEST(DateParser, ReadsDatesAcrossTheWholeRange) {
    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // Expected values from `date -u -d ... +%s`.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
        {"Sat, 31 Dec 2999 23:59:59 GMT", 32503679999},
        {"Thu, 01 Aug 2024 00:00:00 GMT", 1722470400},
        {"Sat, 01 Jun 2024 00:00:00 GMT", 1717200000},
        {"Mon, 01 Jul 2024 00:00:00 GMT", 1719792000},
        {"Wed, 01 May 2024 00:00:00 GMT", 1714521600},
        {"Fri, 01 Mar 2024 00:00:00 GMT", 1709251200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text), c.seconds) << c.text;
    }
}

TEST(DateParser, RefusesEveryOtherForm) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each row breaks one rule. 1900 divides by 4 but is no leap year, and the space in " 6"
    // stands where a digit is read.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT ", " Invalid string length "},
        {"Sun, 06 Nov 1994 08:49:37 UTC", " Unexpected time format "},
        {"Wed, 31 Apr 2010 10:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Thu, 29 Feb 1900 10:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Thu, 01 Jan 1970 24:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Thu, 01 Jan 1970 00:00:60 GMT", " failed to convert struct tm to gmtime "},
        {"Thu, 00 Jan 1970 00:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Sun,  6 Nov 1994 08:49:37 GMT",
         " bad date string format, encountered non numeric "
         "where number expected "},
        {"Sun, 06 nov 1994 08:49:37 GMT", " Invalid month: nov 1994 08:49:37 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.text), c.message) << c.text;
    }
    // A month field that starts with A and is not April is August, as only decisive letters
    // are read.
    EXPECT_EQ(Cobrin::getMonth("Axx"), 7);
}

}  // namespace
