#include "veltan/utils.h"

#include <stdexcept>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "veltan/exception.h"

namespace Veltan {

std::int64_t secondsSince1970(const boost::posix_time::ptime& time) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    if (time.is_special()) {
        // A failed date parse yields not-a-date-time; its difference is no number.
        VELTAN_THROW(std::invalid_argument("secondsSince1970: not a date and time"));
    }
    // total_seconds divides the tick count, which truncates toward zero.
    return (time - epoch).total_seconds();
}

}  // namespace Veltan
