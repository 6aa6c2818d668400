// The metadata of a stored version and its text in the "X-Meta" request header.
//
// A value is one of: nothing, bool, signed 32-bit, unsigned 64-bit, byte string, wide string,
// point in time (microseconds). A version's metadata maps byte-string names (compared byte by
// byte) to values. "filehash" is reserved for the 20-byte content digest, which travels as
// "X-Objectid" and never inside "X-Meta".
//
// Header text: "name=value" pairs in name order joined by ", "; names and byte or wide string
// values are quoted by the header quoting rule (a token bare, else in double quotes with
// backslash escapes). File names may hold any byte, and a header must never carry CR, LF or NUL:
// in names and string values every byte below 0x20, 0x7F and "%" itself are written as "%" and
// two upper-case hex digits, which the storage service decodes; other bytes are sent as they
// are, so every name round-trips.
//
// Pure functions; any thread. Writing to a stream passes the stream's failures on.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <variant>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "veltan/http/http.h"

namespace Cobrin {

using MetaValue = std::variant<std::monostate, bool, std::int32_t, std::uint64_t, std::string,
                               std::wstring, boost::posix_time::ptime>;
using Metadata = std::map<std::string, MetaValue>;

// "%" escape of the bytes a header cannot carry (and of "%"), and its inverse.
std::string escapeHeaderBytes(const std::string& text);
std::string unescapeHeaderBytes(const std::string& text);

// "%a, %d %b %Y %H:%M:%S GMT" in English, with "." and the fraction of a second before " GMT"
// when it is not 0.
void formatMetaTime(std::ostream& os, const boost::posix_time::ptime& time);
void writeMetaValue(std::ostream& os, const MetaValue& value);
void writeMetadata(std::ostream& os, const Metadata& metadata);
// Sets (replaces) the request's "X-Meta" header; empty text for an empty map.
void setMetaHeader(Veltan::HTTP::Request& request, const Metadata& metadata);

}  // namespace Cobrin
