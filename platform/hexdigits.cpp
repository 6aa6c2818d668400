/*
 * Turns hexadecimal text of either case into numbers, one digit at a time and without regard to
 * locale.
 */
#include "platform/hexdigits.h"

namespace platform {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool readHexDigits(std::string_view text, std::size_t pos, std::size_t count,
                   std::uint64_t& value) {
    // Sixteen digits fill the 64 bits of the value. Once pos is known to be within the text, the
    // subtraction cannot wrap, as pos + count could.
    if (count > 16 || pos > text.size() || count > text.size() - pos)
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return true;
}

}  // namespace platform
