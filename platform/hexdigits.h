// Hexadecimal digits in texts that the system and the service read (machine ids, hardware
// addresses, the change log's fields, hash texts): one reader for all of them. Any thread;
// nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The value of one digit of either case; -1 for anything else.
int hexDigitValue(char c);

// Exactly `count` digits (at most 16) at `pos`; false when the text is shorter or one is not a
// digit (`value` is then unspecified).
bool readHexDigits(std::string_view text, std::size_t pos, std::size_t count, std::uint64_t& value);

}  // namespace platform
