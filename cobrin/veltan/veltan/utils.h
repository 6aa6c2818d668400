// Small helpers shared by the service clients.
//
// secondsSince1970(t)  whole seconds from 1970-01-01 00:00:00 to `t`, truncated toward zero
//                      (negative before 1970). 64-bit, so that times from 2038 on keep their
//                      value. Throws std::invalid_argument for a special value
//                      (not-a-date-time, +/- infinity). Any thread.
//
// The query-string conversions of a URI are members of URI (uri.h); the sleeps are in sleep.h.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Veltan {

std::int64_t secondsSince1970(const boost::posix_time::ptime& time);

}  // namespace Veltan
