/*
 * Checks secondsSince1970 with a table of times on both sides of 1970, then with the special
 * values it refuses.
 */
#include "veltan/utils.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace Veltan {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(SecondsSince1970, Table) {
    struct Case {
        const char* time;
        std::int64_t seconds;
    };
    // The 1901 row and the first 2038 row are the two ends of the signed 32-bit range, and the
    // 2106 row is 2 to the power 32, which would become 0 if cut to 32 bits.
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"1970-01-01 00:00:01", 1},
        {"1970-01-01 00:00:01.999999", 1},  // fraction dropped
        {"1969-12-31 23:59:59", -1},
        {"1969-12-31 23:59:59.5", 0},  // toward zero, not down
        {"1901-12-13 20:45:52", -2147483648LL},
        {"2038-01-19 03:14:07", 2147483647LL},
        {"2038-01-19 03:14:08", 2147483648LL},  // past 32 bits keeps its value
        {"2106-02-07 06:28:16", 4294967296LL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsSince1970(time_from_string(c.time)), c.seconds) << c.time;
    }
}

TEST(SecondsSince1970, SpecialValuesAreRefused) {
    // A default-constructed ptime is not-a-date-time.
    EXPECT_THROW(secondsSince1970(ptime()), std::invalid_argument);
    EXPECT_THROW(secondsSince1970(ptime(boost::posix_time::pos_infin)), std::invalid_argument);
    EXPECT_THROW(secondsSince1970(ptime(boost::posix_time::neg_infin)), std::invalid_argument);
}

}  // namespace
}  // namespace Veltan
